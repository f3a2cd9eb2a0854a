// The list's file and directory, and the rewrite's system calls, on POSIX
// systems: every name is looked up relative to a directory handle held
// since the read, and a link is followed only by the tool itself, one at a
// time, so what it follows is what it holds.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"

namespace uidlist {
namespace {

RunError os_error(int code) { return RunError::from_os_code(code); }
RunError last_os_error() { return os_error(errno); }

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY;

FileIdentity identity_of(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.file = static_cast<std::uint64_t>(info.st_ino);
  identity.size = static_cast<std::uint64_t>(info.st_size);
  identity.change_time =
      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 +
      info.st_ctim.tv_nsec;
  identity.links = static_cast<std::uint64_t>(info.st_nlink);
  identity.regular = S_ISREG(info.st_mode);
  return identity;
}

Result<FileIdentity> identify_handle(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_os_error());
  return identity_of(info);
}

struct SplitPath {
  std::string directory;  // "." when the path has no slash
  std::string name;
};

SplitPath split(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The directory `path` names, relative to `base`, held for lookups only.
Result<OwnedFile> open_directory(int base, const std::string& path) {
  const int fd = ::openat(base, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  return OwnedFile(fd);
}

// The content of the link `name` in `directory`, or nothing when it is no
// link, or not there.
std::optional<std::string> read_link(int directory, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length =
      ::readlinkat(directory, name.c_str(), target.data(), target.size());
  if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
    return std::nullopt;
  }
  target.resize(static_cast<std::size_t>(length));
  return target;
}

struct Place {
  OwnedFile directory;
  std::string name;
};

// Where the name that `path` leads to lives: its links followed one at a
// time, each relative to the directory handle of the one before. Nothing
// when the path names a directory (a trailing slash), leads through more
// links than the system follows, or through a link of the system's own
// whose text names no place (a pipe behind /dev/fd).
std::optional<Place> place_of(const std::string& path) {
  if (path.empty() || path.back() == '/') return std::nullopt;
  SplitPath parts = split(path);
  Result<OwnedFile> directory = open_directory(AT_FDCWD, parts.directory);
  if (!directory) return std::nullopt;
  Place place{std::move(*directory), std::move(parts.name)};
  for (int links = 0; links <= kMaxLinks; ++links) {
    const std::optional<std::string> target =
        read_link(place.directory.get(), place.name);
    if (!target) return place;  // not a link: the place is found
    if (target->empty() || target->back() == '/') return std::nullopt;
    const SplitPath next = split(*target);
    Result<OwnedFile> next_directory =
        open_directory(place.directory.get(), next.directory);
    if (!next_directory) return std::nullopt;
    place = Place{std::move(*next_directory), next.name};
  }
  return std::nullopt;
}

bool has_attribute(const std::vector<std::string>& names,
                   const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The names of the extended attributes of `fd`; access lists are among
// them. Nothing when the file system has none.
Result<std::vector<std::string>> attribute_names(int fd) {
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return std::unexpected(last_os_error());
    }
    std::string buffer(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::flistxattr(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE) continue;  // they grew meanwhile
    if (got < 0) return std::unexpected(last_os_error());
    std::vector<std::string> names;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const std::size_t end = buffer.find('\0', at);
      names.push_back(buffer.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }
}

std::optional<std::string> attribute_value(int fd, const std::string& name) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got =
        ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(got));
    return value;
  }
}

// Makes the extended attributes of `to` those of `from`: adds or changes
// what `from` has, removes what only `to` has (such as an access list
// inherited from the directory's default one). False when one cannot be.
Result<bool> copy_attributes(int from, int to) {
  const Result<std::vector<std::string>> wanted = attribute_names(from);
  if (!wanted) return std::unexpected(wanted.error());
  const Result<std::vector<std::string>> present = attribute_names(to);
  if (!present) return std::unexpected(present.error());
  for (const std::string& name : *present) {
    if (!has_attribute(*wanted, name) &&
        ::fremovexattr(to, name.c_str()) != 0) {
      return false;
    }
  }
  for (const std::string& name : *wanted) {
    const std::optional<std::string> value = attribute_value(from, name);
    if (!value) return false;
    if (attribute_value(to, name) == value) continue;
    if (::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) {
      return false;
    }
  }
  return true;
}

