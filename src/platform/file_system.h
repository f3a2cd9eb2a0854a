// The list file as the system holds it: opened once by the driver and kept
// open, with the directory it lives in, from the read to the end of the
// rewrite; and the small set of system calls the rewrite makes, behind an
// interface that tests replace with one that fails a chosen call or changes
// the file between two calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "uidlist_types.h"

namespace uidlist {

#if defined(_WIN32)
using FileHandle = void*;  // a Windows HANDLE
inline const FileHandle kNoFile = reinterpret_cast<FileHandle>(-1);
#else
using FileHandle = int;  // a file descriptor
inline constexpr FileHandle kNoFile = -1;
#endif

// An open file or directory, closed when it goes out of scope.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(FileHandle handle) : handle_(handle) {}
  OwnedFile(OwnedFile&& other) noexcept
      : handle_(std::exchange(other.handle_, kNoFile)) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, kNoFile);
    }
    return *this;
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() { close(); }

  [[nodiscard]] FileHandle get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != kNoFile; }
  void close();

 private:
  FileHandle handle_ = kNoFile;
};

// A file as the system shows it at one moment: which file it is (its
// device and inode), what tells one state of it from a later one (its size
// and change time, which `unchanged` compares), and what the rewrite asks
// of it besides (its modification time, for a copy made by an overlay, its
// links and whether it is a mount point). A file that another program
// replaced, or wrote to, no longer matches the state that was read.
struct FileState {
  std::uint64_t device = 0;
  std::uint64_t file = 0;  // the inode, or the file index on Windows
  std::uint64_t size = 0;
  std::int64_t change_time = 0;  // in the system's own units
  std::int64_t modification_time = 0;
  std::uint64_t links = 1;
  bool regular = false;
  bool mount_point = false;  // a file mounted over its name (bind mounts)

  [[nodiscard]] bool same_file(const FileState& other) const {
    return device == other.device && file == other.file;
  }
  // The same file, and for a regular file not written to since.
  [[nodiscard]] bool unchanged(const FileState& other) const {
    return same_file(other) && (!regular || (size == other.size &&
                                             change_time == other.change_time &&
                                             regular == other.regular));
  }
};

// A list file open for reading, opened by the path the user gave as the
// system opens any path; the directory where its name is found, links
// followed, is held open too, so that the rewrite replaces that file in
// that directory and never looks the path up again.
struct OpenedList {
  OwnedFile file;       // open for reading
  OwnedFile directory;  // holds `name`; not valid when the file is in no
                        // directory that can be held (a pipe behind
                        // /dev/fd, a device on Windows): such a file is
                        // only ever written in place
  std::string name;     // the file's name in `directory`, in UTF-8 on
                        // Windows; empty without a directory
  std::string path;     // Windows: the file's whole final path (UTF-8),
                        // or the path as given for a pipe or a device,
                        // by which that system opens it again; unused
                        // elsewhere
  FileState state;      // as the file was when it was opened
};

// Opens the list at `path` for reading. Fails with the operating system's
// error for the path, as opening it directly would.
[[nodiscard]] Result<OpenedList> open_list(const std::string& path);

// Reads from the file's current position into `into`: how many bytes, 0
// at its end. An interrupted read is repeated, unless the run was
// interrupted: it then stops with Kind(Interrupted).
[[nodiscard]] Result<std::size_t> read_file(FileHandle file,
                                            std::span<char> into);

// Back to the file's first byte, for a second reading.
[[nodiscard]] Status rewind_file(FileHandle file);

// A new file for the new content of a list, open for reading and writing.
struct TemporaryFile {
  OwnedFile file;
  std::string name;    // its name in the list's directory; empty while it
                       // has none
  bool named = false;  // `name` is there and the run must remove it by
                       // name (not where the system removes the file
                       // when it is closed)
};

// What the system tells of other processes that hold a file open for
// writing.
enum class Writers {
  None,    // no process holds it open for writing
  Open,    // some process does (a writable shared mapping counts)
  Untold,  // the system does not say: to a process that is not the file's
           // owner, or on a file system that cannot tell
};

// Conditions that the rewrite finds for itself, which the system has an
// error of its own for: the run reports them as the system would.
enum class Condition {
  NoReader,  // a FIFO or a device that nobody but the run could read
  TooLarge,  // a file larger than the process may write
  NoRoom,    // a file system without the room a write would need
};

