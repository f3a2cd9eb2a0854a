#!/usr/bin/env bash
# Builds uidlist twice, optimised and with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the whole test suite on each build, on
# the Windows build under Wine and on the arm64 and s390x builds under qemu,
# then runs every fuzz target for a bounded time (about a minute in all).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror
cmake --workflow --preset release
cmake --workflow --preset sanitize
scripts/test-windows.sh
scripts/test-cross.sh aarch64
scripts/test-cross.sh s390x
fuzz/run_fuzzers.sh 15
