#!/usr/bin/env bash
# Measures uidlist against the floors of its work and prints a table with
# each goal's ratio, then what each form of pass 1 buys.
#
#   bench/run_bench.sh [SIZES...]   default: 100000 1000000 10000000 100000000
#
# For each size it generates three lists (bench/make_list.cc): a fresh
# list of random uids (version 4), a fresh list of time-ordered ones (the
# UUIDv7 layout: a 48-bit millisecond time, version 7, variant bits, the
# rest random) and a stale list of random uids. Then it runs RUNS times
# (default 5), interleaved so that noise on the machine hits the tool and
# its floors alike: the tool unchanged on both fresh lists, on every
# processor it may use and on one (`taskset -c` one CPU); the floors; the
# forms of pass 1 (bench/first_pass.cc) on both fresh lists; the tool on a
# copy of the stale list (changed, rewritten with fsync, the page cache
# synced first); the replace floor and the write floor. Each figure is the
# median of its runs.
#
# The floors (bench/floors.cc):
#   chain    the chain of the set hash alone, the short step where the
#            order allows: the fold over the list's uids, decoded, their
#            lane hashes and halves computed beforehand; on the same uids
#            as each list. The floor of every goal.
#   chain8   the same with eight steps a lane every time (shown)
#   fold     the tool's fold over the decoded uids in memory, their hashes
#            computed on the way (shown)
#   read     the file read through a buffer of the tool's size
#   write    the same bytes written to a new file, then fsync
#   replace  the same bytes to a new file, fsync, renamed over an old file
#            of the same size (freeing its blocks, which on ext4 mounted
#            with discard waits for the device), fsync of the folder: what
#            any rewrite that never loses the list pays
# Goals, each a ratio to the chain floor of the same uids measured in the
# same run, from ten million uids up (below, the start of a process, about
# 1.5 ms, weighs on the ratios; they are shown): unchanged at most 1.25 on
# random uids and 1.3 on time-ordered ones; one core at most 1.6; changed
# at most 1.15 times the chain floor plus the replace floor; peak memory
# (the largest resident set of the three runs) at most 8 MiB at every
# size.
#
# Last, the largest list again, changed, under `ulimit -v 131072` (128 MiB
# of address space): it must be checked and rewritten, and read back
# unchanged. Then start-up: the tool on a three-line list against a C++
# program that prints one line, at most 1.3 times it.
#
# Needs the benchmark targets: cmake --preset release
# -DUIDLIST_BUILD_BENCHMARKS=ON && cmake --build --preset release
# The lists of 100 000 000 uids are 3.3 GB each; about 18 GB of disk are
# used in $TMPDIR and removed afterwards, and the floors of that size take
# 3.2 GB of memory.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
tool=$build/uidlist
floors=$build/bench/floors
first_pass=$build/bench/first_pass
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

# The forms of pass 1 that the second table shows, each against the one
# the tool runs (tool on several processors, one-thread on one) or another
# form (two-threads: the tool's own on two processors), as
# "form|what it is|the form it is measured against|processors".
forms=(
  "one-thread|no worker thread: the reading thread folds|tool|all"
  "two-threads|no hashing thread: the reading one and the worker hash|tool|all"
  "eight-step|eight steps a lane every time, not the short step|tool|all"
  "hash-on-reader|two threads: every batch hashed by the reading one|two-threads|all"
  "hash-on-worker|two threads: every batch hashed by the worker|two-threads|all"
  "x86-64|the kernel for any x86-64, not the one for AVX2|tool|all"
  "short-step-one-thread|one processor: the short step, uids hashed a block ahead|one-thread|one"
  "x86-64-one-thread|one processor: the kernel for any x86-64|one-thread|one"
)

# One CPU for the one-core rows: the first this process may run on.
one_cpu=$(taskset -cp $$ | sed 's/.*: //; s/[-,].*//')
# The file to time first_pass on for the list of `shape`.
list_of() { if [ "$1" = random ]; then echo "$work/fresh.txt"; else echo "$work/time.txt"; fi; }
all_met=1
form_rows=()
printf '%-10s %7s %-7s %8s %9s %12s %11s %8s %8s %15s %9s %5s\n' \
  N MB uids chain_s unch_s unch/chain 1core/chain chg_s repl_s chg/chain+repl peak_MiB ok
