// The rewrite against a file system that fails one chosen call, or lets
// another program change the list just before it: whatever happens, the
// list is either the old one or the complete new one, the other program's
// change survives, and nothing is left beside the list.
#include "list_replacement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace uidlist {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

enum class Call {
  OpenForWriting,
  Identify,
  IdentifyName,
  AllowSize,
  CreateTemporary,
  CopyMetadata,
  Write,
  ReadAt,
  Reserve,
  Truncate,
  Sync,
  RenameOver,
};

const char* name_of(Call call) {
  constexpr const char* kNames[] = {
      "open_for_writing", "identify",      "identify_name", "allow_size",
      "create_temporary", "copy_metadata", "write",         "read_at",
      "reserve",          "truncate",      "sync",          "rename_over"};
  static_assert(std::size(kNames) == static_cast<int>(Call::RenameOver) + 1);
  return kNames[static_cast<int>(call)];
}

// The system's file system, except that the `nth` call of `call` first runs
// `before`, then fails with `error` if one is set.
class FaultyFileSystem final : public FileSystem {
 public:
  FaultyFileSystem(Call call, int nth) : call_(call), nth_(nth) {}

  std::optional<RunError> error;
  std::function<void()> before;
  // What the file system says of where writes wait; the system's answer
  // when not set.
  std::optional<bool> writes_stay_here;

  Result<OwnedFile> open_for_writing(OpenedList& list) override {
    if (auto failure = arrive(Call::OpenForWriting)) return fail(*failure);
    return real_.open_for_writing(list);
  }
  Result<FileIdentity> identify(FileHandle file) override {
    if (auto failure = arrive(Call::Identify)) return fail(*failure);
    return real_.identify(file);
  }
  Result<FileIdentity> identify_name(const OpenedList& list) override {
    if (auto failure = arrive(Call::IdentifyName)) return fail(*failure);
    return real_.identify_name(list);
  }
  Status allow_size(std::uint64_t size) override {
    if (auto failure = arrive(Call::AllowSize)) return fail(*failure);
    return real_.allow_size(size);
  }
  Result<TemporaryFile> create_temporary(const OpenedList& list) override {
    if (auto failure = arrive(Call::CreateTemporary)) return fail(*failure);
    return real_.create_temporary(list);
  }
  Result<bool> copy_metadata(const OpenedList& list, FileHandle to) override {
    if (auto failure = arrive(Call::CopyMetadata)) return fail(*failure);
    return real_.copy_metadata(list, to);
  }
  Result<std::size_t> write(FileHandle file, std::string_view data) override {
    if (auto failure = arrive(Call::Write)) return fail(*failure);
    return real_.write(file, data);
  }
  Result<std::size_t> read_at(FileHandle file, std::uint64_t offset,
                              std::span<char> into) override {
    if (auto failure = arrive(Call::ReadAt)) return fail(*failure);
    return real_.read_at(file, offset, into);
  }
  Status reserve(FileHandle file, std::uint64_t size) override {
    if (auto failure = arrive(Call::Reserve)) return fail(*failure);
    return real_.reserve(file, size);
  }
  Status truncate(FileHandle file, std::uint64_t size) override {
    if (auto failure = arrive(Call::Truncate)) return fail(*failure);
    return real_.truncate(file, size);
  }
  Status sync(FileHandle file) override {
    if (auto failure = arrive(Call::Sync)) return fail(*failure);
    return real_.sync(file);
  }
  void start_write_back(FileHandle file, std::uint64_t offset,
                        std::size_t size) override {
    real_.start_write_back(file, offset, size);
  }
  bool writes_stay_on_this_machine(FileHandle file) override {
    return writes_stay_here.value_or(real_.writes_stay_on_this_machine(file));
  }
  Status rename_over(TemporaryFile& temporary, OpenedList& list) override {
    if (auto failure = arrive(Call::RenameOver)) return fail(*failure);
    return real_.rename_over(temporary, list);
  }
  void remove(TemporaryFile& temporary, const OpenedList& list) override {
    real_.remove(temporary, list);
  }
  void sync_directory(const OpenedList& list) override {
    real_.sync_directory(list);
  }

 private:
  // The failure for this call, after running `before` for the chosen one.
  std::optional<RunError> arrive(Call call) {
    if (call != call_ || ++seen_ != nth_) return std::nullopt;
    if (before) before();
    return error;
  }
  static std::unexpected<RunError> fail(const RunError& error) {
    return std::unexpected(error);
  }

