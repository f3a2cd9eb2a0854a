// Folds the set hash over uids handed in one at a time, as the reader
// decodes them. The hashes of the uids are computed eight at a time
// (lane_hash_batch), and each step of the chain runs one batch behind, next
// to the decoding of the following uids, so the two overlap.
#pragma once

#include <cstdint>

#include "lane_hash_batch.h"
#include "set_hash.h"
#include "uidlist_types.h"

namespace uidlist {

class SetHashFolder {
 public:
  void add(Uid128 uid) {
    if (ready_next_ < kLaneHashBatch) step(ready_[ready_next_++]);
    pending_[pending_count_++] = uid;
    if (pending_count_ == kLaneHashBatch) take_pending_batch();
  }

  // The set hash of every uid added, in the order added.
  [[nodiscard]] SetHash finish() {
    while (ready_next_ < kLaneHashBatch) step(ready_[ready_next_++]);
    for (int i = 0; i < pending_count_; ++i) {
      step({pending_[i], lane_hash(pending_[i])});
    }
    pending_count_ = 0;
    return running_;
  }

 private:
  struct HashedUid {
    Uid128 uid;
    std::uint64_t hash;
  };

  // combine_pair(running, uid), with the hash of `uid` known already.
  void step(const HashedUid& next) {
    running_ = set_hash_detail::in_order_of(running_, next.uid,
                                            lane_hash(running_), next.hash);
  }

  void take_pending_batch() {
    std::uint64_t hashes[kLaneHashBatch];
    lane_hash_batch(pending_, hashes);
    // The previous batch has been stepped through by now: one step per add.
    for (int i = 0; i < kLaneHashBatch; ++i)
      ready_[i] = {pending_[i], hashes[i]};
    ready_next_ = 0;
    pending_count_ = 0;
  }

  SetHash running_;
  Uid128 pending_[kLaneHashBatch];
  int pending_count_ = 0;
  // The batch being stepped through; none at first.
  HashedUid ready_[kLaneHashBatch];
  int ready_next_ = kLaneHashBatch;
};

}  // namespace uidlist
