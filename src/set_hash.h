// The set hash: the 128-bit fingerprint of a uid list that a list file
// stores as its version_hash. A change detector, not a security measure.
#pragma once

#include <cstdint>
#include <span>

#include "uidlist_types.h"

namespace uidlist {

// The two-lane byte hash of the 16 bytes of `value` (w0 then w1, each least
// significant byte first): odd lane in the high half, even lane in the low.
[[nodiscard]] std::uint64_t lane_hash(Uid128 value);

// One mixing step; the same for the arguments in either order.
[[nodiscard]] Uid128 combine_pair(Uid128 a, Uid128 b);

// The set hash of `uids` in the order given; zero for none.
[[nodiscard]] SetHash fold_uids(std::span<const Uid128> uids);

}  // namespace uidlist
