#!/usr/bin/env bash
# Builds uidlist optimised, with AddressSanitizer and
# UndefinedBehaviorSanitizer, and with ThreadSanitizer; runs the whole test
# suite on the first two builds (the optimised build's includes its unit
# tests again on an emulated x86-64 processor without AVX2), the unit tests
# and the end-to-end tests that start worker threads on the third, the
# suite on the Windows build under Wine and on the arm64 and s390x builds
# under qemu, then runs every fuzz target for a bounded time (about a
# minute in all).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror
cmake --workflow --preset release
cmake --workflow --preset sanitize
# g++ 12's ThreadSanitizer fails to start where the kernel randomises
# mappings with more than 28 bits (it then finds memory where it must put
# its shadow); without address randomisation it starts everywhere.
tsan_start=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
  tsan_start=(setarch "$(uname -m)" -R)
fi
"${tsan_start[@]}" cmake --workflow --preset tsan
scripts/test-windows.sh
scripts/test-cross.sh aarch64
scripts/test-cross.sh s390x
fuzz/run_fuzzers.sh 15
