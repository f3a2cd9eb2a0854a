// End-to-end tests of the rewrite where the file system or another program
// stands in its way: directories that forbid renames (the file flags of
// chattr), a full disk that cannot reserve room, a list in the lower layer
// of an overlay, and other programs that write to the list during the run.
// Whatever happens, the list is the complete old or the complete new one,
// another program's change is never lost, and nothing is left beside it.
// The cases that mount file systems or set file flags need root, and skip
// with their reason where the machine does not let them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "list_fixtures.h"
#include "process_io.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace uidlist::testing {
namespace {

namespace fs = std::filesystem;
using fixtures::kHashA;
using fixtures::kUidA;
using fixtures::kZero;
using fixtures::list;

using fixtures::kRewritten;
using fixtures::kStale;
const std::string kBumping = "Hash has changed, bumping version\n";
const std::string kChanged = kBumping + "Successfully updated: \"list.txt\"\n";
const std::string kListChanged =
    "Error: Error { kind: Other, message: \"the list file was changed by "
    "another program during the run\" }\n";

bool have_command(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// What `command` printed on both its streams, and whether it succeeded.
std::pair<bool, std::string> shell(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {false, "popen failed"};
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, got);
  }
  return {::pclose(pipe) == 0, output};
}

ino_t inode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

// File flags (those chattr sets: append-only, immutable) given to a file
// or directory for as long as the object lives, so that the test's
// directory can be removed afterwards whatever happened.
class FileFlags {
 public:
  FileFlags(const std::string& path, int flags) : path_(path), flags_(flags) {
    if (!change(flags, 0)) {
      failure_ = "cannot set file flags on " + path + ": " + strerror(errno);
    }
  }
  FileFlags(const FileFlags&) = delete;
  FileFlags& operator=(const FileFlags&) = delete;
  ~FileFlags() {
    if (failure_.empty()) change(0, flags_);
  }

  // Empty once the flags are set; else why they are not.
  [[nodiscard]] const std::string& failure() const { return failure_; }

 private:
  bool change(int set, int clear) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool changed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = (flags | set) & ~clear;
    changed = changed && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return changed;
  }

  std::string path_;
  int flags_;
  std::string failure_;
};

// A file system mounted on a directory for as long as the object lives;
// unmounted when it goes, whatever happened (detached if it is busy).
class Mount {
 public:
  explicit Mount(std::string target) : target_(std::move(target)) {
    fs::create_directories(target_);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() {
    if (!mounted_) return;
    if (::umount2(target_.c_str(), 0) != 0) {
      ::umount2(target_.c_str(), MNT_DETACH);
    }
  }

  // mount(2) of a file system of `type`; false, with failure() saying why,
  // where the system refuses.
  bool mount(const std::string& type, const std::string& source,
             const std::string& options) {
    mounted_ = ::mount(source.c_str(), target_.c_str(), type.c_str(), 0,
                       options.c_str()) == 0;
    if (!mounted_) {
      failure_ = "cannot mount " + type + ": " + strerror(errno);
    }
    return mounted_;
  }

  // An image file through a loop device, which goes with the mount.
  bool mount_image(const std::string& type, const std::string& image,
                   const std::string& options = "") {
    const auto [mounted, output] =
        shell("mount -t " + type + " -o loop" +
              (options.empty() ? "" : "," + options) + " '" + image + "' '" +
              target_ + "'");
    mounted_ = mounted;
    if (!mounted_) failure_ = "cannot mount a loop device: " + output;
    return mounted_;
  }

  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] const std::string& path() const { return target_; }
  [[nodiscard]] std::string file(const std::string& name) const {
    return target_ + "/" + name;
  }

 private:
  std::string target_;
  bool mounted_ = false;
  std::string failure_;
};

// A directory that forbids removing or renaming its names, or a list that
// forbids being written: the rewrite cannot rename a new list over the
// old one. A list in such a directory is rewritten in place, with nothing
// left beside it; a list that cannot be written is left as it is, and the
// run ends with the system's error.
TEST(FileSystems, AppendOnlyAndImmutableDirectoriesAndLists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set file flags";
  struct FlagsCase {
    const char* name;
    const char* flagged;  // the list's directory, or the list
    int flags;
    std::string out, err;
  };
  const std::string not_permitted =
      "Error: Os { code: 1, kind: PermissionDenied, message: \"Operation not "
      "permitted\" }\n";
  const FlagsCase cases[] = {
      {"an append-only directory", ".", FS_APPEND_FL, kChanged, ""},
      {"an immutable directory", ".", FS_IMMUTABLE_FL, kChanged, ""},
      {"an append-only list", "list.txt", FS_APPEND_FL, kBumping,
       not_permitted},
      {"an immutable list", "list.txt", FS_IMMUTABLE_FL, kBumping,
       not_permitted},
  };
  for (const FlagsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("list.txt");
    write_file(path, kStale);
    const ino_t inode = inode_of(path);
    const FileFlags flags((dir.path() / c.flagged).string(), c.flags);
    if (!flags.failure().empty()) GTEST_SKIP() << flags.failure();
    const RunOutcome outcome =
        run_tool({"list.txt"}, in_dir(dir.path().string()));
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.exit_status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(read_file(path), c.err.empty() ? kRewritten : kStale);
    EXPECT_EQ(inode_of(path), inode);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
  }
}

