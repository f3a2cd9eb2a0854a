// The set hash: the 128-bit fingerprint of a uid list that a list file
// stores as its version_hash. A change detector, not a security measure.
//
// One mixing step per uid: the two-lane byte hash of the running value and
// of the uid, the two hashes put in the order of the two values. The hash
// of the running value is a chain of dependent multiply-adds that sets the
// pace of a whole run; the uid's own hash is not on it. A fold hashes its
// uids ahead of the chain (hash_uids) and steps a SetHashChain over them.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "processor_kind.h"
#include "uidlist_types.h"

namespace uidlist {

inline constexpr std::uint32_t kLaneMultiplier = 214013;
inline constexpr std::uint32_t kLaneIncrement = 2531011;

// Byte `index` (0 = least significant) of `word`, read as a signed 8-bit
// number and widened to 32 bits, as the lanes take their bytes: 0x80
// becomes 0xFFFFFF80.
[[nodiscard, gnu::always_inline]] constexpr std::uint32_t lane_byte(
    std::uint64_t word, int index) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(
      static_cast<std::int8_t>(static_cast<std::uint8_t>(word >> 8 * index))));
}

// One lane takes one byte, already widened by lane_byte.
[[nodiscard, gnu::always_inline]] constexpr std::uint32_t lane_step(
    std::uint32_t lane, std::uint32_t widened_byte) {
  return (lane ^ widened_byte) * kLaneMultiplier + kLaneIncrement;
}

// The two lanes of the byte hash part way through its bytes.
struct LaneState {
  std::uint32_t even = 0;
  std::uint32_t odd = 0;
  // As a hash is stored: odd lane in the high half, even lane in the low.
  [[nodiscard, gnu::always_inline]] constexpr std::uint64_t value() const {
    return (std::uint64_t{odd} << 32) | even;
  }
  [[nodiscard, gnu::always_inline]] static constexpr LaneState of(
      std::uint64_t value) {
    return {static_cast<std::uint32_t>(value),
            static_cast<std::uint32_t>(value >> 32)};
  }
  friend constexpr bool operator==(LaneState, LaneState) = default;
};

// The lanes after the 8 bytes of `word` (least significant first; the even
// bytes feed the even lane, the odd bytes the odd lane): four steps a lane,
// written out.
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

// absorb(lanes, word.value()), the bytes taken from the two 32-bit halves
// of `word` as they are, each with one or two operations, where a 64-bit
// word would be put together first.
[[nodiscard, gnu::always_inline]] constexpr LaneState absorb(LaneState lanes,
                                                             LaneState word) {
  const auto byte = [](std::uint32_t half, int index) {
    return lane_byte(half, index);
  };
  lanes.even = lane_step(lanes.even, byte(word.even, 0));
  lanes.odd = lane_step(lanes.odd, byte(word.even, 1));
  lanes.even = lane_step(lanes.even, byte(word.even, 2));
  lanes.odd = lane_step(lanes.odd, byte(word.even, 3));
  lanes.even = lane_step(lanes.even, byte(word.odd, 0));
  lanes.odd = lane_step(lanes.odd, byte(word.odd, 1));
  lanes.even = lane_step(lanes.even, byte(word.odd, 2));
  lanes.odd = lane_step(lanes.odd, byte(word.odd, 3));
  return lanes;
}

// The two-lane byte hash of the 16 bytes of `value`: w0 then w1, each
// least significant byte first.
[[nodiscard, gnu::always_inline]] constexpr std::uint64_t lane_hash(
    Uid128 value) {
  return absorb(absorb({}, value.w0), value.w1).value();
}

