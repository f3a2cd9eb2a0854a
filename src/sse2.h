// Whether this build has the x86-64 SSE2 fast paths (decoding, encoding
// and lane hashes of uids, stores past the caches), and their intrinsics
// when it does. Every other processor runs the portable twins beside them.
#pragma once

#if defined(__SSE2__) && defined(__x86_64__)
#define UIDLIST_SSE2 1
#include <emmintrin.h>
#else
#define UIDLIST_SSE2 0
#endif
