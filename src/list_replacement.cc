#include "list_replacement.h"

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "platform/process.h"

namespace uidlist {
namespace {

RunError interrupted() {
  return RunError::from_kind(RunErrorKind::Interrupted);
}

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

// A name for the new list beside the old one that no other process can
// guess: the list's name, hidden, with 64 random bits, cut (never inside a
// UTF-8 character) so that it fits `longest` bytes.
std::string temporary_name(const std::string& list_name, std::uint64_t bits,
                           std::size_t longest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string tail = ".";
  for (int shift = 60; shift >= 0; shift -= 4)
    tail += kDigits[(bits >> shift) & 0xF];
  tail += ".tmp";
  std::size_t room = std::min(list_name.size(), longest - 1 - tail.size());
  while (room > 0 && room < list_name.size() &&
         (static_cast<unsigned char>(list_name[room]) & 0xC0) == 0x80) {
    --room;
  }
  return "." + list_name.substr(0, room) + tail;
}

// Gives `make(name)` fresh names until one is free.
template <typename Make>
auto with_fresh_name(FileSystem& system, const std::string& list_name,
                     const Make& make) -> decltype(make(std::string())) {
  for (int attempt = 1;; ++attempt) {
    const Result<std::uint64_t> bits = system.random_bits();
    if (!bits) return std::unexpected(bits.error());
    auto made = make(temporary_name(list_name, *bits, system.longest_name()));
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
    if (lease_ == Lease::Held) system_.release_lease(list_.file.get());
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
  [[nodiscard]] Status check_list_unchanged();
  [[nodiscard]] Status check_name_unchanged();
  [[nodiscard]] Status check_lease();
  [[nodiscard]] Status check_no_writer();
  [[nodiscard]] Status make_temporary(bool beside_list);
  [[nodiscard]] Status name_temporary();
  [[nodiscard]] Status commit_by_rename();
  [[nodiscard]] Status commit_in_place();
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
  Lease lease_ = Lease::Unavailable;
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
  const bool fifo_like = !list_.identity.regular;
  if (fifo_like && system_.reopens_through_handle(list_)) {
    // A pipe or a device reached only through the run's own descriptor
    // (/dev/stdin, a process substitution): the run itself would be the
    // reader of what it writes there, and the new list would be lost. It
    // fails as a FIFO that nobody reads does.
    return std::unexpected(RunError::from_os_code(ENXIO));
  }
  if (fifo_like) list_.file.close();
  Result<OwnedFile> target = system_.open_for_writing(list_);
  if (!target) return std::unexpected(target.error());
  const Result<FileIdentity> now = system_.identify(target->get());
  if (!now) return std::unexpected(now.error());
  if (!now->unchanged(list_.identity)) {
    const bool copied_up =
        list_.identity.regular && list_.directory.valid() &&
        system_.copies_up_on_write(target->get()) &&
        now->size == list_.identity.size &&
        now->modification_time == list_.identity.modification_time;
    if (copied_up) {
      list_.identity.device = now->device;
      list_.identity.file = now->file;
      list_.identity.change_time = now->change_time;
      list_.identity.links = now->links;
    } else if (!now->same_file(list_.identity)) {
      return std::unexpected(list_changed_error());
    }
  }
  target_ = std::move(*target);
  return {};
}

Status Replacement::begin(std::uint64_t size) {
  if (Status opened = open_list_for_writing(); !opened) return opened;
  if (!list_.identity.regular) {
    // A FIFO or a device is written to, not replaced.
    commit_ = Commit::Direct;
    writer_.emplace(system_, target_.get());
    return {};
  }
  if (Status fresh = check_list_unchanged(); !fresh) return fresh;
  if (const auto limit = system_.file_size_limit(); limit && size > *limit) {
    return std::unexpected(RunError::from_os_code(EFBIG));
  }
  // The list was opened for writing only to know that it can be: a rename
  // writes nothing through it, a copy in place opens it again, and a lease
  // is refused while anyone holds it so.
  target_.close();

  // A directory that keeps every name for good would keep a new file's
  // name too: the new file goes where it never gets one. Where the flags
  // cannot be read (a directory the run may not list), a rename is tried,
  // and its refusal still leads to the copy in place.
  const Result<bool> keeps = list_.directory.valid()
                                 ? system_.directory_keeps_names(list_)
                                 : Result<bool>(true);
  const bool beside_list = !keeps || !*keeps;
  if (Status made = make_temporary(beside_list); !made) return made;
  commit_ = Commit::CopyInPlace;
  // Other names of the list would keep the old content after a rename, and
  // a mount point cannot be renamed over.
  if (beside_list_ && list_.identity.links == 1 &&
      !list_.identity.mount_point) {
    const Result<bool> copied =
        system_.copy_metadata(list_, temporary_->file.get());
    if (!copied) return std::unexpected(copied.error());
    if (*copied) commit_ = Commit::Rename;
  }
  // From here on a writer that opens the list breaks the lease; one that
  // had it open already is looked for once more before the commit.
  lease_ = system_.take_read_lease(list_.file.get());
  writer_.emplace(system_, temporary_->file.get());
  return {};
}

// Nothing is written over a list that another program changed or replaced
// after it was read.
Status Replacement::check_list_unchanged() {
  const Result<FileIdentity> now = system_.identify(list_.file.get());
  if (!now) return std::unexpected(now.error());
  // A list without a name any more was replaced or removed: rewriting it
  // would change nothing anyone can read.
  if (!now->unchanged(list_.identity) || now->links == 0) {
    return std::unexpected(list_changed_error());
  }
  return {};
}

Status Replacement::check_name_unchanged() {
  const Result<FileIdentity> named = system_.identify_name(list_);
  // The list's name is gone (removed or renamed by another program), or
  // holds another file. Any other failure to look is the system's own.
  if (!named && named.error().kind() != RunErrorKind::NotFound) {
    return std::unexpected(named.error());
  }
  if (!named || !named->unchanged(list_.identity)) {
    return std::unexpected(list_changed_error());
  }
  // The name holds the file; the file itself must not have been written.
  return check_list_unchanged();
}

// A writer that opened the list since the lease was taken broke it.
Status Replacement::check_lease() {
  if (lease_ == Lease::Held && system_.lease_broken(list_.file.get())) {
    return std::unexpected(list_changed_error());
  }
  return {};
}

// A writer that held the list open already when the lease was asked for (a
// writable mapping among them) can change it without a trace in its
// times: its bytes are read once more. So they are where the system would
// not tell whether there is one, the lease being the owner's.
Status Replacement::check_no_writer() {
  if (Status whole = check_lease(); !whole) return whole;
  const bool writer_may_be_open =
      lease_ == Lease::WriterOpen || lease_ == Lease::NotOwner;
  if (!writer_may_be_open || !check_again_ || bytes_checked_) return {};
  bytes_checked_ = true;  // once, even when the rename falls back
  return check_again_();
}

// The new file: in the list's directory where it may go, else (or where
// that directory refuses it) in the system's temporary directory. Beside
// the list it has no name where the system allows, and else a name made
// exclusively.
Status Replacement::make_temporary(bool beside_list) {
  if (beside_list) {
    Result<std::optional<OwnedFile>> unnamed = system_.create_unnamed(list_);
    if (unnamed && *unnamed) {
      temporary_.emplace();
      temporary_->file = std::move(**unnamed);
      beside_list_ = true;
      return {};
    }
    Result<TemporaryFile> named =
        unnamed ? with_fresh_name(system_, list_.name,
                                  [&](const std::string& name) {
                                    return system_.create_named(list_, name);
                                  })
                : Result<TemporaryFile>(std::unexpected(unnamed.error()));
    if (named) {
      temporary_ = std::move(*named);
      beside_list_ = true;
      return {};
    }
    // A directory that cannot be written takes no new file.
    if (!is_refusal(named.error())) return std::unexpected(named.error());
  }
  Result<OwnedFile> scratch = system_.create_scratch();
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
  if (Status unseen = check_no_writer(); !unseen) return unseen;
  if (pending_interruption() != 0) return std::unexpected(interrupted());
  {
    // From the check to the rename nothing of the run may stop.
    const HeldInterruptions held;
    if (Status fresh = check_name_unchanged(); !fresh) return fresh;
    if (Status whole = check_lease(); !whole) return whole;
    Status renamed = name_temporary();
    if (renamed) renamed = system_.rename_over(*temporary_, list_);
    if (renamed) {
      temporary_.reset();
      // The new list is in place; only a power loss could still undo the
      // rename, and the run can do nothing more against it.
      static_cast<void>(system_.sync_directory(list_));
      return {};
    }
    if (!system_.rename_refused(renamed.error())) return renamed;
  }
  // The list's name is a mount point, or its directory forbids replacing
  // it: the list is still untouched, so the complete new content is copied
  // in instead, and the name just given goes.
  if (temporary_->named) system_.remove(*temporary_, list_);
  return commit_in_place();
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
    std::string_view data(buffer, *got);
    for (std::uint64_t at = from; !data.empty();) {
      const Result<std::size_t> written =
          system_.write_at(target_.get(), at, data);
      if (!written) return std::unexpected(written.error());
      if (*written == 0) {
        return std::unexpected(
            RunError::with_message(RunErrorKind::WriteZero, kWriteZeroMessage));
      }
      data.remove_prefix(*written);
      at += *written;
    }
    from += *got;
  }
  return {};
}

Status Replacement::commit_in_place() {
  if (Status unseen = check_no_writer(); !unseen) return unseen;
  // The run's own open for writing would break its own lease.
  if (lease_ == Lease::Held) system_.release_lease(list_.file.get());
  lease_ = Lease::Unavailable;
  if (Status opened = open_list_for_writing(); !opened) return opened;
  if (pending_interruption() != 0) return std::unexpected(interrupted());
  // From here to the end the list is being overwritten: interruptions wait.
  const HeldInterruptions held;
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBuffer]);
  if (!buffer)
    return std::unexpected(RunError::from_kind(RunErrorKind::OutOfMemory));
  if (Status fresh = check_list_unchanged(); !fresh) return fresh;
  const Result<FileIdentity> made = system_.identify(temporary_->file.get());
  if (!made) return std::unexpected(made.error());
  const std::uint64_t old_size = list_.identity.size;
  const std::uint64_t new_size = made->size;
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
