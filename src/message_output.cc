/*
 * Joins text and line feed into one string, so that a single write_to_stream call carries the
 * whole line. print_line sorts the outcome and ends the run through printing_failed, while
 * print_line_ignoring_failure drops it.
 */
#include "message_output.h"

#include <source_location>
#include <string>

#include "fatal_stop.h"
#include "platform/os_error.h"
#include "uidlist_types.h"

namespace uidlist {
namespace {

// The default argument is evaluated at the call, so `where` names the line in print_line that
// failed, not this helper.
[[noreturn]] void printing_failed(
    Stream stream, std::string_view reason,
    std::source_location where = std::source_location::current()) {
  std::string message = "failed printing to ";
  message += stream == Stream::Out ? "stdout" : "stderr";
  message += ": ";
  message += reason;
  fatal_stop(message, where);
}

std::string with_line_feed(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  return line;
}

}  // namespace

void print_line(Stream stream, std::string_view text) {
  const StreamWrite written = write_to_stream(stream, with_line_feed(text));
  switch (written.outcome) {
    case StreamWrite::Outcome::Written:
    case StreamWrite::Outcome::NoSuchStream: return;
    // No break is needed: printing_failed never returns, so this case cannot run on into Failed.
    case StreamWrite::Outcome::WroteZero:
      printing_failed(stream, kWriteZeroMessage);
    case StreamWrite::Outcome::Failed:
      printing_failed(stream, os_error_text(written.error_code) +
                                  " (os error " +
                                  std::to_string(written.error_code) + ")");
  }
}

void print_line_ignoring_failure(Stream stream, std::string_view text) {
  static_cast<void>(write_to_stream(stream, with_line_feed(text)));
}

}  // namespace uidlist
