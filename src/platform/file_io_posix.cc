#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/process.h"

namespace uidlist {
namespace {

RunError out_of_memory() {
  return RunError::from_kind(RunErrorKind::OutOfMemory);
}

// Reads until end of file into `content`, growing it as needed. The size
// from fstat is only a hint: special files report 0 and files can grow.
Status read_all(int fd, std::size_t size_hint, TextBuffer& content) {
  for (;;) {
    if (!content.make_room_to_read(size_hint)) {
      return std::unexpected(out_of_memory());
    }
    const ssize_t got = ::read(fd, content.data() + content.size(),
                               content.capacity() - content.size());
    if (got < 0) {
      if (errno == EINTR && pending_interruption() == 0) continue;
      return std::unexpected(RunError::from_os_code(errno));
    }
    if (got == 0) return {};
    content.set_size(content.size() + static_cast<std::size_t>(got));
  }
}

}  // namespace

Result<TextBuffer> read_whole_file(FileHandle file) {
  struct stat info {};
  if (::fstat(file, &info) != 0) {
    return std::unexpected(RunError::from_os_code(errno));
  }
  const std::size_t size_hint = S_ISREG(info.st_mode) && info.st_size > 0
                                    ? static_cast<std::size_t>(info.st_size)
                                    : 0;
  TextBuffer content;
  if (const Status read = read_all(file, size_hint, content); !read) {
    return std::unexpected(read.error());
  }
  return content;
}

}  // namespace uidlist
