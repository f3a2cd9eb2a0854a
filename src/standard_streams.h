// The process's standard output and standard error, written directly: each
// call is one line, handed to the system whole.
#pragma once

#include <string_view>

namespace uidlist {

enum class Stream { Out, Err };

struct StreamWrite {
  enum class Outcome { Written, NoSuchStream, Failed, WroteZero };
  Outcome outcome;
  int error_code = 0;  // for Failed: the operating system's code
};

// Writes all of `bytes` to the stream; an interrupted or partial write is
// continued.
[[nodiscard]] StreamWrite write_to_stream(Stream stream,
                                          std::string_view bytes);

// Run once at start-up, before anything is opened: makes sure no file
// opened later takes the place of a missing standard stream, and that a
// write to a pipe without a reader fails with an error instead of ending
// the process.
void prepare_standard_streams();

}  // namespace uidlist