// Whether `a` comes before `b` in numeric order, without a branch; as one
// 128-bit comparison where the compiler has the type.
[[nodiscard, gnu::always_inline]] constexpr bool is_before(Uid128 a, Uid128 b) {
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
[[nodiscard, gnu::always_inline]] constexpr Uid128 combine_pair(Uid128 a,
                                                                Uid128 b) {
  const std::uint64_t hash_a = lane_hash(a);
  const std::uint64_t hash_b = lane_hash(b);
  return is_before(a, b) ? Uid128{hash_a, hash_b} : Uid128{hash_b, hash_a};
}

// A uid with what a chain needs of it, computed off the chain: its lane
// hash, and the lanes after that hash's 8 bytes (`half`), where the next
// step starts when the uid's hash is the running value's first word.
struct HashedUid {
  Uid128 uid;
  std::uint64_t hash = 0;
  LaneState half;
};

// The chain of a fold: from a running value of zero, step(next) makes the
// running value combine_pair(running, next.uid), next being hashed as
// HashedUid says; value() is the running value.
template <typename Chain>
concept SetHashChain = std::default_initializable<Chain> &&
    requires(Chain chain, const HashedUid& next) {
  chain.step(next);
  { std::as_const(chain).value() } -> std::same_as<SetHash>;
};

// How many uids hash_uids hashes at a time.
inline constexpr std::size_t kHashBlock = 8;

// The lane hashes of a block of uids, and their halves (HashedUid).
struct alignas(32) UidHashes {
  std::uint64_t hash[kHashBlock];
  LaneState half[kHashBlock];
};

inline namespace UIDLIST_KIND {

// The chain that takes the short step where the order allows. The new
// running value is (h, k) when the running value came before the uid, else
// (k, h), h being the running value's hash and k the uid's; the next step
// hashes its first word's bytes first. When that word is k, its part is
// the uid's `half`, known beforehand, and only four steps a lane over h are
// left; otherwise eight. Which of the two comes is known a whole step
// before it is needed, and it is taken by a branch.
class ShortStepChain {
 public:
  [[gnu::always_inline]] void step(const HashedUid& next) {
    if (short_) {
      short_ = !is_before({uid_, hash_.value()}, next.uid);
      hash_ = absorb(uid_half_, hash_);
    } else {
      short_ = !is_before({hash_.value(), uid_}, next.uid);
      hash_ = absorb(absorb({}, hash_), uid_);
    }
    uid_ = next.hash;
    uid_half_ = next.half;
  }

  [[nodiscard, gnu::always_inline]] SetHash value() const {
    return short_ ? SetHash{uid_, hash_.value()} : SetHash{hash_.value(), uid_};
  }

 private:
  // The running value: the hash of the running value before it, and the
  // hash of the uid stepped over last, with its half, in the order short_
  // tells (zero before the first step).
  LaneState hash_;
  std::uint64_t uid_ = 0;
  LaneState uid_half_;
  bool short_ = false;
};

#if UIDLIST_AVX2
namespace lanes_avx2 {

// Four uids' lanes are the eight dwords of one register. In each half of
// it: the even and the odd lane of one uid, then of another (dwords 0, 1
// and 2, 3), so that a 32-bit multiply serves eight lanes. The words a
// step reads are in the same half, the first uid's in qword 0 and the
// other's in qword 1, so that one byte shuffle within each half gathers
// the bytes of a step.
constexpr char kNone = -1;  // a byte no lane reads

// The bytes of step `k` (0 to 3) over the words of `words`, sign-extended:
// bytes 2k and 2k + 1 of each qword to the top of the dwords of its
// lanes, then down with their sign.
template <int k>
[[gnu::always_inline]] inline __m256i step_bytes(__m256i words) {
  const __m256i to_lanes = _mm256_setr_epi8(
      kNone, kNone, kNone, 2 * k, kNone, kNone, kNone, 2 * k + 1, kNone, kNone,
      kNone, 8 + 2 * k, kNone, kNone, kNone, 9 + 2 * k, kNone, kNone, kNone,
      2 * k, kNone, kNone, kNone, 2 * k + 1, kNone, kNone, kNone, 8 + 2 * k,
      kNone, kNone, kNone, 9 + 2 * k);
  return _mm256_srai_epi32(_mm256_shuffle_epi8(words, to_lanes), 24);
}

[[gnu::always_inline]] inline __m256i lane_steps(__m256i lanes, __m256i bytes) {
  return _mm256_add_epi32(
      _mm256_mullo_epi32(_mm256_xor_si256(lanes, bytes),
                         _mm256_set1_epi32(static_cast<int>(kLaneMultiplier))),
      _mm256_set1_epi32(static_cast<int>(kLaneIncrement)));
}

// The lanes of each group after the 8 bytes of each word of its `words`,
// the groups' steps side by side: each group's steps are a line of
// dependent multiplies, and several lines make the processor's wait for
// each of them shorter.
template <std::size_t kGroups>
[[gnu::always_inline]] inline void absorb_all(__m256i (&lanes)[kGroups],
                                              const __m256i (&words)[kGroups]) {
  // Forced inline like the functions around it: left to itself, the
  // compiler made each step a call, with the lanes passed through memory.
  const auto step = [&]<int k>(std::integral_constant<int, k>)
      __attribute__((always_inline)) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      lanes[g] = lane_steps(lanes[g], step_bytes<k>(words[g]));
    }
  };
  step(std::integral_constant<int, 0>{});
  step(std::integral_constant<int, 1>{});
  step(std::integral_constant<int, 2>{});
  step(std::integral_constant<int, 3>{});
}

// The lane hashes of the 4 * kGroups uids at `uids`, in order, and their
// halves; stored past the caches with kPastCaches (32-byte aligned).
template <bool kPastCaches, std::size_t kGroups>
[[gnu::always_inline]] inline void hash_groups(const Uid128* uids,
                                               std::uint64_t* hashes,
                                               LaneState* halves) {
  // For each group of four: uids 0 and 1, one a half, and 2 and 3; then
  // their words w0 and w1 as the lanes read them: uid 0's and 2's in the
  // low half, 1's and 3's in the high one. Each uid loaded as it was most
  // likely stored, on its own: a load of two, just after their stores,
  // would wait for both.
  const auto uid = [&](std::size_t i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(uids + i));
  };
  __m256i high_words[kGroups], low_words[kGroups], lanes[kGroups],
      halves_of[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g) {
    const __m256i first = _mm256_set_m128i(uid(4 * g + 1), uid(4 * g));
    const __m256i second = _mm256_set_m128i(uid(4 * g + 3), uid(4 * g + 2));
    high_words[g] = _mm256_unpacklo_epi64(first, second);
    low_words[g] = _mm256_unpackhi_epi64(first, second);
    lanes[g] = _mm256_setzero_si256();
    halves_of[g] = _mm256_setzero_si256();
  }
  absorb_all(lanes, high_words);
  absorb_all(lanes, low_words);
  // Each dword pair is a hash as stored, even lane low, qwords in the
  // order of uids 0, 2, 1, 3: the words of the half steps as they are.
  absorb_all(halves_of, lanes);
  constexpr int kInOrder = _MM_SHUFFLE(3, 1, 2, 0);
  const auto store = [](void* at, __m256i value) {
    if constexpr (kPastCaches) {
      _mm256_stream_si256(static_cast<__m256i*>(at), value);
    } else {
      _mm256_storeu_si256(static_cast<__m256i*>(at), value);
    }
  };
  for (std::size_t g = 0; g < kGroups; ++g) {
    store(hashes + 4 * g, _mm256_permute4x64_epi64(lanes[g], kInOrder));
    store(halves + 4 * g, _mm256_permute4x64_epi64(halves_of[g], kInOrder));
  }
}

}  // namespace lanes_avx2

