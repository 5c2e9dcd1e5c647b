#!/usr/bin/env bash
# A long fuzzing campaign for the package reader on every core, then a replay of everything it
# kept under both sanitizers.
#   tests/fuzz/campaign.sh [EXECUTIONS [WORKERS]]      (defaults: 10000000 and the number of cores)
#
# The campaign runs the optimised AddressSanitizer build (preset fuzz): each worker runs its share
# of the executions on one shared corpus, which starts from the committed regression corpus and
# from what an earlier campaign kept. Allocation stacks are not collected during the campaign (they
# cost more than half the speed); the replay that follows, by the Debug build under AddressSanitizer
# and UndefinedBehaviorSanitizer (preset asan), runs every corpus input and every crash input once
# with full reports.
#
# Work folder: build/fuzz/campaign (corpus/, artifacts/, campaign.log, fuzz-N.log: one per worker,
# replay.log).
# Exit status 0 only when every worker ran its share without a finding and the replay passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
total=${1:-10000000}
workers=${2:-$(nproc)}
if ! [[ $total =~ ^[1-9][0-9]*$ && $workers =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [EXECUTIONS [WORKERS]]" >&2
  exit 2
fi
share=$(( (total + workers - 1) / workers ))
max_len=12288  # three of the reader's 4 KiB reads

scripts/setup.sh all
for preset in fuzz asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target fuzz_package_reader
done

work=$root/build/fuzz/campaign
mkdir -p "$work/corpus" "$work/artifacts"
cd "$work"
rm -f fuzz-*.log campaign.log replay.log
echo "campaign: $workers workers x $share executions, inputs of up to $max_len bytes, in $work"
started=$SECONDS
status=0
ASAN_OPTIONS=malloc_context_size=0:quarantine_size_mb=64 \
  "$root/build/fuzz/tests/fuzz/fuzz_package_reader" \
  -jobs="$workers" -workers="$workers" -runs="$share" -max_len=$max_len -timeout=10 \
  -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
  corpus "$root/tests/fuzz/corpus" > campaign.log 2>&1 || status=$?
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
     "$(find corpus -type f | wc -l) corpus inputs, $findings findings, fuzzer status $status"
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
if "$root/build/asan/tests/fuzz/fuzz_package_reader" -runs=0 -max_len=$max_len \
     "$replay" corpus artifacts > replay.log 2>&1; then
  grep -E 'INITED|Done' replay.log | tail -n 2
else
  tail -n 40 replay.log >&2
  status=1
fi
exit "$status"