// A stale list whose size is a multiple of `block`, and whose rewritten
// form (version 9 becomes 10) is one byte longer: the new content needs
// one block more than the old.
std::string stale_list_filling_blocks(std::size_t block) {
  for (int uids = 1;; ++uids) {
    const std::string header = list(std::to_string(uids), "9", kZero, "");
    if ((header.size() + 33 * static_cast<std::size_t>(uids)) % block != 0) {
      continue;
    }
    return header + fixtures::random_uid_lines(uids, 11, true);
  }
}

// Writes to a new file in `directory` until the file system is full.
void fill_up(const std::string& directory) {
  const int fd = ::open((directory + "/filler").c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(1024, 'f');
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

// An ext2 file system, which cannot reserve room for a file (no
// fallocate), full, and the list's directory immutable, so the list is
// copied over in place: the new content, a byte longer, does not fit, and
// the list is left byte for byte as it was, with the system's error.
TEST(FileSystems, AFullDiskThatCannotReserveRoomLeavesTheListAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (!have_command("mkfs.ext2")) GTEST_SKIP() << "needs mkfs.ext2 (e2fsprogs)";
  TempDir dir;
  const std::string image = dir.file("ext2.img");
  write_file(image, "");
  fs::resize_file(image, 1 << 20);
  const auto [made, output] =
      shell("mkfs.ext2 -q -F -b 1024 -m 0 '" + image + "'");
  ASSERT_TRUE(made) << output;
  Mount disk(dir.file("disk"));
  if (!disk.mount_image("ext2", image)) GTEST_SKIP() << disk.failure();
  const std::string lists = disk.file("lists");
  fs::create_directory(lists);
  const std::string stale = stale_list_filling_blocks(1024);
  write_file(lists + "/list.txt", stale);
  fill_up(disk.path());
  const FileFlags immutable(lists, FS_IMMUTABLE_FL);
  if (!immutable.failure().empty()) GTEST_SKIP() << immutable.failure();

  const RunOutcome outcome = run_tool({"list.txt"}, in_dir(lists));
  EXPECT_EQ(outcome.out, kBumping);
  EXPECT_EQ(outcome.err,
            "Error: Os { code: 28, kind: StorageFull, message: \"No space left "
            "on device\" }\n");
  EXPECT_EQ(outcome.exit_status, 1);
  const std::string now = read_file(lists + "/list.txt");
  EXPECT_TRUE(now == stale)
      << now.size() << " bytes (" << stale.size() << " before), beginning "
      << now.substr(0, now.find('\n', now.find('\n') + 1));
  EXPECT_EQ(names_in(lists), std::vector<std::string>{"list.txt"});
}

// A list in the lower layer of an overlay, with one name and with two: the
// first run rewrites it. Copying the file up to the upper layer when the
// list is opened for writing is the file system's own doing, not another
// program's change; the lower layer is left as it was.
TEST(FileSystems, AListInTheLowerLayerOfAnOverlayIsRewrittenAtTheFirstRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  for (const bool hard_linked : {false, true}) {
    SCOPED_TRACE(hard_linked ? "two links" : "one link");
    TempDir dir;
    for (const char* layer : {"lower", "upper", "work"}) {
      fs::create_directory(dir.path() / layer);
    }
    write_file(dir.file("lower/list.txt"), kStale);
    std::vector<std::string> names{"list.txt"};
    if (hard_linked) {
      fs::create_hard_link(dir.file("lower/list.txt"),
                           dir.file("lower/other.txt"));
      names.push_back("other.txt");
    }
    Mount overlay(dir.file("merged"));
    if (!overlay.mount("overlay", "overlay",
                       "lowerdir=" + dir.file("lower") +
                           ",upperdir=" + dir.file("upper") +
                           ",workdir=" + dir.file("work"))) {
      GTEST_SKIP() << overlay.failure();
    }
    const RunOptions options = in_dir(dir.file("merged"));
    const RunOutcome first = run_tool({"list.txt"}, options);
    EXPECT_EQ(first.out, kChanged);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.exit_status, 0);
    EXPECT_EQ(read_file(overlay.file("list.txt")), kRewritten);
    EXPECT_EQ(names_in(dir.file("merged")), names);
    if (hard_linked) {
      // Whether a copy-up keeps the names together is the overlay's choice
      // (its index feature): the other name is the old or the new list.
      const std::string other = read_file(overlay.file("other.txt"));
      EXPECT_TRUE(other == kStale || other == kRewritten) << other;
      EXPECT_EQ(read_file(dir.file("lower/other.txt")), kStale);
    }
    EXPECT_EQ(read_file(dir.file("lower/list.txt")), kStale);
    EXPECT_EQ(run_tool({"list.txt"}, options).out,
              "No changes detected: \"list.txt\"\n");
  }
}

// A million uids: the rewrite writes for long enough that a change can be
// made while it does.
const std::string& big_stale_list() {
  static const std::string list = fixtures::big_stale_list(1000000);
  return list;
}

// Where the first uid of a list begins.
std::size_t first_uid_offset(const std::string& text) {
  std::size_t at = 0;
  for (int line = 0; line < 3; ++line) at = text.find('\n', at) + 1;
  return at;
}

// The list `text` with the first digit of its first uid changed.
std::string with_first_uid_changed(std::string text) {
  char& digit = text[first_uid_offset(text)];
  digit = digit == 'f' ? 'e' : 'f';
  return text;
}

// Runs the tool on the list in the directory `options` give and, once it
// has written half the list's size again (its reading of the first uids
// long done), calls `change`. Both streams go to `out_path`, which
// `options` must merge.
struct ChangedRun {
  bool changed = false;  // false: the run ended before the moment came
  RunOutcome outcome;
};

ChangedRun run_changing_it(const RunOptions& options,
                           const std::string& out_path, std::size_t size,
                           const std::function<void()>& change) {
  const pid_t child = spawn_tool({"list.txt"}, options, out_path);
  ChangedRun run;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (io_count(child, "wchar") >= static_cast<long long>(size / 2)) {
      change();
      run.changed = true;
      ::waitpid(child, &status, 0);
      break;
    }
  }
  run.outcome.out = read_file(out_path);
  run.outcome.exited = WIFEXITED(status);
  if (run.outcome.exited) run.outcome.exit_status = WEXITSTATUS(status);
  return run;
}

