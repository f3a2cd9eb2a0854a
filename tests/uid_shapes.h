// The shapes of uid lists that every form of the set hash's fold must fold
// exactly as the plain mixing step does, uid after uid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "set_hash.h"
#include "uidlist_types.h"

namespace uidlist::testing {

// Random uids (the order of the running value and a uid a coin toss, so a
// short and a long step in turn at random); time-ordered ones in the
// UUIDv7 layout (the running value nearly always the higher: nearly only
// short steps); uids of leading zeros (the same, by another way); uids of
// all F (always the lower: only long steps); and ties: the running value's
// high word, the running value itself, bytes of 0x80 and up in every lane,
// a few uids of leading zeros among random ones.
enum class UidShape { Random, TimeOrdered, LeadingZeros, AllF, Ties };
inline constexpr UidShape kUidShapes[] = {
    UidShape::Random, UidShape::TimeOrdered, UidShape::LeadingZeros,
    UidShape::AllF, UidShape::Ties};

inline std::string_view shape_name(UidShape shape) {
  switch (shape) {
    case UidShape::Random: return "random";
    case UidShape::TimeOrdered: return "time-ordered";
    case UidShape::LeadingZeros: return "leading zeros";
    case UidShape::AllF: return "all F";
    case UidShape::Ties: return "ties";
  }
  return "?";
}

// The set hash of `uids` by the plain mixing step, one uid at a time.
inline SetHash step_by_step(std::span<const Uid128> uids) {
  SetHash hash;
  for (const Uid128& uid : uids) hash = combine_pair(hash, uid);
  return hash;
}

// `count` uids of `shape`, the same for the same seed; the ties are with
// the running value of the step-by-step fold of the uids before.
inline std::vector<Uid128> uids_of_shape(UidShape shape, std::size_t count,
                                         std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uint64_t milliseconds = 1735689600000;
  std::vector<Uid128> uids;
  SetHash running;
  for (std::size_t i = 0; i < count; ++i) {
    Uid128 uid{random(), random()};
    switch (shape) {
      case UidShape::Random: break;
      case UidShape::TimeOrdered:
        milliseconds += uid.w0 >> 63;
        uid = {(milliseconds << 16) | 0x7000 | (uid.w0 & 0x0FFF),
               (uid.w1 >> 2) | 0x8000000000000000};
        break;
      case UidShape::LeadingZeros: uid.w0 >>= 36; break;
      case UidShape::AllF: uid = {~0ull, ~0ull}; break;
      case UidShape::Ties:
        switch (random() % 8) {
          case 0: uid.w0 = running.w0; break;  // a tie of the high word
          case 1: uid = running; break;        // the running value itself
          case 2: uid.w1 |= 0x8080808080808080; break;
          case 3: uid.w0 >>= 40; break;
          default: break;
        }
        break;
    }
    uids.push_back(uid);
    running = combine_pair(running, uid);
  }
  return uids;
}

}  // namespace uidlist::testing
