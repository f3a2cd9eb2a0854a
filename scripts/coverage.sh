#!/usr/bin/env bash
# Builds uidlist with gcc's coverage counters (the coverage preset), runs the
# whole test suite on that build, unit and end-to-end, and writes an HTML
# report of the lines, functions and branches of src/ that the tests ran:
# build/coverage/report/index.html. Its last line on standard output sums the
# report up. The report is there to show the paths no test runs; there is no
# figure to reach.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset coverage
cmake --build --preset coverage

build=$(cd build/coverage && pwd -P)
report=build/coverage/report

# Every process of the suite adds its counts to the .gcda files beside the
# build's .gcno notes. Some end-to-end tests run the tool as the unprivileged
# user nobody, who can neither write into the build tree nor, in a private
# checkout, even reach it; so every process writes its counts under a
# directory of its own instead (GCOV_PREFIX), where each counts file already
# exists, empty and open to all, and they are moved beside the notes after
# the run. The counts start from zero each time.
find "$build" -name '*.gcda' -delete
counts=$(mktemp -d)
trap 'rm -rf "$counts"' EXIT
(
  cd "$build"
  find . -name '*.gcno' | while read -r notes; do
    data="$counts$build/${notes%.gcno}.gcda"
    mkdir -p "$(dirname "$data")"
    : >"$data"
    chmod 666 "$data"
  done
)
chmod -R a+rX "$counts"

status=0
GCOV_PREFIX=$counts ctest --preset coverage || status=$?
cp -R "$counts$build/." "$build/"

# Exception branches are left out: the compiler adds one to every call that
# may throw, and the tool throws nothing of its own (its errors are values);
# only main catches the runtime's failed allocation.
rm -rf "$report"
mkdir -p "$report"
summary=$(gcovr --root . --filter 'src/' --exclude-throw-branches -j 4 \
  --html-details "$report/index.html" --html-title "uidlist coverage" \
  --print-summary "$build")
echo "$summary" | awk -v report="$report/index.html" '
  $1 ~ /^(lines|functions|branches):$/ {
    sub(":", "", $1); sub("\\(", "", $3)
    parts = parts (parts ? ", " : "") $1 " " $2 " (" $3 " of " $6
  }
  END { print "coverage of src/: " parts "; report: " report }'
if [ "$status" -ne 0 ]; then
  echo "some tests failed (ctest exit status $status): the report counts the runs as they went" >&2
fi
exit "$status"
