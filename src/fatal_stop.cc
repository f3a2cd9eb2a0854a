#include "fatal_stop.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace uidlist {
namespace {

// Writes all of `text` to standard error; a failure is ignored, as nothing
// more can be reported.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void fatal_stop(std::string_view message_line,
                const std::source_location& where) {
  std::string diagnostic = "\nthread 'main' (";
  diagnostic += std::to_string(::gettid());
  diagnostic += ") stopped at ";
  diagnostic += where.file_name();
  diagnostic += ':';
  diagnostic += std::to_string(where.line());
  diagnostic += ':';
  diagnostic += std::to_string(where.column());
  diagnostic += ":\n";
  diagnostic += message_line;
  diagnostic +=
      "\nnote: for a backtrace, run the tool under gdb with "
      "'break uidlist::fatal_stop'\n";
  write_stderr(diagnostic);
  ::_exit(kFatalStopStatus);
}

}  // namespace uidlist
