// The rewrite against a file system that fails one chosen call, or lets
// another program change the list just before it: whatever happens, the
// list is either the old one or the complete new one, the other program's
// change survives, and nothing is left beside the list.
#include "list_replacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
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
  StateOf,
  StateOfName,
  DirectoryKeepsNames,
  CreateUnnamed,
  CreateNamed,
  GiveName,
  CreateScratch,
  CopyMetadata,
  Write,
  WriteAt,
  ReadAt,
  Truncate,
  Sync,
  RenameOver,
  Remove,
  SyncDirectory,
  RandomBits,
  MountedElsewhere,
  SyncFileSystem,
  CanShareBlocks,
  ShareBlocks,
  FreeRoom,
};
constexpr Call kLastCall = Call::FreeRoom;

const char* name_of(Call call) {
  constexpr const char* kNames[] = {
      "open_for_writing",  "state_of",
      "state_of_name",     "directory_keeps_names",
      "create_unnamed",    "create_named",
      "give_name",         "create_scratch",
      "copy_metadata",     "write",
      "write_at",          "read_at",
      "truncate",          "sync",
      "rename_over",       "remove",
      "sync_directory",    "random_bits",
      "mounted_elsewhere", "sync_file_system",
      "can_share_blocks",  "share_blocks",
      "free_room"};
  static_assert(std::size(kNames) == static_cast<int>(kLastCall) + 1);
  return kNames[static_cast<int>(call)];
}

// What a power loss may keep of what was not made durable.
enum class Loss {
  Everything,  // nothing unsynced survives
  Some,        // any 4 KiB piece of a file, and the names of the list's
               // directory as they were or as they are, may survive
};

// What the disk holds of one file: what a sync made durable, and what the
// run sees now.
struct FileModel {
  std::string durable;
  std::string current;
};

// The system's file system, with a model of what is durable on its disk
// beside it, which may be changed by hand:
// - the `nth` call of `call` first runs `before`, then fails with `error`
//   if one is set;
// - after `power_cut_after` calls in all, the power goes: that call and
//   every later one does nothing and fails, and after_power_loss() tells
//   what the list's name then holds.
class FaultyFileSystem final : public FileSystem {
 public:
  FaultyFileSystem() = default;
  FaultyFileSystem(Call call, int nth) : call_(call), nth_(nth) {}

  std::optional<RunError> error;
  std::function<void()> before;
  std::optional<int> power_cut_after;
  // Answers of a file system without the feature, or of another program.
  bool no_unnamed_files = false;
  bool directory_keeps = false;
  int names_taken = 0;            // so many names tried are already taken
  bool metadata_refused = false;  // an owner or attribute that cannot be set
  // What the system tells of writers when the new content begins, and at
  // every look after that; whether there is a watch on the list, and
  // whether it notes another program's write.
  Writers writers_at_begin = Writers::None;
  Writers writers_later = Writers::None;
  bool no_watch = false;
  bool watch_notes = false;
  bool directory_unreadable = false;   // its sync needs a right to read it
  bool mounted_elsewhere_too = false;  // a bind mount of the list
  // The system cannot tell whether the directory keeps its names, or
  // whether the list is mounted elsewhere.
  bool directory_flags_unknown = false;
  bool mounts_unknown = false;
  // A file system whose files can share blocks: the new file with the list
  // (shared through copies, as the system would), or only the list with
  // others (the new file is on another file system).
  bool shares_blocks = false;
  bool list_shares_blocks = false;
  std::optional<std::uint64_t> room;  // free bytes, if not the real ones
  static constexpr std::uint64_t kBlock = 4096;

  // The list, with the content it had when it was opened.
  void watch(const OpenedList& list, const std::string& content) {
    list_name_ = list.name;
    const FileHandle file = list.file.get();
    files_[inode(file)] = {content, content};
    durable_names_[list_name_] = current_names_[list_name_] = inode(file);
    list_inode_ = inode(file);
    old_size_ = content.size();
  }
  int calls() const { return calls_; }
  // How many calls of `call` were made.
  int calls_of(Call call) const {
    const auto found = calls_by_kind_.find(call);
    return found == calls_by_kind_.end() ? 0 : found->second;
  }
  // Whether, when the chosen call came, the list had been replaced by the
  // rename, or a byte of its old content overwritten in place.
  bool replaced_before_failure() const { return replaced_at_failure_; }
  bool overwritten_before_failure() const { return overwritten_at_failure_; }
  bool powered_off() const { return powered_off_; }
  // Whether the power went while the list itself was being overwritten.
  bool cut_during_copy_in_place() const { return copy_in_place_open_; }

