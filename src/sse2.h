// Whether this build has the x86-64 SSE2 fast paths (decoding, encoding
// and lane hashes of uids, stores past the caches), and their intrinsics
// when it does. Every other processor runs the portable twins beside them.
// Some of those paths have an AVX2 form too (UIDLIST_AVX2), for the
// processors that run it (processor_has_avx2): each is compiled for AVX2
// by a target attribute of its own, and the rest of the build for any
// x86-64. Not in the Windows build: its compiler does not align the stack
// for the 32-byte values that an AVX2 function may keep there.
#pragma once

#if defined(__SSE2__) && defined(__x86_64__)
#define UIDLIST_SSE2 1
#include <immintrin.h>

#include "uidlist_types.h"

namespace uidlist {

// A uid in one vector register: w0 in the low qword, w1 in the high one.
// On x86 (little-endian) that is also its 16 bytes as the set hash reads
// them, w0 then w1, each least significant byte first.
struct UidInRegister {
  __m128i words;

  [[nodiscard, gnu::always_inline]] static UidInRegister of(Uid128 uid) {
    return {_mm_set_epi64x(static_cast<long long>(uid.w1),
                           static_cast<long long>(uid.w0))};
  }
  [[nodiscard, gnu::always_inline]] Uid128 uid() const {
    return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(words)),
            static_cast<std::uint64_t>(
                _mm_cvtsi128_si64(_mm_unpackhi_epi64(words, words)))};
  }
};

#if !defined(_WIN32)
#define UIDLIST_AVX2 1
// Whether the processor runs AVX2 and the system keeps its registers:
// asked of the processor, never assumed from the build.
[[nodiscard]] inline bool processor_has_avx2() {
  return __builtin_cpu_supports("avx2");
}
#else
#define UIDLIST_AVX2 0
#endif

}  // namespace uidlist
#else
#define UIDLIST_SSE2 0
#define UIDLIST_AVX2 0
#endif
