// End-to-end tests of the rewrite of a changed list: what it keeps, where it
// falls back to writing in place, and that no failure ever loses the list.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fault_injection.h"
#include "list_fixtures.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace uidlist::testing {
namespace {

namespace fs = std::filesystem;
using namespace uidlist::fixtures;

constexpr unsigned kNobody = 65534;
using fixtures::kRewritten;
using fixtures::kStale;
const std::string kChanged =
    "Hash has changed, bumping version\nSuccessfully updated: \"list.txt\"\n";
const std::string kBumping = "Hash has changed, bumping version\n";
constexpr int kFatalStatus = 70;

struct stat stat_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error(path);
  return info;
}

TEST(Rewrite, KeepsPermissionBitsOwnerAndGroup) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, kStale);
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  }
  const ino_t old_inode = stat_of(path).st_ino;

  const RunOutcome outcome =
      run_tool({"list.txt"}, in_dir(dir.path().string()));
  EXPECT_EQ(outcome.out, kChanged);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(read_file(path), kRewritten);
  const struct stat info = stat_of(path);
  EXPECT_NE(info.st_ino, old_inode) << "replaced by a rename";
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_gid, kNobody);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
}

TEST(Rewrite, SymbolicLinkKeepsItsLinkAndItsTargetIsReplaced) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  write_file(dir.file("real/list.txt"), kStale);
  fs::create_symlink("real/list.txt", dir.path() / "list.txt");

  const RunOutcome outcome =
      run_tool({"list.txt"}, in_dir(dir.path().string()));
  EXPECT_EQ(outcome.out, kChanged);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "list.txt"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "list.txt"), "real/list.txt");
  EXPECT_EQ(read_file(dir.file("real/list.txt")), kRewritten);
  EXPECT_EQ(names_in(dir.path() / "real"),
            std::vector<std::string>{"list.txt"});
}

// A path through as many symbolic links as the system follows in one
// lookup (40) leads to the list's own place: the list is replaced by a
// rename there, and every link is kept. One link more, and the run fails
// as the system's open does.
TEST(Rewrite, APathThroughTheMostLinksTheSystemFollowsIsTheLists) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, kStale);
  std::string previous = "list.txt";
  for (int link = 1; link <= 41; ++link) {
    const std::string name = "link" + std::to_string(link);
    fs::create_symlink(previous, dir.path() / name);
    previous = name;
  }
  const std::vector<std::string> names = names_in(dir.path());
  const ino_t old_inode = stat_of(path).st_ino;

  const RunOutcome at_the_limit =
      run_tool({"link40"}, in_dir(dir.path().string()));
  EXPECT_EQ(at_the_limit.out, kBumping + "Successfully updated: \"link40\"\n");
  EXPECT_EQ(at_the_limit.err, "");
  EXPECT_EQ(read_file(path), kRewritten);
  EXPECT_NE(stat_of(path).st_ino, old_inode) << "copied in place";
  EXPECT_EQ(names_in(dir.path()), names);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link1"));

  write_file(path, kStale);
  const RunOutcome past_it = run_tool({"link41"}, in_dir(dir.path().string()));
  EXPECT_EQ(past_it.out, "");
  EXPECT_EQ(past_it.err,
            "Error: Os { code: 40, kind: FilesystemLoop, message: \"Too many "
            "levels of symbolic links\" }\n");
  EXPECT_EQ(past_it.exit_status, 1);
  EXPECT_EQ(read_file(path), kStale);
}

