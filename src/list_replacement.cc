#include "list_replacement.h"

namespace uidlist {
namespace {

RunError interrupted() {
  return RunError::from_kind(RunErrorKind::Interrupted);
}

}  // namespace

Replacement::~Replacement() { discard_temporary(); }

void Replacement::discard_temporary() {
  writer_.reset();
  if (temporary_ && temporary_->named) system_.remove(*temporary_, list_);
  temporary_.reset();
}

Status Replacement::begin(std::uint64_t size) {
  Result<OwnedFile> target = system_.open_for_writing(list_);
  if (!target) return std::unexpected(target.error());
  target_ = std::move(*target);
  if (!list_.identity.regular) {
    // A FIFO or a device is written to, not replaced.
    commit_ = Commit::Direct;
    writer_.emplace(system_, target_.get());
    return {};
  }
  if (Status fresh = check_list_unchanged(); !fresh) return fresh;
  if (Status allowed = system_.allow_size(size); !allowed) return allowed;
  Result<TemporaryFile> made = system_.create_temporary(list_);
  if (!made) return std::unexpected(made.error());
  temporary_ = std::move(*made);
  commit_ = Commit::CopyInPlace;
  // Other names of the list would keep the old content after a rename, and
  // a mount point cannot be renamed over.
  if (temporary_->beside_list && list_.identity.links == 1 &&
      !list_.identity.mount_point) {
    const Result<bool> copied =
        system_.copy_metadata(list_, temporary_->file.get());
    if (!copied) return std::unexpected(copied.error());
    if (*copied) commit_ = Commit::Rename;
  }
  writer_.emplace(system_, temporary_->file.get(),
                  behind_for(temporary_->file.get()));
  return {};
}

// Nothing is written over a list that another program changed or replaced
// after it was read.
Status Replacement::check_list_unchanged() {
  const Result<FileIdentity> now = system_.identify(target_.get());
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
  if (!named) {
    // The list's name is gone: removed or renamed by another program.
    return std::unexpected(list_changed_error());
  }
  if (!named->unchanged(list_.identity)) {
    return std::unexpected(list_changed_error());
  }
  // The name holds the file; the file itself must not have been written.
  return check_list_unchanged();
}

Behind Replacement::behind_for(FileHandle file) {
  return system_.writes_stay_on_this_machine(file) ? Behind::WhenFull
                                                   : Behind::Never;
}

Status Replacement::commit() {
  if (Status flushed = writer_->flush(); !flushed) return flushed;
  // Its buffers and its thread go before a copy in place has its own.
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
  if (pending_interruption() != 0) return std::unexpected(interrupted());
  {
    // From the check to the rename nothing of the run may stop.
    const HeldInterruptions held;
    if (Status fresh = check_name_unchanged(); !fresh) return fresh;
    // The list is let go of: a rename writes nothing through it, and where
    // a rename replaces only a file nobody holds open (Windows without
    // POSIX semantics, Wine) holding it would make the rename fail.
    target_.close();
    const Status renamed = system_.rename_over(*temporary_, list_);
    if (renamed) {
      temporary_.reset();
      system_.sync_directory(list_);
      return {};
    }
    if (!is_mount_point_refusal(renamed.error())) return renamed;
  }
  // The list's name is a mount point, which a rename cannot replace; the
  // list is still untouched, so the complete new content is copied in,
  // through the list opened again.
  Result<OwnedFile> target = system_.open_for_writing(list_);
  if (!target) return std::unexpected(target.error());
  target_ = std::move(*target);
  return commit_in_place();
}

Status Replacement::commit_in_place() {
  // From here to the end the list is being overwritten: interruptions wait.
  const HeldInterruptions held;
  // All the copy needs is had before the list is touched: its buffer, and
  // room on the disk for the whole new content.
  BufferedWriter out(system_, target_.get(), behind_for(target_.get()));
  if (!out.ready()) return out.flush_error();
  if (Status fresh = check_list_unchanged(); !fresh) return fresh;
  const Result<FileIdentity> made = system_.identify(temporary_->file.get());
  if (!made) return std::unexpected(made.error());
  if (Status reserved = system_.reserve(target_.get(), made->size); !reserved) {
    return reserved;
  }
  // Written over the old content from its start, then cut to length: the
  // room reserved stays the list's until then.
  std::uint64_t offset = 0;
  for (;;) {
    char* room = out.room(BufferedWriter::kCapacity);
    if (room == nullptr) return out.flush_error();
    const Result<std::size_t> got =
        system_.read_at(temporary_->file.get(), offset,
                        std::span<char>(room, BufferedWriter::kCapacity));
    if (!got) return std::unexpected(got.error());
    out.unuse(BufferedWriter::kCapacity - *got);
    if (*got == 0) break;
    offset += *got;
  }
  if (Status flushed = out.flush(); !flushed) return flushed;
  if (Status cut = system_.truncate(target_.get(), offset); !cut) return cut;
  return system_.sync(target_.get());
}

Status replace_list_content(FileSystem& system, OpenedList& list,
                            std::uint64_t size,
                            const ContentWriter& write_content) {
  Replacement replacement(system, list);
  if (Status begun = replacement.begin(size); !begun) return begun;
  if (Status written = write_content(replacement.writer()); !written) {
    return written;
  }
  return replacement.commit();
}

}  // namespace uidlist
