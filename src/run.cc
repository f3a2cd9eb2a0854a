#include "run.h"

#include <string>

#include "display_form.h"
#include "fatal_stop.h"
#include "list_reader.h"
#include "list_update.h"
#include "message_output.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "text_file.h"

namespace uidlist {
namespace {

constexpr int kSuccessStatus = 0;
constexpr int kErrorStatus = 1;

// Turns the reader's fault into the run's end: a format fault's message and
// Kind(InvalidData), or the fatal stop of a value fault.
RunError end_on_read_fault(const ReadFault& fault) {
  if (const auto* value = std::get_if<ValueFault>(&fault)) {
    std::string line(value->message);
    line += ": ParseIntError { kind: ";
    line += parse_int_error_kind_name(value->kind);
    line += " }";
    fatal_stop(line, value->where);
  }
  print_line(Stream::Err, std::get<FormatFault>(fault).message);
  return RunError::from_kind(RunErrorKind::InvalidData);
}

}  // namespace

Status run(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    print_line(Stream::Err, "Expected input file!");
    return std::unexpected(RunError::from_kind(RunErrorKind::InvalidFilename));
  }
  const std::string& path = arguments.front();
  Result<OpenedList> file = open_list(path);
  if (!file) return std::unexpected(file.error());
  const Result<TextBuffer> text = read_text_file(file->file.get());
  if (!text) return std::unexpected(text.error());

  // The set hash is folded over the uids as they are read.
  const auto hashed = read_and_hash_list_file(text->view());
  if (!hashed) return std::unexpected(end_on_read_fault(hashed.error()));
  const ListFile& list = hashed->list;
  const SetHash hash = hashed->hash;

  if (hash == list.version_hash) {
    print_line(Stream::Out,
               "No changes detected: " + quoted_display_form(path));
    return {};
  }
  print_line(Stream::Out, "Hash has changed, bumping version");
  return update_list_file(system_file_system(), path, *file, list, hash);
}

namespace {

// An interrupted run has cleaned up by now; it ends as the signal would
// have ended it, whatever it was doing.
void end_if_interrupted() {
  if (const int interruption = pending_interruption()) {
    end_by_interruption(interruption);
  }
}

}  // namespace

int finish_run(const Status& outcome) {
  end_if_interrupted();
  if (outcome) return kSuccessStatus;
  print_line_ignoring_failure(Stream::Err,
                              "Error: " + outcome.error().describe());
  return kErrorStatus;
}

int finish_run_out_of_memory() noexcept {
  end_if_interrupted();
  static_cast<void>(write_to_stream(Stream::Err, "Error: Kind(OutOfMemory)\n"));
  return kErrorStatus;
}

}  // namespace uidlist
