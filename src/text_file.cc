#include "text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "file_descriptor.h"
#include "utf8.h"

namespace uidlist {
namespace {

constexpr std::size_t kMinimumChunk = 64 * 1024;

// Reads until end of file into `content`, growing it as needed. The size
// from fstat is only a hint: special files report 0 and files can grow.
Status read_all(int fd, std::size_t size_hint, std::string& content) {
  std::size_t used = 0;
  std::size_t capacity = size_hint + 1;  // +1 to see the end in one read
  for (;;) {
    if (used == capacity) capacity = std::max(capacity * 2, kMinimumChunk);
    if (content.size() != capacity) {
      // Grows without filling: the bytes past `used` are read into next.
      content.resize_and_overwrite(capacity,
                                   [](char*, std::size_t n) { return n; });
    }
    const ssize_t got = ::read(fd, content.data() + used, capacity - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RunError::from_os_code(errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  content.resize(used);
  return {};
}

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(RunError::from_os_code(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return std::unexpected(RunError::from_os_code(errno));
  }
  const std::size_t size_hint = S_ISREG(info.st_mode) && info.st_size > 0
                                    ? static_cast<std::size_t>(info.st_size)
                                    : 0;
  std::string content;
  try {
    if (const Status read = read_all(file.get(), size_hint, content); !read) {
      return std::unexpected(read.error());
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(RunError::from_kind(RunErrorKind::OutOfMemory));
  } catch (const std::length_error&) {
    return std::unexpected(RunError::from_kind(RunErrorKind::OutOfMemory));
  }
  if (!is_valid_utf8(content)) {
    return std::unexpected(
        RunError::with_message(RunErrorKind::InvalidData, kInvalidUtf8Message));
  }
  return content;
}

}  // namespace uidlist
