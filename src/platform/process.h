// What the tool needs of its process: the command line, the standard
// streams, its interruptions, the thread id of the fatal stop and an end
// that runs nothing more. Each system's side is in process_posix.cc and
// process_windows.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace uidlist {

// The arguments after the program name, as UTF-8 text (or, on POSIX
// systems, as the bytes they are).
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc,
                                                              char** argv);

enum class Stream { Out, Err };

struct StreamWrite {
  enum class Outcome { Written, NoSuchStream, Failed, WroteZero };
  Outcome outcome;
  int error_code = 0;  // for Failed: the operating system's code
};

// Writes all of `bytes` to the stream, handed to the system whole; an
// interrupted or partial write is continued.
[[nodiscard]] StreamWrite write_to_stream(Stream stream,
                                          std::string_view bytes);

// Run once at start-up, before anything is opened: makes sure no file
// opened later takes the place of a missing standard stream; that a write
// to a pipe without a reader, or past the process's file size limit, fails
// with an error instead of ending the process; and that an interruption
// (below) is noted instead of ending it.
void prepare_process();

// An interruption: any signal that would end the process and that it can
// catch, SIGINT, SIGTERM, SIGHUP and SIGQUIT among them, but for SIGPIPE and
// SIGXFSZ (on Windows, Ctrl-C, Ctrl-Break or a closing console), does not
// end a run at once. It is noted; the run stops at its next check, removes
// what it made, and then ends as the signal would have ended it. A fault
// signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) is one when
// another process sent it; a real fault of the process's own instructions
// keeps the action it had before (the default one, or a sanitizer's).
// While interruptions are held, such a fault ends the process by the
// system's default action. SIGIO, too, is an interruption only when a
// process sent it: the system's own tells of a writer that opened the list
// while the run looked for writers.
//
// The interruption noted and not yet acted on, or 0. Always 0 while
// interruptions are held.
[[nodiscard]] int pending_interruption();

// Ends the process as `interruption` would have ended it, so that the shell
// sees the signal.
[[noreturn]] void end_by_interruption(int interruption);

// While one lives, interruptions wait: they are acted on after the last one
// is gone. For the steps that must not stop half-way, such as a rewrite in
// place.
class HeldInterruptions {
 public:
  HeldInterruptions();
  ~HeldInterruptions();
  HeldInterruptions(const HeldInterruptions&) = delete;
  HeldInterruptions& operator=(const HeldInterruptions&) = delete;
};

[[nodiscard]] std::uint64_t current_thread_id();

// Ends the process at once with `status`: no cleanup, no core dump.
[[noreturn]] void end_process_now(int status);

}  // namespace uidlist