  std::string after_power_loss(Loss loss, unsigned seed) const {
    std::mt19937 random(seed);
    const auto& names = loss == Loss::Everything || random() % 2 == 0
                            ? durable_names_
                            : current_names_;
    const FileModel& file = files_.at(names.at(list_name_));
    if (loss == Loss::Everything) return file.durable;
    const std::size_t size =
        random() % 2 == 0 ? file.durable.size() : file.current.size();
    std::string kept(size, '\0');
    constexpr std::size_t kPiece = 4096;
    for (std::size_t at = 0; at < size; at += kPiece) {
      const std::string& from = random() % 2 == 0 ? file.durable : file.current;
      for (std::size_t i = at; i < std::min(size, at + kPiece); ++i) {
        if (i < from.size()) kept[i] = from[i];
      }
    }
    return kept;
  }

  Result<OwnedFile> open_for_writing(const OpenedList& list) override {
    if (auto failure = arrive(Call::OpenForWriting)) return fail(*failure);
    Result<OwnedFile> opened = real_.open_for_writing(list);
    if (opened) opened_(opened->get());
    return opened;
  }
  bool reopens_through_handle(const OpenedList& list) override {
    return real_.reopens_through_handle(list);
  }
  Result<FileState> state_of(FileHandle file) override {
    if (auto failure = arrive(Call::StateOf)) return fail(*failure);
    return real_.state_of(file);
  }
  Result<FileState> state_of_name(const OpenedList& list) override {
    if (auto failure = arrive(Call::StateOfName)) return fail(*failure);
    return real_.state_of_name(list);
  }
  std::optional<std::uint64_t> file_size_limit() override {
    return real_.file_size_limit();
  }
  Result<bool> directory_keeps_names(const OpenedList& list) override {
    if (auto failure = arrive(Call::DirectoryKeepsNames)) return fail(*failure);
    if (directory_flags_unknown) return fail(kCannotTell);
    if (directory_keeps) return true;
    return real_.directory_keeps_names(list);
  }
  Result<std::optional<bool>> mounted_elsewhere(
      const OpenedList& list) override {
    if (auto failure = arrive(Call::MountedElsewhere)) return fail(*failure);
    if (mounts_unknown) return std::optional<bool>();
    if (mounted_elsewhere_too) return std::optional<bool>(true);
    return real_.mounted_elsewhere(list);
  }
  Result<std::optional<OwnedFile>> create_unnamed(
      const OpenedList& list) override {
    if (auto failure = arrive(Call::CreateUnnamed)) return fail(*failure);
    if (no_unnamed_files) return std::optional<OwnedFile>();
    Result<std::optional<OwnedFile>> made = real_.create_unnamed(list);
    if (made && *made) made_((*made)->get(), "");
    return made;
  }
  Result<TemporaryFile> create_named(const OpenedList& list,
                                     const std::string& name) override {
    if (auto failure = arrive(Call::CreateNamed)) return fail(*failure);
    if (taken()) return fail(kTaken);
    Result<TemporaryFile> made = real_.create_named(list, name);
    if (made) made_(made->file.get(), name);
    return made;
  }
  Status give_name(TemporaryFile& temporary, const OpenedList& list,
                   const std::string& name) override {
    if (auto failure = arrive(Call::GiveName)) return fail(*failure);
    if (taken()) return fail(kTaken);
    Status given = real_.give_name(temporary, list, name);
    if (given) current_names_[name] = inode(temporary.file.get());
    return given;
  }
  Result<OwnedFile> create_scratch(const std::string& name) override {
    if (auto failure = arrive(Call::CreateScratch)) return fail(*failure);
    if (taken()) return fail(kTaken);
    Result<OwnedFile> made = real_.create_scratch(name);
    if (made) made_(made->get(), "");
    return made;
  }
  Result<bool> copy_metadata(const OpenedList& list, FileHandle to) override {
    if (auto failure = arrive(Call::CopyMetadata)) return fail(*failure);
    if (metadata_refused) return false;
    return real_.copy_metadata(list, to);
  }
  Result<std::size_t> write(FileHandle file, std::string_view data) override {
    if (auto failure = arrive(Call::Write)) return fail(*failure);
    Result<std::size_t> written = real_.write(file, data);
    if (written) {
      wrote_(file, positions_[file], data.substr(0, *written));
      positions_[file] += *written;
    }
    return written;
  }
  Result<std::size_t> write_at(FileHandle file, std::uint64_t offset,
                               std::string_view data) override {
    if (auto failure = arrive(Call::WriteAt)) return fail(*failure);
    Result<std::size_t> written = real_.write_at(file, offset, data);
    if (written) wrote_(file, offset, data.substr(0, *written));
    return written;
  }
  Result<std::size_t> read_at(FileHandle file, std::uint64_t offset,
                              std::span<char> into) override {
    if (auto failure = arrive(Call::ReadAt)) return fail(*failure);
    return real_.read_at(file, offset, into);
  }
  Status truncate(FileHandle file, std::uint64_t size) override {
    if (auto failure = arrive(Call::Truncate)) return fail(*failure);
    Status cut = real_.truncate(file, size);
    if (cut) model_of(file).current.resize(size, '\0');
    if (cut && inode(file) == list_inode_) {
      copy_in_place_open_ = true;
      overwritten_ = overwritten_ || size < old_size_;
    }
    return cut;
  }
  Status sync(FileHandle file) override {
    if (auto failure = arrive(Call::Sync)) return fail(*failure);
    Status synced = real_.sync(file);
    if (synced) {
      FileModel& model = model_of(file);
      model.durable = model.current;
      if (inode(file) == list_inode_) copy_in_place_open_ = false;
    }
    return synced;
  }
  Status rename_over(TemporaryFile& temporary, OpenedList& list) override {
    if (auto failure = arrive(Call::RenameOver)) return fail(*failure);
    const std::string name = temporary.name;
    Status renamed = real_.rename_over(temporary, list);
    if (renamed) {
      replaced_ = true;
      current_names_[list_name_] = current_names_.at(name);
      current_names_.erase(name);
#if defined(_WIN32)
      // NTFS journals a rename, and rename_over() flushes the file renamed.
      durable_names_ = current_names_;
#endif
    }
    return renamed;
  }
  void remove(TemporaryFile& temporary, const OpenedList& list) override {
    if (arrive(Call::Remove)) return;
    current_names_.erase(temporary.name);
    real_.remove(temporary, list);
  }
  Result<bool> sync_directory(const OpenedList& list) override {
    if (auto failure = arrive(Call::SyncDirectory)) return fail(*failure);
    if (directory_unreadable) return false;
    Result<bool> synced = real_.sync_directory(list);
    if (synced && *synced) durable_names_ = current_names_;
    return synced;
  }
  Status sync_file_system(FileHandle file) override {
    if (auto failure = arrive(Call::SyncFileSystem)) return fail(*failure);
    Status synced = real_.sync(file);
    if (synced) {
      for (auto& [inode, model] : files_) model.durable = model.current;
      durable_names_ = current_names_;
      copy_in_place_open_ = false;
    }
    return synced;
  }
  Result<bool> can_share_blocks(FileHandle from, FileHandle to) override {
    if (auto failure = arrive(Call::CanShareBlocks)) return fail(*failure);
    if (inode(from) == inode(to)) return list_shares_blocks || shares_blocks;
    return shares_blocks;
  }
  // Shared as copies, which end where the system's sharing would, after
  // the checks the system makes of the range.
  Result<bool> share_blocks(FileHandle from, FileHandle to,
                            std::uint64_t offset,
                            std::uint64_t length) override {
    if (auto failure = arrive(Call::ShareBlocks)) return fail(*failure);
    if (!shares_blocks) return false;
    const Result<FileState> source = real_.state_of(from);
    const Result<FileState> target = real_.state_of(to);
    if (!source || !target) return fail(kPowerGone);
    const std::uint64_t from_size = source->size;
    const std::uint64_t to_size = target->size;
    const bool to_the_end = offset + length == from_size;
    if (offset % kBlock != 0 || offset + length > from_size ||
        (length % kBlock != 0 && (!to_the_end || to_size > from_size))) {
      return fail(RunError::from_kind(RunErrorKind::InvalidInput));
    }
    std::string bytes(length, '\0');
    const Result<std::size_t> got = real_.read_at(from, offset, bytes);
    const Result<std::size_t> put =
        got ? real_.write_at(to, offset, bytes) : got;
    if (!put || *got != length || *put != length) return fail(kPowerGone);
    wrote_(to, offset, bytes);
    return true;
  }
  Result<std::uint64_t> block_size(FileHandle file) override {
    return shares_blocks ? kBlock : real_.block_size(file);
  }
  Result<std::uint64_t> free_room(FileHandle file) override {
    if (auto failure = arrive(Call::FreeRoom)) return fail(*failure);
    if (room) return *room;
    return real_.free_room(file);
  }
  Writers look_for_writers(FileHandle) override {
    return looks_for_writers_++ == 0 ? writers_at_begin : writers_later;
  }
  // The watch is a handle of the fake's own, the same on every system: what
  // it notes is watch_notes.
  std::optional<OwnedFile> watch_for_writes(FileHandle) override {
    if (no_watch) return std::nullopt;
    // A name of its own for each: tests run side by side.
    const Result<std::uint64_t> bits = real_.random_bits();
    if (!bits) return std::nullopt;
    Result<OwnedFile> handle =
        real_.create_scratch(".uidlist-watch." + std::to_string(*bits));
    if (!handle) return std::nullopt;
    return std::move(*handle);
  }
  bool watch_noted_writes(FileHandle) override { return watch_notes; }
  bool copies_up_on_write(FileHandle file) override {
    return real_.copies_up_on_write(file);
  }
  bool rename_refused(const RunError& refusal) override {
    return real_.rename_refused(refusal);
  }
  std::size_t longest_name() override { return real_.longest_name(); }
  Result<std::uint64_t> random_bits() override {
    if (auto failure = arrive(Call::RandomBits)) return fail(*failure);
    return real_.random_bits();
  }
  RunError error_for(Condition condition) override {
    return real_.error_for(condition);
  }

