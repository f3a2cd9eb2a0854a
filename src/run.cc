#include "run.h"

#include <string>

#include "display_form.h"
#include "fatal_stop.h"
#include "list_passes.h"
#include "list_reader.h"
#include "list_replacement.h"
#include "list_update.h"
#include "message_output.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace uidlist {
namespace {

constexpr int kSuccessStatus = 0;
constexpr int kErrorStatus = 1;

// Turns the reader's fault into the run's end: a format fault's message and
// Kind(InvalidData), the fatal stop of a value fault, or the error that
// stopped the reading.
RunError end_on_read_fault(const ReadFault& fault) {
  if (const auto* error = std::get_if<RunError>(&fault)) return *error;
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

// Gives the changed list the next version and the new hash, its content
// written by the second pass, then reports "Successfully updated: ".
Status update_list_file(const std::string& path, OpenedList& opened,
                        ListPasses& passes, const FirstReading& first) {
  const ListHeader header = bumped_header(first.header, first.hash);
  if (Status replaced = replace_list_content(
          system_file_system(), opened, normalised_size(header),
          [&](BufferedWriter& out) {
            return passes.write_new_content(out, header);
          },
          [&] { return passes.check_read_again(); });
      !replaced) {
    return replaced;
  }
  print_line(Stream::Out, "Successfully updated: " + quoted_display_form(path));
  return {};
}

}  // namespace

Status run(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    print_line(Stream::Err, "Expected input file!");
    return std::unexpected(RunError::from_kind(RunErrorKind::InvalidFilename));
  }
  const std::string& path = arguments.front();
  Result<OpenedList> opened = open_list(path);
  if (!opened) return std::unexpected(opened.error());
  FileSource list(*opened);
  ListPasses passes(list, second_pass_for(*opened));

  const auto first = passes.read_first();
  if (!first) return std::unexpected(end_on_read_fault(first.error()));
  if (first->hash == first->header.version_hash) {
    print_line(Stream::Out,
               "No changes detected: " + quoted_display_form(path));
    return {};
  }
  print_line(Stream::Out, "Hash has changed, bumping version");
  return update_list_file(path, *opened, passes, *first);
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
