// Pass 1's kernel (list_passes_kernel.h) for the kind of processor this
// unit is compiled for. The build compiles it once for its own kind and,
// for x86-64 Linux, once more for AVX2.
#include "list_passes_kernel.h"

namespace uidlist {
inline namespace UIDLIST_KIND {

const FirstPassKernel kFirstPassKernel =
    first_pass_kernel_with<OneThreadFold, ShortStepChain>(
#if UIDLIST_AVX2
        "avx2"
#elif UIDLIST_SSE2
        "x86-64"
#else
        "portable"
#endif
    );

}  // namespace UIDLIST_KIND
}  // namespace uidlist