// Another program that holds the list open for writing, and mapped, since
// before the run, and changes a uid through the mapping while the tool
// rewrites the list. On tmpfs only the first write to a mapped page
// changes the file's times; this change is a later one, seen in the bytes
// alone. The run fails with the list-changed error, and that program's
// change stays in the list: for a run by the list's owner, and for a run by
// another user, whom the system refuses a lease whether or not a writer
// holds the list (and who rewrites the list in place, as it cannot give a
// new file the list's owner).
TEST(FileSystems, AChangeThroughASharedMappingDuringTheRewriteIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir, tool_dir;
  Mount memory(dir.file("tmpfs"));
  if (!memory.mount("tmpfs", "tmpfs", "size=256m,mode=1777")) {
    GTEST_SKIP() << memory.failure();
  }
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(tool_dir.path(), fs::perms(0755));
  fs::copy_file(tool_path(), tool_dir.path() / "uidlist");
  const std::string& stale = big_stale_list();
  const std::string path = memory.file("list.txt");
  const std::string changed = with_first_uid_changed(stale);
  const std::size_t at = first_uid_offset(stale);
  for (const bool by_another_user : {false, true}) {
    SCOPED_TRACE(by_another_user ? "by another user" : "by the list's owner");
    write_file(path, stale);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* const mapped = ::mmap(nullptr, stale.size(), PROT_READ | PROT_WRITE,
                                MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    volatile char* const bytes = static_cast<char*>(mapped);
    // The other program has written there before the run: the page is
    // mapped writable, and a further write through it changes no time of
    // the file.
    bytes[at] = stale[at];

    RunOptions options = in_dir(memory.path(), OutputMode::Merged);
    options.program = (tool_dir.path() / "uidlist").string();
    if (by_another_user) options.run_as_uid = 65534;
    const auto [made, outcome] = run_changing_it(
        options, dir.file(by_another_user ? "theirs.out" : "own.out"),
        stale.size(), [&] { bytes[at] = changed[at]; });
    ::munmap(mapped, stale.size());
    ::close(fd);
    ASSERT_TRUE(made) << "the run ended before the change";
    EXPECT_EQ(outcome.out, kBumping + kListChanged);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_TRUE(read_file(path) == changed)
        << (read_file(path) == stale ? "the list as it was read"
                                     : "not the other program's list");
    EXPECT_EQ(names_in(memory.path()), std::vector<std::string>{"list.txt"});
  }
}

// Another program that opens the list for writing while the tool rewrites
// it and changes a uid: the run fails with the list-changed error before
// it renames its new list over the old one, and that program's change
// stays.
TEST(FileSystems, AWriterThatOpensTheListDuringTheRewriteFailsTheRun) {
  TempDir dir, out_dir;
  const std::string& stale = big_stale_list();
  const std::string path = dir.file("list.txt");
  write_file(path, stale);
  const std::string changed = with_first_uid_changed(stale);
  const std::size_t at = first_uid_offset(stale);
  std::thread writer;
  bool wrote = false;
  const auto [made, outcome] = run_changing_it(
      in_dir(dir.path().string(), OutputMode::Merged), out_dir.file("out.txt"),
      stale.size(), [&] {
        writer = std::thread([&] {
          const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
          wrote = fd >= 0 && ::pwrite(fd, &changed[at], 1, off_t(at)) == 1;
          ::close(fd);
        });
      });
  if (writer.joinable()) writer.join();
  ASSERT_TRUE(made) << "the run ended before the change";
  EXPECT_TRUE(wrote);
  EXPECT_EQ(outcome.out, kBumping + kListChanged);
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_TRUE(read_file(path) == changed);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
}

// Other programs that write to the list while a run rewrites it, with the
// run stopped (as by Ctrl-Z) in the middle of its new content: none of them
// waits for the run or is refused, not even an open that will not wait (as
// `truncate` opens), and each one's change stays in the list, which the
// run, once continued, leaves as it is with the list-changed error.
TEST(FileSystems, NoOtherProgramWaitsForARunOrIsRefused) {
  struct Other {
    const char* what;
    // Whether the other program did what it set out to do.
    std::function<bool(const std::string& path)> act;
    std::function<std::string(const std::string& stale)> leaves;
  };
  const auto shell_succeeds = [](const std::string& command) {
    // Bounded, so that a program kept waiting fails the test, not hangs it.
    return shell("timeout -s KILL 20 " + command).first;
  };
  const Other others[] = {
      {"truncate to its own size",
       [&](const std::string& path) {
         return shell_succeeds("truncate -s " +
                               std::to_string(big_stale_list().size()) + " " +
                               path);
       },
       [](const std::string& stale) { return stale; }},
      {"a line appended by the shell",
       [&](const std::string& path) {
         return shell_succeeds("sh -c 'echo >> " + path + "'");
       },
       [](const std::string& stale) { return stale + "\n"; }},
      {"a uid changed through an open that will not wait",
       [](const std::string& path) {
         const std::string changed = with_first_uid_changed(big_stale_list());
         const std::size_t at = first_uid_offset(changed);
         const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
         const bool wrote =
             fd >= 0 && ::pwrite(fd, &changed[at], 1, off_t(at)) == 1;
         if (fd >= 0) ::close(fd);
         return wrote;
       },
       [](const std::string& stale) { return with_first_uid_changed(stale); }},
  };
  for (const Other& other : others) {
    SCOPED_TRACE(other.what);
    TempDir dir, out_dir;
    const std::string& stale = big_stale_list();
    const std::string path = dir.file("list.txt");
    write_file(path, stale);
    const std::string out_path = out_dir.file("out.txt");
    const pid_t child =
        spawn_tool({"list.txt"},
                   in_dir(dir.path().string(), OutputMode::Merged), out_path);
    int status = 0;
    bool stopped = false;
    while (!stopped && ::waitpid(child, &status, WNOHANG) == 0) {
      if (io_count(child, "wchar") >=
          static_cast<long long>(stale.size() / 2)) {
        ASSERT_EQ(::kill(child, SIGSTOP), 0);
        ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
        stopped = WIFSTOPPED(status);
      }
    }
    ASSERT_TRUE(stopped) << "the run ended before it could be stopped";
    const bool acted = other.act(path);
    ::kill(child, SIGCONT);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(acted) << "the other program was kept waiting or refused";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(read_file(out_path), kBumping + kListChanged);
    EXPECT_TRUE(read_file(path) == other.leaves(stale));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
  }
}

// An unprivileged user who owns the lists of the tests below, and the
// built tool copied where that user may run it.
constexpr unsigned kOwner = 4321;

class ToolForAnyone {
 public:
  ToolForAnyone() {
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::copy_file(tool_path(), dir_.path() / "uidlist");
  }
  // A run in `directory` by `uid`, or by root.
  [[nodiscard]] RunOptions run_in(const std::string& directory,
                                  std::optional<unsigned> uid) const {
    RunOptions options = in_dir(directory);
    options.program = (dir_.path() / "uidlist").string();
    options.run_as_uid = uid;
    return options;
  }

 private:
  TempDir dir_;
};

// A small file system of `type` on an image file of `mib` MiB, made by the
// command `mkfs` (the image's path appended) and mounted with `options` for
// as long as the object lives, with an empty directory `lists` on it. Any
// user may search all of it.
class ImageDisk {
 public:
  ImageDisk(const std::string& type, int mib, const std::string& mkfs,
            const std::string& options = "")
      : mount_(dir_.file("disk")), image_(dir_.file("disk.img")) {
    fs::permissions(dir_.path(), fs::perms(0755));
    const std::string program = mkfs.substr(0, mkfs.find(' '));
    if (::geteuid() != 0) {
      failure_ = "needs root to mount";
      return;
    }
    if (!have_command(program)) {
      failure_ = "needs " + program;
      return;
    }
    write_file(image_, "");
    fs::resize_file(image_, std::uintmax_t(mib) << 20);
    const auto [made, output] = shell(mkfs + " '" + image_ + "'");
    if (!made) {
      failure_ = mkfs + " failed: " + output;
    } else if (!mount_.mount_image(type, image_, options)) {
      failure_ = mount_.failure();
    } else {
      fs::permissions(mount_.path(), fs::perms(0755));
      fs::create_directory(lists());
    }
  }

  // Empty once it is mounted; else why it is not.
  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] const std::string& image() const { return image_; }
  [[nodiscard]] std::string file(const std::string& name) const {
    return mount_.file(name);
  }
  [[nodiscard]] std::string lists() const { return mount_.file("lists"); }
  // A path beside the image, on the test's own file system.
  [[nodiscard]] std::string beside(const std::string& name) const {
    return dir_.file(name);
  }

 private:
  TempDir dir_;  // goes last
  Mount mount_;
  std::string image_;
  std::string failure_;
};

