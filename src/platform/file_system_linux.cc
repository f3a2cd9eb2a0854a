// The list's file and directory, and the rewrite's system calls, on Linux:
// the path is opened once, as the system opens any path; the list's place
// is then found by the tool itself, a link at a time, so what it follows is
// what it holds, and every name in the list's directory is looked up
// relative to the handle of it held since the read.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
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

FileState state_from(const struct stat& info) {
  FileState state;
  state.device = static_cast<std::uint64_t>(info.st_dev);
  state.file = static_cast<std::uint64_t>(info.st_ino);
  state.size = static_cast<std::uint64_t>(info.st_size);
  state.change_time =
      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 +
      info.st_ctim.tv_nsec;
  state.modification_time =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
      info.st_mtim.tv_nsec;
  state.links = static_cast<std::uint64_t>(info.st_nlink);
  state.regular = S_ISREG(info.st_mode);
  return state;
}

Result<FileState> state_of_handle(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_os_error());
  return state_from(info);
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
// links than the system follows, or through a directory that cannot be
// held. A link of the system's own whose text names no place (a pipe
// behind /dev/fd) leads to a name that is not there, which open_list does
// not keep.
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

bool is_refusal_code(int code) {
  return code == EACCES || code == EPERM || code == EROFS;
}

// What a file system without file flags, or without one kind of them,
// answers when asked for them.
bool has_no_flags(int code) {
  return code == ENOTTY || code == EOPNOTSUPP || code == EINVAL ||
         code == ENOSYS;
}

// The file flags (those of chattr) that say how the file is to be kept,
// which its owner may set (data journaling takes privilege): they go with
// the list to its new file. Append-only and immutable are not among them
// (a list that has either is never written), nor the flags that only tell
// how the file system stores the file, nor those of directories.
constexpr int kCarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL |
                              FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                              FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                              FS_NOCOW_FL | FS_DAX_FL;
// The allocation hints of the extended set of flags (XFS's), which only it
// reaches; its other flags are the ones above, as that set names them.
constexpr unsigned kCarriedExtendedFlags =
    FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE | FS_XFLAG_NODEFRAG |
    FS_XFLAG_FILESTREAM;

// Gives `to` the carried file flags of `from`, and drops those it has from
// where it was made (a directory's) that `from` does not have. Some can be
// set only on an empty file (no copy on write): the first call comes before
// the content. False when one cannot be set.
Result<bool> copy_file_flags(int from, int to) {
  int wanted = 0;
  if (::ioctl(from, FS_IOC_GETFLAGS, &wanted) != 0) {
    if (has_no_flags(errno)) return true;
    return std::unexpected(last_os_error());
  }
  int has = 0;
  if (::ioctl(to, FS_IOC_GETFLAGS, &has) != 0) {
    return (wanted & kCarriedFlags) == 0;
  }
  if ((has & kCarriedFlags) == (wanted & kCarriedFlags)) return true;
  int flags = (has & ~kCarriedFlags) | (wanted & kCarriedFlags);
  // A file system may take a flag it cannot set without a word (Btrfs's
  // no-copy-on-write on a file with content): what it has is read back.
  if (::ioctl(to, FS_IOC_SETFLAGS, &flags) != 0 ||
      ::ioctl(to, FS_IOC_GETFLAGS, &has) != 0) {
    return false;
  }
  return (has & kCarriedFlags) == (wanted & kCarriedFlags);
}

// Gives `to` the project of `from` (which decides whose quota it counts
// against) and its allocation hints.
Result<bool> copy_project(int from, int to) {
  struct fsxattr wanted {};
  if (::ioctl(from, FS_IOC_FSGETXATTR, &wanted) != 0) {
    if (has_no_flags(errno)) return true;
    return std::unexpected(last_os_error());
  }
  const auto same = [&](const struct fsxattr& has) {
    const unsigned hints = wanted.fsx_xflags & kCarriedExtendedFlags;
    return has.fsx_projid == wanted.fsx_projid &&
           (has.fsx_xflags & kCarriedExtendedFlags) == hints &&
           ((hints & FS_XFLAG_EXTSIZE) == 0 ||
            has.fsx_extsize == wanted.fsx_extsize) &&
           ((hints & FS_XFLAG_COWEXTSIZE) == 0 ||
            has.fsx_cowextsize == wanted.fsx_cowextsize);
  };
  struct fsxattr has {};
  if (::ioctl(to, FS_IOC_FSGETXATTR, &has) != 0) {
    return wanted.fsx_projid == 0 &&
           (wanted.fsx_xflags & kCarriedExtendedFlags) == 0;
  }
  if (same(has)) return true;
  struct fsxattr set = has;
  set.fsx_projid = wanted.fsx_projid;
  set.fsx_xflags = (has.fsx_xflags & ~kCarriedExtendedFlags) |
                   (wanted.fsx_xflags & kCarriedExtendedFlags);
  set.fsx_extsize = wanted.fsx_extsize;
  set.fsx_cowextsize = wanted.fsx_cowextsize;
  if (::ioctl(to, FS_IOC_FSSETXATTR, &set) != 0 ||
      ::ioctl(to, FS_IOC_FSGETXATTR, &has) != 0) {
    return false;
  }
  return same(has);
}