// A list with a second name is copied in place, whole, on one processor
// as on several: a small one, and one of several buffers with CRLF line
// ends, which the copy cuts short.
TEST(Rewrite, HardLinkedListIsRewrittenInPlaceForEveryName) {
  std::string big_crlf;
  for (const char c : big_stale_list(50000)) {
    if (c == '\n') big_crlf += '\r';
    big_crlf += c;
  }
  TempDir reference;
  write_file(reference.file("list.txt"), big_crlf);
  ASSERT_EQ(
      run_tool({"list.txt"}, in_dir(reference.path().string())).exit_status, 0);
  const std::pair<std::string, std::string> lists[] = {
      {kStale, kRewritten},
      {big_crlf, read_file(reference.file("list.txt"))},
  };
  for (const auto& [stale, rewritten] : lists) {
    for (const unsigned processors : processor_settings()) {
      SCOPED_TRACE(std::to_string(stale.size()) + " bytes, " +
                   processors_name(processors));
      TempDir dir;
      const std::string path = dir.file("list.txt");
      write_file(path, stale);
      fs::create_hard_link(path, dir.path() / "other.txt");
      const ino_t old_inode = stat_of(path).st_ino;
      RunOptions options = in_dir(dir.path().string());
      options.processors = processors;
      const RunOutcome outcome = run_tool({"list.txt"}, options);
      EXPECT_EQ(outcome.out, kChanged);
      EXPECT_EQ(stat_of(path).st_ino, old_inode);
      EXPECT_TRUE(read_file(dir.file("other.txt")) == rewritten);
    }
  }
}

// Options to run the tool as an unprivileged user, from a copy of it that
// the user can execute wherever the build tree lies. When the tests do not
// run as root they already run unprivileged, and the options say only
// where to run.
RunOptions as_nobody(const TempDir& tool_dir, const TempDir& list_dir,
                     OutputMode output = OutputMode::Capture) {
  RunOptions options = in_dir(list_dir.path().string(), output);
  if (::geteuid() != 0) return options;
  fs::permissions(tool_dir.path(), fs::perms(0755));
  fs::permissions(list_dir.path(), fs::perms(0755));
  fs::copy_file(tool_path(), tool_dir.path() / "uidlist");
  options.program = (tool_dir.path() / "uidlist").string();
  options.run_as_uid = kNobody;
  return options;
}

TEST(Rewrite, ReadOnlyListFailsWithTheOpenErrorAndIsUnchanged) {
  TempDir tool_dir, dir;
  const std::string path = dir.file("list.txt");
  write_file(path, kStale);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const auto options = as_nobody(tool_dir, dir, OutputMode::Merged);
  const RunOutcome outcome = run_tool({"list.txt"}, options);
  EXPECT_EQ(outcome.out,
            kBumping +
                "Error: Os { code: 13, kind: PermissionDenied, message: "
                "\"Permission denied\" }\n");
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(read_file(path), kStale);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
}

TEST(Rewrite, UnwritableDirectoryFallsBackToWritingInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up the owners";
  TempDir tool_dir, dir;
  const std::string path = dir.file("list.txt");
  write_file(path, kStale);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  const ino_t old_inode = stat_of(path).st_ino;
  const RunOutcome outcome = run_tool({"list.txt"}, as_nobody(tool_dir, dir));
  EXPECT_EQ(outcome.out, kChanged);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(read_file(path), kRewritten);
  EXPECT_EQ(stat_of(path).st_ino, old_inode);
}

