// The memory a list file is read into: one block from the system that
// grows without being copied where the system can, backed by huge pages
// where it offers them, so reading a large file costs few page faults.
#pragma once

#include <cstddef>
#include <string_view>

namespace uidlist {

class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer();

  // Makes room for at least `capacity` bytes, keeping the first size().
  // False when the memory cannot be had.
  [[nodiscard]] bool reserve(std::size_t capacity);

  // Before each read of a file into the buffer: makes sure there is room
  // after size(). The first block holds `size_hint` + 1 bytes (a file's
  // size, plus one to see its end in the same read), the buffer doubles
  // when full. False when the memory cannot be had.
  [[nodiscard]] bool make_room_to_read(std::size_t size_hint);

  [[nodiscard]] char* data() { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  void set_size(std::size_t size) { size_ = size; }

  [[nodiscard]] std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace uidlist