 private:
  inline static const RunError kTaken =
      RunError::from_kind(RunErrorKind::AlreadyExists);
  inline static const RunError kPowerGone =
      RunError::from_kind(RunErrorKind::Other);
  inline static const RunError kCannotTell =
      RunError::from_kind(RunErrorKind::Unsupported);

  // The failure for this call: after the power cut, or, after running
  // `before`, the one chosen.
  std::optional<RunError> arrive(Call call) {
    if (!powered_off_ && power_cut_after && calls_ == *power_cut_after) {
      powered_off_ = true;
    }
    if (powered_off_) return kPowerGone;
    ++calls_;
    ++calls_by_kind_[call];
    if (call != call_ || ++seen_ != nth_) return std::nullopt;
    replaced_at_failure_ = replaced_;
    overwritten_at_failure_ = overwritten_;
    if (before) before();
    return error;
  }
  bool taken() {
    if (names_taken == 0) return false;
    --names_taken;
    return true;
  }
  static std::unexpected<RunError> fail(const RunError& error) {
    return std::unexpected(error);
  }
  using Inode = std::pair<std::uint64_t, std::uint64_t>;  // device, file
  Inode inode(FileHandle file) const {
    const Result<FileState> state = real_.state_of(file);
    return state ? Inode(state->device, state->file) : Inode();
  }
  FileModel& model_of(FileHandle file) { return files_[inode(file)]; }
  void opened_(FileHandle file) { positions_[file] = 0; }
  void made_(FileHandle file, const std::string& name) {
    positions_[file] = 0;
    files_[inode(file)] = {};
    if (!name.empty()) current_names_[name] = inode(file);
  }
  void wrote_(FileHandle file, std::uint64_t at, std::string_view data) {
    std::string& content = model_of(file).current;
    if (content.size() < at + data.size()) content.resize(at + data.size());
    content.replace(at, data.size(), data);
    if (inode(file) == list_inode_) {
      copy_in_place_open_ = true;
      overwritten_ = overwritten_ || at < old_size_;
    }
  }

