#include <sys/mman.h>

#include "platform/memory_blocks.h"

namespace uidlist {
namespace {

void* advised(void* block, std::size_t size) {
  if (block == MAP_FAILED) return nullptr;
  // Advice only: where huge pages are not offered the block works the same.
  if (size >= kHugePageSize)
    static_cast<void>(::madvise(block, size, MADV_HUGEPAGE));
  return block;
}

}  // namespace

void* map_block(std::size_t size) {
  return advised(::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
                 size);
}

void* grow_block(void* block, std::size_t old_size, std::size_t new_size) {
  return advised(::mremap(block, old_size, new_size, MREMAP_MAYMOVE), new_size);
}

void unmap_block(void* block, std::size_t size) { ::munmap(block, size); }

}  // namespace uidlist