// 64 random bits as hexadecimal digits.
std::optional<std::string> random_suffix() {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) {
    return std::nullopt;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string suffix;
  for (int shift = 60; shift >= 0; shift -= 4) {
    suffix += kDigits[(random >> shift) & 0xF];
  }
  return suffix;
}

// A name for the new list beside the old one that no other process can
// guess: the list's name, hidden, with 64 random bits, cut to fit the
// longest name a directory takes.
std::optional<std::string> temporary_name_for(const std::string& list_name) {
  const std::optional<std::string> suffix = random_suffix();
  if (!suffix) return std::nullopt;
  const std::string tail = "." + *suffix + ".tmp";
  const std::size_t room = NAME_MAX - 1 - tail.size();
  return "." + list_name.substr(0, room) + tail;
}

bool is_refusal_code(int code) {
  return code == EACCES || code == EPERM || code == EROFS;
}

// A file that has no name at all, in `directory`; nothing where the file
// system does not offer such files.
Result<std::optional<OwnedFile>> create_unnamed(int directory) {
  const int fd = ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return std::optional<OwnedFile>(OwnedFile(fd));
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    return std::optional<OwnedFile>();
  }
  return std::unexpected(last_os_error());
}

// A file under a new name in `directory`, created exclusively.
Result<TemporaryFile> create_named(int directory,
                                   const std::string& list_name) {
  int code = EEXIST;
  for (int attempt = 0; attempt < 16 && code == EEXIST; ++attempt) {
    std::optional<std::string> name = temporary_name_for(list_name);
    if (!name) return std::unexpected(last_os_error());
    const int fd = ::openat(directory, name->c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      TemporaryFile temporary;
      temporary.file = OwnedFile(fd);
      temporary.name = std::move(*name);
      temporary.named = true;
      return temporary;
    }
    code = errno;
  }
  return std::unexpected(os_error(code));
}

