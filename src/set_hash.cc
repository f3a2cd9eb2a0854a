#include "set_hash.h"

namespace uidlist {
namespace {

constexpr std::uint32_t kMultiplier = 214013;
constexpr std::uint32_t kIncrement = 2531011;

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
  for (int shift = 0; shift < 64; shift += 16) {
    even = lane_step(even, static_cast<std::uint8_t>(word >> shift));
    odd = lane_step(odd, static_cast<std::uint8_t>(word >> (shift + 8)));
  }
}

}  // namespace

std::uint64_t lane_hash(Uid128 value) {
  std::uint32_t even = 0;
  std::uint32_t odd = 0;
  feed_word(value.w0, even, odd);
  feed_word(value.w1, even, odd);
  return (std::uint64_t{odd} << 32) | even;
}

Uid128 combine_pair(Uid128 a, Uid128 b) {
  const bool a_is_low = a < b;
  const Uid128 low = a_is_low ? a : b;
  const Uid128 high = a_is_low ? b : a;
  return Uid128{lane_hash(low), lane_hash(high)};
}

SetHash fold_uids(std::span<const Uid128> uids) {
  SetHash running;
  for (const Uid128& uid : uids) running = combine_pair(running, uid);
  return running;
}

}  // namespace uidlist
