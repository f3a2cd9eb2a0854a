// Writing to a file descriptor through a bounded buffer of our own.
#pragma once

#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "platform/file_io.h"
#include "uidlist_types.h"

namespace uidlist {

class BufferedWriter {
 public:
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;

  // Without the memory for its buffer, the writer fails its first room()
  // with Kind(OutOfMemory).
  explicit BufferedWriter(FileHandle file)
      : file_(file), buffer_(new (std::nothrow) char[kCapacity]) {
    if (!buffer_) error_ = RunError::from_kind(RunErrorKind::OutOfMemory);
  }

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

  // Writes out what the buffer holds.
  [[nodiscard]] Status flush();

  // The error of the write that made room() fail.
  [[nodiscard]] Status flush_error() const { return std::unexpected(*error_); }

 private:
  FileHandle file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;  // of the buffer's first byte in the file
  std::optional<RunError> error_;
};

}  // namespace uidlist
