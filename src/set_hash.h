// The set hash: the 128-bit fingerprint of a uid list that a list file
// stores as its version_hash. A change detector, not a security measure.
//
// The mixing step is defined here, inline, because the reader folds it over
// the uids as it decodes them: one step per uid, a chain of dependent
// multiply-adds that sets the pace of a whole run.
#pragma once

#include <cstdint>
#include <span>

#include "uidlist_types.h"

namespace uidlist {

namespace set_hash_detail {

inline constexpr std::uint32_t kMultiplier = 214013;
inline constexpr std::uint32_t kIncrement = 2531011;

// One lane takes one byte. The byte enters as a signed 8-bit number widened
// to 32 bits, so 0x80 becomes 0xFFFFFF80.
constexpr std::uint32_t lane_step(std::uint32_t lane, std::uint8_t byte) {
  const auto widened = static_cast<std::uint32_t>(
      static_cast<std::int32_t>(static_cast<std::int8_t>(byte)));
  return (lane ^ widened) * kMultiplier + kIncrement;
}

// Feeds the 8 bytes of `word`, least significant first, alternately to the
// even and the odd lane.
constexpr void feed_word(std::uint64_t word, std::uint32_t& even,
                         std::uint32_t& odd) {
#pragma GCC unroll 4
  for (int shift = 0; shift < 64; shift += 16) {
    even = lane_step(even, static_cast<std::uint8_t>(word >> shift));
    odd = lane_step(odd, static_cast<std::uint8_t>(word >> (shift + 8)));
  }
}

// {hash_a, hash_b} when a < b, else {hash_b, hash_a}, without a branch: the
// order of a running hash and a uid is a coin toss that no predictor can
// learn, and a mispredicted branch would stall the chain.
constexpr Uid128 in_order_of(Uid128 a, Uid128 b, std::uint64_t hash_a,
                             std::uint64_t hash_b) {
  const std::uint64_t a_is_low = static_cast<std::uint64_t>(a.w0 < b.w0) |
                                 (static_cast<std::uint64_t>(a.w0 == b.w0) &
                                  static_cast<std::uint64_t>(a.w1 < b.w1));
  const std::uint64_t mask = 0 - a_is_low;
  const std::uint64_t low = hash_b ^ ((hash_a ^ hash_b) & mask);
  return Uid128{low, hash_a ^ hash_b ^ low};
}

}  // namespace set_hash_detail

// The two-lane byte hash of the 16 bytes of `value` (w0 then w1, each least
// significant byte first): odd lane in the high half, even lane in the low.
[[nodiscard]] constexpr std::uint64_t lane_hash(Uid128 value) {
  std::uint32_t even = 0;
  std::uint32_t odd = 0;
  set_hash_detail::feed_word(value.w0, even, odd);
  set_hash_detail::feed_word(value.w1, even, odd);
  return (std::uint64_t{odd} << 32) | even;
}

// One mixing step: the hash of the smaller value in w0, of the other in w1;
// the same for the arguments in either order.
[[nodiscard]] constexpr Uid128 combine_pair(Uid128 a, Uid128 b) {
  // Both hashes first, then the order: the comparison then stays off the
  // chain of dependent steps that a fold is made of.
  return set_hash_detail::in_order_of(a, b, lane_hash(a), lane_hash(b));
}

// The set hash of `uids` in the order given; zero for none.
[[nodiscard]] SetHash fold_uids(std::span<const Uid128> uids);

}  // namespace uidlist