void give_to(const std::string& path, unsigned uid) {
  if (::chown(path.c_str(), uid, uid) != 0) {
    throw std::runtime_error("cannot chown " + path);
  }
}

// A run by its owner in a directory it may write and search but not read
// (mode 0333): the directory cannot be synced through a handle of its own.
// The power goes right after the success line: ext4 commits its journal
// only every ten minutes here, and the image is copied as the disk holds
// it at that moment. The copy, mounted, holds the new list.
TEST(FileSystems,
     ARenameInADirectoryItsOwnerCannotReadIsOnTheDiskWhenItSucceeds) {
  const ImageDisk disk(
      "ext4", 16, "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0",
      "commit=600");
  if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
  const std::string lists = disk.lists();
  write_file(lists + "/list.txt", kStale);
  give_to(lists + "/list.txt", kOwner);
  give_to(lists, kOwner);
  fs::permissions(lists, fs::perms(0333));
  ::sync();
  const ToolForAnyone tool;
  const RunOutcome outcome = run_tool({"list.txt"}, tool.run_in(lists, kOwner));
  EXPECT_EQ(outcome.out, kChanged);
  EXPECT_EQ(outcome.err, "");
  ASSERT_EQ(outcome.exit_status, 0);

  const std::string copy = disk.beside("after-power-loss.img");
  fs::copy_file(disk.image(), copy);
  Mount after(disk.beside("after"));
  ASSERT_TRUE(after.mount_image("ext4", copy)) << after.failure();
  EXPECT_EQ(read_file(after.file("lists/list.txt")), kRewritten);
  EXPECT_EQ(names_in(after.file("lists")),
            std::vector<std::string>{"list.txt"});
}

