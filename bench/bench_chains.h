// Forms of the set hash's chain that only the benchmarks run, to measure
// the tool's against.
#pragma once

#include <cstdint>

#include "set_hash.h"

namespace uidlist::bench {

// Eight steps a lane every time: each step absorbs both words of the
// running value, and the pair is ordered by conditional moves, without a
// branch.
class EightStepChain {
 public:
  [[gnu::always_inline]] void step(const HashedUid& next) {
    const std::uint64_t hash = absorb(absorb({}, first_), second_).value();
    const bool running_first = is_before({first_, second_}, next.uid);
    const std::uint64_t running_mask = 0 - std::uint64_t{running_first};
    first_ = (hash & running_mask) | (next.hash & ~running_mask);
    second_ = (next.hash & running_mask) | (hash & ~running_mask);
  }
  [[nodiscard]] SetHash value() const { return {first_, second_}; }

 private:
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
};

}  // namespace uidlist::bench
