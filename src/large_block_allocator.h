// An allocator for the uid sequence of a large list: blocks of 2 MiB and
// more are mapped directly and backed by huge pages where the system offers
// them, which saves most of the page faults of filling hundreds of
// megabytes; smaller blocks come from the usual heap.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace uidlist {

namespace large_block_detail {

inline constexpr std::size_t kLargeBlock = std::size_t{2} << 20;

inline std::size_t mapped_size(std::size_t bytes) {
  return (bytes + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
}

}  // namespace large_block_detail

template <typename T>
struct LargeBlockAllocator {
  using value_type = T;

  LargeBlockAllocator() = default;
  template <typename U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t count) {
    using namespace large_block_detail;
    if (count > static_cast<std::size_t>(-1) / 2 / sizeof(T)) {
      throw std::bad_alloc();
    }
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kLargeBlock) return static_cast<T*>(::operator new(bytes));
    void* block = ::mmap(nullptr, mapped_size(bytes), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    static_cast<void>(::madvise(block, mapped_size(bytes), MADV_HUGEPAGE));
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t count) noexcept {
    using namespace large_block_detail;
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kLargeBlock) {
      ::operator delete(block);
    } else {
      ::munmap(block, mapped_size(bytes));
    }
  }

  friend bool operator==(const LargeBlockAllocator&,
                         const LargeBlockAllocator&) = default;
};

}  // namespace uidlist