  FileSystem& real_ = system_file_system();
  Call call_;
  int nth_;
  int seen_ = 0;
};

const std::string kOld = "count:0\nversion:1\nversion_hash:stale\n";

// New content of four buffers and a bit, so that it takes several writes;
// each line is numbered, so that a piece written out of its place shows.
const std::string& new_content() {
  static const std::string text = [] {
    std::string made;
    for (int line = 0; made.size() < 4 * BufferedWriter::kCapacity + 9;
         ++line) {
      std::string numbered = std::to_string(line);
      numbered.resize(63, 'n');
      made += numbered + "\n";
    }
    return made;
  }();
  return text;
}

Status write_new_content(BufferedWriter& out) {
  const std::string_view text = new_content();
  for (std::size_t at = 0; at < text.size(); at += 64) {
    if (Status appended = out.append(text.substr(at, 64)); !appended) {
      return appended;
    }
  }
  return {};
}

Status replace(FileSystem& system, const std::string& path) {
  Result<OpenedList> list = open_list(path);
  if (!list) return std::unexpected(list.error());
  return replace_list_content(system, *list, new_content().size(),
                              write_new_content);
}

struct Fault {
  Call call;
  int nth;
};

const RunError kNoSpace = RunError::from_os_code(28);

TEST(Replacement, WritesTheWholeNewContent) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, kOld);
  ASSERT_TRUE(replace(system_file_system(), path));
  EXPECT_TRUE(read_file(path) == new_content());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
}

// Where writes stay on this machine, the full buffers are written on a
// thread of their own while the next is filled; one of them that takes long
// still lands, in its place, before the last buffer and before the rename
// or the copy in place. Where a write may wait on another program, the
// run's own thread makes every write, so that an interruption cuts it
// short.
TEST(Replacement, FullBuffersAreWrittenBehindOnlyWhereWritesStayHere) {
  struct Row {
    bool hard_linked;
    int nth;  // of the list's writes: those to the temporary file come first
    bool writes_stay_here;
  };
  const Row rows[] = {
      {false, 1, true}, {false, 4, true},  {true, 6, true},
      {true, 9, true},  {false, 1, false}, {true, 6, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("write #" + std::to_string(row.nth) +
                 (row.hard_linked ? ", in place" : ", by rename") +
                 (row.writes_stay_here ? "" : ", writes may wait elsewhere"));
    TempDir dir;
    const std::string path = dir.file("list.txt");
    write_file(path, kOld);
    if (row.hard_linked) fs::create_hard_link(path, dir.path() / "other.txt");
    FaultyFileSystem system(Call::Write, row.nth);
    system.writes_stay_here = row.writes_stay_here;
    std::thread::id writer;
    system.before = [&] {
      writer = std::this_thread::get_id();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    ASSERT_TRUE(replace(system, path));
    EXPECT_TRUE(read_file(path) == new_content());
    EXPECT_EQ(writer == std::this_thread::get_id(), !row.writes_stay_here);
  }
}

// Makes the list (with a second name when `hard_linked`), fails `fault`,
// and checks that the error is the run's, the list is untouched and
// nothing is left beside it.
void expect_list_kept_through(const Fault& fault, bool hard_linked) {
  SCOPED_TRACE(std::string(name_of(fault.call)) + " #" +
               std::to_string(fault.nth));
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, kOld);
  std::vector<std::string> names{"list.txt"};
  if (hard_linked) {
    fs::create_hard_link(path, dir.path() / "other.txt");
    names.push_back("other.txt");
  }
  FaultyFileSystem system(fault.call, fault.nth);
  system.error = kNoSpace;
  const Status outcome = replace(system, path);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kNoSpace);
  EXPECT_EQ(read_file(path), kOld);
  EXPECT_EQ(names_in(dir.path()), names);
}

// Each call of a rewrite by rename fails in turn: the error is the run's,
// the list is untouched, and no temporary file is left.
TEST(Replacement, AnyFailedCallOfARenameLeavesTheListAsItWas) {
  const Fault faults[] = {
      {Call::OpenForWriting, 1}, {Call::Identify, 1},
      {Call::AllowSize, 1},      {Call::CreateTemporary, 1},
      {Call::CopyMetadata, 1},   {Call::Write, 1},
      {Call::Write, 3},          {Call::Write, 5},
      {Call::CopyMetadata, 2},   {Call::Sync, 1},
      {Call::Identify, 2},       {Call::RenameOver, 1},
  };
  for (const Fault& fault : faults) expect_list_kept_through(fault, false);
}

