#include "list_replacement.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "platform/process.h"

namespace uidlist {
namespace {

// The system's refusal to make a file where it was asked to.
bool is_refusal(const RunError& error) {
  return error.is_os_error() &&
         (error.kind() == RunErrorKind::PermissionDenied ||
          error.kind() == RunErrorKind::ReadOnlyFilesystem);
}

// How many times a fresh name is tried when the one before was taken.
constexpr int kNameAttempts = 16;
// How much of the content a copy in place moves at a time.
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

// The name the run's scratch files are made after, in the system's
// temporary directory.
constexpr const char* kScratchName = "uidlist";

// A fresh name that no other process can guess, made after `base` (the
// list's name, for a new list beside it): hidden, with 64 random bits, and
// cut (never inside a UTF-8 character) so that it fits `longest` bytes.
std::string temporary_name(const std::string& base, std::uint64_t bits,
                           std::size_t longest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string tail = ".";
  for (int shift = 60; shift >= 0; shift -= 4)
    tail += kDigits[(bits >> shift) & 0xF];
  tail += ".tmp";
  std::size_t room = std::min(base.size(), longest - 1 - tail.size());
  while (room > 0 && room < base.size() &&
         (static_cast<unsigned char>(base[room]) & 0xC0) == 0x80) {
    --room;
  }
  return "." + base.substr(0, room) + tail;
}

// Gives `make(name)` fresh names made after `base` until one is free: the
// one loop of every new file the run names, beside the list or elsewhere.
template <typename Make>
auto with_fresh_name(FileSystem& system, const std::string& base,
                     const Make& make) -> decltype(make(std::string())) {
  for (int attempt = 1;; ++attempt) {
    const Result<std::uint64_t> bits = system.random_bits();
    if (!bits) return std::unexpected(bits.error());
    auto made = make(temporary_name(base, *bits, system.longest_name()));
    if (made || made.error().kind() != RunErrorKind::AlreadyExists ||
        attempt == kNameAttempts) {
      return made;
    }
  }
}

// One rewrite: begin(), the content into writer(), commit(). Destroyed
// before the commit, it removes what it made and leaves the list as it was.
class Replacement {
 public:
  Replacement(FileSystem& system, OpenedList& list, const ContentCheck& check)
      : system_(system), list_(list), check_again_(check) {
    unfinished = this;
  }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() {
    unfinished = nullptr;
    discard_temporary();
  }

  // The rewrite under way, for discard_unfinished_replacement().
  inline static Replacement* unfinished = nullptr;

  [[nodiscard]] Status begin(std::uint64_t size);
  [[nodiscard]] BufferedWriter& writer() { return *writer_; }
  void discard_temporary();
  // Removes the new file's name, if it has one, and nothing else.
  void remove_temporary_name() {
    if (temporary_ && temporary_->named) system_.remove(*temporary_, list_);
  }
  [[nodiscard]] Status commit();

 private:
  enum class Commit { Rename, CopyInPlace, Direct };

  [[nodiscard]] Status open_list_for_writing();
  [[nodiscard]] Status check_state_unchanged();
  [[nodiscard]] Status check_name_holds_list();
  [[nodiscard]] Status check_no_new_writer();
  [[nodiscard]] Status check_other_writers();
  [[nodiscard]] Result<bool> may_replace_by_rename();
  [[nodiscard]] Status make_temporary(bool may_name);
  [[nodiscard]] Status name_temporary();
  [[nodiscard]] Status commit_by_rename();
  [[nodiscard]] Status make_rename_durable();
  [[nodiscard]] Status commit_in_place();
  [[nodiscard]] Result<bool> share_blocks_with_list(std::uint64_t old_size,
                                                    std::uint64_t new_size,
                                                    char* buffer);
  [[nodiscard]] Status check_room(std::uint64_t new_size);
  [[nodiscard]] Status copy_range(std::uint64_t from, std::uint64_t to,
                                  char* buffer);

