// Pass 1's kernel (list_passes_kernel.h) for the kind of processor this
// unit is compiled for. The build compiles it once for its own kind and,
// for x86-64 Linux, once more for AVX2.
#include "list_passes_kernel.h"

namespace uidlist {

#if UIDLIST_AVX2
const FirstPassKernel kFirstPassKernelAvx2 =
    first_pass_kernel_with<OneThreadFold, ShortStepChain>("avx2");
#elif UIDLIST_SSE2
const FirstPassKernel kFirstPassKernelX86_64 =
    first_pass_kernel_with<OneThreadFold, ShortStepChain>("x86-64");
#else
const FirstPassKernel kFirstPassKernelPortable =
    first_pass_kernel_with<OneThreadFold, ShortStepChain>("portable");
#endif

}  // namespace uidlist
