// The set hash: the 128-bit fingerprint of a uid list that a list file
// stores as its version_hash. A change detector, not a security measure.
//
// One mixing step per uid: the two-lane byte hash of the running value and
// of the uid, put in the order of the two values. The hash of the running
// value is a chain of dependent multiply-adds that sets the pace of a whole
// run; everything else (the uids' own hashes, the comparison) is kept off
// it. The step is inline here because a fold runs it in its innermost loop
// (set_hash_fold.h).
#pragma once

#include <cstdint>
#include <span>

#include "sse2.h"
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

// The two lanes of the byte hash part way through its bytes.
struct LaneState {
  std::uint32_t even = 0;
  std::uint32_t odd = 0;
  // As a hash is stored: odd lane in the high half, even lane in the low.
  [[nodiscard]] constexpr std::uint64_t value() const {
    return (std::uint64_t{odd} << 32) | even;
  }
};

// The lanes after the 8 bytes of `word` (least significant first; the even
// bytes feed the even lane, the odd bytes the odd lane): four steps a lane.
// Written out, not looped: a chain or a fold runs this in its innermost
// loop, where a loop's branches and counters would take slots.
[[nodiscard, gnu::always_inline]] constexpr LaneState absorb(
    LaneState lanes, std::uint64_t word) {
  lanes.even = lane_step(lanes.even, lane_byte(word, 0));
  lanes.odd = lane_step(lanes.odd, lane_byte(word, 1));
  lanes.even = lane_step(lanes.even, lane_byte(word, 2));
  lanes.odd = lane_step(lanes.odd, lane_byte(word, 3));
  lanes.even = lane_step(lanes.even, lane_byte(word, 4));
  lanes.odd = lane_step(lanes.odd, lane_byte(word, 5));
  lanes.even = lane_step(lanes.even, lane_byte(word, 6));
  lanes.odd = lane_step(lanes.odd, lane_byte(word, 7));
  return lanes;
}

// The two-lane byte hash of the 16 bytes of `value`: w0 then w1, each
// least significant byte first.
[[nodiscard]] constexpr std::uint64_t lane_hash(Uid128 value) {
  return absorb(absorb({}, value.w0), value.w1).value();
}

// Whether `a` comes before `b` in numeric order, without a branch: the
// order of a running hash and a uid is a coin toss that no predictor can
// learn, and a mispredicted branch would stall the chain. As one 128-bit
// comparison where the compiler has the type: a subtraction with borrow,
// three instructions on x86-64 against nine for the words one by one.
[[nodiscard]] constexpr bool is_before(Uid128 a, Uid128 b) {
#if defined(__SIZEOF_INT128__)
  __extension__ using Wide = unsigned __int128;
  return ((Wide{a.w0} << 64) | a.w1) < ((Wide{b.w0} << 64) | b.w1);
#else
  return static_cast<bool>(static_cast<unsigned>(a.w0 < b.w0) |
                           (static_cast<unsigned>(a.w0 == b.w0) &
                            static_cast<unsigned>(a.w1 < b.w1)));
#endif
}

// One mixing step: the hash of the smaller value in w0, of the other in w1;
// the same for the arguments in either order.
[[nodiscard]] constexpr Uid128 combine_pair(Uid128 a, Uid128 b) {
  const std::uint64_t hash_a = lane_hash(a);
  const std::uint64_t hash_b = lane_hash(b);
  return is_before(a, b) ? Uid128{hash_a, hash_b} : Uid128{hash_b, hash_a};
}

// The running value of a fold, in general-purpose registers: its two words
// as the last step left them. `step` is the chain of a fold and nothing
// else: the hash of the uid comes in computed, and the pair is ordered by
// conditional moves, not a branch. This is the portable form; x86-64 runs
// RunningHashSse2.
class RunningHashPortable {
 public:
  RunningHashPortable() = default;
  // A chain that goes on from the running value `start`.
  constexpr explicit RunningHashPortable(SetHash start)
      : first_(start.w0), second_(start.w1) {}

  // combine_pair(running, uid), given uid_hash = lane_hash(uid). Always
  // inline: through memory, the words would add a store and a load to the
  // chain.
  [[gnu::always_inline]] constexpr void step(Uid128 uid,
                                             std::uint64_t uid_hash) {
    const std::uint64_t hash = absorb(absorb({}, first_), second_).value();
    // Ordered by a mask: the order is a coin toss that no predictor learns.
    const std::uint64_t running_first =
        0 - std::uint64_t{is_before({first_, second_}, uid)};
    first_ = (hash & running_first) | (uid_hash & ~running_first);
    second_ = (uid_hash & running_first) | (hash & ~running_first);
  }

