/*
 * Builds the whole diagnostic as one string, hands it to standard error and then ends the process,
 * whether or not the write succeeded.
 */
#include "fatal_stop.h"

#include "platform/process.h"

namespace uidlist {

std::string fatal_stop_diagnostic(std::string_view message_line,
                                  const SourcePlace& where,
                                  std::uint64_t thread_id) {
  std::string diagnostic = "\nthread 'main' (";
  diagnostic += std::to_string(thread_id);
  diagnostic += ") stopped at ";
  diagnostic += where.file;
  diagnostic += ':';
  diagnostic += std::to_string(where.line);
  diagnostic += ':';
  diagnostic += std::to_string(where.column);
  diagnostic += ":\n";
  // The line feed that ends this line is the one opening the note below, so a message with its own
  // would leave an empty line.
  diagnostic += message_line;
  // The breakpoint names the function below, so renaming it means changing this text too.
  diagnostic +=
      "\nnote: for a backtrace, run the tool under gdb with "
      "'break uidlist::fatal_stop'\n";
  return diagnostic;
}

void fatal_stop(std::string_view message_line,
                const std::source_location& where) {
  const std::string diagnostic = fatal_stop_diagnostic(
      message_line, {where.file_name(), where.line(), where.column()},
      current_thread_id());
  // Nothing more can be reported if this fails.
  static_cast<void>(write_to_stream(Stream::Err, diagnostic));
  end_process_now(kFatalStopStatus);
}

}  // namespace uidlist
