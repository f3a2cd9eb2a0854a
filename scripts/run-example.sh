#!/usr/bin/env bash
# Builds uidlist and runs it on a copy of the bundled example list: the first
# run finds the stored hash stale and rewrites the copy, the second finds it
# unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target uidlist >/dev/null

mkdir -p build/example
cp examples/list.txt build/example/list.txt
cd build/example
echo "\$ uidlist list.txt"
../release/uidlist list.txt
echo "\$ cat list.txt"
cat list.txt
echo "\$ uidlist list.txt"
../release/uidlist list.txt
