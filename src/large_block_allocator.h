// An allocator for the uid sequence of a large list: blocks of 2 MiB and
// more come straight from the system, backed by huge pages where it offers
// them, which saves most of the page faults of filling hundreds of
// megabytes; smaller blocks come from the usual heap.
#pragma once

#include <cstddef>
#include <new>

#include "platform/memory_blocks.h"

namespace uidlist {

template <typename T>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() = default;
  template <typename U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / 2 / sizeof(T)) {
      throw std::bad_alloc();
    }
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kHugePageSize) return static_cast<T*>(::operator new(bytes));
    void* block = map_block(block_size_for(bytes));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kHugePageSize) {
      ::operator delete(block);
    } else {
      unmap_block(block, block_size_for(bytes));
    }
  }

  friend bool operator==(const LargeBlockAllocator&,
                         const LargeBlockAllocator&) = default;
};

}  // namespace uidlist
