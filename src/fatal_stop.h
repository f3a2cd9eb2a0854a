// The fatal stop: the immediate end of the process when a value in the list
// file cannot be read or a message line cannot be written.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace uidlist {

// The exit status of a fatal stop; never 0 (success) nor 1 (returned error).
inline constexpr int kFatalStopStatus = 70;

// The place of a failed check, as the diagnostic names it.
struct SourcePlace {
  std::string_view file;
  std::uint_least32_t line;
  std::uint_least32_t column;
};

// The diagnostic of a fatal stop: an empty line, the thread and the place of
// the failed check (file, line, column), `message_line`, a note on
// backtraces; each line ends in a line feed.
[[nodiscard]] std::string fatal_stop_diagnostic(std::string_view message_line,
                                                const SourcePlace& where,
                                                std::uint64_t thread_id);

// Writes the diagnostic of the check at `where`, on the calling thread, to
// standard error, unbuffered, and ends the process at once with
// kFatalStopStatus: no further output, no cleanup, no core dump.
[[noreturn]] void fatal_stop(std::string_view message_line,
                             const std::source_location& where);

}  // namespace uidlist
