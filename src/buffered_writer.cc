#include "buffered_writer.h"

#include <unistd.h>

#include <cerrno>

namespace uidlist {

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RunError::from_os_code(errno));
    }
    if (written == 0) {
      return std::unexpected(
          RunError::with_message(RunErrorKind::WriteZero, kWriteZeroMessage));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status BufferedWriter::flush() {
  const Status written = write_all(fd_, std::string_view(buffer_.get(), used_));
  used_ = 0;
  if (!written) error_ = written.error();
  return written;
}

}  // namespace uidlist
