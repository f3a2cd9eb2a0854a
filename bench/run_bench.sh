#!/usr/bin/env bash
# Measures uidlist against the floors of its work and prints a table.
#
#   bench/run_bench.sh [SIZES...]   default: 100000 1000000 10000000 100000000
#
# For each size it generates a fresh and a stale list, then runs RUNS times
# (default 5), interleaved so that noise on the machine hits the tool and
# its floors alike: the tool on the fresh list (unchanged), the chain limit,
# the streamed read, the tool on a copy of the stale list (changed,
# rewritten with fsync) and the write floor. Each figure is the median of
# its runs.
#
# The floors (bench/floors.cc):
#   chain  the chain of the set hash alone: the fold over decoded uids whose
#          own lane hashes were computed beforehand, the running value as
#          four 32-bit lanes; nothing a run does can be faster
#   read   the file read through a buffer of the tool's size
#   write  the same bytes written to a new file, then fsync
#   free   removing a copy of the stale list, which a rewrite does to the
#          old list when it renames the new one over it; not in the goal,
#          shown for what it costs on the machine's file system (ext4
#          mounted with discard waits for the device here)
#   fold   for reference: the bare fold with the uids' lane hashes on the
#          way, as the floor used to be
# Goals: from ten million uids up, unchanged at most 1.4 times the chain
# and changed at most 1.15 times the chain plus the write (below that the
# start of a process, about 1.5 ms, weighs on the ratios; they are shown);
# peak memory (the maximum resident set of either run) at most 8 MiB at
# every size.
#
# Last, the largest list again, changed, under `ulimit -v 131072` (128 MiB
# of address space): it must be checked and rewritten, and read back
# unchanged. Then start-up: the tool on a three-line list against a C++
# program that prints one line.
#
# Needs the benchmark targets: cmake --preset release
# -DUIDLIST_BUILD_BENCHMARKS=ON && cmake --build --preset release
# The lists of 100 000 000 uids are 3.3 GB each; about 17 GB of disk are
# used in $TMPDIR and removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
tool=$build/uidlist
floors=$build/bench/floors
runs=${RUNS:-5}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000 10000000 100000000)
work=$(mktemp -d "${TMPDIR:-/tmp}/uidlist-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
calc() { echo "$@" | bc -l; }

# Wall seconds of one run of "$@", its output discarded.
wall() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  calc "$EPOCHREALTIME - $start"
}

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

printf '%-10s %7s %8s %8s %12s %8s %8s %15s %8s %9s %5s\n' \
  N MB chain_s unch_s unch/chain chg_s write_s chg/chain+write read_s \
  peak_MiB ok
