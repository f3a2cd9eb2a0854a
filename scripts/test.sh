#!/usr/bin/env bash
# Builds uidlist twice, optimised and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite on each build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --workflow --preset release
cmake --workflow --preset sanitize
