#include "run.h"

#include <memory>
#include <string>

#include "display_form.h"
#include "fatal_stop.h"
#include "list_reader.h"
#include "list_update.h"
#include "message_output.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "set_hash_fold.h"
#include "uid_sequence.h"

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

RunError out_of_memory() {
  return RunError::from_kind(RunErrorKind::OutOfMemory);
}

// What the first reading of a list found.
struct FirstReading {
  ListHeader header;
  SetHash hash;
  UidDigest digest;
};

// Reads the list once, to its end, folding the set hash over its uids as
// they are decoded, and keeps the uids in `kept` when the rewrite cannot
// read the list again. The whole file is read and checked before a fault
// of the reader counts: not well-formed UTF-8 anywhere wins over any of
// them.
Result<FirstReading> read_first(FileSource& list, UidSequence& kept) {
  const std::unique_ptr<SetHashFold> fold = SetHashFold::create();
  if (!fold) return std::unexpected(out_of_memory());
  LineStream lines(list);
  UidDigest digest;
  const bool keep = !list.rereadable();
  const auto header = read_list(lines, [&](Uid128 uid) -> Status {
    fold->add(uid);
    digest.add(uid);
    if (keep && !kept.push_back(uid)) return std::unexpected(out_of_memory());
    return {};
  });
  digest.set_end_offset(lines.offset());
  const SetHash hash = fold->finish();
  if (Status whole = lines.finish(); !whole) {
    return std::unexpected(whole.error());
  }
  if (!header) return std::unexpected(end_on_read_fault(header.error()));
  return FirstReading{*header, hash, digest};
}

// Rewrites a changed list with the next version and the new hash, its uids
// those kept in memory, or read a second time from the list itself.
Status rewrite_changed_list(const std::string& path, OpenedList& opened,
                            FileSource& list, const FirstReading& first,
                            const UidSequence& kept) {
  const ListHeader header = bumped_header(first.header, first.hash);
  FileSystem& system = system_file_system();
  if (!list.rereadable()) {
    return update_list_file(
        system, path, opened, header, [&](BufferedWriter& out) {
          return write_normalised_list(out, header, kept.view());
        });
  }
  return update_list_file(system, path, opened, header,
                          [&](BufferedWriter& out) {
                            return write_list_read_again(
                                out, list, first.header, first.digest, header);
                          });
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

  UidSequence kept;
  const Result<FirstReading> first = read_first(list, kept);
  if (!first) return std::unexpected(first.error());
  if (first->hash == first->header.version_hash) {
    print_line(Stream::Out,
               "No changes detected: " + quoted_display_form(path));
    return {};
  }
  print_line(Stream::Out, "Hash has changed, bumping version");
  return rewrite_changed_list(path, *opened, list, *first, kept);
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
