#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "file_replacement.h"
#include "platform/file_descriptor.h"

namespace uidlist {
namespace {

RunError last_os_error() { return RunError::from_os_code(errno); }

// The file a symbolic link finally points to, or `path` itself.
std::string resolve_links(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  const std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_extended_attributes(int fd) {
  const ssize_t size = ::flistxattr(fd, nullptr, 0);
  return size > 0;
}

// Whether replacing the file by a rename keeps everything it has. A file
// with no name left has been replaced since it was opened: the rename puts
// the new list in place of the newer one, and the old file, which another
// run may still be reading, is left as it was.
bool rename_keeps_file(const struct stat& info, int fd) {
  return S_ISREG(info.st_mode) && info.st_nlink <= 1 &&
         !has_extended_attributes(fd);
}

bool is_access_failure(int code) {
  return code == EACCES || code == EPERM || code == EROFS;
}

// A name no other process can guess: the target's name, hidden, with 64
// random bits.
std::optional<std::string> temporary_name_for(const std::string& target) {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) {
    return std::nullopt;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string suffix;
  for (int shift = 60; shift >= 0; shift -= 4) {
    suffix += kDigits[(random >> shift) & 0xF];
  }
  const std::string directory = directory_of(target);
  return (directory == "/" ? "" : directory) + "/." + base_name_of(target) +
         "." + suffix + ".tmp";
}

struct TemporaryFile {
  std::string name;
  FileDescriptor fd;
};

// Creates the temporary file exclusively; an existing name is never reused.
Result<TemporaryFile> create_temporary_beside(const std::string& target) {
  constexpr int kAttempts = 16;
  int code = EEXIST;
  for (int attempt = 0; attempt < kAttempts && code == EEXIST; ++attempt) {
    std::optional<std::string> name = temporary_name_for(target);
    if (!name) return std::unexpected(last_os_error());
    FileDescriptor fd(
        ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) return TemporaryFile{std::move(*name), std::move(fd)};
    code = errno;
  }
  return std::unexpected(RunError::from_os_code(code));
}

Status sync(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(last_os_error());
  return {};
}

// Makes a completed rename durable. A failure here is not reported: the new
// content is already in place and the old one cannot come back.
void sync_directory(const std::string& directory) {
  const FileDescriptor fd(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) static_cast<void>(::fsync(fd.get()));
}

enum class Outcome { Replaced, RenameWouldLoseSomething };

// Writes the content to a temporary file and renames it over `target`.
Result<Outcome> replace_by_rename(const std::string& target,
                                  const struct stat& info,
                                  const ContentWriter& write_content) {
  Result<TemporaryFile> temporary = create_temporary_beside(target);
  if (!temporary) {
    const RunError& error = temporary.error();
    if (error.is_os_error() && is_access_failure(error.os_code())) {
      return Outcome::RenameWouldLoseSomething;  // directory not writable
    }
    return std::unexpected(error);
  }
  const int fd = temporary->fd.get();
  const auto fail = [&](RunError error) -> Result<Outcome> {
    ::unlink(temporary->name.c_str());
    return std::unexpected(error);
  };
  struct stat created {};
  if (::fstat(fd, &created) != 0) return fail(last_os_error());
  if ((created.st_uid != info.st_uid || created.st_gid != info.st_gid) &&
      ::fchown(fd, info.st_uid, info.st_gid) != 0) {
    ::unlink(temporary->name.c_str());
    return Outcome::RenameWouldLoseSomething;  // owner cannot be kept
  }
  if (::fchmod(fd, info.st_mode & 07777) != 0) return fail(last_os_error());
  BufferedWriter out(fd);
  if (Status written = write_content(out); !written) {
    return fail(written.error());
  }
  if (Status synced = sync(fd); !synced) return fail(synced.error());
  if (::rename(temporary->name.c_str(), target.c_str()) != 0) {
    return fail(last_os_error());
  }
  sync_directory(directory_of(target));
  return Outcome::Replaced;
}

// Empties the open file and writes the content into it.
Status rewrite_in_place(int fd, const struct stat& info,
                        const ContentWriter& write_content) {
  const bool regular = S_ISREG(info.st_mode);
  if (regular && ::ftruncate(fd, 0) != 0) {
    return std::unexpected(last_os_error());
  }
  BufferedWriter out(fd);
  if (Status written = write_content(out); !written) return written;
  if (regular) return sync(fd);
  return {};
}

}  // namespace

Status replace_file_content(const std::string& path,
                            const ContentWriter& write_content) {
  const std::string target = resolve_links(path);
  // Opening the file for writing first, without emptying it, fails exactly
  // where rewriting it in place would, and leaves it untouched. It does not
  // wait: a FIFO that nobody reads fails at once (ENXIO) instead of hanging
  // the run, and a pipe that is full fails its write the same way.
  const FileDescriptor file(::open(
      target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!file.valid()) return std::unexpected(last_os_error());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(last_os_error());
  if (S_ISREG(info.st_mode) &&
      ::fcntl(file.get(), F_SETFL,
              ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_os_error());
  }

  if (rename_keeps_file(info, file.get())) {
    const Result<Outcome> outcome =
        replace_by_rename(target, info, write_content);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == Outcome::Replaced) return {};
  }
  return rewrite_in_place(file.get(), info, write_content);
}

}  // namespace uidlist
