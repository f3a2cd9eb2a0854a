// The fatal stop: the immediate end of the process when a value in the list
// file cannot be read or a message line cannot be written.
#pragma once

#include <source_location>
#include <string_view>

namespace uidlist {

// The exit status of a fatal stop; never 0 (success) nor 1 (returned error).
inline constexpr int kFatalStopStatus = 70;

// Writes the diagnostic (an empty line, the thread and the place of the
// failed check, `message_line`, a note on backtraces) to standard error,
// unbuffered, and ends the process at once with kFatalStopStatus: no further
// output, no cleanup, no core dump.
[[noreturn]] void fatal_stop(std::string_view message_line,
                             const std::source_location& where);

}  // namespace uidlist
