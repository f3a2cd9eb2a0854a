/*
 * Rounds byte counts up to whole pages, huge ones from kHugePageSize on.
 */
#include "memory_blocks.h"

namespace uidlist {

std::size_t block_size_for(std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  const std::size_t unit = bytes >= kHugePageSize ? kHugePageSize : kPage;
  // With the 4096 unit, 4097 gives 8192 and 0 stays 0.
  return (bytes + unit - 1) / unit * unit;
}

}  // namespace uidlist
