// Processes beside a run: what a running process has read and written so
// far, from /proc, which the tests use to act at a known moment of a run;
// and a writer that feeds a FIFO.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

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

// A child process that opens the FIFO at `path` for writing, writes all of
// `content` and ends (status 1 when a write failed); its pid.
inline pid_t feed_fifo(const std::string& path, const std::string& content) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    std::string_view rest = content;
    while (!rest.empty()) {
      const ssize_t put = ::write(fd, rest.data(), rest.size());
      if (put <= 0) ::_exit(1);
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
    ::_exit(0);
  }
  return child;
}

}  // namespace uidlist::testing