// The system calls of the rewrite, each acting on a handle held or on a
// name inside the list's directory handle. They decide nothing: which way
// the list is replaced, what a new file is called and what happens when a
// call fails is list_replacement.cc's to say.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The list, opened again for writing without emptying it: by its name in
  // its directory (on Linux, a link there not followed), or, for a file in
  // no directory that can be held, through the handle that read it (on
  // Windows, by its path). Its writes wait. Fails with the system's error
  // (a read-only list), or with the list-changed error when the name holds
  // no file any more (or, on Linux, a link).
  [[nodiscard]] virtual Result<OwnedFile> open_for_writing(
      const OpenedList& list) = 0;
  // Whether open_for_writing() needs the list's handle for reading, because
  // it opens the file again through it.
  [[nodiscard]] virtual bool reopens_through_handle(const OpenedList& list) = 0;
  [[nodiscard]] virtual Result<FileState> state_of(FileHandle file) = 0;
  // What the list's name holds now; a link there is not followed.
  [[nodiscard]] virtual Result<FileState> state_of_name(
      const OpenedList& list) = 0;
  // The largest file the process may write; nothing when there is no limit.
  [[nodiscard]] virtual std::optional<std::uint64_t> file_size_limit() = 0;
  // Whether the list's directory keeps every name it has and forbids
  // removing or replacing one (append-only or immutable), so that a file
  // named there could never be renamed over the list nor removed. Fails
  // where the system cannot tell.
  [[nodiscard]] virtual Result<bool> directory_keeps_names(
      const OpenedList& list) = 0;
  // Whether the list's file is mounted over another name too (a bind mount
  // of it that the run can see), where a rename over the list would leave
  // that name with the old list; nothing where the system cannot tell (it
  // shows no table of mounts, or not the list's own mount in it). Fails
  // where it could tell but the asking failed (no descriptor left).
  [[nodiscard]] virtual Result<std::optional<bool>> mounted_elsewhere(
      const OpenedList& list) = 0;
  // A new file in the list's directory that has no name, and can be given
  // one later; nothing where the system offers no such file.
  [[nodiscard]] virtual Result<std::optional<OwnedFile>> create_unnamed(
      const OpenedList& list) = 0;
  // A new file `name` in the list's directory, made only if no file has
  // that name (Kind(AlreadyExists) otherwise). Where the system removes such
  // a file by itself when the run ends, `named` is false.
  [[nodiscard]] virtual Result<TemporaryFile> create_named(
      const OpenedList& list, const std::string& name) = 0;
  // Gives a file made by create_unnamed() the name `name` in the list's
  // directory (Kind(AlreadyExists) when it is taken).
  [[nodiscard]] virtual Status give_name(TemporaryFile& temporary,
                                         const OpenedList& list,
                                         const std::string& name) = 0;
  // A new file in the system's temporary directory that no other program
  // can reach and that goes when it is closed. Where the system makes it
  // under a name (Kind(AlreadyExists) when taken), the name is `name`.
  [[nodiscard]] virtual Result<OwnedFile> create_scratch(
      const std::string& name) = 0;
  // Gives `to` what the list has besides its content: owner and group,
  // extended attributes and access lists (or their lack), the file flags
  // its owner may set and its project, permission bits. False when
  // something cannot be reproduced.
  [[nodiscard]] virtual Result<bool> copy_metadata(const OpenedList& list,
                                                   FileHandle to) = 0;
  // At the file's position, which moves on by what was written.
  [[nodiscard]] virtual Result<std::size_t> write(FileHandle file,
                                                  std::string_view data) = 0;
  [[nodiscard]] virtual Result<std::size_t> write_at(FileHandle file,
                                                     std::uint64_t offset,
                                                     std::string_view data) = 0;
  [[nodiscard]] virtual Result<std::size_t> read_at(FileHandle file,
                                                    std::uint64_t offset,
                                                    std::span<char> into) = 0;
  // Cuts the file to `size` bytes.
  [[nodiscard]] virtual Status truncate(FileHandle file,
                                        std::uint64_t size) = 0;
  [[nodiscard]] virtual Status sync(FileHandle file) = 0;
  // Asks the system to start writing the `size` bytes at `offset`, just
  // written, to the disk, without waiting: the sync at the end then has
  // less left to wait for. Only a hint.
  virtual void start_write_back(FileHandle, std::uint64_t, std::size_t) {}
  // Renames the temporary file, which has a name, over the list, in one
  // step that the list's name sees whole.
  [[nodiscard]] virtual Status rename_over(TemporaryFile& temporary,
                                           OpenedList& list) = 0;
  // Removes a temporary file that has a name; a failure is not reported,
  // for nothing more could be done about it.
  virtual void remove(TemporaryFile& temporary, const OpenedList& list) = 0;
  // Makes the list directory's names durable (a completed rename). False,
  // with nothing done, where the directory cannot be synced through a
  // handle of its own: it cannot be opened for that (a directory the run
  // may not read, no descriptor left), or its file system syncs no
  // directory.
  [[nodiscard]] virtual Result<bool> sync_directory(const OpenedList& list) = 0;
  // Makes everything written on the file system that holds `file` durable,
  // names included.
  [[nodiscard]] virtual Status sync_file_system(FileHandle file) = 0;
  // Whether the file system lets `to` share the blocks of `from` (both on
  // it), so that bytes of one can become bytes of the other without new
  // room for them. Asking changes nothing.
  [[nodiscard]] virtual Result<bool> can_share_blocks(FileHandle from,
                                                      FileHandle to) = 0;
  // Makes the bytes [offset, offset + length) of `to` those of `from` by
  // sharing `from`'s blocks, `to` growing as needed. `offset` is a multiple
  // of block_size(), and so is `length` unless the range ends where `from`
  // ends and `to` ends no later. False, with nothing done, where the system
  // cannot share them.
  [[nodiscard]] virtual Result<bool> share_blocks(FileHandle from,
                                                  FileHandle to,
                                                  std::uint64_t offset,
                                                  std::uint64_t length) = 0;
  // The unit in which the file system holds the file's bytes.
  [[nodiscard]] virtual Result<std::uint64_t> block_size(FileHandle file) = 0;
  // How many bytes the process may still write on the file system that
  // holds `file`.
  [[nodiscard]] virtual Result<std::uint64_t> free_room(FileHandle file) = 0;
  // Whether another process holds the file open for writing, asked in a
  // way that takes nothing the run goes on holding: another process's open
  // for writing waits, or fails if it will not wait, only in the moment of
  // the asking.
  [[nodiscard]] virtual Writers look_for_writers(FileHandle file) = 0;
  // A watch on the file (held open for reading) that notes from now on
  // every write to it by any process (but one through a shared mapping),
  // every change of its attributes or times, and every close of it by a
  // process that had it open for writing; nothing where the system offers
  // no such watch. It makes no other process wait.
  [[nodiscard]] virtual std::optional<OwnedFile> watch_for_writes(
      FileHandle file) = 0;
  // Whether the watch has noted anything since it began (or could not
  // keep count).
  [[nodiscard]] virtual bool watch_noted_writes(FileHandle watch) = 0;
  // Whether the file lives on a file system that copies it to an upper
  // layer, under a new identity, when it is first opened for writing (an
  // overlay).
  [[nodiscard]] virtual bool copies_up_on_write(FileHandle file) = 0;
  // Whether the refusal of a rename over the list (or of the name the new
  // file is given before it) leaves a rewrite in place possible: the name
  // is a mount point (a file bind-mounted over it), the directory forbids
  // replacing it, or it takes no file of the list's project.
  [[nodiscard]] virtual bool rename_refused(const RunError& error) = 0;
  // The longest name a directory takes, in the units the system counts.
  [[nodiscard]] virtual std::size_t longest_name() = 0;
  // Bits no other process can guess.
  [[nodiscard]] virtual Result<std::uint64_t> random_bits() = 0;
  // The system's own error for `condition`.
  [[nodiscard]] virtual RunError error_for(Condition condition) = 0;
};

// The operating system's file system.
[[nodiscard]] FileSystem& system_file_system();

// The error of a run that finds the list replaced or changed by another
// program after it read it.
[[nodiscard]] inline RunError list_changed_error() {
  return RunError::with_message(RunErrorKind::Other, kListChangedMessage);
}

}  // namespace uidlist
