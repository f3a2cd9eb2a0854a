// The kind of processor this unit is compiled for, and its intrinsics.
//
// A unit is compiled for one kind: x86-64 with AVX2 (UIDLIST_AVX2, where
// the compiler is told so: the per-kind copy of pass 1's kernel), any
// x86-64 (UIDLIST_SSE2 alone: the rest of an x86-64 build), or any other
// processor (neither: the portable code). The code whose body depends on
// the kind is declared in the inline namespace UIDLIST_KIND, so that each
// kind's copy is a distinct entity: a unit of one kind never links to
// another kind's copy of an inline function.
#pragma once

#if defined(__x86_64__) && defined(__AVX2__)
#define UIDLIST_SSE2 1
#define UIDLIST_AVX2 1
#define UIDLIST_KIND kind_avx2
#elif defined(__x86_64__) && defined(__SSE2__)
#define UIDLIST_SSE2 1
#define UIDLIST_AVX2 0
#define UIDLIST_KIND kind_x86_64
#else
#define UIDLIST_SSE2 0
#define UIDLIST_AVX2 0
#define UIDLIST_KIND kind_portable
#endif

#if UIDLIST_SSE2
#include <immintrin.h>
#endif

namespace uidlist {
inline namespace UIDLIST_KIND {}
}  // namespace uidlist