  [[nodiscard]] constexpr SetHash value() const { return {first_, second_}; }

 private:
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
};

#if UIDLIST_SSE2
namespace lanes_sse2 {

// Bytes 2k and 2k + 1 of four sign-extended ones (half 0 or 1), put in
// dwords 0 and 2, for the even and the odd lane.
[[gnu::always_inline]] inline __m128i pair(__m128i four, int half) {
  return half == 0 ? _mm_shuffle_epi32(four, _MM_SHUFFLE(1, 1, 0, 0))
                   : _mm_shuffle_epi32(four, _MM_SHUFFLE(3, 3, 2, 2));
}

[[gnu::always_inline]] inline __m128i lane_steps(__m128i state, __m128i bytes,
                                                 __m128i multiplier,
                                                 __m128i increment) {
  return _mm_add_epi32(_mm_mul_epu32(_mm_xor_si128(state, bytes), multiplier),
                       increment);
}

// The two lanes of the byte hash over the 16 bytes of `text` (byte 0 in
// the low byte), side by side: even in dword 0, odd in dword 2, the two
// that _mm_mul_epu32 multiplies, so that each multiply-add serves both.
[[gnu::always_inline]] inline __m128i lanes_of(__m128i text) {
  // The bytes, each sign-extended to 32 bits: four to a register, in byte
  // order.
  const __m128i words_low = _mm_srai_epi16(_mm_unpacklo_epi8(text, text), 8);
  const __m128i words_high = _mm_srai_epi16(_mm_unpackhi_epi8(text, text), 8);
  const __m128i bytes[4] = {
      _mm_srai_epi32(_mm_unpacklo_epi16(words_low, words_low), 16),
      _mm_srai_epi32(_mm_unpackhi_epi16(words_low, words_low), 16),
      _mm_srai_epi32(_mm_unpacklo_epi16(words_high, words_high), 16),
      _mm_srai_epi32(_mm_unpackhi_epi16(words_high, words_high), 16),
  };
  const __m128i multiplier = _mm_set1_epi32(static_cast<int>(kLaneMultiplier));
  const __m128i increment = _mm_set1_epi32(static_cast<int>(kLaneIncrement));
  // Step 0 starts from lanes of 0, so its XOR is the byte pair itself.
  __m128i state =
      _mm_add_epi32(_mm_mul_epu32(pair(bytes[0], 0), multiplier), increment);
  state = lane_steps(state, pair(bytes[0], 1), multiplier, increment);
  state = lane_steps(state, pair(bytes[1], 0), multiplier, increment);
  state = lane_steps(state, pair(bytes[1], 1), multiplier, increment);
  state = lane_steps(state, pair(bytes[2], 0), multiplier, increment);
  state = lane_steps(state, pair(bytes[2], 1), multiplier, increment);
  state = lane_steps(state, pair(bytes[3], 0), multiplier, increment);
  state = lane_steps(state, pair(bytes[3], 1), multiplier, increment);
  return state;
}

}  // namespace lanes_sse2

// lane_hash with the two lanes side by side in one vector register. The
// fold computes each uid's hash with it beside the chain: the uids' hashes
// need a tenth less time there than with lane_hash.
[[nodiscard, gnu::always_inline]] inline std::uint64_t lane_hash_sse2(
    Uid128 value) {
  // On x86 (little-endian) the byte string is w0 then w1 as stored.
  const __m128i lanes = lanes_sse2::lanes_of(_mm_set_epi64x(
      static_cast<long long>(value.w1), static_cast<long long>(value.w0)));
  // Dwords 0 and 2 to 0 and 1: odd lane high, even low.
  return static_cast<std::uint64_t>(
      _mm_cvtsi128_si64(_mm_shuffle_epi32(lanes, _MM_SHUFFLE(3, 1, 2, 0))));
}

// The lane hash of a uid as the fold computes it.
[[nodiscard, gnu::always_inline]] inline std::uint64_t uid_lane_hash(
    Uid128 value) {
  return lane_hash_sse2(value);
}

// RunningHashPortable with the two lanes side by side in one vector
// register: each of the eight multiply-adds of a step serves both lanes,
// which leaves half the instructions of the portable form to the uid's own
// lane hash that the fold computes beside the chain. The running value is
// the byte string itself, in `lanes_`, which on x86 (little-endian) is w0
// then w1.
class RunningHashSse2 {
 public:
  RunningHashSse2() = default;
  // A chain that goes on from the running value `start`.
  explicit RunningHashSse2(SetHash start)
      : lanes_(UidInRegister::of(start).words) {}

