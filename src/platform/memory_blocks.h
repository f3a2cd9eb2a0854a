// Blocks of memory straight from the operating system, for the large
// buffers of a run: the file's text and the uid sequence. A block of a huge
// page or more is backed by huge pages where the system offers them.
#pragma once

#include <cstddef>

namespace uidlist {

// From this size on, a block is made of huge pages.
inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// The size a block of at least `bytes` really has: whole huge pages from
// 2 MiB on, whole small pages below, so a short run does not pay for
// clearing a huge page it barely uses.
[[nodiscard]] inline std::size_t block_size_for(std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  const std::size_t unit = bytes >= kHugePageSize ? kHugePageSize : kPage;
  return (bytes + unit - 1) / unit * unit;
}

// A block of `size` bytes (a value of block_size_for), or nullptr.
[[nodiscard]] void* map_block(std::size_t size);

// The block grown to `new_size`, keeping its first `old_size` bytes, or
// nullptr, in which case the old block is still there.
[[nodiscard]] void* grow_block(void* block, std::size_t old_size,
                               std::size_t new_size);

void unmap_block(void* block, std::size_t size);

}  // namespace uidlist