TEST(Rewrite, OwnerThatCannotBeKeptFallsBackToWritingInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up the owners";
  TempDir tool_dir, dir;
  const std::string path = dir.file("list.txt");
  write_file(path, kStale);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // root's, writable by all
  auto options = as_nobody(tool_dir, dir);
  fs::permissions(dir.path(), fs::perms(0777));
  const RunOutcome outcome = run_tool({"list.txt"}, options);
  EXPECT_EQ(outcome.out, kChanged);
  EXPECT_EQ(read_file(path), kRewritten);
  EXPECT_EQ(stat_of(path).st_uid, 0u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
}

const std::string kNoSpace =
    "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }";
const std::string kIoError =
    "Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }";

// A way of the rewrite: how the list is set up, and the faults that lead
// the run there.
struct RewriteWay {
  const char* name;
  bool hard_linked;     // a second name: the copy in place
  std::string setting;  // faults that shape the way
};

// The list file `stale` set up in `dir` for `way`; its names there.
std::vector<std::string> set_up(const TempDir& dir, const std::string& stale,
                                const RewriteWay& way) {
  write_file(dir.file("list.txt"), stale);
  if (!way.hard_linked) return {"list.txt"};
  fs::create_hard_link(dir.path() / "list.txt", dir.path() / "other.txt");
  return {"list.txt", "other.txt"};
}

// What a run that succeeds does for `way`: the calls of the file layer it
// makes, in order, and the list it writes.
struct CleanRun {
  std::vector<std::string> calls;
  std::string rewritten;
};

CleanRun clean_run(const std::string& stale, const RewriteWay& way) {
  TempDir dir, trace;
  static_cast<void>(set_up(dir, stale, way));
  const RunOutcome outcome =
      run_tool({"list.txt"}, with_fault(dir, way.setting, trace.file("calls")));
  if (outcome.exit_status != 0) throw std::runtime_error("the run failed");
  CleanRun run;
  std::istringstream lines(read_file(trace.file("calls")));
  for (std::string call; std::getline(lines, call);) run.calls.push_back(call);
  run.rewritten = read_file(dir.file("list.txt"));
  return run;
}

// Each call of the file layer that a run makes, of every kind but the
// reading's opens (and the threads of pass 1, which a run does without:
// HostileWorld.AThreadTheSystemRefusesLeavesPassOneToTheOthers), fails in
// turn, the calls counted in a run that
// succeeds: the run fails with that call's error and leaves no temporary
// file, by every way. Before the commit the list is as it was, and after a
// rename the new one; only an overwrite in place that has begun cannot be
// undone. The directory's sync after the rename fails the run too, with
// the new list in place by then. A failed statx, a question the run
// answers the cautious way without it, may be outlived.
TEST(Rewrite, AnyFailedStepLeavesTheListAsItWasAndNoTemporaryFile) {
  if (kFaultInjectionShim.empty()) GTEST_SKIP() << kNoFaultInjection;
  // Two buffers' worth, and CRLF line ends: a copy in place cuts it.
  std::string stale;
  for (const char c : big_stale_list(50000)) {
    if (c == '\n') stale += '\r';
    stale += c;
  }
  const RewriteWay ways[] = {
      {"rename", false, ""},
      {"copy in place", true, ""},
      {"named new file", false, "unnamed:*:" + std::to_string(EOPNOTSUPP)},
      // The list's directory refuses the new file; /tmp takes it.
      {"scratch file elsewhere", false, "unnamed:1:" + std::to_string(EACCES)},
  };
  int runs = 0;
  for (const RewriteWay& way : ways) {
    const CleanRun clean = clean_run(stale, way);
    std::map<std::string, int> seen;
    bool overwritten = false, renamed = false;
    for (const std::string& call : clean.calls) {
      const int nth = ++seen[call];
      if (call != "open_read" && call != "thread") {
        SCOPED_TRACE(std::string(way.name) + ": " + call + " #" +
                     std::to_string(nth));
        const std::string fault = call + ":" + std::to_string(nth) + ":5";
        TempDir dir;
        const std::vector<std::string> names = set_up(dir, stale, way);
        const RunOutcome outcome = run_tool(
            {"list.txt"},
            with_fault(
                dir, way.setting.empty() ? fault : fault + "," + way.setting));
        ++runs;
        const std::string now = read_file(dir.file("list.txt"));
        const bool outlived = call == "statx" && outcome.exit_status == 0;
        if (outlived) {
          // Only a question (is the name a mount point, which mount holds
          // the list, what flags its directory has): the run goes on by
          // the cautious way.
          EXPECT_EQ(outcome.out, kChanged);
          EXPECT_TRUE(now == clean.rewritten) << "not the new list";
        } else {
          EXPECT_EQ(outcome.out, kBumping);
          EXPECT_EQ(outcome.err, "Error: " + kIoError + "\n");
          EXPECT_EQ(outcome.exit_status, 1);
        }
        if (renamed || call == "fsync_dir") {
          EXPECT_TRUE(now == clean.rewritten) << "not the new list";
        } else if (!overwritten && !outlived) {
          EXPECT_TRUE(now == stale) << "not the old list";
        }
        EXPECT_EQ(names_in(dir.path()), names);
      }
      overwritten = overwritten || call == "pwrite";
      renamed = renamed || call == "rename";
    }
  }
  std::printf("failed steps: %d runs\n", runs);
  // The error is the system's, and a write that writes nothing is one too.
  const std::pair<std::string, std::string> forms[] = {
      {"write:2:28", kNoSpace},
      {"write:2:zero",
       "Error { kind: WriteZero, message: \"failed to write whole buffer\" }"},
  };
  for (const auto& [setting, error] : forms) {
    SCOPED_TRACE(setting);
    TempDir dir;
    write_file(dir.file("list.txt"), stale);
    const RunOutcome outcome = run_tool({"list.txt"}, with_fault(dir, setting));
    EXPECT_EQ(outcome.err, "Error: " + error + "\n");
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_TRUE(read_file(dir.file("list.txt")) == stale);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
  }
}

TEST(Rewrite, InterruptedAndShortWritesAreCompleted) {
  if (kFaultInjectionShim.empty()) GTEST_SKIP() << kNoFaultInjection;
  const std::string stale = big_stale_list(50000);
  TempDir reference;
  write_file(reference.file("list.txt"), stale);
  ASSERT_EQ(
      run_tool({"list.txt"}, in_dir(reference.path().string())).exit_status, 0);
  const std::string expected = read_file(reference.file("list.txt"));
  for (const std::string setting :
       {"write:1:eintr_once", "write:2:short", "write:4:short"}) {
    SCOPED_TRACE(setting);
    TempDir dir;
    write_file(dir.file("list.txt"), stale);
    const RunOutcome outcome = run_tool({"list.txt"}, with_fault(dir, setting));
    EXPECT_EQ(outcome.out, kChanged);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_TRUE(read_file(dir.file("list.txt")) == expected);
  }
}

// Each statx of a rewrite refused in turn, as a seccomp filter refuses the
// call (EPERM, ENOSYS): the run asks another way or takes the cautious
// one, and the list is rewritten.
TEST(Rewrite, AStatxTheSystemRefusesIsDoneWithout) {
  if (kFaultInjectionShim.empty()) GTEST_SKIP() << kNoFaultInjection;
  for (const char* code : {"1", "38"}) {
    for (int nth = 1; nth <= 4; ++nth) {
      const std::string setting =
          "statx:" + std::to_string(nth) + ":" + std::string(code);
      SCOPED_TRACE(setting);
      TempDir dir;
      write_file(dir.file("list.txt"), kStale);
      const RunOutcome outcome =
          run_tool({"list.txt"}, with_fault(dir, setting));
      EXPECT_EQ(outcome.out, kChanged);
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.exit_status, 0);
      EXPECT_EQ(read_file(dir.file("list.txt")), kRewritten);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
    }
  }
}