  [[gnu::always_inline]] void step(Uid128 uid, std::uint64_t uid_hash) {
    const __m128i state = lanes_sse2::lanes_of(lanes_);
    // running_low: [even, odd, uid even, uid odd], the running value's
    // lanes before the uid's; uid_low: the same with the halves swapped.
    const __m128 hashed = _mm_castsi128_ps(state);
    const __m128 uid_lanes =
        _mm_castsi128_ps(_mm_cvtsi64_si128(static_cast<long long>(uid_hash)));
    const __m128i running_low = _mm_castps_si128(
        _mm_shuffle_ps(hashed, uid_lanes, _MM_SHUFFLE(1, 0, 2, 0)));
    const __m128i uid_low = _mm_castps_si128(
        _mm_shuffle_ps(uid_lanes, hashed, _MM_SHUFFLE(2, 0, 1, 0)));
    const __m128i running_first =
        _mm_set1_epi32(-static_cast<int>(is_before(value(), uid)));
    lanes_ = _mm_or_si128(_mm_and_si128(running_first, running_low),
                          _mm_andnot_si128(running_first, uid_low));
  }

  [[nodiscard]] SetHash value() const { return UidInRegister{lanes_}.uid(); }

 private:
  __m128i lanes_ = _mm_setzero_si128();
};

using RunningHash = RunningHashSse2;

#if UIDLIST_AVX2
// The lane hashes of two 16-byte texts at once, with AVX2: the two lanes
// of the first text and the two of the second are the four qwords of one
// 256-bit register, each lane in a qword's low dword (the half that a
// 32-bit multiply reads), so that each of the eight multiply-adds serves
// all four. Only where processor_has_avx2(); the functions that inline
// these must be compiled for AVX2 themselves.
namespace lanes_avx2 {

// The bytes of step `k` of the four lanes, sign-extended: bytes 2k and
// 2k + 1 of each half of `texts`, to the top of dwords 0 and 2 of that
// half by one shuffle within the half, then down with their sign.
template <int k>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i step_bytes(
    __m256i texts) {
  constexpr char kNone = -1;  // a byte the step does not read
  const __m256i to_tops = _mm256_setr_epi8(
      kNone, kNone, kNone, 2 * k, kNone, kNone, kNone, kNone, kNone, kNone,
      kNone, 2 * k + 1, kNone, kNone, kNone, kNone, kNone, kNone, kNone, 2 * k,
      kNone, kNone, kNone, kNone, kNone, kNone, kNone, 2 * k + 1, kNone, kNone,
      kNone, kNone);
  return _mm256_srai_epi32(_mm256_shuffle_epi8(texts, to_tops), 24);
}

template <int k>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i lane_steps(
    __m256i state, __m256i texts) {
  const __m256i multiplier =
      _mm256_set1_epi64x(static_cast<long long>(kLaneMultiplier));
  const __m256i increment =
      _mm256_set1_epi64x(static_cast<long long>(kLaneIncrement));
  __m256i mixed = step_bytes<k>(texts);
  // Step 0 starts from lanes of 0: its XOR is the bytes themselves.
  if constexpr (k != 0) mixed = _mm256_xor_si256(state, mixed);
  return _mm256_add_epi32(_mm256_mul_epu32(mixed, multiplier), increment);
}

// The lane hashes of the two halves of `texts` (each a text as the set
// hash reads it: w0 then w1, least significant byte first), each as
// lane_hash stores it, in qword 0 of its half and again in qword 1.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i lane_hashes(
    __m256i texts) {
  __m256i state = lane_steps<0>(_mm256_setzero_si256(), texts);
  state = lane_steps<1>(state, texts);
  state = lane_steps<2>(state, texts);
  state = lane_steps<3>(state, texts);
  state = lane_steps<4>(state, texts);
  state = lane_steps<5>(state, texts);
  state = lane_steps<6>(state, texts);
  state = lane_steps<7>(state, texts);
  // Dwords 0 and 2 of each half (even and odd lane) to dwords 0, 1 and
  // again 2, 3: within the half, a cycle, where a move across the halves
  // would take several.
  return _mm256_shuffle_epi32(state, _MM_SHUFFLE(2, 0, 2, 0));
}

}  // namespace lanes_avx2
#endif
#else
// The lane hash of a uid as the fold computes it.
[[nodiscard]] constexpr std::uint64_t uid_lane_hash(Uid128 value) {
  return lane_hash(value);
}