  FileSystem& real_ = system_file_system();
  std::optional<Call> call_;
  int nth_ = 0;
  int seen_ = 0;
  int calls_ = 0;
  std::map<Call, int> calls_by_kind_;
  bool powered_off_ = false;
  std::string list_name_;
  Inode list_inode_;
  bool copy_in_place_open_ = false;
  int looks_for_writers_ = 0;
  std::uint64_t old_size_ = 0;
  bool replaced_ = false, overwritten_ = false;
  bool replaced_at_failure_ = false, overwritten_at_failure_ = false;
  std::map<Inode, FileModel> files_;
  std::map<std::string, Inode> durable_names_, current_names_;
  std::map<FileHandle, std::uint64_t> positions_;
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

// Writes `text` in pieces of a uid line's size.
Status write_text(BufferedWriter& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size(); at += 64) {
    if (Status appended = out.append(text.substr(at, 64)); !appended) {
      return appended;
    }
  }
  return {};
}

// Opens the list at `path`, as the run does, and gives it `content`;
// `check_again` stands for the second look at the list's bytes.
Status replace(FileSystem& system, const std::string& path,
               const std::string& content = new_content(),
               const ContentCheck& check_again = nullptr) {
  Result<OpenedList> list = open_list(path);
  if (!list) return std::unexpected(list.error());
  if (auto* faulty = dynamic_cast<FaultyFileSystem*>(&system)) {
    faulty->watch(*list, testing::read_file(path));
  }
  return replace_list_content(
      system, *list, content.size(),
      [&](BufferedWriter& out) { return write_text(out, content); },
      check_again);
}

const RunError kNoSpace = RunError::from_os_code(28);

TEST(Replacement, WritesTheWholeNewContent) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  write_file(path, kOld);
  ASSERT_TRUE(replace(system_file_system(), path));
  EXPECT_TRUE(read_file(path) == new_content());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});
}

// The ways a rewrite can go, each set up in a fresh directory.
struct Way {
  const char* name;
  bool hard_linked;           // a second name: the copy in place
  bool no_unnamed_files;      // a named temporary file beside the list
  bool directory_keeps;       // append-only: no name made there
  bool shares_blocks;         // the copy in place shares the new blocks
  bool directory_unreadable;  // synced through the whole file system
};
constexpr Way kWays[] = {
    {"rename", false, false, false, false, false},
    {"named temporary file", false, true, false, false, false},
    {"copy in place", true, false, false, false, false},
    {"scratch file in another directory", false, true, true, false, false},
    {"copy in place by sharing blocks", true, false, false, true, false},
#if !defined(_WIN32)
    // Windows syncs no directory: a rename there is durable by itself.
    {"rename in a directory the run cannot read", false, false, false, false,
     true},
#endif
};