TEST(Rewrite, InPlaceFailureIsReported) {
  if (kFaultInjectionShim.empty()) GTEST_SKIP() << kNoFaultInjection;
  TempDir dir;
  write_file(dir.file("list.txt"), kStale);
  fs::create_hard_link(dir.file("list.txt"), dir.path() / "other.txt");
  // The new content goes to a temporary file first: a failure there leaves
  // the list as it was.
  const RunOutcome write_failed =
      run_tool({"list.txt"}, with_fault(dir, "write:1:28"));
  EXPECT_EQ(write_failed.out, kBumping);
  EXPECT_EQ(write_failed.err, "Error: " + kNoSpace + "\n");
  EXPECT_EQ(write_failed.exit_status, 1);
  EXPECT_EQ(read_file(dir.file("list.txt")), kStale);
  // The last step of the copy, the sync that puts the list on the disk, is
  // reported too; the copy over the old list was complete by then.
  const RunOutcome sync_failed =
      run_tool({"list.txt"}, with_fault(dir, "fsync:1:5"));
  EXPECT_EQ(sync_failed.err, "Error: " + kIoError + "\n");
  EXPECT_EQ(sync_failed.exit_status, 1);
  EXPECT_EQ(read_file(dir.file("other.txt")), kRewritten);
}

