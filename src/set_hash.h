// The set hash: the 128-bit fingerprint of a uid list that a list file
// stores as its version_hash. A change detector, not a security measure.
//
// One mixing step per uid: the two-lane byte hash of the running value and
// of the uid, put in the order of the two values. The hash of the running
// value is a chain of dependent multiply-adds that sets the pace of a whole
// run; everything else (the uids' own hashes, the comparison) is kept off
// it, so the processor can run it beside the chain. The fold is inline here
// because the driver runs it inside the reader's loop, one step per uid.
#pragma once

#include <cstdint>
#include <span>

#include "uidlist_types.h"

namespace uidlist {

inline constexpr std::uint32_t kLaneMultiplier = 214013;
inline constexpr std::uint32_t kLaneIncrement = 2531011;

// Byte `index` (0 = least significant) of `word`, read as a signed 8-bit
// number and widened to 32 bits, as the lanes take their bytes: 0x80
// becomes 0xFFFFFF80.
[[nodiscard]] constexpr std::uint32_t lane_byte(std::uint64_t word, int index) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(
      static_cast<std::int8_t>(static_cast<std::uint8_t>(word >> 8 * index))));
}

// One lane takes one byte, already widened by lane_byte.
[[nodiscard]] constexpr std::uint32_t lane_step(std::uint32_t lane,
                                                std::uint32_t widened_byte) {
  return (lane ^ widened_byte) * kLaneMultiplier + kLaneIncrement;
}

// The two-lane byte hash of the 16 bytes of `value` (w0 then w1, each least
// significant byte first; the even bytes feed the even lane, the odd bytes
// the odd lane): odd lane in the high half, even lane in the low.
[[nodiscard]] constexpr std::uint64_t lane_hash(Uid128 value) {
  std::uint32_t even = 0;
  std::uint32_t odd = 0;
  for (const std::uint64_t word : {value.w0, value.w1}) {
    for (int index = 0; index < 8; index += 2) {
      even = lane_step(even, lane_byte(word, index));
      odd = lane_step(odd, lane_byte(word, index + 1));
    }
  }
  return (std::uint64_t{odd} << 32) | even;
}

// Whether `a` comes before `b` in numeric order, without a branch: the
// order of a running hash and a uid is a coin toss that no predictor can
// learn, and a mispredicted branch would stall the chain.
[[nodiscard]] constexpr bool is_before(Uid128 a, Uid128 b) {
  return static_cast<bool>(static_cast<unsigned>(a.w0 < b.w0) |
                           (static_cast<unsigned>(a.w0 == b.w0) &
                            static_cast<unsigned>(a.w1 < b.w1)));
}

// One mixing step: the hash of the smaller value in w0, of the other in w1;
// the same for the arguments in either order.
[[nodiscard]] constexpr Uid128 combine_pair(Uid128 a, Uid128 b) {
  const std::uint64_t hash_a = lane_hash(a);
  const std::uint64_t hash_b = lane_hash(b);
  return is_before(a, b) ? Uid128{hash_a, hash_b} : Uid128{hash_b, hash_a};
}

// The running value of a fold, kept as the four 32-bit lane values it is
// made of (w0 = low_odd:low_even, w1 = high_odd:high_even), so that the
// next step takes its bytes straight from the lanes the last one computed.
// `step` is the chain of a fold and nothing else: the hash of the uid comes
// in computed, and the order is a mask, not a branch.
class RunningHash {
 public:
  // combine_pair(running, uid), given uid_hash = lane_hash(uid). Always
  // inline: through memory, the lanes would add a store and a load to the
  // chain.
  [[gnu::always_inline]] constexpr void step(Uid128 uid,
                                             std::uint64_t uid_hash) {
    // The byte string of the running value is the bytes of low_even,
    // low_odd, high_even and high_odd, each least significant first; the
    // even lane takes bytes 0 and 2 of each, the odd lane bytes 1 and 3.
    // Written out, not looped: the lanes stay in registers.
    std::uint32_t even = 0;
    std::uint32_t odd = 0;
    feed(low_even_, even, odd);
    feed(low_odd_, even, odd);
    feed(high_even_, even, odd);
    feed(high_odd_, even, odd);
    const auto uid_even = static_cast<std::uint32_t>(uid_hash);
    const auto uid_odd = static_cast<std::uint32_t>(uid_hash >> 32);
    const std::uint32_t running_first =
        0u - static_cast<std::uint32_t>(is_before(value(), uid));
    low_even_ = (even & running_first) | (uid_even & ~running_first);
    low_odd_ = (odd & running_first) | (uid_odd & ~running_first);
    high_even_ = (uid_even & running_first) | (even & ~running_first);
    high_odd_ = (uid_odd & running_first) | (odd & ~running_first);
  }