struct ListOnDisk {
  TempDir dir;
  std::string path = dir.file("list.txt");
  std::vector<std::string> names{"list.txt"};

  ListOnDisk(const Way& way, FaultyFileSystem& system,
             const std::string& old = kOld) {
    write_file(path, old);
    if (way.hard_linked) {
      fs::create_hard_link(path, dir.path() / "other.txt");
      names.push_back("other.txt");
    }
    system.no_unnamed_files = way.no_unnamed_files;
    system.directory_keeps = way.directory_keeps;
    system.shares_blocks = way.shares_blocks;
    system.directory_unreadable = way.directory_unreadable;
  }
};

// The power goes after each call of each way in turn; whatever was lost,
// the list's name holds the old list or the new one, whole, but while the
// list itself is overwritten in place. Once the rewrite has succeeded, the
// new list is there even if everything unsynced is lost: a sync of the
// content, of the copy in place or of the directory left out fails here.
TEST(Replacement, APowerLossAtAnyCallLeavesTheOldOrTheNewList) {
  // Three buffers and a bit: several writes, on both sides of the old end.
  const std::string content =
      new_content().substr(0, 3 * BufferedWriter::kCapacity + 9);
  const std::string old =
      kOld + std::string(BufferedWriter::kCapacity, 'o') + "\n";
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    int calls = 0;
    {
      FaultyFileSystem system;
      ListOnDisk setup(way, system, old);
      ASSERT_TRUE(replace(system, setup.path, content));
      ASSERT_TRUE(system.after_power_loss(Loss::Everything, 0) == content);
      calls = system.calls();
    }
    for (int cut = 0; cut < calls; ++cut) {
      SCOPED_TRACE("power lost after call " + std::to_string(cut));
      FaultyFileSystem system;
      system.power_cut_after = cut;
      ListOnDisk setup(way, system, old);
      // What the run says no longer matters: the power is gone.
      static_cast<void>(replace(system, setup.path, content));
      ASSERT_TRUE(system.powered_off());
      if (system.cut_during_copy_in_place()) continue;
      for (unsigned seed = 0; seed < 4; ++seed) {
        const Loss loss = seed == 0 ? Loss::Everything : Loss::Some;
        const std::string kept = system.after_power_loss(loss, seed);
        EXPECT_TRUE(kept == old || kept == content)
            << (seed == 0 ? "everything unsynced lost" : "some kept, seed ")
            << seed << ": " << kept.size() << " bytes";
      }
    }
  }
}

// Each call of each way fails in turn, every call of every kind that a
// rewrite which succeeds makes (counted in one first): the run fails with
// that call's error and leaves nothing beside the list. Until the list is
// replaced or a byte of it overwritten, it is as it was: a longer content
// copied in place first takes its room past the old end, and is cut back
// on a failure. After the rename it is the new list. Only the questions
// whether the directory keeps every name and whether the list is mounted
// elsewhere may fail and be outlived: they only change the way.
TEST(Replacement, AnyFailedCallLeavesTheListAsItWasUntilItIsReplaced) {
  // An I/O error, which is no refusal (that would lead elsewhere) on
  // either system.
#if defined(_WIN32)
  const RunError kIoError = RunError::from_os_code(1117);  // ERROR_IO_DEVICE
#else
  const RunError kIoError = RunError::from_os_code(EIO);
#endif
  constexpr Call kOutlived[] = {Call::DirectoryKeepsNames,
                                Call::MountedElsewhere};
  int failures = 0;
  for (const Way& way : kWays) {
    std::map<Call, int> counted;
    {
      FaultyFileSystem system;
      ListOnDisk setup(way, system);
      ASSERT_TRUE(replace(system, setup.path));
      for (int call = 0; call <= static_cast<int>(kLastCall); ++call) {
        counted[Call(call)] = system.calls_of(Call(call));
      }
    }
    for (const auto& [call, count] : counted) {
      for (int nth = 1; nth <= count; ++nth) {
        SCOPED_TRACE(std::string(way.name) + ": " + name_of(call) + " #" +
                     std::to_string(nth));
        FaultyFileSystem system(call, nth);
        system.error = kIoError;
        ListOnDisk setup(way, system);
        const Status outcome = replace(system, setup.path);
        ++failures;
        const std::string now = read_file(setup.path);
        if (outcome) {
          EXPECT_NE(std::find(std::begin(kOutlived), std::end(kOutlived), call),
                    std::end(kOutlived))
              << "a failed call was not the run's failure";
          EXPECT_TRUE(now == new_content());
        } else {
          EXPECT_EQ(outcome.error(), kIoError);
          if (system.replaced_before_failure()) {
            EXPECT_TRUE(now == new_content());
          } else if (!system.overwritten_before_failure()) {
            EXPECT_TRUE(now == kOld)
                << "not the old list: " << now.size() << " bytes";
          }
        }
        EXPECT_EQ(names_in(setup.dir.path()), setup.names);
      }
    }
  }
  std::printf("failed calls: %d\n", failures);
}

