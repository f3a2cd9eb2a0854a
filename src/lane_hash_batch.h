// lane_hash of eight uids at once. The hashes of the uids themselves are
// not on the fold's chain of dependent steps, so computing them together,
// in vector registers where the processor has them, leaves the processor
// free to run the chain at its own pace.
#pragma once

#include <cstdint>

#include "uidlist_types.h"

namespace uidlist {

inline constexpr int kLaneHashBatch = 8;

// hashes[i] = lane_hash(uids[i]) for i < 8.
void lane_hash_batch(const Uid128* uids, std::uint64_t* hashes);

}  // namespace uidlist
