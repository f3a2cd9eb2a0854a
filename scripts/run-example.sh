#!/usr/bin/env bash
# Builds uidlist and runs it on a copy of the bundled example list: the first
# run finds the stored hash stale and rewrites the copy, the second finds it
# unchanged. Installs only what the build needs (g++, CMake, Ninja) and
# builds only the tool, without the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build
cmake --preset tool >/dev/null
cmake --build --preset tool --target uidlist >/dev/null

mkdir -p build/example
cp examples/list.txt build/example/list.txt
cd build/example
echo "\$ uidlist list.txt"
../tool/uidlist list.txt
echo "\$ cat list.txt"
cat list.txt
echo "\$ uidlist list.txt"
../tool/uidlist list.txt
