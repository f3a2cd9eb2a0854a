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
    if (ready_next_ < ready_count_) step(ready_[ready_next_++]);
    pending_[pending_count_++] = uid;
    if (pending_count_ == kLaneHashBatch) take_pending_batch();
  }

  // The set hash of every uid added, in the order added.
  [[nodiscard]] SetHash finish() {
    while (ready_next_ < ready_count_) step(ready_[ready_next_++]);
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
    // Copies, so that the folder's own address never leaves it and its
    // running value can stay in registers.
    Uid128 uids[kLaneHashBatch];
    for (int i = 0; i < kLaneHashBatch; ++i) uids[i] = pending_[i];
    std::uint64_t hashes[kLaneHashBatch];
    lane_hash_batch(uids, hashes);
    // The previous batch has been stepped through by now: one step per add.
    for (int i = 0; i < kLaneHashBatch; ++i)
      ready_[i] = {pending_[i], hashes[i]};
    ready_next_ = 0;
    ready_count_ = kLaneHashBatch;
    pending_count_ = 0;
  }

  SetHash running_;
  Uid128 pending_[kLaneHashBatch];
  int pending_count_ = 0;
  HashedUid ready_[kLaneHashBatch];
  int ready_next_ = 0;
  int ready_count_ = 0;
};

}  // namespace uidlist