// The hashes of two values at once, the running value and a uid: the two
// lanes of each are the four qwords of one register, each lane in a
// qword's low dword (the half a 32-bit multiply reads), so that each of
// the eight multiply-adds of a step serves all four.
//
// A hash leaves its lanes where the multiplies put them: in each half of
// the register, the even lane in dword 0 and the odd one in dword 2. The
// next running value, the running value's hash and the hash of the uid
// before in the order of the two values, is read from there as it is: the
// low half of the next texts holds the running value's hash in dwords 0
// and 2 and the uid's in dwords 1 and 3, whatever their order, and the
// order picks the shuffles that take each step's bytes. Between the last
// multiply-add of one hash and the first of the next there is then only
// one blend and the first step's shuffle and shift.
namespace pair_avx2 {

// One byte shuffle of both halves of a register.
struct alignas(32) Shuffle {
  std::uint8_t bytes[32];
};

// Where byte `t` of the running value's text is in the low half of the
// texts: the running value's hash in dwords 0 (even lane) and 2 (odd), the
// uid's in dwords 1 and 3, the running value's hash first when
// `running_first`.
constexpr std::uint8_t running_byte_at(int t, bool running_first) {
  const bool uids_hash = (t < 8) != running_first;
  const int in_word = t % 8;
  return static_cast<std::uint8_t>(
      4 * (2 * (in_word / 4) + (uids_hash ? 1 : 0)) + in_word % 4);
}

// The shuffles of the eight steps of one order of the running value's two
// hashes, the running value's first when `kRunningFirst`: step k's bytes,
// 2k and 2k + 1 of each half's text, to the top of dwords 0 and 2 of that
// half, in the low half from where the running value's hashes are and in
// the high half from the uid's text as it is.
template <bool kRunningFirst>
inline constexpr std::array<Shuffle, 8> kShuffles = [] {
  constexpr std::uint8_t kNone = 0x80;  // a byte the shuffle clears
  std::array<Shuffle, 8> shuffles{};
  for (int k = 0; k < 8; ++k) {
    std::uint8_t* bytes = shuffles[k].bytes;
    std::fill_n(bytes, 32, kNone);
    bytes[3] = running_byte_at(2 * k, kRunningFirst);
    bytes[11] = running_byte_at(2 * k + 1, kRunningFirst);
    bytes[16 + 3] = static_cast<std::uint8_t>(2 * k);
    bytes[16 + 11] = static_cast<std::uint8_t>(2 * k + 1);
  }
  return shuffles;
}();

[[gnu::always_inline]] inline __m256i load(const Shuffle& shuffle) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(shuffle.bytes));
}

