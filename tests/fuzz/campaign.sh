#!/usr/bin/env bash
# A long fuzzing campaign for the package reader (or the outcome of whole updates) on every core,
# then a replay of everything it kept under both sanitizers.
#   tests/fuzz/campaign.sh [EXECUTIONS [WORKERS [FUZZER]]]
#     defaults: 10000000, the number of cores, fuzz_package_reader; FUZZER fuzz_update_outcome
#     starts from the seeds it writes itself (the fault sweep's cases and the end-of-flash cases)
#
# The package reader's campaign runs the optimised AddressSanitizer build (preset fuzz); the outcome
# fuzzer's runs the optimised UndefinedBehaviorSanitizer build (preset fuzz-ub): its findings are
# broken promises, which it checks itself, and its runs fork children, which under AddressSanitizer
# cost about half the speed; in that build the large blocks a child fills come in huge pages
# (tests/fuzz/large_blocks.cpp). Each worker runs its share of the executions on one shared
# corpus, which starts from the committed regression corpus and from what an earlier campaign kept.
# Allocation stacks are not collected during the campaign (they cost more than half the speed); the
# replay that follows, by the Debug build under AddressSanitizer and UndefinedBehaviorSanitizer
# (preset asan), runs every corpus input and every crash input once with full reports.
#
# KX28T_CAMPAIGN_SECONDS=N ends the fuzzing after N seconds; the executions counted are then
# reported, and the status is 1 when they are fewer than asked for.
# KX28T_CAMPAIGN_FULL_LENGTH=1 lets mutations reach the longest input at once: by default libFuzzer
# raises its length limit only as coverage grows, so a short campaign from small seeds keeps to
# short inputs (for the outcome fuzzer: few records, few distinct faults in one run).
#
# Work folder: build/fuzz/campaign, or build/fuzz/campaign-update-outcome (corpus/, artifacts/,
# campaign.log, fuzz-N.log: one per worker, replay.log; seeds/ for the outcome fuzzer).
# Exit status 0 only when every worker ran its share without a finding and the replay passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
total=${1:-10000000}
workers=${2:-$(nproc)}
fuzzer=${3:-fuzz_package_reader}
if ! [[ $total =~ ^[1-9][0-9]*$ && $workers =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [EXECUTIONS [WORKERS [FUZZER]]]" >&2
  exit 2
fi
share=$(( (total + workers - 1) / workers ))
case $fuzzer in
  fuzz_package_reader)
    max_len=12288  # three of the reader's 4 KiB reads
    timeout=10
    rss=1024
    work=$root/build/fuzz/campaign
    seeds=$root/tests/fuzz/corpus
    preset=fuzz
    ;;
  fuzz_update_outcome)
    max_len=512  # 255 records of two bytes
    timeout=30
    rss=2048
    work=$root/build/fuzz/campaign-update-outcome
    seeds=$work/seeds
    preset=fuzz-ub
    export KX28T_OUTCOME_SEEDS=$seeds
    ;;
  *)
    echo "$0: no fuzzer $fuzzer (fuzz_package_reader, fuzz_update_outcome)" >&2
    exit 2
    ;;
esac

scripts/setup.sh all
for build in "$preset" asan; do
  cmake --preset "$build" >/dev/null
  cmake --build --preset "$build" --target "$fuzzer"
done
options=()  # the optional libFuzzer flags below
if [ -n "${KX28T_CAMPAIGN_SECONDS:-}" ]; then
  options+=(-max_total_time="$KX28T_CAMPAIGN_SECONDS")
fi
if [ "${KX28T_CAMPAIGN_FULL_LENGTH:-0}" = 1 ]; then
  options+=(-len_control=0)
fi

mkdir -p "$work/corpus" "$work/artifacts"
cd "$work"
rm -f fuzz-*.log campaign.log replay.log
echo "campaign: $workers workers x $share executions, inputs of up to $max_len bytes, in $work"
started=$SECONDS
status=0
ASAN_OPTIONS=malloc_context_size=0:quarantine_size_mb=64 \
  "$root/build/$preset/tests/fuzz/$fuzzer" \
  -jobs="$workers" -workers="$workers" -runs="$share" "${options[@]}" -max_len=$max_len -timeout=$timeout \
  -rss_limit_mb=$rss -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
  corpus "$seeds" > campaign.log 2>&1 || status=$?
elapsed=$(( SECONDS - started ))

executed=0
for log in fuzz-*.log; do
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ -z "$n" ]; then
    echo "$log: the worker ended without its statistics:" >&2
    tail -n 30 "$log" >&2
    status=1
    n=0
  fi
  executed=$(( executed + n ))
  echo "$log: $n executions; $(grep -E '(DONE|INITED) ' "$log" | tail -n 1)"
done
findings=$(find artifacts -type f | wc -l)
echo "campaign: $executed executions in $elapsed s ($(( executed / (elapsed > 0 ? elapsed : 1) )) per second)," \
     "$(find corpus -type f | wc -l) corpus inputs (the longest $(find corpus -type f -printf '%s\n' | sort -n | tail -n 1 | grep . || echo 0) bytes)," \
     "$findings findings, fuzzer status $status"
if [ "$findings" -ne 0 ]; then
  find artifacts -type f >&2
  status=1
fi
if [ "$executed" -lt "$total" ]; then
  echo "campaign: fewer executions than the $total asked for" >&2
  status=1
fi

# Every kept input and every finding once, with full reports under both sanitizers.
echo "replay under AddressSanitizer and UndefinedBehaviorSanitizer:"
replay=$(mktemp -d)
trap 'rm -rf "$replay"' EXIT
if "$root/build/asan/tests/fuzz/$fuzzer" -runs=0 -max_len=$max_len -timeout=$timeout \
     "$replay" corpus artifacts > replay.log 2>&1; then
  grep -E 'INITED|Done' replay.log | tail -n 2
else
  tail -n 40 replay.log >&2
  status=1
fi
exit "$status"
