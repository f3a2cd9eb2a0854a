// What a running process has read and written so far, from /proc: the
// tests use it to act at a known moment of a run.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "temp_dir.h"

namespace uidlist::testing {

// The bytes process `pid` has passed through read-like calls ("rchar") or
// write-like calls ("wchar"); -1 once it is gone.
inline long long io_count(pid_t pid, std::string_view counter) {
  const std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
  const std::string label = std::string(counter) + ": ";
  const std::size_t at = io.find(label);
  if (at == std::string::npos) return -1;
  return std::stoll(io.substr(at + label.size()));
}

}  // namespace uidlist::testing
