/*
 * Reads and rewinds the list through a borrowed descriptor, turning errno into the run's error
 * type.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_io.h"
#include "platform/process.h"

namespace uidlist {
namespace {

constexpr std::size_t kLargestRead = std::size_t{1} << 30;

RunError last_os_error() { return RunError::from_os_code(errno); }

}  // namespace

Result<std::size_t> InputFile::read(std::span<char> into) {
  for (;;) {
    const ssize_t got =
        ::read(handle_, into.data(), std::min(into.size(), kLargestRead));
    // 0 means the end, but an empty `into` gives 0 too.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_os_error());
    // Checked before each retry; otherwise a read broken off by a stop request would just start
    // again.
    if (pending_interruption() != 0) {
      return std::unexpected(RunError::from_kind(RunErrorKind::Interrupted));
    }
  }
}

Status InputFile::rewind() {
  if (::lseek(handle_, 0, SEEK_SET) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace uidlist
