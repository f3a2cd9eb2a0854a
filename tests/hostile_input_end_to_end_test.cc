// End-to-end tests of paths and files that are not plain list files: each
// run ends in a defined outcome, and nothing in the file system changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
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
using namespace uidlist::fixtures;

const std::string kFresh = list("1", "1", kHashA, kUidA + "\n");
const std::string kStale = list("1", "1", kZero, kUidA + "\n");

struct PathCase {
  std::string name;
  std::string path;
  std::string err;
};

TEST(HostileInput, BadPathsEndWithTheSystemsError) {
  TempDir dir;
  fs::create_symlink("nowhere.txt", dir.path() / "dangling");
  fs::create_symlink("loop_b", dir.path() / "loop_a");
  fs::create_symlink("loop_a", dir.path() / "loop_b");
  fs::create_directory(dir.path() / "folder");
  const std::vector<std::string> before = names_in(dir.path());
  const PathCase cases[] = {
      {"very long name", std::string(5000, 'x'),
       R"(Error: Os { code: 36, kind: InvalidFilename, message: "File name too long" })"},
      {"dangling symlink", "dangling",
       R"(Error: Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {"symlink loop", "loop_a",
       R"(Error: Os { code: 40, kind: FilesystemLoop, message: "Too many levels of symbolic links" })"},
      {"directory", "folder",
       R"(Error: Os { code: 21, kind: IsADirectory, message: "Is a directory" })"},
      {"file under a file", "dangling/x",
       R"(Error: Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {"device without content", "/dev/null",
       "Expected count\nError: Kind(InvalidData)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunOutcome outcome = run_tool({c.path}, in_dir(dir.path().string()));
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err + "\n");
    EXPECT_EQ(outcome.exit_status, 1);
  }
  EXPECT_EQ(names_in(dir.path()), before);
}

const std::string kNoReader =
    "Error: Os { code: 6, kind: Uncategorized, message: \"No such device or "
    "address\" }\n";

// A FIFO fed by another process, as a producer on the other end of a pipe
// would feed it; on one processor as on several.
TEST(HostileInput, FifoFedByAnotherProcess) {
  for (const unsigned processors : processor_settings()) {
    SCOPED_TRACE(processors_name(processors));
    TempDir dir;
    const std::string fifo = dir.file("list.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RunOptions options = in_dir(dir.path().string());
    options.processors = processors;

    pid_t feeder = feed_fifo(fifo, kFresh);
    const RunOutcome unchanged = run_tool({"list.fifo"}, options);
    ::waitpid(feeder, nullptr, 0);
    EXPECT_EQ(unchanged.out, "No changes detected: \"list.fifo\"\n");
    EXPECT_EQ(unchanged.exit_status, 0);

    // A changed list cannot be written back into a FIFO that nobody reads
    // any more: the run fails at once instead of waiting for a reader.
    feeder = feed_fifo(fifo, kStale);
    const RunOutcome changed = run_tool({"list.fifo"}, options);
    ::waitpid(feeder, nullptr, 0);
    EXPECT_EQ(changed.out, "Hash has changed, bumping version\n");
    EXPECT_EQ(changed.err, kNoReader);
    EXPECT_EQ(changed.exit_status, 1);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.fifo"});
  }
}

// The run of the tool that bash makes for `script`, where "$0" is `list`
// and "$@" the words that start the tool, in `directory`.
RunOutcome run_through_bash(const std::string& script, const std::string& list,
                            unsigned processors,
                            const std::string& directory = "") {
  RunOptions options = in_dir(directory);
  options.program = "/bin/bash";
  options.processors = processors;
  std::vector<std::string> arguments = {"-c", script, list};
  for (const std::string& word : tool_command()) arguments.push_back(word);
  return run_tool(arguments, options);
}

// A pipe behind /dev/fd, which only the run itself reads: it is read, and
// a changed list is not written back into it, where it would be lost (or,
// past the pipe's size, wait for good): the run fails as for a FIFO that
// nobody reads. /dev/stdin from a pipe is the same.
TEST(HostileInput, ProcessSubstitutionAndAPipeOnStandardInput) {
  const std::string scripts[] = {"exec \"$@\" <(printf '%s' \"$0\")",
                                 "printf '%s' \"$0\" | exec \"$@\" /dev/stdin"};
  for (const std::string& script : scripts) {
    for (const unsigned processors : processor_settings()) {
      SCOPED_TRACE(script + ", " + processors_name(processors));
      const RunOutcome outcome = run_through_bash(script, kFresh, processors);
      EXPECT_TRUE(outcome.out.starts_with("No changes detected: \"/dev/"))
          << outcome.out;
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.exit_status, 0);
      const RunOutcome changed = run_through_bash(script, kStale, processors);
      EXPECT_EQ(changed.out, "Hash has changed, bumping version\n");
      EXPECT_EQ(changed.err, kNoReader);
      EXPECT_EQ(changed.exit_status, 1);
    }
  }
}

// /dev/stdin on a list file is that file: it is rewritten in its own
// directory, by a rename, on one processor as on several.
TEST(HostileInput, DevStdinOnAListFileRewritesThatFile) {
  for (const unsigned processors : processor_settings()) {
    SCOPED_TRACE(processors_name(processors));
    TempDir dir;
    const std::string path = dir.file("list.txt");
    write_file(path, kStale);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const RunOutcome outcome =
        run_through_bash("exec \"$@\" /dev/stdin <\"$0\"", path, processors);
    EXPECT_EQ(outcome.out,
              "Hash has changed, bumping version\nSuccessfully updated: "
              "\"/dev/stdin\"\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(path), list("1", "2", kHashA, kUidA + "\n"));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "not replaced by a rename";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
  }
}

// Many runs at once on one stale list, and the same with another process
// replacing the list all the while: every run ends well (rewritten, or
// refusing to overwrite a list another run or program changed), the list
// always reads back whole with a matching hash, and no temporary file is
// left.
TEST(Concurrency, ManyRunsOnOneList) {
  for (const bool with_rewriter : {false, true}) {
    SCOPED_TRACE(with_rewriter ? "with a second writer" : "runs only");
    TempDir dir;
    const std::string path = dir.file("list.txt");
    write_file(path, kStale);
    std::atomic<bool> stop = false;
    // Replaces the list atomically with fresh lists of its own, as a tool
    // that generates lists would.
    std::thread rewriter([&] {
      for (int i = 0; with_rewriter && !stop; ++i) {
        const std::string next = dir.file("writer.tmp");
        write_file(next, i % 2 ? kFresh : kStale);
        fs::rename(next, path);
      }
    });
    std::vector<std::future<RunOutcome>> runs;
    for (int i = 0; i < 16; ++i) {
      runs.push_back(
          std::async(std::launch::async, [&path] { return run_tool({path}); }));
    }
    // A run that finds the list replaced after it read it leaves the other
    // program's list alone and says so.
    const std::string changed =
        "Error: Error { kind: Other, message: \"the list file was changed by "
        "another program during the run\" }\n";
    for (auto& run : runs) {
      const RunOutcome outcome = run.get();
      EXPECT_TRUE(outcome.exited);
      if (outcome.exit_status != 0) {
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.err, changed);
      }
    }
    stop = true;
    rewriter.join();
    const RunOutcome settle =
        run_tool({"list.txt"}, in_dir(dir.path().string()));
    EXPECT_EQ(settle.exit_status, 0);
    const RunOutcome check =
        run_tool({"list.txt"}, in_dir(dir.path().string()));
    EXPECT_EQ(check.out, "No changes detected: \"list.txt\"\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
  }
}

}  // namespace
}  // namespace uidlist::testing