using RunningHash = RunningHashPortable;
#endif

// A uid with what the chain needs of it, computed beforehand, off the
// chain: its lane hash, and the lanes after that hash's 8 bytes, where the
// next step starts when the uid's hash comes first in the running value.
struct HashedUid {
  Uid128 uid;
  std::uint64_t hash;
  LaneState half;
};

#if UIDLIST_SSE2
// The uid's hash and its half step with the two lanes side by side in one
// vector register, which leaves the general-purpose multiplier to the
// chain that this runs beside.
[[nodiscard, gnu::always_inline]] inline HashedUid hashed_uid(Uid128 uid) {
  using lanes_sse2::lane_steps;
  using lanes_sse2::pair;
  const std::uint64_t hash = lane_hash_sse2(uid);
  // The 8 bytes of the hash, sign-extended, four to a register.
  const __m128i text = _mm_cvtsi64_si128(static_cast<long long>(hash));
  const __m128i words = _mm_srai_epi16(_mm_unpacklo_epi8(text, text), 8);
  const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
  const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16);
  const __m128i multiplier = _mm_set1_epi32(static_cast<int>(kLaneMultiplier));
  const __m128i increment = _mm_set1_epi32(static_cast<int>(kLaneIncrement));
  __m128i state =
      _mm_add_epi32(_mm_mul_epu32(pair(low, 0), multiplier), increment);
  state = lane_steps(state, pair(low, 1), multiplier, increment);
  state = lane_steps(state, pair(high, 0), multiplier, increment);
  state = lane_steps(state, pair(high, 1), multiplier, increment);
  const auto half = static_cast<std::uint64_t>(
      _mm_cvtsi128_si64(_mm_shuffle_epi32(state, _MM_SHUFFLE(3, 1, 2, 0))));
  return {uid,
          hash,
          {static_cast<std::uint32_t>(half),
           static_cast<std::uint32_t>(half >> 32)}};
}
#else
[[nodiscard, gnu::always_inline]] inline HashedUid hashed_uid(Uid128 uid) {
  const std::uint64_t hash = uid_lane_hash(uid);
  return {uid, hash, absorb({}, hash)};
}
#endif

// The chain of a fold: combine_pair(running, uid) for each uid in turn,
// given it hashed, in either of two forms that give the same value and
// can take turns at any uid.
//
// The next step hashes the new running value's bytes, its first word
// first. When the running value came after the uid, that word is the
// uid's hash, whose half of the step (`half`) is known before the chain
// gets there: only four steps a lane are left on the chain, instead of
// eight. step() takes that short step by a branch, known a whole step
// before it is needed; with uids of leading zeros (the running value nearly
// always the higher) it is nearly always the short one. With random uids
// the branch is a coin toss, and on the machines measured its mispredicts
// cost more than the short steps save: step_by_moves() takes the eight
// steps every time, without a branch.
class SplitChain {
 public:
  // Each gives whether the running value came first (the next step the
  // long one).
  [[gnu::always_inline]] bool step(const HashedUid& next) {
    // The hash of the running value (first, second): of the words'
    // bytes in turn, the first word's already absorbed when it is a uid's.
    const LaneState first =
        first_is_uid_hash_ ? first_half_ : absorb({}, first_);
    return order(absorb(first, second_).value(), next);
  }
  [[gnu::always_inline]] bool step_by_moves(const HashedUid& next) {
    return order(absorb(absorb({}, first_), second_).value(), next);
  }

  [[nodiscard]] SetHash value() const { return {first_, second_}; }

 private:
  // The new running value: the running value's hash and the uid's, in the
  // order of the running value and the uid.
  [[gnu::always_inline]] bool order(std::uint64_t hash, const HashedUid& next) {
    const bool running_first = is_before({first_, second_}, next.uid);
    // Ordered by a mask: a branch on the coin toss of the order would be
    // mispredicted half the time, and the chain would wait.
    const std::uint64_t running_mask = 0 - std::uint64_t{running_first};
    first_ = (hash & running_mask) | (next.hash & ~running_mask);
    second_ = (next.hash & running_mask) | (hash & ~running_mask);
    first_half_ = next.half;
    first_is_uid_hash_ = !running_first;
    return running_first;
  }

  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  LaneState first_half_;
  bool first_is_uid_hash_ = false;
};

// The set hash of `uids`, held in memory, in the order given; zero for
// none. A reading folds with SetHashFold (set_hash_fold.h) instead.
[[nodiscard]] SetHash fold_uids(std::span<const Uid128> uids);

}  // namespace uidlist