// Without faults every way gives the new list, under every name it has,
// and leaves nothing beside it; a temporary name that is taken is tried
// again with another.
TEST(Replacement, EveryWayGivesTheNewListAndLeavesNothing) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    FaultyFileSystem system;
    system.names_taken = 2;
    ListOnDisk setup(way, system);
    ASSERT_TRUE(replace(system, setup.path));
    for (const std::string& name : setup.names) {
      EXPECT_TRUE(read_file(setup.dir.file(name)) == new_content()) << name;
    }
    EXPECT_EQ(names_in(setup.dir.path()), setup.names);
  }
}

// What a new file cannot be given (an owner, an attribute) keeps the list
// where it is: it is rewritten in place, the same file as before.
// Rewrites the list of `setup` through `system` and checks that it was
// rewritten in place: the same file as before, with the new content, and
// nothing beside it.
void expect_rewritten_in_place(FaultyFileSystem& system,
                               const ListOnDisk& setup) {
  const Result<OpenedList> before = open_list(setup.path);
  ASSERT_TRUE(before);
  ASSERT_TRUE(replace(system, setup.path));
  EXPECT_TRUE(read_file(setup.path) == new_content());
  const Result<OpenedList> after = open_list(setup.path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->state.same_file(before->state));
  EXPECT_EQ(names_in(setup.dir.path()), setup.names);
}

TEST(Replacement, MetadataThatCannotBeCopiedLeadsToTheCopyInPlace) {
  FaultyFileSystem system;
  system.metadata_refused = true;
  ListOnDisk setup(kWays[0], system);
  expect_rewritten_in_place(system, setup);
}

#if !defined(_WIN32)
// An end of the process that runs no destructor (std::terminate) removes
// the new file's name first. (On Windows the system removes the new
// file itself when the process ends: it is marked for deletion.)
TEST(Replacement, AnUnfinishedRewriteCanBeDiscardedWithoutItsDestructor) {
  FaultyFileSystem system(Call::Write, 2);
  ListOnDisk setup(kWays[1], system);
  std::size_t names_while_writing = 0;
  system.before = [&] {
    names_while_writing = names_in(setup.dir.path()).size();
    discard_unfinished_replacement();
  };
  EXPECT_FALSE(replace(system, setup.path));
  EXPECT_EQ(names_while_writing, 2u);  // the list and the new file
  EXPECT_EQ(read_file(setup.path), kOld);
  EXPECT_EQ(names_in(setup.dir.path()), setup.names);
}
#endif

// The sync that makes the list in its place durable fails: the list
// already holds the new content, but the run cannot say it is on the disk,
// and fails with that error, as after any failed write.
TEST(Replacement, AFailedSyncOfTheListInPlaceFailsTheRun) {
  struct Row {
    const Way& way;
    Call call;  // its first call fails
  };
  const Row rows[] = {
    {kWays[2], Call::Sync},
    {kWays[4], Call::Sync},
#if !defined(_WIN32)
    // On Windows the rename itself is durable: no sync follows it.
    {kWays[0], Call::SyncDirectory},
    {kWays[5], Call::SyncFileSystem},
#endif
  };
  const RunError io_error = RunError::from_os_code(5);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.way.name) + ": " + name_of(row.call));
    FaultyFileSystem system(row.call, 1);
    system.error = io_error;
    ListOnDisk setup(row.way, system);
    const Status outcome = replace(system, setup.path);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), io_error);
    EXPECT_TRUE(read_file(setup.path) == new_content());
    EXPECT_EQ(names_in(setup.dir.path()), setup.names);
  }
}

