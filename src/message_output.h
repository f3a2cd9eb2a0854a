// Message lines on the standard streams. Each line goes out whole in one
// write, so standard output is in effect flushed at every line end and
// standard error is unbuffered; lines keep the run's order when both streams
// share one file or pipe.
#pragma once

#include <string_view>

namespace uidlist {

enum class Stream { Out, Err };

// Writes `text` and a line feed. A stream the process does not have
// swallows the line; any other failure is a fatal stop.
void print_line(Stream stream, std::string_view text);

// Like print_line, but a failure to write is ignored: for the last line of a
// failed run, after which nothing more could be reported.
void print_line_ignoring_failure(Stream stream, std::string_view text);

// Run once at start-up, before anything is opened: occupies each closed
// descriptor among 0, 1 and 2 with /dev/null, so no file opened later takes
// the place of a standard stream; and makes a write to a pipe without a
// reader fail with an error instead of killing the process.
void prepare_standard_streams();

}  // namespace uidlist