// The sync of the directory after the rename fails: the list already holds
// the new list, but a power loss could still undo the rename, so the run
// fails as after any failed write. A file system that syncs no directory
// (EINVAL, as a virtual machine's shared folder answers) has its new list
// made durable by a sync of the whole file system instead.
TEST(Rewrite, AFailedSyncAfterTheRenameIsReported) {
  if (kFaultInjectionShim.empty()) GTEST_SKIP() << kNoFaultInjection;
  struct Row {
    const char* setting;
    std::string out, err;
  };
  const Row rows[] = {
      {"fsync_dir:1:5", kBumping, "Error: " + kIoError + "\n"},
      {"fsync_dir:1:22", kChanged, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    TempDir dir;
    write_file(dir.file("list.txt"), kStale);
    const RunOutcome outcome =
        run_tool({"list.txt"}, with_fault(dir, row.setting));
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, row.err);
    EXPECT_EQ(outcome.exit_status, row.err.empty() ? 0 : 1);
    EXPECT_EQ(read_file(dir.file("list.txt")), kRewritten);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
  }
}

// The peak memory of a run, in KiB, and its exit status.
std::pair<long, int> peak_memory_of_run(const std::string& dir) {
  const pid_t child = spawn_tool({"list.txt"}, in_dir(dir));
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) != child) return {-1, -1};
  return {usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The list is streamed, not held: a million uids (33 MB) are checked and
// rewritten, then found unchanged, each run in a few MiB.
TEST(Rewrite, AMillionUidsNeedNoMoreMemoryThanAFewBuffers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory would be counted";
#elif defined(UIDLIST_TOOL_EMULATOR)
  GTEST_SKIP() << "the emulator's own memory would be counted";
#endif
  TempDir dir;
  write_file(dir.file("list.txt"), big_stale_list(1000000));
  constexpr long kBoundKiB = 32 * 1024;
  for (const char* run : {"changed", "unchanged"}) {
    SCOPED_TRACE(run);
    const auto [peak, status] = peak_memory_of_run(dir.path().string());
    EXPECT_EQ(status, 0);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kBoundKiB);
  }
}

// A line of any length is read as it streams: 64 MiB of white space,
// zeros, digits past a hash's 32, a uid line far too long or text after
// the list each run in a few MiB, to the same end as a short line.
TEST(Streaming, ALineOf64MiBOfAnyShapeNeedsNoMoreMemoryThanAShortOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory would be counted";
#elif defined(UIDLIST_TOOL_EMULATOR)
  GTEST_SKIP() << "the emulator's own memory would be counted";
#endif
  // Each long stretch is one piece repeated to 64 MiB, written out as it
  // goes: the child's peak counts what this process holds when it starts.
  struct Stretch {
    std::string piece;
    std::size_t times = 1;
  };
#if defined(UIDLIST_COVERAGE)
  // Unoptimised and counting every branch, the tool reads eight such lines
  // in more than a minute; lines of 24 MiB, still longer than the bound
  // below, take 40 % of that.
  constexpr std::size_t kLong = std::size_t{24} << 20;
#else
  constexpr std::size_t kLong = std::size_t{64} << 20;
#endif
  const Stretch spaces{" ", kLong};
  const Stretch wide_spaces{"\u3000", kLong / 3};
  const Stretch zeros{"0", kLong};
  const Stretch uid_line{kUidA + "\n"};
  const auto text = [](std::string_view head) {
    return Stretch{std::string(head)};
  };
  struct Shape {
    std::string name;
    std::vector<Stretch> text;
    int status;
  };
  const Shape shapes[] = {
      {"white space before the count",
       {text("count:"), spaces,
        text("1\nversion:1\nversion_hash:" + kHashA + "\n"), uid_line},
       0},
      {"leading zeros of the version",
       {text("count:1\nversion:"), zeros, text("1"), spaces,
        text("\nversion_hash:" + kHashA + "\n"), uid_line},
       0},
      {"digits past the hash's 32",
       {text("count:1\nversion:1\nversion_hash:" + kHashA), zeros, text("\n"),
        uid_line},
       0},
      {"wide white space around a uid",
       {text(list("1", "1", kHashA, "")), wide_spaces, text(kUidA), wide_spaces,
        text("\r\n")},
       0},
      {"text after the list",
       {text(list("1", "1", kHashA, "")), uid_line, zeros},
       0},
      {"a uid line far too long",
       {text(list("1", "1", kHashA, kUidA)), zeros},
       1},
      {"no header, one long line", {zeros}, 1},
      {"too many leading zeros of the count",
       {text("count:"), zeros, text("99999999999\n")},
       kFatalStatus},
  };
  constexpr long kBoundKiB = 16 * 1024;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TempDir dir;
    {
      std::ofstream out(dir.file("list.txt"), std::ios::binary);
      for (const Stretch& stretch : shape.text) {
        std::string block;
        for (std::size_t i = 0; i < std::min<std::size_t>(stretch.times, 4096);
             ++i) {
          block += stretch.piece;
        }
        for (std::size_t i = 0; i < stretch.times / 4096; ++i) out << block;
        out << block.substr(0, stretch.times % 4096 * stretch.piece.size());
      }
      ASSERT_TRUE(out.flush());
    }
    const auto [peak, status] = peak_memory_of_run(dir.path().string());
    EXPECT_EQ(status, shape.status);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kBoundKiB);
  }
}

