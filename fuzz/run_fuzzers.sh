#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time, starting
# from its committed seed corpus; what a run finds (crash-*, leak-*, ...)
# is left in build/fuzz/findings/TARGET.
#
#   fuzz/run_fuzzers.sh [SECONDS_PER_TARGET]     default 15
#
# For a long run by hand, give more seconds, for instance 3600.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

failed=0
for target in reader utf8 display_form run; do
  corpus=build/fuzz/corpus/$target       # grows; the seeds stay as they are
  findings=build/fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  log=build/fuzz/$target.log
  if build/fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $target: ${runs:-?} inputs in ${seconds}s, nothing found"
  else
    echo "fuzz $target: FAILED, see $log and $findings"
    tail -40 "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzzing: $((4 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
