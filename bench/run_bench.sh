#!/usr/bin/env bash
# Measures uidlist against the floors of its work and prints a table.
#
#   bench/run_bench.sh [SIZES...]   default: 100000 1000000 10000000 100000000
#
# For each size it generates a fresh list, a fresh list of uids with
# eight leading zero digits and a stale list, then runs RUNS times (default
# 5), interleaved so that noise on the machine hits the tool and its floors
# alike: the tool on the fresh list (unchanged), on the list of leading
# zeros, and on the fresh list with `taskset -c` one CPU; the floors; the
# tool on a copy of the stale list (changed, rewritten with fsync, the page
# cache synced first); the replace floor and the write floor. Each figure
# is the median of its runs.
#
# The floors (bench/floors.cc):
#   split  the chain of the set hash alone on its split form: the fold over
#          decoded uids whose lane hashes and half-absorbed lanes were
#          computed beforehand; on random uids (split) and on uids of
#          leading zeros (splitz), where the running value is nearly always
#          the higher and the short step nearly always taken
#   chain8 the same with eight steps a lane every time, by conditional
#          moves: the floor before the split form
#   avx2   the tool's own chain where the processor has AVX2 (Avx2Fold):
#          the fold over N decoded uids, each uid's lane hash computed in
#          the chain's own instructions; shown, not a goal
#   read   the file read through a buffer of the tool's size
#   write  the same bytes written to a new file, then fsync
#   replace  the same bytes to a new file, fsync, renamed over an old file
#          of the same size (freeing its blocks, which on ext4 mounted with
#          discard waits for the device), fsync of the folder: what any
#          rewrite that never loses the list pays
# Goals: from ten million uids up, unchanged at most 1.3 times the split
# floor, one core at most 1.6 times it, changed at most 1.15 times the
# split floor plus the replace floor (below that the start of a process,
# about 1.5 ms, weighs on the ratios; they are shown); peak memory (the
# maximum resident set of either run) at most 8 MiB at every size. The
# list of leading zeros is shown against its own split floor.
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

# One CPU for the one-core row: the first this process may run on.
one_cpu=$(taskset -cp $$ | sed 's/.*: //; s/[-,].*//')
printf '%-10s %7s %8s %8s %8s %11s %11s %11s %8s %8s %15s %9s %5s\n' \
  N MB split_s splitz_s chain8_s unch/split zeros/splz 1core/split \
  chg_s repl_s chg/split+repl peak_MiB ok
all_met=1
for n in "${sizes[@]}"; do
  $build/bench/make_list "$n" "$work/fresh.txt" fresh
  $build/bench/make_list "$n" "$work/zeros.txt" fresh lf upper zeros
  $build/bench/make_list "$n" "$work/stale.txt" stale
  bytes=$(stat -c %s "$work/fresh.txt")
  : >"$work/times"
  for _ in $(seq "$runs"); do
    cat "$work/fresh.txt" "$work/zeros.txt" >/dev/null  # in the page cache
    echo "unch $(wall "$tool" "$work/fresh.txt")" >>"$work/times"
    echo "zeros $(wall "$tool" "$work/zeros.txt")" >>"$work/times"
    echo "one $(wall taskset -c "$one_cpu" "$tool" "$work/fresh.txt")" >>"$work/times"
    echo "split $("$floors" split "$n")" >>"$work/times"
    echo "splitz $("$floors" split "$n" zeros)" >>"$work/times"
    echo "chain $("$floors" chain "$n")" >>"$work/times"
    echo "chainz $("$floors" chain "$n" zeros)" >>"$work/times"
    echo "avx2 $("$floors" avx2 "$n" || echo nan)" >>"$work/times"
    echo "read $("$floors" stream "$work/fresh.txt")" >>"$work/times"
    # The page cache synced before each timed changed run, so that the
    # copy that made the stale list is not written back during it.
    cp "$work/stale.txt" "$work/run.txt"; sync
    echo "chg $(wall "$tool" "$work/run.txt")" >>"$work/times"
    cp "$work/stale.txt" "$work/old.txt"; sync
    echo "repl $("$floors" replace "$work/stale.txt" "$work/old.txt")" >>"$work/times"
    rm -f "$work/out.txt"; sync
    echo "write $("$floors" write "$work/stale.txt" "$work/out.txt")" >>"$work/times"
  done
  rm -f "$work/out.txt" "$work/old.txt"
  of() { awk -v k="$1" '$1 == k { print $2 }' "$work/times" | median; }
  unch=$(of unch) zeros=$(of zeros) one=$(of one) split=$(of split)
  splitz=$(of splitz) chain=$(of chain) chainz=$(of chainz) read_s=$(of read)
  avx2=$(of avx2)
  chg=$(of chg) repl=$(of repl) write_s=$(of write)
  cp "$work/stale.txt" "$work/run.txt"
  peak_changed=$(peak_kib "$tool" "$work/run.txt")
  peak_unchanged=$(peak_kib "$tool" "$work/fresh.txt")
  peak=$(( peak_changed > peak_unchanged ? peak_changed : peak_unchanged ))
  rm -f "$work/run.txt"

  unch_ratio=$(calc "$unch / $split")
  zeros_ratio=$(calc "$zeros / $splitz")
  one_ratio=$(calc "$one / $split")
  chg_ratio=$(calc "$chg / ($split + $repl)")
  peak_mib=$(calc "$peak / 1024")
  if [ "$n" -ge 10000000 ]; then
    met=$(calc "$unch_ratio <= 1.3 && $one_ratio <= 1.6 && $chg_ratio <= 1.15 && $peak_mib <= 8")
  else
    met=$(calc "$peak_mib <= 8")
  fi
  [ "$met" = 1 ] || all_met=0
  printf '%-10s %7.1f %8.3f %8.3f %8.3f %6.2f/1.30 %11.2f %6.2f/1.60 %8.3f %8.3f %10.2f/1.15 %5.1f/8.0 %5s\n' \
    "$n" "$(calc "$bytes / 1000000")" "$split" "$splitz" "$chain" \
    "$unch_ratio" "$zeros_ratio" "$one_ratio" "$chg" "$repl" "$chg_ratio" \
    "$peak_mib" \
    "$(if [ "$met" != 1 ]; then echo MISSED; elif [ "$n" -ge 10000000 ]; then echo met; else echo 'met*'; fi)"
  per() { calc "$1 * 1000000000 / $n"; }
  printf '%10s ns/uid: split %.1f (zeros %.1f), eight-step %.1f (zeros %.1f), the tool'"'"'s AVX2 chain %s; tool unchanged %.1f, zeros %.1f, one core %.1f; read %.3f s, write %.3f s, replace %.3f s\n' '' \
    "$(per "$split")" "$(per "$splitz")" "$(per "$chain")" "$(per "$chainz")" \
    "$(if [ "$avx2" = nan ]; then echo 'none here'; else printf '%.1f' "$(per "$avx2")"; fi)" \
    "$(per "$unch")" "$(per "$zeros")" "$(per "$one")" "$read_s" "$write_s" "$repl"
  last=$n
done
rm -f "$work/zeros.txt"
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
