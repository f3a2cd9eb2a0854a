#include "command_line.h"

namespace uidlist {

// A path on POSIX systems is bytes; it is used exactly as given.
std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace uidlist
