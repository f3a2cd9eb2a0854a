#include "text_buffer.h"

#include <sys/mman.h>

#include <utility>

namespace uidlist {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

// Blocks of a huge page or more are made of whole huge pages; smaller ones,
// the common case of a small list, of small pages, so that a short run does
// not pay for clearing a huge page it barely uses.
std::size_t round_up(std::size_t size) {
  const std::size_t unit = size >= kHugePage ? kHugePage : kPage;
  return (size + unit - 1) / unit * unit;
}

}  // namespace

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this != &other) {
    this->~TextBuffer();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

TextBuffer::~TextBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

bool TextBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  if (capacity > (std::size_t{1} << 62)) return false;
  const std::size_t rounded = round_up(capacity);
  void* block = data_ == nullptr
                    ? ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : ::mremap(data_, capacity_, rounded, MREMAP_MAYMOVE);
  if (block == MAP_FAILED) return false;
  // Advice only: where huge pages are not offered the block works the same.
  if (rounded >= kHugePage) {
    static_cast<void>(::madvise(block, rounded, MADV_HUGEPAGE));
  }
  data_ = static_cast<char*>(block);
  capacity_ = rounded;
  return true;
}

}  // namespace uidlist