// A list with a second name is rewritten in place; until the copy into it
// begins, a failure leaves it as it was: the buffer and the room on the
// disk are had before the first byte of it is overwritten.
TEST(Replacement, AFailureBeforeTheCopyInPlaceLeavesTheListAsItWas) {
  const Fault faults[] = {
      {Call::OpenForWriting, 1},  {Call::AllowSize, 1},
      {Call::CreateTemporary, 1}, {Call::Write, 2},
      {Call::Identify, 2},        {Call::Identify, 3},
      {Call::Reserve, 1},         {Call::ReadAt, 1},
  };
  for (const Fault& fault : faults) expect_list_kept_through(fault, true);
  // Without faults, both names see the new list.
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, kOld);
  fs::create_hard_link(path, dir.path() / "other.txt");
  ASSERT_TRUE(replace(system_file_system(), path));
  EXPECT_TRUE(read_file(dir.file("other.txt")) == new_content());
}

const RunError kChanged = list_changed_error();

struct Race {
  std::string name;
  Call call;  // the other program acts just before this call
  int nth;
  bool hard_linked;
};

// Another program replaces or changes the list between the read and the
// rename (or the copy in place): the run fails with the list-changed
// error, and the other program's list is what remains.
TEST(Replacement, AListChangedByAnotherProgramIsLeftAsThatProgramMadeIt) {
  const std::string theirs = "count:0\nversion:9\nversion_hash:theirs\n";
  const Race races[] = {
      {"replaced before the rename", Call::IdentifyName, 1, false},
      {"replaced before the open for writing", Call::OpenForWriting, 1, false},
      {"replaced before the copy in place", Call::Identify, 2, true},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    TempDir dir;
    const std::string path = dir.file("list.txt");
    write_file(path, kOld);
    if (race.hard_linked) fs::create_hard_link(path, dir.path() / "other.txt");
    FaultyFileSystem system(race.call, race.nth);
    system.before = [&] {
      if (race.hard_linked) {
        write_file(path, theirs);  // written in place, as an editor does
      } else {
        write_file(dir.file("theirs.tmp"), theirs);
#if defined(_WIN32)
        // Windows replaces no file that is held open: the other program
        // moves it aside first.
        fs::rename(path, dir.path() / "ours.old");
        fs::remove(dir.path() / "ours.old");
#endif
        fs::rename(dir.path() / "theirs.tmp", path);
      }
    };
    const Status outcome = replace(system, path);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), kChanged);
    EXPECT_EQ(read_file(path), theirs);
    EXPECT_EQ(names_in(dir.path()).size(), race.hard_linked ? 2u : 1u);
  }
}

TEST(Replacement, AListWrittenToInPlaceBeforeTheRenameIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, kOld);
  FaultyFileSystem system(Call::IdentifyName, 1);
  system.before = [&] { write_file(path, kOld + "appended\n"); };
  const Status outcome = replace(system, path);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kChanged);
  EXPECT_EQ(read_file(path), kOld + "appended\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
}

#if !defined(_WIN32)
// A link swapped in for the list after the read is never followed: the
// file it points to, outside the list's directory, is not written.
TEST(Replacement, ALinkSwappedInAfterTheReadIsNeverFollowed) {
  TempDir dir, elsewhere;
  const std::string path = dir.file("list.txt");
  const std::string victim = elsewhere.file("victim.conf");
  write_file(path, kOld);
  write_file(victim, "secret\n");
  for (const Call call : {Call::IdentifyName, Call::OpenForWriting}) {
    SCOPED_TRACE(name_of(call));
    write_file(path, kOld);
    FaultyFileSystem system(call, 1);
    system.before = [&] {
      fs::create_symlink(victim, dir.path() / "evil");
      fs::rename(dir.path() / "evil", path);
    };
    const Status outcome = replace(system, path);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), kChanged);
    EXPECT_EQ(read_file(victim), "secret\n");
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
    EXPECT_EQ(names_in(elsewhere.path()),
              std::vector<std::string>{"victim.conf"});
    fs::remove(path);
  }
}
#endif

}  // namespace
}  // namespace uidlist
