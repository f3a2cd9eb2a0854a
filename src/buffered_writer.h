// Writing to an open file through a bounded buffer of our own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/file_system.h"
#include "uidlist_types.h"

namespace uidlist {

// Writes all of `data` to `file`, at `offset` when one is given and else
// at the file's position: the rest after a partial write, unless the run
// was interrupted (Kind(Interrupted)); a write accepted with zero bytes is
// the WriteZero error.
[[nodiscard]] Status write_all(
    FileSystem& system, FileHandle file, std::string_view data,
    std::optional<std::uint64_t> offset = std::nullopt);

class BufferedWriter {
 public:
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;

  // Without the memory for its buffer, the writer fails its first room()
  // with Kind(OutOfMemory).
  BufferedWriter(FileSystem& system, FileHandle file);

  // Room for the next `size` bytes (at most kCapacity), to be filled by the
  // caller; the buffer is written out first when it is too full. Gives
  // nullptr when that write failed, or a write or the buffer failed before:
  // flush_error() then tells why.
  [[nodiscard]] char* room(std::size_t size) {
    if (error_) return nullptr;
    if (used_ + size > kCapacity && !flush()) return nullptr;
    char* start = buffer_.get() + used_;
    used_ += size;
    return start;
  }

  [[nodiscard]] Status append(std::string_view text) {
    char* start = room(text.size());
    if (start == nullptr) return flush_error();
    text.copy(start, text.size());
    return {};
  }

  // Writes out what the buffer holds. Fails without writing when the run
  // has been interrupted, so that a long rewrite stops within one buffer.
  [[nodiscard]] Status flush();

  // The error that made room() fail: the buffer's Kind(OutOfMemory), or
  // that of the flush that failed.
  [[nodiscard]] Status flush_error() const { return std::unexpected(*error_); }

 private:
  FileSystem& system_;
  FileHandle file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;  // of the buffer's first byte in the file
  std::optional<RunError> error_;
};

}  // namespace uidlist
