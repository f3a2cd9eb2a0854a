#include <windows.h>

#include <cstring>

#include "platform/memory_blocks.h"

namespace uidlist {

void* map_block(std::size_t size) {
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT,
                        PAGE_READWRITE);
}

// Windows cannot grow a block in place, so the content moves.
void* grow_block(void* block, std::size_t old_size, std::size_t new_size) {
  void* grown = map_block(new_size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, old_size);
  unmap_block(block, old_size);
  return grown;
}

void unmap_block(void* block, std::size_t) {
  ::VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace uidlist
