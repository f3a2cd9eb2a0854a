// The uids the benchmarks are made of, in the shapes a list's uids take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "uidlist_types.h"

namespace uidlist::bench {

enum class Shape {
  // Version-4 uids: every bit random, the order of the running value and
  // a uid a coin toss.
  Random,
  // The UUIDv7 layout: a 48-bit millisecond time, version 7, 12 random
  // bits, the variant bits 10, 62 random bits. The times rise as uids made
  // one after another have them, a few uids a millisecond; the running
  // value, a hash, is then nearly always the higher of a pair.
  TimeOrdered,
  // Eight leading zero digits, the rest random.
  LeadingZeros,
};

// The shape of `name` (random, time or zeros) in `shape`; false for any
// other name.
[[nodiscard]] inline bool shape_named(std::string_view name, Shape& shape) {
  if (name == "random") {
    shape = Shape::Random;
  } else if (name == "time") {
    shape = Shape::TimeOrdered;
  } else if (name == "zeros") {
    shape = Shape::LeadingZeros;
  } else {
    return false;
  }
  return true;
}

// `count` uids of `shape`, the same for the same seed.
[[nodiscard]] inline std::vector<Uid128> uids_of_shape(Shape shape,
                                                       std::size_t count,
                                                       std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // 2025-01-01 00:00:00 UTC in milliseconds.
  std::uint64_t milliseconds = 1735689600000;
  std::vector<Uid128> uids(count);
  for (Uid128& uid : uids) {
    const std::uint64_t high = random();
    const std::uint64_t low = random();
    switch (shape) {
      case Shape::Random: uid = {high, low}; break;
      case Shape::TimeOrdered:
        milliseconds +=
            high >> 62 == 0;  // a new millisecond a fourth of the time
        uid = {(milliseconds << 16) | 0x7000 | (high & 0x0FFF),
               (low >> 2) | 0x8000000000000000};
        break;
      case Shape::LeadingZeros: uid = {high >> 32, low}; break;
    }
  }
  return uids;
}

}  // namespace uidlist::bench
