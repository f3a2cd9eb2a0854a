// The arguments the tool was started with, as UTF-8 text (or, on POSIX
// systems, as the bytes they are).
#pragma once

#include <string>
#include <vector>

namespace uidlist {

// The arguments after the program name.
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc,
                                                              char** argv);

}  // namespace uidlist