// What a file system that cannot share blocks between two files answers
// when asked to.
bool cannot_share(int code) {
  return code == EOPNOTSUPP || code == EXDEV || code == EINVAL ||
         code == ENOTTY || code == ENOSYS;
}

// The bytes [offset, offset + length) of `to` made those of `from`, by
// sharing blocks (a reflink).
Result<bool> clone_range(int from, int to, std::uint64_t offset,
                         std::uint64_t length) {
  struct file_clone_range range {};
  range.src_fd = from;
  range.src_offset = offset;
  range.src_length = length;
  range.dest_offset = offset;
  if (::ioctl(to, FICLONERANGE, &range) == 0) return true;
  if (cannot_share(errno)) return false;
  return std::unexpected(last_os_error());
}

// A mount, as /proc/self/mountinfo tells of it.
struct Mount {
  std::string id;
  std::string device;  // major:minor of its file system
  std::string root;    // the path in its file system that it shows
  std::string point;   // where it shows it
};

// A field of mountinfo, whose spaces, tabs, line feeds and backslashes
// are written as a backslash and three octal digits.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size() &&
        field.substr(at + 1, 3).find_first_not_of("01234567") ==
            std::string_view::npos) {
      text +=
          static_cast<char>((field[at + 1] - '0') * 64 +
                            (field[at + 2] - '0') * 8 + (field[at + 3] - '0'));
      at += 3;
    } else {
      text += field[at];
    }
  }
  return text;
}

// What keeps a process from reading a table the system has for it now,
// but not for good: a limit of its own or of the system.
bool lacks_resources(int code) {
  return code == EMFILE || code == ENFILE || code == ENOMEM;
}