for n in "${sizes[@]}"; do
  $build/bench/make_list "$n" "$work/fresh.txt" fresh lf upper random
  $build/bench/make_list "$n" "$work/time.txt" fresh lf upper time
  $build/bench/make_list "$n" "$work/stale.txt" stale
  bytes=$(stat -c %s "$work/fresh.txt")
  : >"$work/times"
  for _ in $(seq "$runs"); do
    cat "$work/fresh.txt" "$work/time.txt" >/dev/null  # in the page cache
    for shape in random time; do
      list=$(list_of $shape)
      echo "unch.$shape $(wall "$tool" "$list")" >>"$work/times"
      echo "one.$shape $(wall taskset -c "$one_cpu" "$tool" "$list")" >>"$work/times"
      echo "chain.$shape $("$floors" chain "$shape" "$n")" >>"$work/times"
      echo "chain8.$shape $("$floors" chain8 "$shape" "$n")" >>"$work/times"
      echo "fold.$shape $("$floors" fold "$shape" "$n")" >>"$work/times"
      if [ "$n" -ge 10000000 ]; then
        for entry in "tool|||all" "one-thread|||one" "read-only|||all" \
                    "read-only-one-thread|||one" "${forms[@]}"; do
          IFS='|' read -r form _ _ cpus <<<"$entry"
          run=("$first_pass" "$form" "$list")
          [ "$cpus" = one ] && run=(taskset -c "$one_cpu" "${run[@]}")
          echo "form.$form.$shape $(wall "${run[@]}")" >>"$work/times"
        done
      fi
    done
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
  cp "$work/stale.txt" "$work/run.txt"
  peak=$(peak_kib "$tool" "$work/run.txt")
  for list in "$work/fresh.txt" "$work/time.txt"; do
    kib=$(peak_kib "$tool" "$list")
    peak=$(( kib > peak ? kib : peak ))
  done
  rm -f "$work/run.txt"
  peak_mib=$(calc "$peak / 1024")
  chg=$(of chg) repl=$(of repl) read_s=$(of read) write_s=$(of write)
  chg_ratio=$(calc "$chg / ($(of chain.random) + $repl)")
  for shape in random time; do
    chain=$(of chain.$shape) unch=$(of unch.$shape) one=$(of one.$shape)
    unch_ratio=$(calc "$unch / $chain")
    one_ratio=$(calc "$one / $chain")
    unch_goal=$([ $shape = random ] && echo 1.25 || echo 1.30)
    if [ "$n" -ge 10000000 ]; then
      met=$(calc "$unch_ratio <= $unch_goal && $one_ratio <= 1.6 && $peak_mib <= 8")
      [ $shape = random ] && met=$(calc "$met && $chg_ratio <= 1.15")
    else
      met=$(calc "$peak_mib <= 8")
    fi
    [ "$met" = 1 ] || all_met=0
    if [ $shape = random ]; then
      printf '%-10s %7.1f %-7s %8.3f %9.3f %7.2f/%.2f %6.2f/1.60 %8.3f %8.3f %10.2f/1.15 %5.1f/8.0 %5s\n' \
        "$n" "$(calc "$bytes / 1000000")" "$shape" "$chain" "$unch" "$unch_ratio" \
        "$unch_goal" "$one_ratio" "$chg" "$repl" "$chg_ratio" "$peak_mib" \
        "$(if [ "$met" != 1 ]; then echo MISSED; elif [ "$n" -ge 10000000 ]; then echo met; else echo 'met*'; fi)"
    else
      printf '%-10s %7s %-7s %8.3f %9.3f %7.2f/%.2f %6.2f/1.60 %8s %8s %15s %9s %5s\n' \
        "" "" "$shape" "$chain" "$unch" "$unch_ratio" "$unch_goal" "$one_ratio" \
        "" "" "" "" \
        "$(if [ "$met" != 1 ]; then echo MISSED; elif [ "$n" -ge 10000000 ]; then echo met; else echo 'met*'; fi)"
    fi
    per() { calc "$1 * 1000000000 / $n"; }
    printf '%10s ns/uid: chain %.1f, eight-step chain %.1f, the worker'"'"'s fold hashing the decoded uids itself %.1f; tool unchanged %.1f, one core %.1f\n' '' \
      "$(per "$chain")" "$(per "$(of chain8.$shape)")" "$(per "$(of fold.$shape)")" \
      "$(per "$unch")" "$(per "$one")"
    if [ "$n" -ge 10000000 ]; then
      printf '%10s pass 1 alone: %.3f s on every processor, %.3f s on one; the reading alone (no chain, no hashes): %.3f s handing the uids to a worker, %.3f s on one processor\n' '' \
        "$(of form.tool.$shape)" "$(of form.one-thread.$shape)" \
        "$(of form.read-only.$shape)" "$(of form.read-only-one-thread.$shape)"
      for entry in "${forms[@]}"; do
        IFS='|' read -r form what against _ <<<"$entry"
        form_rows+=("$(printf '%-10s %-7s %-60s %7.3f %7.3f %6.2f' "$n" "$shape" "$what" \
          "$(of form.$form.$shape)" "$(of form.$against.$shape)" \
          "$(calc "$(of form.$form.$shape) / $(of form.$against.$shape)")")")
      done
    fi
  done
  printf '%10s read %.3f s, write %.3f s, replace %.3f s\n' '' "$read_s" "$write_s" "$repl"
  last=$n
done
rm -f "$work/fresh.txt" "$work/time.txt"

if [ ${#form_rows[@]} -gt 0 ]; then
  echo
  echo "What each form buys: pass 1 alone (bench/first_pass), the form against the tool's own (a ratio above 1.05 is what the tool's form buys):"
  printf '%-10s %-7s %-60s %7s %7s %6s\n' N uids form form_s tool_s ratio
  printf '%s\n' "${form_rows[@]}"
  echo
fi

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
[ "$(calc "$ratio <= 1.3")" = 1 ] || all_met=0
echo "* below ten million uids only the memory goal applies"
[ "$all_met" = 1 ] && echo "all goals met" || echo "some goals MISSED"
