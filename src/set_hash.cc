#include "set_hash.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace uidlist {
namespace {

#if defined(__x86_64__)
// Transposes eight rows of eight 16-bit words: afterwards row k holds word
// k of every input row.
__attribute__((target("avx2"), always_inline)) inline void transpose_words(
    __m128i rows[8]) {
  __m128i a[8], b[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm_unpacklo_epi16(rows[2 * i], rows[2 * i + 1]);
    a[2 * i + 1] = _mm_unpackhi_epi16(rows[2 * i], rows[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      b[4 * i + 2 * j] = _mm_unpacklo_epi32(a[4 * i + j], a[4 * i + j + 2]);
      b[4 * i + 2 * j + 1] = _mm_unpackhi_epi32(a[4 * i + j], a[4 * i + j + 2]);
    }
  }
  for (int i = 0; i < 4; ++i) {
    rows[2 * i] = _mm_unpacklo_epi64(b[i], b[i + 4]);
    rows[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[i + 4]);
  }
}

// On x86, which is little-endian, the byte string of a uid is its 16 bytes
// in memory, so 16-bit word k of a uid is the byte pair that the even and
// the odd lane take in step k.
__attribute__((target("avx2"), always_inline)) inline void lane_hash_eight(
    const Uid128* uids, std::uint64_t* hashes) {
  static_assert(sizeof(Uid128) == 16);
  // Each uid loaded as its two words, the way they were stored: a 16-byte
  // load of two 8-byte stores would wait for them to reach the cache.
  __m128i words[8];
  for (int i = 0; i < 8; ++i) {
    words[i] = _mm_set_epi64x(static_cast<long long>(uids[i].w1),
                              static_cast<long long>(uids[i].w0));
  }
  transpose_words(words);  // words[k]: word k of the eight uids
  const __m256i multiplier =
      _mm256_set1_epi32(static_cast<int>(kLaneMultiplier));
  const __m256i increment = _mm256_set1_epi32(static_cast<int>(kLaneIncrement));
  __m256i even = _mm256_setzero_si256();
  __m256i odd = _mm256_setzero_si256();
  for (int k = 0; k < 8; ++k) {
    // Each byte sign-extended to 32 bits, as the lanes take it.
    const __m256i low =
        _mm256_cvtepi16_epi32(_mm_srai_epi16(_mm_slli_epi16(words[k], 8), 8));
    const __m256i high = _mm256_cvtepi16_epi32(_mm_srai_epi16(words[k], 8));
    even = _mm256_add_epi32(
        _mm256_mullo_epi32(_mm256_xor_si256(even, low), multiplier), increment);
    odd = _mm256_add_epi32(
        _mm256_mullo_epi32(_mm256_xor_si256(odd, high), multiplier), increment);
  }
  // Interleaved, each pair (even, odd) is one 64-bit hash, odd lane high;
  // the unpacks work within 128-bit halves, hence the order 0 1 4 5 2 3 6 7.
  alignas(32) std::uint64_t mixed[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(mixed),
                     _mm256_unpacklo_epi32(even, odd));
  _mm256_store_si256(reinterpret_cast<__m256i*>(mixed + 4),
                     _mm256_unpackhi_epi32(even, odd));
  constexpr int kOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
  for (int i = 0; i < 8; ++i) hashes[kOrder[i]] = mixed[i];
}

// Eight uids at a time, two groups side by side: their chains of multiplies
// are independent, and each hides the other's latency.
__attribute__((target("avx2"))) void lane_hashes_avx2(
    std::span<const Uid128> uids, std::uint64_t* hashes) {
  std::size_t done = 0;
  for (; uids.size() - done >= 16; done += 16) {
    lane_hash_eight(uids.data() + done, hashes + done);
    lane_hash_eight(uids.data() + done + 8, hashes + done + 8);
  }
  for (; uids.size() - done >= 8; done += 8) {
    lane_hash_eight(uids.data() + done, hashes + done);
  }
  lane_hashes_portable(uids.subspan(done), hashes + done);
}
#endif

using LaneHashesFunction = void (*)(std::span<const Uid128>, std::uint64_t*);

LaneHashesFunction choose_lane_hashes_function() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return lane_hashes_avx2;
#endif
  return lane_hashes_portable;
}

}  // namespace

void lane_hashes_portable(std::span<const Uid128> uids, std::uint64_t* hashes) {
  for (std::size_t i = 0; i < uids.size(); ++i) hashes[i] = lane_hash(uids[i]);
}

void lane_hashes(std::span<const Uid128> uids, std::uint64_t* hashes) {
  static const LaneHashesFunction hash_all = choose_lane_hashes_function();
  hash_all(uids, hashes);
}

SetHash fold_uids(std::span<const Uid128> uids) {
  constexpr std::size_t kChunk = 256;
  std::uint64_t hashes[kChunk];
  RunningHash running;
  for (std::size_t done = 0; done < uids.size(); done += kChunk) {
    const std::span<const Uid128> chunk =
        uids.subspan(done).first(std::min(kChunk, uids.size() - done));
    lane_hashes(chunk, hashes);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      running.step(chunk[i], hashes[i]);
    }
  }
  return running.value();
}

}  // namespace uidlist
