#!/usr/bin/env bash
# Builds uidlist twice, optimised and with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the whole test suite on each build and on
# the Windows build under Wine, then runs every fuzz target for a bounded
# time (about a minute in all).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror
cmake --workflow --preset release
cmake --workflow --preset sanitize
scripts/test-windows.sh
fuzz/run_fuzzers.sh 15
