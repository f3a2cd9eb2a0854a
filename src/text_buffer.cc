/*
 * Keeps one block from the system, with its full mapped size in capacity_, since growing and
 * unmapping are both given that size.
 */
#include "text_buffer.h"

#include <algorithm>
#include <utility>

#include "platform/memory_blocks.h"

namespace uidlist {

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  // Without this check, assigning a buffer to itself would unmap the block and then keep pointing
  // at it.
  if (this != &other) {
    this->~TextBuffer();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

TextBuffer::~TextBuffer() {
  if (data_ != nullptr) unmap_block(data_, capacity_);
}

bool TextBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  if (capacity > (std::size_t{1} << 62)) return false;
  const std::size_t size = block_size_for(capacity);
  void* block =
      data_ == nullptr ? map_block(size) : grow_block(data_, capacity_, size);
  // Leaves data_ and capacity_ as they were, since both are set only after success.
  if (block == nullptr) return false;
  data_ = static_cast<char*>(block);
  capacity_ = size;
  return true;
}

bool TextBuffer::make_room_to_read(std::size_t size_hint) {
  constexpr std::size_t kMinimumBlock = 64 * 1024;
  // A hint of 1000 asks for 65536 bytes, one of 100000 for 100001.
  if (capacity_ == 0) return reserve(std::max(size_hint + 1, kMinimumBlock));
  return size_ < capacity_ || reserve(capacity_ * 2);
}

}  // namespace uidlist