// Where a rename could leave a name behind, a new one that the directory
// keeps for good or another name of the list that keeps the old content,
// the list is copied in place; so it is where the system cannot tell about
// the directory. In a directory that keeps its names, or may, the run
// makes no name at any moment. (Where it cannot tell about bind mounts,
// the list is renamed over, which never tears it: below.)
TEST(Replacement, WhereARenameCouldLeaveANameBehindTheListIsCopiedInPlace) {
  struct Row {
    const char* name;
    bool no_unnamed_files;
    bool directory_keeps;
    bool directory_flags_unknown;
    bool mounted_elsewhere;
    bool mounts_unknown;
  };
  const Row rows[] = {
      {"an append-only directory", false, true, false, false, false},
      {"directory flags unknown", false, false, true, false, false},
      {"directory flags unknown, no unnamed files", true, false, true, false,
       false},
      {"bind-mounted elsewhere", false, false, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultyFileSystem system(Call::OpenForWriting, 2);  // the copy's open
    ListOnDisk setup(kWays[0], system);
    system.no_unnamed_files = row.no_unnamed_files;
    system.directory_keeps = row.directory_keeps;
    system.directory_flags_unknown = row.directory_flags_unknown;
    system.mounted_elsewhere_too = row.mounted_elsewhere;
    system.mounts_unknown = row.mounts_unknown;
    std::vector<std::string> names_while_copying;
    system.before = [&] { names_while_copying = names_in(setup.dir.path()); };
    expect_rewritten_in_place(system, setup);
    if (row.directory_keeps || row.directory_flags_unknown) {
      EXPECT_EQ(names_while_copying, setup.names);
    }
  }
}

// A bind mount of the list that the run cannot see (no mount table to
// read) is one it cannot tell from none, as one in another mount
// namespace: the list is renamed over, never left torn by a copy in place.
TEST(Replacement, MountsThatCannotBeReadLeaveTheRename) {
  for (const bool no_unnamed_files : {false, true}) {
    SCOPED_TRACE(no_unnamed_files ? "no unnamed files" : "unnamed files");
    FaultyFileSystem system;
    system.mounts_unknown = true;
    system.no_unnamed_files = no_unnamed_files;
    ListOnDisk setup(kWays[0], system);
    // Not held open: a file open on Windows cannot be renamed over.
    const FileState before = open_list(setup.path).value().state;
    ASSERT_TRUE(replace(system, setup.path));
    EXPECT_TRUE(read_file(setup.path) == new_content());
    EXPECT_FALSE(open_list(setup.path).value().state.same_file(before));
    EXPECT_EQ(names_in(setup.dir.path()), setup.names);
  }
}

// Where the new file and the list can share blocks, the copy in place
// shares them, whole blocks first, then the last partial one once the list
// ends before it: the list gets the new content exactly, whatever the two
// sizes. (The fake refuses a range the system would refuse.)
TEST(Replacement, ACopyInPlaceBySharingBlocksGivesTheExactNewContent) {
  constexpr std::size_t kBlock = FaultyFileSystem::kBlock;
  struct Sizes {
    std::size_t old_size, new_size;
  };
  const Sizes rows[] = {
      {3 * kBlock + 5, 100},         // within one block, the list longer
      {100, 3 * kBlock + 5},         // longer than the list
      {5 * kBlock + 7, 2 * kBlock},  // whole blocks, the list longer
      {5 * kBlock + 7, 2 * kBlock + 9},
      {2 * kBlock + 9, 2 * kBlock + 9},
  };
  for (const Sizes& sizes : rows) {
    SCOPED_TRACE(std::to_string(sizes.old_size) + " to " +
                 std::to_string(sizes.new_size));
    FaultyFileSystem system;
    ListOnDisk setup(kWays[4], system, std::string(sizes.old_size, 'o'));
    const std::string content = new_content().substr(0, sizes.new_size);
    ASSERT_TRUE(replace(system, setup.path, content));
    for (const std::string& name : setup.names) {
      EXPECT_TRUE(read_file(setup.dir.file(name)) == content) << name;
    }
  }
}

// A copy in place that cannot share blocks, on a file system that shares
// them between other files: the list's blocks may be shared, so that every
// block overwritten takes a new one. The room for the whole new content is
// looked for before any old byte is overwritten; without it the run fails
// as a full disk does, the list as it was. A file system that overwrites in
// place needs no such room.
TEST(Replacement, ACopyInPlaceThatMayNeedNewBlocksFirstLooksForTheRoom) {
  struct Row {
    bool list_shares_blocks;
    std::uint64_t room;
    bool fits;
  };
  const std::uint64_t size = new_content().size();
  const Row rows[] = {
      {true, size - 1, false},
      {true, size, true},
      {false, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.room) + " bytes free" +
                 (row.list_shares_blocks ? ", blocks shared" : ""));
    FaultyFileSystem system;
    ListOnDisk setup(kWays[2], system);
    system.list_shares_blocks = row.list_shares_blocks;
    system.room = row.room;
    const Status outcome = replace(system, setup.path);
    if (row.fits) {
      EXPECT_TRUE(outcome);
      EXPECT_TRUE(read_file(setup.path) == new_content());
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(),
                system_file_system().error_for(Condition::NoRoom));
      EXPECT_EQ(read_file(setup.path), kOld);
    }
    EXPECT_EQ(names_in(setup.dir.path()), setup.names);
  }
}

#if !defined(_WIN32)
// A rename that the list's name refuses (a mount point: EBUSY; a directory
// or a security module that forbids it: EPERM, EACCES; a directory that
// passes on a project other than the list's: EXDEV) falls back to the copy
// in place, and the name given to the new file goes again.
TEST(Replacement, ARefusedRenameFallsBackToTheCopyInPlace) {
  for (const int code : {EBUSY, EPERM, EACCES, EXDEV}) {
    SCOPED_TRACE(code);
    FaultyFileSystem system(Call::RenameOver, 1);
    system.error = RunError::from_os_code(code);
    ListOnDisk setup(kWays[0], system);
    ASSERT_TRUE(replace(system, setup.path));
    EXPECT_TRUE(read_file(setup.path) == new_content());
    EXPECT_EQ(names_in(setup.dir.path()), setup.names);
  }
}
#endif