template <bool kRunningFirst, int k>
[[gnu::always_inline]] inline __m256i lane_steps(__m256i state, __m256i texts) {
  const __m256i multiplier =
      _mm256_set1_epi64x(static_cast<long long>(kLaneMultiplier));
  const __m256i increment =
      _mm256_set1_epi64x(static_cast<long long>(kLaneIncrement));
  // The bytes, sign-extended: down from the top of their dwords.
  __m256i mixed = _mm256_srai_epi32(
      _mm256_shuffle_epi8(texts, load(kShuffles<kRunningFirst>[k])), 24);
  // Step 0 starts from lanes of 0: its XOR is the bytes themselves.
  if constexpr (k != 0) mixed = _mm256_xor_si256(state, mixed);
  return _mm256_add_epi32(_mm256_mul_epu32(mixed, multiplier), increment);
}

// The lane hashes of the two halves of `texts`, the low half read in the
// order `kRunningFirst`, the high half a text as the set hash reads it (w0
// then w1, least significant byte first); each even lane in dword 0 of
// its half, the odd one in dword 2. The bytes of the first four steps are
// taken from `first_texts`: the same bytes, where they were known before.
template <bool kRunningFirst>
[[gnu::always_inline]] inline __m256i lane_hashes(__m256i first_texts,
                                                  __m256i texts) {
  __m256i state =
      lane_steps<kRunningFirst, 0>(_mm256_setzero_si256(), first_texts);
  state = lane_steps<kRunningFirst, 1>(state, first_texts);
  state = lane_steps<kRunningFirst, 2>(state, first_texts);
  state = lane_steps<kRunningFirst, 3>(state, first_texts);
  state = lane_steps<kRunningFirst, 4>(state, texts);
  state = lane_steps<kRunningFirst, 5>(state, texts);
  state = lane_steps<kRunningFirst, 6>(state, texts);
  return lane_steps<kRunningFirst, 7>(state, texts);
}

}  // namespace pair_avx2
#elif UIDLIST_SSE2
namespace lanes_sse2 {

// Bytes 2k and 2k + 1 of four sign-extended ones (half 0 or 1), put in
// dwords 0 and 2, for the even and the odd lane.
[[gnu::always_inline]] inline __m128i pair(__m128i four, int half) {
  return half == 0 ? _mm_shuffle_epi32(four, _MM_SHUFFLE(1, 1, 0, 0))
                   : _mm_shuffle_epi32(four, _MM_SHUFFLE(3, 3, 2, 2));
}

[[gnu::always_inline]] inline __m128i steps(__m128i lanes, __m128i bytes) {
  return _mm_add_epi32(
      _mm_mul_epu32(_mm_xor_si128(lanes, bytes),
                    _mm_set1_epi32(static_cast<int>(kLaneMultiplier))),
      _mm_set1_epi32(static_cast<int>(kLaneIncrement)));
}

// Bytes 0..3 and 4..7 of `text` each sign-extended to 32 bits, four to a
// register.
[[gnu::always_inline]] inline void widen(__m128i text, __m128i& low,
                                         __m128i& high) {
  const __m128i words = _mm_srai_epi16(_mm_unpacklo_epi8(text, text), 8);
  low = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
  high = _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16);
}

