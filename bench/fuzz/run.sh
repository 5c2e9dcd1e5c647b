#!/usr/bin/env bash
# The outcome fuzzer's rate in executions per second, the same inputs for each build and setting:
#   huge   the fuzz-ub build as a campaign runs it (large blocks in huge pages)
#   small  the same build with KX28T_OUTCOME_SMALL_PAGES=1 (large blocks from malloc): the peer
#   asan   the fuzz build (AddressSanitizer), when it has been built
# Each run starts from an empty corpus and the seeds, with the same libFuzzer seed and RUNS
# executions; the rates are given with their ratio to small's.
#   bench/fuzz/run.sh [RUNS [BUILD_DIR]]   (defaults 3000 and build/fuzz-ub; build first:
#     cmake --preset fuzz-ub && cmake --build --preset fuzz-ub --target fuzz_update_outcome)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-3000}
ub=${2:-build/fuzz-ub}/tests/fuzz/fuzz_update_outcome
asan=build/fuzz/tests/fuzz/fuzz_update_outcome
[ -x "$ub" ] || { echo "no $ub: build the fuzz-ub preset's fuzz_update_outcome first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The seeds, written once by the fuzzer itself.
KX28T_OUTCOME_SEEDS="$work/seeds" "$ub" -runs=0 "$work/seeds" > "$work/seeds.log" 2>&1 ||
  { tail -n 20 "$work/seeds.log" >&2; exit 1; }

rate() {  # NAME COMMAND...: prints the executions per second of one run
  local name=$1; shift
  rm -rf "$work/corpus"; mkdir "$work/corpus"
  local start end
  start=$(date +%s.%N)
  "$@" -seed=1 -runs="$runs" -max_len=512 -timeout=30 -print_final_stats=1 \
       -artifact_prefix="$work/" "$work/corpus" "$work/seeds" > "$work/$name.log" 2>&1 ||
    { echo "$name: the fuzzer failed" >&2; tail -n 20 "$work/$name.log" >&2; exit 1; }
  end=$(date +%s.%N)
  local executed
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
  python3 -c "print(f'{$executed / ($end - $start):.1f}')"
}

small=$(KX28T_OUTCOME_SMALL_PAGES=1 rate small "$ub")
huge=$(rate huge "$ub")
printf '%-6s %10s %8s\n' build exec/s ratio
printf '%-6s %10s %8s\n' small "$small" 1.00
printf '%-6s %10s %8s\n' huge "$huge" "$(python3 -c "print(f'{$huge / $small:.2f}')")"
if [ -x "$asan" ]; then
  a=$(ASAN_OPTIONS=malloc_context_size=0:quarantine_size_mb=64 rate asan "$asan")
  printf '%-6s %10s %8s\n' asan "$a" "$(python3 -c "print(f'{$a / $small:.2f}')")"
fi