  [[nodiscard]] constexpr SetHash value() const {
    return {std::uint64_t{low_odd_} << 32 | low_even_,
            std::uint64_t{high_odd_} << 32 | high_even_};
  }

 private:
  [[gnu::always_inline]] static constexpr void feed(std::uint32_t lane,
                                                    std::uint32_t& even,
                                                    std::uint32_t& odd) {
    even = lane_step(even, lane_byte(lane, 0));
    odd = lane_step(odd, lane_byte(lane, 1));
    even = lane_step(even, lane_byte(lane, 2));
    odd = lane_step(odd, lane_byte(lane, 3));
  }

  std::uint32_t low_even_ = 0;
  std::uint32_t low_odd_ = 0;
  std::uint32_t high_even_ = 0;
  std::uint32_t high_odd_ = 0;
};

inline constexpr int kLaneHashBatch = 8;

// hashes[i] = lane_hash(uids[i]) for i < kLaneHashBatch: with AVX2, eight at
// once, where the processor has it (chosen at run time).
void lane_hash_batch(const Uid128* uids, std::uint64_t* hashes);
// The same, one uid at a time: the reference, and what other processors run.
void lane_hash_batch_portable(const Uid128* uids, std::uint64_t* hashes);

// The uids on their way from the reader to the chain of a fold. Each uid
// waits for its lane hash, computed a batch at a time, and is stepped into
// the running hash a batch later, one step per uid added: the decoding of
// each uid then runs beside a step of the chain. The running hash is the
// caller's, a local of its own, so that it stays in registers: these
// arrays are handed to a call and live in memory.
class LaneHashQueue {
 public:
  [[gnu::always_inline]] void add(Uid128 uid, RunningHash& running) {
    if (ready_next_ < kLaneHashBatch) {
      running.step(ready_[ready_next_], ready_hashes_[ready_next_]);
      ++ready_next_;
    }
    pending_[pending_count_++] = uid;
    if (pending_count_ == kLaneHashBatch) take_pending_batch();
  }

  // Steps every uid still queued into `running`, in the order added.
  [[gnu::always_inline]] void drain(RunningHash& running) {
    for (; ready_next_ < kLaneHashBatch; ++ready_next_) {
      running.step(ready_[ready_next_], ready_hashes_[ready_next_]);
    }
    for (int i = 0; i < pending_count_; ++i) {
      running.step(pending_[i], lane_hash(pending_[i]));
    }
    pending_count_ = 0;
  }

 private:
  // The previous batch has been stepped through by now: one step per add.
  void take_pending_batch() {
    lane_hash_batch(pending_, ready_hashes_);
    for (int i = 0; i < kLaneHashBatch; ++i) ready_[i] = pending_[i];
    ready_next_ = 0;
    pending_count_ = 0;
  }

  Uid128 pending_[kLaneHashBatch];
  int pending_count_ = 0;
  // The batch being stepped through, and its hashes; none at first.
  Uid128 ready_[kLaneHashBatch];
  std::uint64_t ready_hashes_[kLaneHashBatch];
  int ready_next_ = kLaneHashBatch;
};

// The set hash of `uids` in the order given; zero for none.
[[nodiscard]] SetHash fold_uids(std::span<const Uid128> uids);

}  // namespace uidlist
