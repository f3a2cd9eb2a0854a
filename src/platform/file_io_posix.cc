#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/file_io.h"

namespace uidlist {
namespace {

constexpr std::size_t kLargestRead = std::size_t{1} << 30;

RunError last_os_error() { return RunError::from_os_code(errno); }

// The directory that the rewrite makes its new file in: that of the file a
// symbolic link finally points to, or of `path` itself.
std::string rewrite_directory_of(const std::string& path) {
  struct stat info {};
  std::string target = path;
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(path.c_str(), nullptr), &std::free);
    if (resolved) target = resolved.get();
  }
  const auto slash = target.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : target.substr(0, slash);
}

// Whether the rewrite will replace the list by a new file and leave the old
// one readable until then. It writes in place, emptying the list first, a
// file that is not regular, has more than one name or extended attributes,
// whose owner or group a new file would not get, or whose directory cannot
// take a new file; those are read once, their uids kept.
bool rewrite_leaves_list_readable(int fd, const struct stat& info,
                                  const std::string& path) {
  if (!S_ISREG(info.st_mode) || info.st_nlink > 1) return false;
  if (::flistxattr(fd, nullptr, 0) > 0) return false;
  const bool root = ::geteuid() == 0;
  if (!root && (info.st_uid != ::geteuid() || info.st_gid != ::getegid())) {
    return false;
  }
  return ::faccessat(AT_FDCWD, rewrite_directory_of(path).c_str(), W_OK | X_OK,
                     AT_EACCESS) == 0;
}

}  // namespace

Result<InputFile> open_list_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const RunError error = last_os_error();
    ::close(fd);
    return std::unexpected(error);
  }
  return InputFile(fd, rewrite_leaves_list_readable(fd, info, path));
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(other.handle_), rereadable_(other.rereadable_) {
  other.handle_ = -1;
}

void InputFile::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

Result<std::size_t> InputFile::read(std::span<char> into) {
  for (;;) {
    const ssize_t got =
        ::read(handle_, into.data(), std::min(into.size(), kLargestRead));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

Status InputFile::rewind() {
  if (::lseek(handle_, 0, SEEK_SET) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

void start_write_back(FileHandle fd, std::uint64_t offset, std::size_t size) {
#if defined(__linux__)
  // Fails harmlessly on what is not a file (a pipe, a device).
  static_cast<void>(::sync_file_range(fd, static_cast<off64_t>(offset),
                                      static_cast<off64_t>(size),
                                      SYNC_FILE_RANGE_WRITE));
#else
  static_cast<void>(fd);
  static_cast<void>(offset);
  static_cast<void>(size);
#endif
}

Status write_all(FileHandle fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (written == 0) {
      return std::unexpected(
          RunError::with_message(RunErrorKind::WriteZero, kWriteZeroMessage));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace uidlist
