// What the tool needs of its process: the command line, the standard
// streams, the thread id of the fatal stop and an end that runs nothing
// more. Each system's side is in process_posix.cc and process_windows.cc.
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
// opened later takes the place of a missing standard stream, and that a
// write to a pipe without a reader fails with an error instead of ending
// the process.
void prepare_standard_streams();

[[nodiscard]] std::uint64_t current_thread_id();

// Ends the process at once with `status`: no cleanup, no core dump.
[[noreturn]] void end_process_now(int status);

}  // namespace uidlist
