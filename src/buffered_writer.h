// Writing to a file descriptor through a bounded buffer of our own.
#pragma once

#include <string>
#include <string_view>

#include "uidlist_types.h"

namespace uidlist {

// Writes all of `data` to `fd`: the rest after a partial write, again after
// an interrupted one; a write accepted with zero bytes is the WriteZero
// error.
[[nodiscard]] Status write_all(int fd, std::string_view data);

class BufferedWriter {
 public:
  static constexpr std::size_t kCapacity = 1 << 20;

  explicit BufferedWriter(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }

  // Space for `size` more bytes, flushing first when the buffer is full;
  // `size` must not exceed kCapacity. Write the bytes with append().
  [[nodiscard]] Status reserve_room(std::size_t size) {
    if (buffer_.size() + size > kCapacity) return flush();
    return {};
  }
  void append(std::string_view text) { buffer_ += text; }
  void append(char c) { buffer_ += c; }

  [[nodiscard]] Status flush();

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace uidlist