// The mounts the process sees; nothing when /proc is not there to tell, and
// the system's error when it is but the process cannot read it now.
Result<std::optional<std::vector<Mount>>> mounts_seen() {
  const OwnedFile table(
      ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  const auto failed = []() -> Result<std::optional<std::vector<Mount>>> {
    if (lacks_resources(errno)) return std::unexpected(last_os_error());
    return std::optional<std::vector<Mount>>();
  };
  if (!table.valid()) return failed();
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(table.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed();
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  std::vector<Mount> mounts;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // id, parent id, major:minor, root, mount point, then more.
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size() && fields.size() < 5;) {
      std::size_t space = line.find(' ', at);
      if (space == std::string_view::npos) space = line.size();
      fields.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    if (fields.size() < 5) return std::optional<std::vector<Mount>>();
    mounts.push_back({std::string(fields[0]), std::string(fields[2]),
                      unescaped(fields[3]), unescaped(fields[4])});
  }
  return std::optional<std::vector<Mount>>(std::move(mounts));
}

// Whether the system can give an unnamed file a name: through the link in
// /proc that names its descriptor, which needs /proc mounted.
bool can_name(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return ::faccessat(AT_FDCWD, link.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

// A file that has no name at all, in `directory`; nothing where the file
// system does not offer such files.
Result<std::optional<OwnedFile>> create_unnamed_in(int directory) {
  const int fd = ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return std::optional<OwnedFile>(OwnedFile(fd));
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    // Not run by the tests: the file systems they run on all have unnamed
    // files. What the rewrite does without them is tested through the fake
    // file system.
    return std::optional<OwnedFile>();  // GCOVR_EXCL_LINE
  }
  return std::unexpected(last_os_error());
}

class LinuxFileSystem final : public FileSystem {
 public:
  Result<OwnedFile> open_for_writing(const OpenedList& list) override {
    // Not waiting: a FIFO that nobody reads fails at once (ENXIO) instead
    // of hanging the run.
    // A regular file's open waits instead while another program holds a
    // lease on it, until that program lets go.
    const int kFlags =
        O_WRONLY | O_CLOEXEC | O_NOCTTY | (list.state.regular ? 0 : O_NONBLOCK);
    int fd;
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
    }
    if (fd < 0) return std::unexpected(last_os_error());
    OwnedFile file(fd);
    // The writes themselves wait, so a slow reader of a FIFO gets it all.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      // The system does not fail it on a descriptor just opened.
      return std::unexpected(last_os_error());  // GCOVR_EXCL_LINE
    }
    return file;
  }

  bool reopens_through_handle(const OpenedList& list) override {
    return !list.directory.valid();
  }

  Result<FileState> state_of(FileHandle file) override {
    return state_of_handle(file);
  }

  Result<FileState> state_of_name(const OpenedList& list) override {
    struct stat info {};
    if (::fstatat(list.directory.get(), list.name.c_str(), &info,
                  AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(last_os_error());
    }
    return state_from(info);
  }

  std::optional<std::uint64_t> file_size_limit() override {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
  }

  Result<bool> directory_keeps_names(const OpenedList& list) override {
    // statx tells through the handle held for lookups, with no right to
    // read the directory.
    constexpr std::uint64_t kKeeps = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx info {};
    if (::statx(list.directory.get(), "", AT_EMPTY_PATH, 0, &info) == 0 &&
        (info.stx_attributes_mask & kKeeps) == kKeeps) {
      return (info.stx_attributes & kKeeps) != 0;
    }
    // A file system whose statx does not tell: its flags, read through a
    // descriptor for reading, which needs the right to read the directory.
    const OwnedFile directory(::openat(list.directory.get(), ".",
                                       O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return std::unexpected(last_os_error());
    int flags = 0;
    if (::ioctl(directory.get(), FS_IOC_GETFLAGS, &flags) != 0) {
      // A file system without such flags keeps no name for good.
      if (has_no_flags(errno)) return false;
      return std::unexpected(last_os_error());
    }
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  }

  Result<std::optional<bool>> mounted_elsewhere(
      const OpenedList& list) override {
    constexpr std::optional<bool> kCannotTell;
    struct statx info {};
    // Refused by a filter of system calls (a container's), statx tells
    // nothing of the mount.
    if (::statx(list.file.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0) {
      if (lacks_resources(errno)) return std::unexpected(last_os_error());
      return kCannotTell;
    }
    const std::optional<std::string> path =
        read_link(AT_FDCWD, "/proc/self/fd/" + std::to_string(list.file.get()));
    const Result<std::optional<std::vector<Mount>>> seen = mounts_seen();
    if (!seen) return std::unexpected(seen.error());
    const std::optional<std::vector<Mount>>& mounts = *seen;
    // Which mount holds the list, or what is mounted where, the system
    // does not say.
    if ((info.stx_mask & STATX_MNT_ID) == 0 || !path || !mounts) {
      return kCannotTell;
    }
    const std::string id = std::to_string(info.stx_mnt_id);
    const auto own = std::find_if(mounts->begin(), mounts->end(),
                                  [&](const Mount& m) { return m.id == id; });
    const std::string& point = own == mounts->end() ? "" : own->point;
    const std::size_t prefix = point == "/" ? 0 : point.size();
    if (own == mounts->end() ||
        std::string_view(*path).substr(0, prefix) !=
            std::string_view(point).substr(0, prefix) ||
        (path->size() > prefix && (*path)[prefix] != '/')) {
      return kCannotTell;
    }
    // The list's path in its file system: its mount's root, then its path
    // below the mount point.
    const std::string in_file_system =
        (own->root == "/" ? "" : own->root) + path->substr(prefix);
    return std::optional<bool>(
        std::any_of(mounts->begin(), mounts->end(), [&](const Mount& m) {
          return m.id != id && m.device == own->device &&
                 m.root == in_file_system;
        }));
  }

  Result<std::optional<OwnedFile>> create_unnamed(
      const OpenedList& list) override {
    Result<std::optional<OwnedFile>> made =
        create_unnamed_in(list.directory.get());
    // Without /proc mounted such a file could never be given its name.
    if (made && *made && !can_name((*made)->get())) {
      // Not run by the tests, which run where /proc is mounted; the same
      // fallback as above.
      return std::optional<OwnedFile>();  // GCOVR_EXCL_LINE
    }
    return made;
  }

  Result<TemporaryFile> create_named(const OpenedList& list,
                                     const std::string& name) override {
    const int fd = ::openat(list.directory.get(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_os_error());
    TemporaryFile temporary;
    temporary.file = OwnedFile(fd);
    temporary.name = name;
    temporary.named = true;
    return temporary;
  }

  Status give_name(TemporaryFile& temporary, const OpenedList& list,
                   const std::string& name) override {
    const std::string self =
        "/proc/self/fd/" + std::to_string(temporary.file.get());
    if (::linkat(AT_FDCWD, self.c_str(), list.directory.get(), name.c_str(),
                 AT_SYMLINK_FOLLOW) != 0) {
      return std::unexpected(last_os_error());
    }
    temporary.name = name;
    temporary.named = true;
    return {};
  }

  Result<OwnedFile> create_scratch(const std::string& name) override {
    Result<OwnedFile> directory = open_directory(AT_FDCWD, "/tmp");
    if (!directory) return std::unexpected(directory.error());
    Result<std::optional<OwnedFile>> unnamed =
        create_unnamed_in(directory->get());
    if (!unnamed) return std::unexpected(unnamed.error());
    if (*unnamed) return std::move(**unnamed);
    // Without unnamed files: a file under the name given, removed at once.
    // Not run by the tests: /tmp has unnamed files wherever they run.
    // GCOVR_EXCL_START
    const int fd = ::openat(directory->get(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_os_error());
    ::unlinkat(directory->get(), name.c_str(), 0);
    return OwnedFile(fd);
    // GCOVR_EXCL_STOP
  }

  Result<bool> copy_metadata(const OpenedList& list, FileHandle to) override {
    struct stat from {};
    struct stat made {};
    if (::fstat(list.file.get(), &from) != 0 || ::fstat(to, &made) != 0) {
      // The system does not fail it on descriptors the run holds.
      return std::unexpected(last_os_error());  // GCOVR_EXCL_LINE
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
    const Result<bool> flags = copy_file_flags(list.file.get(), to);
    if (!flags || !*flags) return flags;
    const Result<bool> project = copy_project(list.file.get(), to);
    if (!project || !*project) return project;
    // Last, since a change of owner clears the set-user-ID bits and an
    // access list sets the group's.
    if (::fchmod(to, from.st_mode & 07777) != 0) {
      if (is_refusal_code(errno)) return false;
      return std::unexpected(last_os_error());
    }
    return true;
  }

  Result<std::size_t> write(FileHandle file, std::string_view data) override {
    return written_or_error(
        [&] { return ::write(file, data.data(), data.size()); });
  }

  Result<std::size_t> write_at(FileHandle file, std::uint64_t offset,
                               std::string_view data) override {
    return written_or_error([&] {
      return ::pwrite(file, data.data(), data.size(),
                      static_cast<off_t>(offset));
    });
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

  Status rename_over(TemporaryFile& temporary, OpenedList& list) override {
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

  Result<bool> sync_directory(const OpenedList& list) override {
    // A handle for reading, which a directory of mode 0333 does not give
    // the run, nor a process without a descriptor left.
    const OwnedFile directory(::openat(list.directory.get(), ".",
                                       O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return false;
    if (::fsync(directory.get()) == 0) return true;
    // A file system that syncs no directory (a virtual machine's shared
    // folder, 9P without its Linux extensions).
    if (errno == EINVAL) return false;
    return std::unexpected(last_os_error());
  }

  Status sync_file_system(FileHandle file) override {
    if (::syncfs(file) != 0) return std::unexpected(last_os_error());
    return {};
  }

  Result<bool> can_share_blocks(FileHandle from, FileHandle to) override {
    // Sharing nothing, from the end of `from`: the system checks that the
    // two files can share blocks, and then has nothing to do.
    struct stat info {};
    if (::fstat(from, &info) != 0) return std::unexpected(last_os_error());
    return clone_range(from, to, static_cast<std::uint64_t>(info.st_size), 0);
  }

  Result<bool> share_blocks(FileHandle from, FileHandle to,
                            std::uint64_t offset,
                            std::uint64_t length) override {
    return clone_range(from, to, offset, length);
  }

  Result<std::uint64_t> block_size(FileHandle file) override {
    struct stat info {};
    if (::fstat(file, &info) != 0) return std::unexpected(last_os_error());
    return static_cast<std::uint64_t>(info.st_blksize);
  }

  Result<std::uint64_t> free_room(FileHandle file) override {
    struct statvfs room {};
    if (::fstatvfs(file, &room) != 0) return std::unexpected(last_os_error());
    return static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
  }

  Writers look_for_writers(FileHandle file) override {
    // A read lease is refused (EAGAIN) exactly while some process holds the
    // file open for writing, and to a process that is not the file's owner
    // (EACCES), whom the system then tells nothing. One granted is let go
    // at once: a process that opens the file for writing while the run
    // holds it waits for the run. The job-control stops wait meanwhile, so
    // that a run stopped from its terminal never holds it.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int stop : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&stops, stop);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    Writers writers = Writers::None;
    if (::fcntl(file, F_SETLEASE, F_RDLCK) == 0) {
      static_cast<void>(::fcntl(file, F_SETLEASE, F_UNLCK));
    } else {
      writers = errno == EAGAIN ? Writers::Open : Writers::Untold;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return writers;
  }

  std::optional<OwnedFile> watch_for_writes(FileHandle file) override {
    OwnedFile watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch.valid()) return std::nullopt;
    // The file is named through the run's own descriptor, the very file
    // that was read whatever its names are now.
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    if (::inotify_add_watch(watch.get(), self.c_str(),
                            IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE) < 0) {
      return std::nullopt;
    }
    return watch;
  }

  bool watch_noted_writes(FileHandle watch) override {
    // Any event at all: the ones asked for, a queue that overflowed, or
    // the watch's end (the file gone from its file system).
    alignas(struct inotify_event) char events[4096];
    for (;;) {
      const ssize_t got = ::read(watch, events, sizeof events);
      if (got > 0) return true;
      if (got < 0 && errno == EINTR) continue;
      return !(got < 0 && errno == EAGAIN);
    }
  }

  bool copies_up_on_write(FileHandle file) override {
    struct statfs where {};
    return ::fstatfs(file, &where) == 0 &&
           static_cast<unsigned long>(where.f_type) == OVERLAYFS_SUPER_MAGIC;
  }

  bool rename_refused(const RunError& error) override {
    // EBUSY: the name is a mount point; EPERM and EACCES: the directory,
    // or a security module, forbids replacing the name; EXDEV, within one
    // directory: it passes on to its files a project other than the one
    // the new file was given, the list's (XFS, ext4), and takes none of
    // another project by a link or a rename.
    return error.is_os_error() &&
           (error.os_code() == EBUSY || error.os_code() == EPERM ||
            error.os_code() == EACCES || error.os_code() == EXDEV);
  }

  std::size_t longest_name() override { return NAME_MAX; }

  Result<std::uint64_t> random_bits() override {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != sizeof bits) {
      // The system does not fail a request of 8 bytes once it has booted.
      return std::unexpected(last_os_error());  // GCOVR_EXCL_LINE
    }
    return bits;
  }

  RunError error_for(Condition condition) override {
    switch (condition) {
      case Condition::NoReader: return os_error(ENXIO);
      case Condition::TooLarge: return os_error(EFBIG);
      case Condition::NoRoom: break;
    }
    return os_error(ENOSPC);
  }

 private:
  // A write repeated when a signal cut it short before it moved anything,
  // unless the run was interrupted.
  template <typename Write>
  static Result<std::size_t> written_or_error(const Write& write_once) {
    for (;;) {
      const ssize_t written = write_once();
      if (written >= 0) return static_cast<std::size_t>(written);
      if (errno != EINTR) return std::unexpected(last_os_error());
      if (pending_interruption() != 0) {
        return std::unexpected(interrupted_error());
      }
    }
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
  const Result<FileState> state = state_of_handle(fd);
  if (!state) return std::unexpected(state.error());
  list.state = *state;
  struct statx mount {};
  list.state.mount_point =
      ::statx(fd, "", AT_EMPTY_PATH, 0, &mount) == 0 &&
      (mount.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (mount.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  std::optional<Place> place = place_of(path);
  struct stat named {};
  if (place &&
      ::fstatat(place->directory.get(), place->name.c_str(), &named,
                AT_SYMLINK_NOFOLLOW) == 0 &&
      state_from(named).same_file(list.state)) {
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
      return std::unexpected(interrupted_error());
    }
  }
}

Status rewind_file(FileHandle file) {
  if (::lseek(file, 0, SEEK_SET) != 0) return std::unexpected(last_os_error());
  return {};
}

FileSystem& system_file_system() {
  static LinuxFileSystem system;
  return system;
}

}  // namespace uidlist
