#!/usr/bin/env bash
# Measures uidlist against the floors of its work and prints a table.
#
#   bench/run_bench.sh [SIZES...]      default: 100000 1000000 10000000
#
# For each size it generates a fresh and a stale list, then times, as the
# median of RUNS runs (default 5): the tool on the fresh list (unchanged),
# the tool on a copy of the stale list (changed, rewritten with fsync), and
# the floors: reading the file into memory, the bare fold over the decoded
# uids, and writing the same bytes to a new file with fsync. The tool holds
# the whole file in memory, so its read floor is a read into memory, fresh
# memory and all; a read streamed through a small buffer, which keeps no
# file, is shown beside it. Peak memory is
# the tool's maximum resident set on the changed run. Last, start-up: the
# tool on a three-line list against a C++ program that prints one line.
#
# Needs the benchmark targets: cmake --preset release
# -DUIDLIST_BUILD_BENCHMARKS=ON && cmake --build --preset release
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
tool=$build/uidlist
floors=$build/bench/floors
runs=${RUNS:-5}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000 10000000)
work=$(mktemp -d "${TMPDIR:-/tmp}/uidlist-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Wall seconds of one run of "$@", its output discarded.
wall() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  echo "$EPOCHREALTIME - $start" | bc -l
}

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

printf '%-9s %7s %10s %10s %8s %7s %9s %9s %11s %11s %9s\n' \
  N MB unchanged_s changed_s ns_per_uid MB/s peak_MiB mem_goal \
  unch/floor chg/floor ok
declare -A ns_per_uid
for n in "${sizes[@]}"; do
  $build/bench/make_list "$n" "$work/fresh.txt" fresh
  $build/bench/make_list "$n" "$work/stale.txt" stale
  bytes=$(stat -c %s "$work/fresh.txt")
  cat "$work/fresh.txt" "$work/stale.txt" >/dev/null  # into the page cache

  unchanged=$(for _ in $(seq "$runs"); do wall "$tool" "$work/fresh.txt"; done | median)
  changed=$(for _ in $(seq "$runs"); do
    cp "$work/stale.txt" "$work/run.txt"; sync
    wall "$tool" "$work/run.txt"
  done | median)
  cp "$work/stale.txt" "$work/run.txt"
  peak=$(peak_kib "$tool" "$work/run.txt")
  read_s=$(for _ in $(seq "$runs"); do "$floors" read "$work/fresh.txt"; done | median)
  stream_s=$(for _ in $(seq "$runs"); do "$floors" stream "$work/fresh.txt"; done | median)
  fold_s=$(for _ in $(seq "$runs"); do "$floors" fold "$n"; done | median)
  write_s=$(for _ in $(seq "$runs"); do
    rm -f "$work/out.txt"; sync; "$floors" write "$work/stale.txt" "$work/out.txt"
  done | median)
  rm -f "$work/out.txt" "$work/run.txt"

  ns_per_uid[$n]=$(echo "$unchanged * 1000000000 / $n" | bc -l)
  mem_goal=$(echo "($bytes + 16 * $n) / 1048576 + 16" | bc -l)
  unch_ratio=$(echo "$unchanged / ($read_s + $fold_s)" | bc -l)
  chg_ratio=$(echo "$changed / ($read_s + $fold_s + $write_s)" | bc -l)
  ok=$(echo "$unch_ratio <= 1.3 && $chg_ratio <= 1.3 && $peak / 1024 <= $mem_goal" | bc -l)
  printf '%-9s %7.1f %10.3f %10.3f %8.1f %7.0f %9.1f %9.1f %6.2f/1.3 %6.2f/1.3 %9s\n' \
    "$n" "$(echo "$bytes / 1000000" | bc -l)" "$unchanged" "$changed" \
    "${ns_per_uid[$n]}" "$(echo "$bytes / 1000000 / $unchanged" | bc -l)" \
    "$(echo "$peak / 1024" | bc -l)" "$mem_goal" "$unch_ratio" "$chg_ratio" \
    "$(if [ "$n" != 10000000 ]; then echo -; elif [ "$ok" = 1 ]; then echo met; else echo MISSED; fi)"
  echo "          floors: read into memory ${read_s}s (streamed through a small buffer ${stream_s}s), fold ${fold_s}s, write+fsync ${write_s}s"
done

first=${sizes[0]}
last=${sizes[-1]}
if [ "$first" != "$last" ]; then
  flat=$(echo "${ns_per_uid[$last]} / ${ns_per_uid[$first]}" | bc -l)
  printf 'cost per uid, %s against %s: %.2f (goal at most 1.2): %s\n' "$last" "$first" \
    "$flat" "$(echo "$flat <= 1.2" | bc -l | sed 's/1/met/;s/0/MISSED/')"
fi

printf 'count:0\nversion:1\nversion_hash:%s\n' 00000000000000000000000000000000 >"$work/small.txt"
repeat=200
startup() {
  local start=$EPOCHREALTIME
  for _ in $(seq $repeat); do "$@" >/dev/null; done
  echo "($EPOCHREALTIME - $start) / $repeat" | bc -l
}
tool_start=$(for _ in $(seq "$runs"); do startup "$tool" "$work/small.txt"; done | median)
hello_start=$(for _ in $(seq "$runs"); do startup "$build/bench/hello"; done | median)
ratio=$(echo "$tool_start / $hello_start" | bc -l)
printf 'start-up: three-line list %.2f ms, one-line C++ program %.2f ms, ratio %.2f (goal at most 1.3): %s\n' \
  "$(echo "$tool_start * 1000" | bc -l)" "$(echo "$hello_start * 1000" | bc -l)" "$ratio" \
  "$(echo "$ratio <= 1.3" | bc -l | sed 's/1/met/;s/0/MISSED/')"