// A longer content copied in place meets a full disk while it takes its
// room past the old end: the list is cut back to what it was, byte for
// byte.
TEST(Replacement, AFullDiskWhileACopyInPlaceGrowsLeavesTheListAsItWas) {
  const std::string old =
      new_content().substr(0, 2 * BufferedWriter::kCapacity);
  const std::string longer =
      old + old.substr(0, BufferedWriter::kCapacity / 2 * 3);
  FaultyFileSystem system(Call::WriteAt, 2);
  system.error = kNoSpace;
  ListOnDisk setup(kWays[2], system, old);
  const Status outcome = replace(system, setup.path, longer);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kNoSpace);
  EXPECT_TRUE(read_file(setup.path) == old);
}

const RunError kChanged = list_changed_error();

// Another program that writes to the list during the rewrite, or opens it
// for writing and holds it, fails the run with the list-changed error, by
// rename or in place. Where a writer held the list open already when the
// new content began, where the system does not say, or where there is no
// watch on the list, the list's bytes are read once more before the
// commit, and only then.
TEST(Replacement, AnotherWriterSeenBeforeTheCommitStopsTheRewrite) {
  using W = Writers;
  struct Row {
    const char* what;
    const Way& way;
    W at_begin;
    W later;
    bool no_watch;
    bool watch_notes;
    bool bytes_changed;  // what the reading once more finds
    bool fails;
    int readings_expected;
  };
  const Row rows[] = {
      {"a write seen", kWays[0], W::None, W::None, false, true, false, true, 0},
      {"a write seen", kWays[2], W::None, W::None, false, true, false, true, 0},
      {"a writer opened", kWays[0], W::None, W::Open, false, false, false, true,
       0},
      {"a writer opened", kWays[2], W::None, W::Open, false, false, false, true,
       0},
      {"nothing seen", kWays[0], W::None, W::None, false, false, true, false,
       0},
      {"a writer before", kWays[0], W::Open, W::Open, false, false, true, true,
       1},
      {"a writer before", kWays[2], W::Open, W::Open, false, false, true, true,
       1},
      {"a writer gone", kWays[0], W::Open, W::None, false, false, false, false,
       1},
      {"untold", kWays[0], W::Untold, W::Untold, false, false, true, true, 1},
      {"untold", kWays[2], W::Untold, W::Untold, false, false, true, true, 1},
      {"untold", kWays[0], W::Untold, W::Untold, false, false, false, false, 1},
      {"no watch", kWays[0], W::None, W::None, true, false, true, true, 1},
      {"no watch", kWays[2], W::None, W::None, true, false, false, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.way.name) + ", " + row.what +
                 (row.bytes_changed ? ", bytes changed" : ""));
    FaultyFileSystem system;
    system.writers_at_begin = row.at_begin;
    system.writers_later = row.later;
    system.no_watch = row.no_watch;
    system.watch_notes = row.watch_notes;
    ListOnDisk setup(row.way, system);
    int readings = 0;
    const Status outcome =
        replace(system, setup.path, new_content(), [&]() -> Status {
          ++readings;
          if (row.bytes_changed) return std::unexpected(kChanged);
          return {};
        });
    EXPECT_EQ(readings, row.readings_expected);
    if (row.fails) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), kChanged);
      EXPECT_EQ(read_file(setup.path), kOld);
    } else {
      EXPECT_TRUE(outcome);
      EXPECT_TRUE(read_file(setup.path) == new_content());
    }
    EXPECT_EQ(names_in(setup.dir.path()), setup.names);
  }
}

// A write that the watch notes while the list is read once more, after
// the reading passed that part of the list, still stops the commit.
TEST(Replacement, AWriteSeenDuringTheLastReadingStopsTheRewrite) {
  for (const Way& way : {kWays[0], kWays[2]}) {
    SCOPED_TRACE(way.name);
    FaultyFileSystem system;
    system.writers_at_begin = system.writers_later = Writers::Open;
    ListOnDisk setup(way, system);
    const Status outcome =
        replace(system, setup.path, new_content(), [&]() -> Status {
          system.watch_notes = true;
          return {};
        });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), kChanged);
    EXPECT_EQ(read_file(setup.path), kOld);
    EXPECT_EQ(names_in(setup.dir.path()), setup.names);
  }
}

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
      {"replaced before the rename", Call::StateOfName, 1, false},
      {"replaced before the open for writing", Call::OpenForWriting, 1, false},
      {"replaced before the copy in place", Call::OpenForWriting, 2, true},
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
  FaultyFileSystem system(Call::StateOfName, 1);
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
  for (const Call call : {Call::StateOfName, Call::OpenForWriting}) {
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