// The same directory, append-only as well: its flags cannot be read
// through a handle for reading, yet they are known, and the run makes no
// name in it that it could not remove again. After three runs the
// directory holds the list alone, rewritten in place each time.
TEST(FileSystems, AnAppendOnlyDirectoryItsOwnerCannotReadGetsNoNewName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set file flags";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const std::string lists = dir.file("lists");
  fs::create_directory(lists);
  const std::string path = lists + "/list.txt";
  write_file(path, kStale);
  give_to(path, kOwner);
  give_to(lists, kOwner);
  const ino_t inode = inode_of(path);
  fs::permissions(lists, fs::perms(0333));
  const FileFlags append_only(lists, FS_APPEND_FL);
  if (!append_only.failure().empty()) GTEST_SKIP() << append_only.failure();
  const ToolForAnyone tool;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    write_file(path, kStale);  // stale again, written in place
    const RunOutcome outcome =
        run_tool({"list.txt"}, tool.run_in(lists, kOwner));
    EXPECT_EQ(outcome.out, kChanged);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(read_file(path), kRewritten);
    EXPECT_EQ(inode_of(path), inode);
  }
  EXPECT_EQ(names_in(lists), std::vector<std::string>{"list.txt"});
}

// The list bind-mounted over another name (as a container is given a
// file): a rename would leave that name with the old list for good. The
// list is copied in place, so both names show the new list, whatever the
// names (the table of mounts escapes spaces, tabs, line feeds and
// backslashes).
TEST(FileSystems, AListBindMountedElsewhereIsCopiedInPlace) {
#if defined(UIDLIST_TOOL_EMULATOR)
  GTEST_SKIP() << "the emulator does not pass on which mount holds a file";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  for (const std::string name : {"lists", "odd \t\n\\ lists"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string lists = dir.file(name);
    fs::create_directory(lists);
    fs::create_directory(dir.path() / "view");
    const std::string path = lists + "/list.txt";
    const std::string view = dir.file("view/list.txt");
    write_file(path, kStale);
    write_file(view, "");
    const ino_t inode = inode_of(path);
    if (::mount(path.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    }
    const RunOutcome outcome = run_tool({"list.txt"}, in_dir(lists));
    const std::string through_view = read_file(view);
    const RunOutcome again = run_tool({"list.txt"}, in_dir(dir.file("view")));
    ::umount(view.c_str());
    EXPECT_EQ(outcome.out, kChanged);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(through_view, kRewritten);
    EXPECT_EQ(again.out, "No changes detected: \"list.txt\"\n");
    EXPECT_EQ(read_file(path), kRewritten);
    EXPECT_EQ(inode_of(path), inode);
    EXPECT_EQ(names_in(lists), std::vector<std::string>{"list.txt"});
  }
}

// The same, with few descriptors left: wherever the run runs out of them,
// the table of mounts unread among the places, it fails with both names
// holding the old list, or gives both the new one; it never renames over
// the list for want of a descriptor to look.
TEST(FileSystems, ABindMountedListIsNeverRenamedOverForWantOfDescriptors) {
#if defined(UIDLIST_TOOL_EMULATOR)
  GTEST_SKIP() << "the emulator does not pass on which mount holds a file";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors (a pipe)";
#elif defined(UIDLIST_COVERAGE)
  GTEST_SKIP() << "the coverage counts are written out through descriptors";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir;
  const std::string path = dir.file("list.txt");
  const std::string view = dir.file("view.txt");
  write_file(view, "");
  write_file(path, kRewritten);
  const unsigned long long fewest =
      fewest_descriptors_to_read("list.txt", in_dir(dir.path().string()));
  int failed = 0, succeeded = 0;
  for (unsigned long long limit = fewest; limit <= fewest + 8; ++limit) {
    SCOPED_TRACE(std::to_string(limit) + " descriptors");
    write_file(path, kStale);
    if (::mount(path.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    }
    RunOptions options = in_dir(dir.path().string());
    options.limits = {{RLIMIT_NOFILE, limit}};
    const RunOutcome outcome = run_tool({"list.txt"}, options);
    const std::string through_view = read_file(view);
    ::umount(view.c_str());
    const std::string expected = outcome.exit_status == 0 ? kRewritten : kStale;
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(through_view, expected);
    if (outcome.exit_status == 0) {
      ++succeeded;
    } else {
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_EQ(outcome.err, kTooManyOpenFilesError);
      ++failed;
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(succeeded, 0);
}

// Leaves `room` bytes free on the file system of `directory`, by giving a
// file there the rest.
bool leave_free(const std::string& directory, std::uint64_t room) {
  ::sync();
  struct statvfs info {};
  if (::statvfs(directory.c_str(), &info) != 0) return false;
  const std::uint64_t free = std::uint64_t(info.f_bavail) * info.f_frsize;
  if (free <= room) return false;
  const int fd = ::open((directory + "/filler").c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const bool filled =
      fd >= 0 && ::posix_fallocate(fd, 0, off_t(free - room)) == 0;
  ::close(fd);
  ::sync();
  return filled;
}

// A list copied over in place on a file system where overwriting a block
// takes a new one (Btrfs, or XFS where the list shares its blocks with a
// copy). With free room for the new content once but not twice (or a
// Btrfs quota that leaves that much), the new
// content goes to a file on the list's own file system (in an append-only
// directory too, where it has no name), and the list is given that file's
// blocks, which takes no new room: the run succeeds. With less room, that
// file does not fit, and where the new file is on another file system (the
// list's directory is not the run's to write) the room is looked for
// first: the run fails before any old byte is overwritten. Either way the
// list is never part old and part new.
TEST(FileSystems, AFullCopyOnWriteDiskNeverTearsACopyInPlace) {
  enum class Setup {
    HardLinks,
    AppendOnlyDirectory,
    ReflinkedCopy,
    Quota,
    Unwritable
  };
  struct Row {
    const char* name;
    const char* type;
    const char* mkfs;
    int mib;
    Setup setup;
    double room;  // free room (or quota) left before the run, in list sizes
    bool fits;
  };
  const Row rows[] = {
      {"Btrfs, two hard links", "btrfs", "mkfs.btrfs -q -f", 120,
       Setup::HardLinks, 1.5, true},
      {"Btrfs, an append-only directory", "btrfs", "mkfs.btrfs -q -f", 120,
       Setup::AppendOnlyDirectory, 0.8, false},
      {"XFS, two hard links and a reflinked copy", "xfs", "mkfs.xfs -q -f", 300,
       Setup::ReflinkedCopy, 1.5, true},
      {"Btrfs, two hard links under a quota", "btrfs", "mkfs.btrfs -q -f", 120,
       Setup::Quota, 1.5, true},
      {"Btrfs, a directory the run cannot write", "btrfs", "mkfs.btrfs -q -f",
       120, Setup::Unwritable, 0.5, false},
  };
  // Two MB, rewritten one byte longer (version 9 becomes 10).
  const std::string stale =
      list("60000", "9", kZero, fixtures::random_uid_lines(60000, 3));
  TempDir reference;
  write_file(reference.file("list.txt"), stale);
  ASSERT_EQ(
      run_tool({"list.txt"}, in_dir(reference.path().string())).exit_status, 0);
  const std::string rewritten = read_file(reference.file("list.txt"));
  const ToolForAnyone tool;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ImageDisk disk(row.type, row.mib, row.mkfs);
    if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
    const std::string lists = disk.lists();
    const std::string path = lists + "/list.txt";
    write_file(path, stale);
    std::vector<std::string> names{"list.txt"};
    std::optional<unsigned> uid;
    if (row.setup == Setup::HardLinks || row.setup == Setup::ReflinkedCopy ||
        row.setup == Setup::Quota) {
      fs::create_hard_link(path, lists + "/other.txt");
      names.push_back("other.txt");
    }
    if (row.setup == Setup::ReflinkedCopy) {
      const auto [copied, output] = shell("cp --reflink=always '" + path +
                                          "' '" + disk.file("copy.txt") + "'");
      ASSERT_TRUE(copied) << output;
    }
    if (row.setup == Setup::Unwritable) {
      fs::permissions(path, fs::perms(0666));
      uid = kOwner;
    }
    const std::uint64_t room =
        std::uint64_t(row.room * double(rewritten.size()));
    if (row.setup == Setup::Quota) {
      // The top subvolume's quota: what it holds now, and `room` more.
      const std::string root = "'" + disk.file(".") + "'";
      const auto [limited, output] = shell(
          "btrfs quota enable " + root + " && btrfs quota rescan -w " + root +
          " >/dev/null && btrfs qgroup limit $(( $(btrfs qgroup "
          "show --raw " +
          root + " | awk '$1 == \"0/5\" { print $2 }') + " +
          std::to_string(room) + " )) 0/5 " + root);
      ASSERT_TRUE(limited) << output;
    } else {
      ASSERT_TRUE(leave_free(disk.file("."), room));
    }
    std::optional<FileFlags> append_only;
    if (row.setup == Setup::AppendOnlyDirectory) {
      append_only.emplace(lists, FS_APPEND_FL);
      ASSERT_EQ(append_only->failure(), "");
    }
    const RunOutcome outcome = run_tool({"list.txt"}, tool.run_in(lists, uid));
    EXPECT_EQ(outcome.out, row.fits ? kChanged : kBumping);
    EXPECT_EQ(outcome.err,
              row.fits ? ""
                       : "Error: Os { code: 28, kind: StorageFull, message: "
                         "\"No space left on device\" }\n");
    for (const std::string& name : names) {
      const std::string now = read_file(lists + "/" + name);
      EXPECT_TRUE(now == (row.fits ? rewritten : stale))
          << name << ": "
          << (now == stale       ? "the old list"
              : now == rewritten ? "the new list"
                                 : "part old, part new");
    }
    EXPECT_EQ(names_in(lists), names);
    if (row.setup == Setup::ReflinkedCopy) {
      EXPECT_TRUE(read_file(disk.file("copy.txt")) == stale);
    }
  }
}

// The file flags (those of chattr, and XFS's own) and the project of a
// list, with the allocation hint that goes with them.
struct FileAttributes {
  int flags = 0;
  unsigned extended_flags = 0;
  unsigned extent_size = 0;
  unsigned project = 0;
  friend bool operator==(const FileAttributes&,
                         const FileAttributes&) = default;
};

std::optional<FileAttributes> attributes_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FileAttributes attributes;
  struct fsxattr extended {};
  const bool read = fd >= 0 &&
                    ::ioctl(fd, FS_IOC_GETFLAGS, &attributes.flags) == 0 &&
                    ::ioctl(fd, FS_IOC_FSGETXATTR, &extended) == 0;
  ::close(fd);
  // Whether the file has extended attributes is no flag of its own.
  attributes.extended_flags = extended.fsx_xflags & ~FS_XFLAG_HASATTR;
  attributes.extent_size = extended.fsx_extsize;
  attributes.project = extended.fsx_projid;
  if (!read) return std::nullopt;
  return attributes;
}

// A list with file flags its owner may set, a project and an allocation
// hint, rewritten by its owner by a rename: the new list has them all, as
// a list rewritten in place keeps them. In a directory that passes on
// another project to its files, a file of the list's project cannot be
// named: the list is rewritten in place, and keeps its project.
TEST(FileSystems, AListKeepsItsFileFlagsAndProjectWhicheverWayItIsWritten) {
#if defined(UIDLIST_TOOL_EMULATOR)
  GTEST_SKIP() << "the emulator does not pass on the calls of file flags";
#endif
  struct Row {
    const char* type;
    const char* mkfs;
    int mib;
    const char* set;  // the command that sets them, the list's path appended
    const char* set_directory = "";  // the same for its directory
  };
  const Row rows[] = {
      {"xfs", "mkfs.xfs -q -f", 300, "chattr -p 5 +S +A"},
      {"xfs", "mkfs.xfs -q -f", 300, "xfs_io -c 'extsize 1m' -c 'chattr +f'"},
      {"btrfs", "mkfs.btrfs -q -f", 120, "chattr +C"},
      {"ext4", "mkfs.ext4 -q -F", 16, "chattr +s +u +d"},
      {"xfs", "mkfs.xfs -q -f", 300, "chattr -p 5 +A", "chattr +P -p 7"},
  };
  if (!have_command("chattr")) GTEST_SKIP() << "needs chattr (e2fsprogs)";
  const ToolForAnyone tool;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + ": " + row.set + ", directory " +
                 row.set_directory);
    const ImageDisk disk(row.type, row.mib, row.mkfs);
    if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
    const std::string lists = disk.lists();
    const std::string path = lists + "/list.txt";
    write_file(path, "");
    // Some (Btrfs's +C, XFS's extent size) can be set only while the file
    // is empty.
    const auto [set, output] = shell(std::string(row.set) + " '" + path + "'");
    ASSERT_TRUE(set) << output;
    const bool in_place = *row.set_directory != '\0';
    if (in_place) {
      const auto [set_directory, why] =
          shell(std::string(row.set_directory) + " '" + lists + "'");
      ASSERT_TRUE(set_directory) << why;
    }
    write_file(path, kStale);
    give_to(path, kOwner);
    give_to(lists, kOwner);
    const std::optional<FileAttributes> before = attributes_of(path);
    ASSERT_TRUE(before);
    const ino_t inode = inode_of(path);
    const RunOutcome outcome =
        run_tool({"list.txt"}, tool.run_in(lists, kOwner));
    EXPECT_EQ(outcome.out, kChanged);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(path), kRewritten);
    EXPECT_EQ(inode_of(path) == inode, in_place);
    const std::optional<FileAttributes> after = attributes_of(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->flags, before->flags)
        << std::hex << after->flags << " against " << before->flags;
    EXPECT_EQ(after->extended_flags, before->extended_flags)
        << std::hex << after->extended_flags << " against "
        << before->extended_flags;
    EXPECT_EQ(after->extent_size, before->extent_size);
    EXPECT_EQ(after->project, before->project);
    EXPECT_EQ(names_in(lists), std::vector<std::string>{"list.txt"});
  }
}

}  // namespace
}  // namespace uidlist::testing
