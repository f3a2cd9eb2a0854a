// The list file as the system holds it: opened once by the driver and kept
// open, with the directory it lives in, from the read to the end of the
// rewrite; and the small set of system calls the rewrite makes, behind an
// interface that tests replace with one that fails a chosen call or changes
// the file between two calls.
#pragma once

#include <cstdint>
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

// What tells one file from another, and one state of a file from a later
// one: a file that another program replaced, or wrote to, no longer
// matches what was read.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;  // the inode, or the file index on Windows
  std::uint64_t size = 0;
  std::int64_t change_time = 0;  // in the system's own units
  std::uint64_t links = 1;
  bool regular = false;
  bool mount_point = false;  // a file mounted over its name (bind mounts)

  [[nodiscard]] bool same_file(const FileIdentity& other) const {
    return device == other.device && file == other.file;
  }
  // The same file, and for a regular file not written to since.
  [[nodiscard]] bool unchanged(const FileIdentity& other) const {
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
  OwnedFile file;         // open for reading
  OwnedFile directory;    // holds `name`; not valid when the file is in no
                          // directory that can be held (a pipe behind
                          // /dev/fd, a device on Windows): such a file is
                          // only ever written in place
  std::string name;       // POSIX: the file's name in `directory`.
                          // Windows: the file's whole final path (UTF-8),
                          // or the path as given for a pipe or a device;
                          // its names are always used whole there
  FileIdentity identity;  // as the file was when it was opened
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

// The new content of a list before it takes the list's place: a file in the
// list's directory that has no name until the commit where the system
// offers that, so that a run that is killed leaves nothing behind.
struct TemporaryFile {
  OwnedFile file;           // open for reading and writing
  std::string name;         // empty while the file has no name
  bool named = false;       // `name` exists in its directory
  bool beside_list = true;  // in the list's directory, not the system's
                            // temporary directory (one that cannot be
                            // written), so it can be renamed over the list
};

// The system calls of the rewrite. Every call acts on a handle held or on a
// name inside the list's directory handle.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The list, opened again for writing, without emptying it. Fails with
  // the system's error (a read-only list), or with the list-changed error
  // when its name no longer holds the file that was read. For a file that
  // is not a regular one (a FIFO), the handle for reading is closed, so the
  // run is not itself the reader of what it writes.
  [[nodiscard]] virtual Result<OwnedFile> open_for_writing(
      OpenedList& list) = 0;
  [[nodiscard]] virtual Result<FileIdentity> identify(FileHandle file) = 0;
  // What the list's name holds now; a link there is not followed.
  [[nodiscard]] virtual Result<FileIdentity> identify_name(
      const OpenedList& list) = 0;
  // Fails with the file-too-large error when the process may not write a
  // file of `size` bytes.
  [[nodiscard]] virtual Status allow_size(std::uint64_t size) = 0;
  // A new, empty file beside the list; where the list's directory refuses
  // one, in the system's temporary directory.
  [[nodiscard]] virtual Result<TemporaryFile> create_temporary(
      const OpenedList& list) = 0;
  // Gives `to` what the list has besides its content: owner and group,
  // extended attributes and access lists (or their lack), permission bits.
  // False when something cannot be reproduced; `to` is then to be removed.
  [[nodiscard]] virtual Result<bool> copy_metadata(const OpenedList& list,
                                                   FileHandle to) = 0;
  [[nodiscard]] virtual Result<std::size_t> write(FileHandle file,
                                                  std::string_view data) = 0;
  [[nodiscard]] virtual Result<std::size_t> read_at(FileHandle file,
                                                    std::uint64_t offset,
                                                    std::span<char> into) = 0;
  // Makes sure the file has room for `size` bytes, so that writing them
  // cannot run out of space; succeeds where the system cannot tell.
  [[nodiscard]] virtual Status reserve(FileHandle file, std::uint64_t size) = 0;
  // Cuts the file to `size` bytes.
  [[nodiscard]] virtual Status truncate(FileHandle file,
                                        std::uint64_t size) = 0;
  [[nodiscard]] virtual Status sync(FileHandle file) = 0;
  // Asks the system to start writing the `size` bytes at `offset`, just
  // written, to the disk, without waiting: the sync at the end then has
  // less left to wait for. Only a hint.
  virtual void start_write_back(FileHandle, std::uint64_t, std::size_t) {}
  // Whether the file's writes wait for nothing but the machine's own disks
  // and memory, so that a thread of the run's own may make them (see
  // write_behind.h). Elsewhere (a network or a user-space file system) a
  // write can wait on another program, and only a signal to the thread in
  // it cuts it short: the main thread, which the run's interruptions reach,
  // must make it. False where the system cannot tell.
  [[nodiscard]] virtual bool writes_stay_on_this_machine(FileHandle) {
    return false;
  }
  // Gives the temporary file a name, if it has none, and renames it over
  // the list, in one step that the list's name sees whole.
  [[nodiscard]] virtual Status rename_over(TemporaryFile& temporary,
                                           OpenedList& list) = 0;
  // Removes a temporary file that has a name; a failure is not reported,
  // for nothing more could be done about it.
  virtual void remove(TemporaryFile& temporary, const OpenedList& list) = 0;
  // Makes a completed rename durable; a failure is not reported, since the
  // new list is in place by then.
  virtual void sync_directory(const OpenedList& list) = 0;
};

// The operating system's file system.
[[nodiscard]] FileSystem& system_file_system();

// Whether a rename failed because the list's name is a mount point (a file
// bind-mounted over it), which only a rewrite in place can change.
[[nodiscard]] bool is_mount_point_refusal(const RunError& error);

// The error of a run that finds the list replaced or changed by another
// program after it read it.
[[nodiscard]] inline RunError list_changed_error() {
  return RunError::with_message(RunErrorKind::Other, kListChangedMessage);
}

}  // namespace uidlist