// /dev/zero is one endless line that is no header: it is read, in a few
// MiB, until the run is interrupted.
TEST(Streaming, DevZeroIsReadInBoundedMemoryUntilInterrupted) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory would be counted";
#elif defined(UIDLIST_TOOL_EMULATOR)
  GTEST_SKIP() << "the emulator's own memory would be counted";
#endif
  const pid_t child = spawn_tool({"/dev/zero"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "still reading";
  ASSERT_EQ(::kill(child, SIGINT), 0);
  struct rusage usage {};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_LT(usage.ru_maxrss, 16 * 1024);
}

// A million uids, a rewrite of 32 buffers. Under an emulator,
// ThreadSanitizer or coverage counters, where a run takes ten times as long
// or more, the build gives a smaller number.
#if defined(UIDLIST_KILL_TEST_UIDS)
constexpr int kKillTestUids = UIDLIST_KILL_TEST_UIDS;
#else
constexpr int kKillTestUids = 1000000;
#endif

// Kills the tool at random moments of a rewrite of a big list: the list is
// always the complete old content or the complete new one, and nothing is
// left beside it, but for the few microseconds between naming the complete
// new list and renaming it over the old one (a rename takes only a name),
// which a kill may hit once in a while: the old list is then in place, and
// beside it the whole new one under its hidden temporary name.
TEST(Rewrite, KillAtAnyMomentLeavesTheOldOrTheNewList) {
  const std::string stale = big_stale_list(kKillTestUids);
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, stale);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_tool({"list.txt"}, in_dir(dir.path().string())).exit_status, 0);
  const auto full_run = std::chrono::steady_clock::now() - started;
  const std::string rewritten = read_file(path);
  ASSERT_NE(rewritten, stale);

  std::mt19937 random(2024);
  std::uniform_int_distribution<long long> moment(
      0,
      std::chrono::duration_cast<std::chrono::microseconds>(full_run).count());
  int saw_old = 0, saw_new = 0, named_left = 0;
  for (int round = 0; round < 40; ++round) {
    write_file(path, stale);
    const pid_t child = spawn_tool({"list.txt"}, in_dir(dir.path().string()));
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = read_file(path);
    ASSERT_TRUE(now == stale || now == rewritten) << "round " << round;
    (now == stale ? saw_old : saw_new) += 1;
    for (const std::string& name : names_in(dir.path())) {
      if (name == "list.txt") continue;
      SCOPED_TRACE("round " + std::to_string(round) + ": " + name);
      EXPECT_TRUE(name.starts_with(".list.txt.") && name.ends_with(".tmp"));
      EXPECT_TRUE(read_file(dir.file(name)) == rewritten);
      EXPECT_TRUE(now == stale);
      fs::remove(dir.path() / name);
      ++named_left;
    }
  }
  // The new list has no name until it replaces the old one, but for the
  // moment above.
  EXPECT_LE(named_left, 2);
  std::printf(
      "kills: %d left the old list, %d the new one, %d the new one "
      "named beside it\n",
      saw_old, saw_new, named_left);
}

}  // namespace
}  // namespace uidlist::testing