// The lanes, even in dword 0 and odd in dword 2 (the two that
// _mm_mul_epu32 multiplies), after the 8 bytes in the low qword of `text`.
[[gnu::always_inline]] inline __m128i absorbed(__m128i lanes, __m128i text) {
  __m128i low, high;
  widen(text, low, high);
  lanes = steps(lanes, pair(low, 0));
  lanes = steps(lanes, pair(low, 1));
  lanes = steps(lanes, pair(high, 0));
  return steps(lanes, pair(high, 1));
}

// Dwords 0 and 2 to a 64-bit value, odd lane high.
[[gnu::always_inline]] inline std::uint64_t stored(__m128i lanes) {
  return static_cast<std::uint64_t>(
      _mm_cvtsi128_si64(_mm_shuffle_epi32(lanes, _MM_SHUFFLE(3, 1, 2, 0))));
}

// The lane hash of `uid` and its half, the two lanes side by side.
[[gnu::always_inline]] inline void hash_one(Uid128 uid, std::uint64_t& hash,
                                            LaneState& half) {
  // On x86 (little-endian) the byte string is w0 then w1 as stored.
  const __m128i text = _mm_set_epi64x(static_cast<long long>(uid.w1),
                                      static_cast<long long>(uid.w0));
  const __m128i lanes = absorbed(absorbed(_mm_setzero_si128(), text),
                                 _mm_unpackhi_epi64(text, text));
  hash = stored(lanes);
  half = LaneState::of(stored(absorbed(
      _mm_setzero_si128(), _mm_cvtsi64_si128(static_cast<long long>(hash)))));
}

}  // namespace lanes_sse2
#endif

// The lane hash and the half of each of the kHashBlock uids at `uids`;
// with kPastCaches stored past the caches, for another core to read
// (`out` then 32-byte aligned).
template <bool kPastCaches = false>
[[gnu::always_inline]] inline void hash_uids(const Uid128* uids,
                                             UidHashes& out) {
#if UIDLIST_AVX2
  lanes_avx2::hash_groups<kPastCaches, kHashBlock / 4>(uids, out.hash,
                                                       out.half);
#else
  UidHashes hashes;
  for (std::size_t i = 0; i < kHashBlock; ++i) {
#if UIDLIST_SSE2
    lanes_sse2::hash_one(uids[i], hashes.hash[i], hashes.half[i]);
#else
    hashes.hash[i] = lane_hash(uids[i]);
    hashes.half[i] = absorb({}, hashes.hash[i]);
#endif
  }
#if UIDLIST_SSE2
  if constexpr (kPastCaches) {
    static_assert(sizeof hashes % sizeof(__m128i) == 0);
    const auto* from = reinterpret_cast<const __m128i*>(&hashes);
    auto* into = reinterpret_cast<__m128i*>(&out);
    for (std::size_t i = 0; i < sizeof hashes / sizeof(__m128i); ++i) {
      _mm_stream_si128(into + i, _mm_load_si128(from + i));
    }
    return;
  }
#endif
  out = hashes;
#endif
}

}  // namespace UIDLIST_KIND

// The set hash of `uids`, held in memory, in the order given; zero for
// none.
[[nodiscard]] SetHash fold_uids(std::span<const Uid128> uids);

}  // namespace uidlist
