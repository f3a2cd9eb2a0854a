// Message lines on the standard streams. Each line goes out whole in one
// write, so standard output is in effect flushed at every line end and
// standard error is unbuffered; lines keep the run's order when both streams
// share one file or pipe.
#pragma once

#include <string_view>

#include "platform/process.h"

namespace uidlist {

// Writes `text` and a line feed. A stream the process does not have
// swallows the line; any other failure is a fatal stop.
void print_line(Stream stream, std::string_view text);

// Like print_line, but a failure to write is ignored: for the last line of a
// failed run, after which nothing more could be reported.
void print_line_ignoring_failure(Stream stream, std::string_view text);

}  // namespace uidlist