declare -A ns_per_uid
all_met=1
for n in "${sizes[@]}"; do
  $build/bench/make_list "$n" "$work/fresh.txt" fresh
  $build/bench/make_list "$n" "$work/stale.txt" stale
  bytes=$(stat -c %s "$work/fresh.txt")
  : >"$work/times"
  for _ in $(seq "$runs"); do
    cat "$work/fresh.txt" >/dev/null  # in the page cache, like the floors
    echo "unch $(wall "$tool" "$work/fresh.txt")" >>"$work/times"
    echo "chain $("$floors" chain "$n")" >>"$work/times"
    echo "fold $("$floors" fold "$n")" >>"$work/times"
    echo "read $("$floors" stream "$work/fresh.txt")" >>"$work/times"
    cp "$work/stale.txt" "$work/run.txt"; sync
    echo "chg $(wall "$tool" "$work/run.txt")" >>"$work/times"
    rm -f "$work/out.txt"; sync
    echo "write $("$floors" write "$work/stale.txt" "$work/out.txt")" >>"$work/times"
    cp "$work/stale.txt" "$work/old.txt"; sync
    echo "free $(wall rm "$work/old.txt")" >>"$work/times"
  done
  rm -f "$work/out.txt"
  of() { awk -v k="$1" '$1 == k { print $2 }' "$work/times" | median; }
  unch=$(of unch) chain=$(of chain) fold=$(of fold) read_s=$(of read)
  chg=$(of chg) write_s=$(of write) free_s=$(of free)
  cp "$work/stale.txt" "$work/run.txt"
  peak_changed=$(peak_kib "$tool" "$work/run.txt")
  peak_unchanged=$(peak_kib "$tool" "$work/fresh.txt")
  peak=$(( peak_changed > peak_unchanged ? peak_changed : peak_unchanged ))
  rm -f "$work/run.txt"

  ns_per_uid[$n]=$(calc "$unch * 1000000000 / $n")
  unch_ratio=$(calc "$unch / $chain")
  chg_ratio=$(calc "$chg / ($chain + $write_s)")
  peak_mib=$(calc "$peak / 1024")
  if [ "$n" -ge 10000000 ]; then
    met=$(calc "$unch_ratio <= 1.4 && $chg_ratio <= 1.15 && $peak_mib <= 8")
  else
    met=$(calc "$peak_mib <= 8")
  fi
  [ "$met" = 1 ] || all_met=0
  printf '%-10s %7.1f %8.3f %8.3f %7.2f/1.40 %8.3f %8.3f %10.2f/1.15 %8.3f %5.1f/8.0 %5s\n' \
    "$n" "$(calc "$bytes / 1000000")" "$chain" "$unch" "$unch_ratio" \
    "$chg" "$write_s" "$chg_ratio" "$read_s" "$peak_mib" \
    "$(if [ "$met" != 1 ]; then echo MISSED; elif [ "$n" -ge 10000000 ]; then echo met; else echo 'met*'; fi)"
  printf '%10s chain %.1f ns/uid, fold %.1f ns/uid, tool unchanged %.1f ns/uid; free %.3f s, changed / (chain + write + free) %.2f\n' '' \
    "$(calc "$chain * 1000000000 / $n")" "$(calc "$fold * 1000000000 / $n")" \
    "${ns_per_uid[$n]}" "$free_s" "$(calc "$chg / ($chain + $write_s + $free_s)")"
  last=$n
done
rm -f "$work/fresh.txt"

# The largest list, changed, in 128 MiB of address space; run in the work
# folder, so that the lines name the list as run.txt.
cp "$work/stale.txt" "$work/run.txt"
rm -f "$work/stale.txt"
tool_path=$(realpath "$tool")
limited() { (cd "$work" && ulimit -v 131072 && "$tool_path" run.txt); }
if out=$(limited 2>&1); status=0; then :; else status=$?; fi
again=$(limited 2>&1 || true)
printf 'ulimit -v 131072, %s uids changed: exit %s, "%s"; run again: "%s"\n' \
  "$last" "$status" "$(echo "$out" | tr '\n' '|' | sed 's/|$//')" "$again"
[ "$status" = 0 ] && [[ "$again" == "No changes detected:"* ]] || all_met=0
rm -f "$work/run.txt"

printf 'count:0\nversion:1\nversion_hash:%s\n' 00000000000000000000000000000000 >"$work/small.txt"
repeat=200
startup() {
  local start=$EPOCHREALTIME
  for _ in $(seq $repeat); do "$@" >/dev/null; done
  calc "($EPOCHREALTIME - $start) / $repeat"
}
: >"$work/times"
for _ in $(seq "$runs"); do
  echo "tool $(startup "$tool" "$work/small.txt")" >>"$work/times"
  echo "hello $(startup "$build/bench/hello")" >>"$work/times"
done
tool_start=$(awk '$1 == "tool" { print $2 }' "$work/times" | median)
hello_start=$(awk '$1 == "hello" { print $2 }' "$work/times" | median)
ratio=$(calc "$tool_start / $hello_start")
printf 'start-up: three-line list %.2f ms, one-line C++ program %.2f ms, ratio %.2f (goal at most 1.3): %s\n' \
  "$(calc "$tool_start * 1000")" "$(calc "$hello_start * 1000")" "$ratio" \
  "$(calc "$ratio <= 1.3" | sed 's/1/met/;s/0/MISSED/')"
echo "* below ten million uids only the memory goal applies"
[ "$all_met" = 1 ] && echo "all goals met" || echo "some goals MISSED"