  FileSystem& system_;
  OpenedList& list_;
  const ContentCheck& check_again_;
  OwnedFile target_;  // the list, open for writing
  std::optional<TemporaryFile> temporary_;
  std::optional<BufferedWriter> writer_;
  bool beside_list_ = false;  // the new file is in the list's directory
  Commit commit_ = Commit::Direct;
  // What the system told of writers when the new content began, and the
  // watch on the list from then on, where there is one.
  Writers writers_at_begin_ = Writers::Untold;
  std::optional<OwnedFile> watch_;
  bool bytes_checked_ = false;
};

void Replacement::discard_temporary() {
  writer_.reset();
  remove_temporary_name();
  temporary_.reset();
}

// The list opened for writing, which must be the file that was read. An
// overlay file system copies a file from its lower layer on that open,
// under a new identity: a copy-up keeps the name, the size and the
// modification time, and is the file system's doing, not another
// program's.
Status Replacement::open_list_for_writing() {
  // The run must not itself be the reader of a FIFO it writes, or a FIFO
  // that nobody else reads would take the list and lose it: its handle for
  // reading goes first.
  const bool fifo_like = !list_.state.regular;
  if (fifo_like && system_.reopens_through_handle(list_)) {
    // A pipe or a device reached only through the run's own descriptor
    // (/dev/stdin, a process substitution): the run itself would be the
    // reader of what it writes there, and the new list would be lost. It
    // fails as a FIFO that nobody reads does.
    return std::unexpected(system_.error_for(Condition::NoReader));
  }
  if (fifo_like) list_.file.close();
  Result<OwnedFile> target = system_.open_for_writing(list_);
  if (!target) return std::unexpected(target.error());
  const Result<FileState> now = system_.state_of(target->get());
  if (!now) return std::unexpected(now.error());
  if (!now->unchanged(list_.state)) {
    const bool copied_up =
        list_.state.regular && list_.directory.valid() &&
        system_.copies_up_on_write(target->get()) &&
        now->size == list_.state.size &&
        now->modification_time == list_.state.modification_time;
    if (copied_up) {
      list_.state.device = now->device;
      list_.state.file = now->file;
      list_.state.change_time = now->change_time;
      list_.state.links = now->links;
    } else if (!now->same_file(list_.state)) {
      return std::unexpected(list_changed_error());
    }
  }
  target_ = std::move(*target);
  return {};
}

Status Replacement::begin(std::uint64_t size) {
  if (Status opened = open_list_for_writing(); !opened) return opened;
  if (!list_.state.regular) {
    // A FIFO or a device is written to, not replaced.
    commit_ = Commit::Direct;
    writer_.emplace(system_, target_.get());
    return {};
  }
  if (Status fresh = check_state_unchanged(); !fresh) return fresh;
  if (const auto limit = system_.file_size_limit(); limit && size > *limit) {
    return std::unexpected(system_.error_for(Condition::TooLarge));
  }
  // The list was opened for writing only to know that it can be: a rename
  // writes nothing through it, and a copy in place opens it again. Nor
  // may the run's own writer be seen as another program's below.
  target_.close();

  // An append-only or immutable directory would keep any name the run made
  // in it for good, so the run makes none there, and the list is copied
  // over in place. So it is where the system cannot tell whether the
  // directory is such a one.
  const bool keeps_names = !list_.directory.valid() ||
                           system_.directory_keeps_names(list_).value_or(true);
  if (Status made = make_temporary(!keeps_names); !made) return made;
  commit_ = Commit::CopyInPlace;
  if (beside_list_ && !keeps_names) {
    const Result<bool> may_rename = may_replace_by_rename();
    if (!may_rename) return std::unexpected(may_rename.error());
    if (*may_rename) {
      const Result<bool> copied =
          system_.copy_metadata(list_, temporary_->file.get());
      if (!copied) return std::unexpected(copied.error());
      if (*copied) commit_ = Commit::Rename;
    }
  }
  // From here on the watch notes what any other program writes to the
  // list; the look for writers that follows tells of one that has it open
  // already, which may write without the watch or the list's times seeing
  // it (through a shared mapping).
  watch_ = system_.watch_for_writes(list_.file.get());
  writers_at_begin_ = system_.look_for_writers(list_.file.get());
  writer_.emplace(system_, temporary_->file.get());
  return {};
}

// Whether a rename over the list would leave none of its names with the old
// content: it has one link, its name is no mount point (which cannot be
// renamed over), and no bind mount the run can see shows the file under
// another name. Where the system cannot show its mounts, the run cannot
// tell a bind mount there from one in another mount namespace, and renames:
// a rename never leaves the list torn, as a copy in place cut short does.
// Where it could show them but the asking failed, so does the run.
Result<bool> Replacement::may_replace_by_rename() {
  if (list_.state.links != 1 || list_.state.mount_point) return false;
  const Result<std::optional<bool>> elsewhere =
      system_.mounted_elsewhere(list_);
  if (!elsewhere) return std::unexpected(elsewhere.error());
  return !elsewhere->value_or(false);
}

// Nothing is written over a list that another program changed or replaced
// after it was read: the file held is in the state it was read in (its
// size and change time), and has a name still.
Status Replacement::check_state_unchanged() {
  const Result<FileState> now = system_.state_of(list_.file.get());
  if (!now) return std::unexpected(now.error());
  // A list without a name any more was replaced or removed: rewriting it
  // would change nothing anyone can read.
  if (!now->unchanged(list_.state) || now->links == 0) {
    return std::unexpected(list_changed_error());
  }
  return {};
}

// The list's name in its directory holds the very file that was read, in
// the state it was read in.
Status Replacement::check_name_holds_list() {
  const Result<FileState> named = system_.state_of_name(list_);
  // The list's name is gone (removed or renamed by another program), or
  // holds another file. Any other failure to look is the system's own.
  if (!named && named.error().kind() != RunErrorKind::NotFound) {
    return std::unexpected(named.error());
  }
  if (!named || !named->unchanged(list_.state)) {
    return std::unexpected(list_changed_error());
  }
  // The name holds the file; the file itself must not have been written.
  return check_state_unchanged();
}

// Nothing another program did to the list since the new content began: no
// write, change of attributes or times, or close after writing that the
// watch saw, and no writer that opened it since and holds it still.
Status Replacement::check_no_new_writer() {
  const bool written = watch_ && system_.watch_noted_writes(watch_->get());
  const bool writer_came =
      writers_at_begin_ == Writers::None &&
      system_.look_for_writers(list_.file.get()) == Writers::Open;
  if (written || writer_came) return std::unexpected(list_changed_error());
  return {};
}

// Before the commit: no new writer, and the list's bytes read once more
// where a writer may have changed them without a trace in its times or in
// the watch: one that held the list open already when the new content
// began (through a shared mapping, say), or any where the system does not
// say whether one does, or keeps no watch.
Status Replacement::check_other_writers() {
  if (Status none = check_no_new_writer(); !none) return none;
  const bool traceless_writer_possible =
      writers_at_begin_ != Writers::None || !watch_;
  if (!traceless_writer_possible || !check_again_ || bytes_checked_) return {};
  bytes_checked_ = true;  // once, even when the rename falls back
  if (Status same = check_again_(); !same) return same;
  return check_no_new_writer();
}

// The new file: in the list's directory, on the list's own file system,
// where it may go, else (or where that directory refuses it) in the
// system's temporary directory. Beside the list it has no name where the
// system allows, and else, if `may_name`, a name made exclusively.
Status Replacement::make_temporary(bool may_name) {
  if (list_.directory.valid()) {
    // A directory that cannot be written takes no new file.
    Result<std::optional<OwnedFile>> unnamed = system_.create_unnamed(list_);
    if (!unnamed && !is_refusal(unnamed.error())) {
      return std::unexpected(unnamed.error());
    }
    if (unnamed && *unnamed) {
      temporary_.emplace();
      temporary_->file = std::move(**unnamed);
      beside_list_ = true;
      return {};
    }
    if (unnamed && may_name) {
      Result<TemporaryFile> named =
          with_fresh_name(system_, list_.name, [&](const std::string& name) {
            return system_.create_named(list_, name);
          });
      if (named) {
        temporary_ = std::move(*named);
        beside_list_ = true;
        return {};
      }
      if (!is_refusal(named.error())) return std::unexpected(named.error());
    }
  }
  Result<OwnedFile> scratch = with_fresh_name(
      system_, kScratchName,
      [&](const std::string& name) { return system_.create_scratch(name); });
  if (!scratch) return std::unexpected(scratch.error());
  temporary_.emplace();
  temporary_->file = std::move(*scratch);
  beside_list_ = false;
  return {};
}

Status Replacement::name_temporary() {
  if (!temporary_->name.empty()) return {};
  return with_fresh_name(system_, list_.name, [&](const std::string& name) {
    return system_.give_name(*temporary_, list_, name);
  });
}

Status Replacement::commit() {
  if (Status flushed = writer_->flush(); !flushed) return flushed;
  writer_.reset();
  switch (commit_) {
    case Commit::Rename: return commit_by_rename();
    case Commit::CopyInPlace: return commit_in_place();
    case Commit::Direct: break;
  }
  return {};
}

Status Replacement::commit_by_rename() {
  // Once more now that the content is written, which clears the set-user-ID
  // bits and file capabilities of a file: the new list gets them back.
  const Result<bool> copied =
      system_.copy_metadata(list_, temporary_->file.get());
  if (!copied) return std::unexpected(copied.error());
  if (!*copied) return commit_in_place();
  if (Status synced = system_.sync(temporary_->file.get()); !synced) {
    return synced;
  }
  if (Status unseen = check_other_writers(); !unseen) return unseen;
  if (pending_interruption() != 0) return std::unexpected(interrupted_error());
  Status renamed;
  {
    // From the check to the rename nothing of the run may stop.
    const HeldInterruptions held;
    if (Status fresh = check_name_holds_list(); !fresh) return fresh;
    if (Status none = check_no_new_writer(); !none) return none;
    renamed = name_temporary();
    if (renamed) renamed = system_.rename_over(*temporary_, list_);
  }
  if (renamed) return make_rename_durable();
  if (!system_.rename_refused(renamed.error())) return renamed;
  // The list's name is a mount point, or its directory forbids replacing
  // it or takes no file of the list's project: the list is still
  // untouched, so the complete new content is copied in instead, and the
  // name just given goes.
  if (temporary_->named) system_.remove(*temporary_, list_);
  return commit_in_place();
}

// The new list is in place. A power loss could still undo the rename until
// the directory is on the disk, so the run succeeds only once it is; when
// that fails, the list's name already holds the complete new list. A
// directory that cannot be synced through a handle of its own (the run may
// not read it, has no descriptor left, or its file system syncs no
// directory) is synced with the whole file system that holds it, through
// the new list's handle.
Status Replacement::make_rename_durable() {
  const Result<bool> synced = system_.sync_directory(list_);
  if (!synced) return std::unexpected(synced.error());
  if (*synced) return {};
  return system_.sync_file_system(temporary_->file.get());
}

// Copies the new content's bytes [from, to) to the same place in the list.
Status Replacement::copy_range(std::uint64_t from, std::uint64_t to,
                               char* buffer) {
  while (from < to) {
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(kCopyBuffer, to - from));
    const Result<std::size_t> got = system_.read_at(
        temporary_->file.get(), from, std::span<char>(buffer, wanted));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(list_changed_error());
    if (Status written = write_all(system_, target_.get(),
                                   std::string_view(buffer, *got), from);
        !written) {
      return written;
    }
    from += *got;
  }
  return {};
}

// Where the new file and the list can share blocks, the list is given the
// new file's blocks instead of its bytes: that takes no new room for data,
// so a full disk or a quota cannot stop it half-way. First the whole blocks
// of the new content; then the list is cut after them, and the last, partial
// block of the new content is shared too (the system shares a partial block
// only at the end of both files). False, with the list untouched, where the
// two cannot share blocks.
Result<bool> Replacement::share_blocks_with_list(std::uint64_t old_size,
                                                 std::uint64_t new_size,
                                                 char* buffer) {
  const FileHandle from = temporary_->file.get();
  const Result<bool> can = system_.can_share_blocks(from, target_.get());
  if (!can || !*can) return can;
  const Result<std::uint64_t> block = system_.block_size(target_.get());
  if (!block) return std::unexpected(block.error());
  const std::uint64_t whole = new_size / *block * *block;
  if (whole > 0) {
    const Result<bool> shared =
        system_.share_blocks(from, target_.get(), 0, whole);
    if (!shared || !*shared) return shared;
  }
  if (old_size > whole) {
    if (Status cut = system_.truncate(target_.get(), whole); !cut) {
      return std::unexpected(cut.error());
    }
  }
  if (new_size > whole) {
    const Result<bool> shared =
        system_.share_blocks(from, target_.get(), whole, new_size - whole);
    if (!shared) return shared;
    // Written instead: one block at most.
    if (!*shared) {
      if (Status copied = copy_range(whole, new_size, buffer); !copied) {
        return std::unexpected(copied.error());
      }
    }
  }
  return true;
}

// Where the list's file system can share blocks between files, the list's
// blocks may be shared with another file (a copy made by sharing them, a
// snapshot), and then every block overwritten takes a new one: the room for
// the whole new content must be free before the first old byte is.
Status Replacement::check_room(std::uint64_t new_size) {
  const Result<bool> shares =
      system_.can_share_blocks(list_.file.get(), target_.get());
  if (!shares) return std::unexpected(shares.error());
  if (!*shares) return {};
  const Result<std::uint64_t> room = system_.free_room(target_.get());
  if (!room) return std::unexpected(room.error());
  if (*room < new_size) {
    return std::unexpected(system_.error_for(Condition::NoRoom));
  }
  return {};
}

Status Replacement::commit_in_place() {
  if (Status unseen = check_other_writers(); !unseen) return unseen;
  // That was the watch's last look: it would take the run's own open for
  // writing for another program's.
  watch_.reset();
  if (Status opened = open_list_for_writing(); !opened) return opened;
  if (pending_interruption() != 0) return std::unexpected(interrupted_error());
  // From here to the end the list is being overwritten: interruptions wait.
  const HeldInterruptions held;
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBuffer]);
  if (!buffer)
    return std::unexpected(RunError::from_kind(RunErrorKind::OutOfMemory));
  if (Status fresh = check_state_unchanged(); !fresh) return fresh;
  const Result<FileState> made = system_.state_of(temporary_->file.get());
  if (!made) return std::unexpected(made.error());
  const std::uint64_t old_size = list_.state.size;
  const std::uint64_t new_size = made->size;
  const Result<bool> shared =
      share_blocks_with_list(old_size, new_size, buffer.get());
  if (!shared) return std::unexpected(shared.error());
  if (*shared) return system_.sync(target_.get());
  if (Status room = check_room(new_size); !room) return room;
  // A longer content first takes the room it needs past the old end, so
  // that a full disk is met before any old byte is overwritten; the list
  // is then cut back to what it was.
  if (new_size > old_size) {
    if (Status grown = copy_range(old_size, new_size, buffer.get()); !grown) {
      static_cast<void>(system_.truncate(target_.get(), old_size));
      return grown;
    }
  }
  if (Status copied = copy_range(0, std::min(old_size, new_size), buffer.get());
      !copied) {
    // Where it failed before its first byte was written, the list is then
    // as it was again.
    if (new_size > old_size) {
      static_cast<void>(system_.truncate(target_.get(), old_size));
    }
    return copied;
  }
  if (new_size < old_size) {
    if (Status cut = system_.truncate(target_.get(), new_size); !cut)
      return cut;
  }
  return system_.sync(target_.get());
}

}  // namespace

void discard_unfinished_replacement() noexcept {
  if (Replacement::unfinished != nullptr) {
    Replacement::unfinished->remove_temporary_name();
  }
}

Status replace_list_content(FileSystem& system, OpenedList& list,
                            std::uint64_t size,
                            const ContentWriter& write_content,
                            const ContentCheck& check_again) {
  Replacement replacement(system, list, check_again);
  if (Status begun = replacement.begin(size); !begun) return begun;
  if (Status written = write_content(replacement.writer()); !written) {
    return written;
  }
  return replacement.commit();
}

}  // namespace uidlist
