// Writing to an open file through a bounded buffer of our own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/file_system.h"
#include "uidlist_types.h"
#include "write_behind.h"

namespace uidlist {

// Writes all of `data` to `file`: the rest after a partial write; a write
// accepted with zero bytes is the WriteZero error.
[[nodiscard]] Status write_all(FileSystem& system, FileHandle file,
                               std::string_view data);

// Whether full buffers may be written on a thread of their own while the
// next is filled (see write_behind.h): only for a file whose writes stay on
// this machine.
enum class Behind { Never, WhenFull };

class BufferedWriter {
 public:
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;

  // Without the memory for its buffer, the writer fails its first room()
  // with Kind(OutOfMemory). Without a thread or a second buffer for writing
  // behind, it writes each buffer itself.
  BufferedWriter(FileSystem& system, FileHandle file,
                 Behind behind = Behind::Never);
  explicit BufferedWriter(FileHandle file)
      : BufferedWriter(system_file_system(), file) {}

  // False when the buffer could not be had; room() then fails.
  [[nodiscard]] bool ready() const { return buffer_ != nullptr; }

  // Room for the next `size` bytes (at most kCapacity), to be filled by the
  // caller; the buffer is written out first when it is too full. Gives
  // nullptr when that write failed, or a write or the buffer failed before:
  // flush_error() then tells why.
  [[nodiscard]] char* room(std::size_t size) {
    if (error_) return nullptr;
    if (used_ + size > kCapacity && !hand_over()) return nullptr;
    char* start = buffer_.get() + used_;
    used_ += size;
    return start;
  }

  // Gives back the last `size` bytes of the room taken, unfilled.
  void unuse(std::size_t size) { used_ -= size; }

  [[nodiscard]] Status append(std::string_view text) {
    char* start = room(text.size());
    if (start == nullptr) return flush_error();
    text.copy(start, text.size());
    return {};
  }

  // Writes out what the buffer holds, after the write behind, if any, has
  // finished. Fails without writing when the run has been interrupted, so
  // that a long rewrite stops within one buffer.
  [[nodiscard]] Status flush();

  // The error of the write that made room() fail.
  [[nodiscard]] Status flush_error() const { return std::unexpected(*error_); }

 private:
  // Makes the buffer empty for room(): hands it to the write behind, or
  // writes it out.
  [[nodiscard]] bool hand_over();
  [[nodiscard]] bool fail_if_interrupted();
  [[nodiscard]] bool finish_behind();
  [[nodiscard]] bool ready_to_write_behind();

  FileSystem& system_;
  FileHandle file_;
  std::unique_ptr<char[]> buffer_;  // being filled
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;  // of the buffer's first byte in the file
  std::optional<RunError> error_;
  Behind behind_;
  std::unique_ptr<char[]> spare_;         // being written behind
  std::unique_ptr<WriteBehind> writing_;  // after the buffers: it stops first
};

// write_all(), then, for a buffer's worth or more, asks the system to
// start putting the bytes (at `offset` in `file`) on the disk.
[[nodiscard]] Status write_out(FileSystem& system, FileHandle file,
                               std::string_view data, std::uint64_t offset);

}  // namespace uidlist