// Whether the system can give an unnamed file a name: through the link in
// /proc that names its descriptor, which needs /proc mounted.
bool can_name(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return ::faccessat(AT_FDCWD, link.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<TemporaryFile> create_in(int directory, const std::string& list_name) {
  Result<std::optional<OwnedFile>> unnamed = create_unnamed(directory);
  if (!unnamed) return std::unexpected(unnamed.error());
  if (*unnamed && can_name((*unnamed)->get())) {
    TemporaryFile temporary;
    temporary.file = std::move(**unnamed);
    return temporary;
  }
  return create_named(directory, list_name);
}

// A scratch file in the system's temporary directory, for a rewrite in
// place when the list's directory takes no new file: never named there.
Result<TemporaryFile> create_scratch() {
  Result<OwnedFile> directory = open_directory(AT_FDCWD, "/tmp");
  if (!directory) return std::unexpected(directory.error());
  Result<std::optional<OwnedFile>> unnamed = create_unnamed(directory->get());
  if (!unnamed) return std::unexpected(unnamed.error());
  TemporaryFile temporary;
  temporary.beside_list = false;
  if (*unnamed) {
    temporary.file = std::move(**unnamed);
    return temporary;
  }
  Result<TemporaryFile> named = create_named(directory->get(), "uidlist");
  if (!named) return std::unexpected(named.error());
  ::unlinkat(directory->get(), named->name.c_str(), 0);
  temporary.file = std::move(named->file);
  return temporary;
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<OwnedFile> open_for_writing(OpenedList& list) override {
    // Not waiting: a FIFO that nobody reads fails at once (ENXIO) instead
    // of hanging the run.
    constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd;
    if (!list.identity.regular && list.directory.valid()) list.file.close();
    if (list.directory.valid()) {
      fd = ::openat(list.directory.get(), list.name.c_str(),
                    kFlags | O_NOFOLLOW);
      if (fd < 0 && (errno == ENOENT || errno == ELOOP)) {
        return std::unexpected(list_changed_error());
      }
    } else {
      // Reached through a link of the system's: opened again through the
      // descriptor held, which names the very file that was read.
      const std::string self =
          "/proc/self/fd/" + std::to_string(list.file.get());
      fd = ::open(self.c_str(), kFlags);
      if (!list.identity.regular) list.file.close();
    }
    if (fd < 0) return std::unexpected(last_os_error());
    OwnedFile file(fd);
    const Result<FileIdentity> identity = identify_handle(fd);
    if (!identity) return std::unexpected(identity.error());
    if (!identity->same_file(list.identity)) {
      return std::unexpected(list_changed_error());
    }
    // The writes themselves wait, so a slow reader of a FIFO gets it all.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      return std::unexpected(last_os_error());
    }
    return file;
  }

  Result<FileIdentity> identify(FileHandle file) override {
    return identify_handle(file);
  }

  Result<FileIdentity> identify_name(const OpenedList& list) override {
    struct stat info {};
    if (::fstatat(list.directory.get(), list.name.c_str(), &info,
                  AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(last_os_error());
    }
    return identity_of(info);
  }

  Status allow_size(std::uint64_t size) override {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
      return std::unexpected(os_error(EFBIG));
    }
    return {};
  }

  Result<TemporaryFile> create_temporary(const OpenedList& list) override {
    if (!list.directory.valid()) return create_scratch();
    Result<TemporaryFile> beside = create_in(list.directory.get(), list.name);
    if (!beside && beside.error().is_os_error() &&
        is_refusal_code(beside.error().os_code())) {
      return create_scratch();  // a directory that cannot be written
    }
    return beside;
  }

  Result<bool> copy_metadata(const OpenedList& list, FileHandle to) override {
    struct stat from {};
    struct stat made {};
    if (::fstat(list.file.get(), &from) != 0 || ::fstat(to, &made) != 0) {
      return std::unexpected(last_os_error());
    }
    // An owner the process may not give, or one that does not exist where
    // it runs (a user namespace), cannot be reproduced.
    if ((made.st_uid != from.st_uid || made.st_gid != from.st_gid) &&
        ::fchown(to, from.st_uid, from.st_gid) != 0) {
      if (is_refusal_code(errno) || errno == EINVAL) return false;
      return std::unexpected(last_os_error());
    }
    const Result<bool> attributes = copy_attributes(list.file.get(), to);
    if (!attributes || !*attributes) return attributes;
    // Last, since a change of owner clears the set-user-ID bits and an
    // access list sets the group's.
    if (::fchmod(to, from.st_mode & 07777) != 0) {
      if (is_refusal_code(errno)) return false;
      return std::unexpected(last_os_error());
    }
    return true;
  }

  Result<std::size_t> write(FileHandle file, std::string_view data) override {
    for (;;) {
      const ssize_t written = ::write(file, data.data(), data.size());
      if (written >= 0) return static_cast<std::size_t>(written);
      if (errno != EINTR) return std::unexpected(last_os_error());
      if (pending_interruption() != 0) {
        return std::unexpected(RunError::from_kind(RunErrorKind::Interrupted));
      }
    }
  }

  Result<std::size_t> read_at(FileHandle file, std::uint64_t offset,
                              std::span<char> into) override {
    for (;;) {
      const ssize_t got =
          ::pread(file, into.data(), into.size(), static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(last_os_error());
    }
  }

  Status reserve(FileHandle file, std::uint64_t size) override {
    // Blocks past the end are allocated without changing the content.
    if (::fallocate(file, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) !=
            0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
      return std::unexpected(last_os_error());
    }
    return {};
  }

  Status truncate(FileHandle file, std::uint64_t size) override {
    if (::ftruncate(file, static_cast<off_t>(size)) != 0) {
      return std::unexpected(last_os_error());
    }
    return {};
  }

  Status sync(FileHandle file) override {
    if (::fsync(file) != 0) return std::unexpected(last_os_error());
    return {};
  }

  void start_write_back(FileHandle file, std::uint64_t offset,
                        std::size_t size) override {
    // Fails harmlessly on what is not a file (a pipe, a device).
    static_cast<void>(::sync_file_range(file, static_cast<off64_t>(offset),
                                        static_cast<off64_t>(size),
                                        SYNC_FILE_RANGE_WRITE));
  }

  bool writes_stay_on_this_machine(FileHandle file) override {
    struct statfs where {};
    if (::fstatfs(file, &where) != 0) return false;
    // The file systems of a machine's own disks and memory; any other, and
    // one this list does not know, is taken as one whose writes may wait
    // for another program.
    switch (static_cast<unsigned long>(where.f_type)) {
      case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case F2FS_SUPER_MAGIC:
      case TMPFS_MAGIC:
      case OVERLAYFS_SUPER_MAGIC:  // a container's, over a local one
      case MSDOS_SUPER_MAGIC:
      case EXFAT_SUPER_MAGIC: return true;
      default: return false;
    }
  }

  Status rename_over(TemporaryFile& temporary, OpenedList& list) override {
    if (!temporary.named) {
      if (Status named = give_name(temporary, list); !named) return named;
    }
    if (::renameat(list.directory.get(), temporary.name.c_str(),
                   list.directory.get(), list.name.c_str()) != 0) {
      return std::unexpected(last_os_error());
    }
    temporary.named = false;
    return {};
  }

  void remove(TemporaryFile& temporary, const OpenedList& list) override {
    if (temporary.named) {
      ::unlinkat(list.directory.get(), temporary.name.c_str(), 0);
      temporary.named = false;
    }
  }

  void sync_directory(const OpenedList& list) override {
    const int fd =
        ::openat(list.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    static_cast<void>(::fsync(fd));
    ::close(fd);
  }

 private:
  // Links the unnamed file into the list's directory under a new name.
  static Status give_name(TemporaryFile& temporary, const OpenedList& list) {
    const std::string self =
        "/proc/self/fd/" + std::to_string(temporary.file.get());
    int code = EEXIST;
    for (int attempt = 0; attempt < 16 && code == EEXIST; ++attempt) {
      std::optional<std::string> name = temporary_name_for(list.name);
      if (!name) return std::unexpected(last_os_error());
      if (::linkat(AT_FDCWD, self.c_str(), list.directory.get(), name->c_str(),
                   AT_SYMLINK_FOLLOW) == 0) {
        temporary.name = std::move(*name);
        temporary.named = true;
        return {};
      }
      code = errno;
    }
    return std::unexpected(os_error(code));
  }
};

}  // namespace

void OwnedFile::close() {
  if (valid()) ::close(std::exchange(handle_, kNoFile));
}

Result<OpenedList> open_list(const std::string& path) {
  // The system opens the path, so every rule and error of an open holds
  // (the links it follows, their protection in shared directories, the
  // length of a path); then the list's place is found, and kept only when
  // its name there holds the very file that was opened.
  const int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) return std::unexpected(last_os_error());
  OpenedList list;
  list.file = OwnedFile(fd);
  const Result<FileIdentity> identity = identify_handle(fd);
  if (!identity) return std::unexpected(identity.error());
  list.identity = *identity;
  struct statx mount {};
  list.identity.mount_point =
      ::statx(fd, "", AT_EMPTY_PATH, 0, &mount) == 0 &&
      (mount.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (mount.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  std::optional<Place> place = place_of(path);
  struct stat named {};
  if (place &&
      ::fstatat(place->directory.get(), place->name.c_str(), &named,
                AT_SYMLINK_NOFOLLOW) == 0 &&
      identity_of(named).same_file(list.identity)) {
    list.directory = std::move(place->directory);
    list.name = std::move(place->name);
  }
  return list;
}

Result<std::size_t> read_file(FileHandle file, std::span<char> into) {
  constexpr std::size_t kLargestRead = std::size_t{1} << 30;
  for (;;) {
    const ssize_t got =
        ::read(file, into.data(), std::min(into.size(), kLargestRead));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_os_error());
    if (pending_interruption() != 0) {
      return std::unexpected(RunError::from_kind(RunErrorKind::Interrupted));
    }
  }
}

Status rewind_file(FileHandle file) {
  if (::lseek(file, 0, SEEK_SET) != 0) return std::unexpected(last_os_error());
  return {};
}

FileSystem& system_file_system() {
  static PosixFileSystem system;
  return system;
}

bool is_mount_point_refusal(const RunError& error) {
  return error.is_os_error() && error.os_code() == EBUSY;
}

}  // namespace uidlist
