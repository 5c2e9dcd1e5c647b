#!/usr/bin/env bash
# Times a complete update on the simulated drive with the virtual clock, so the protocol's fixed
# waits (the 500 ms polls, the 5-second flash write) cost nothing and what remains is the host side:
#   first   start to the first WRITE BUFFER piece (the run is cut there by failing that piece)
#   full    the complete update
#   stand   the complete update with a stand-in verifier that exits 0 at once (our own code alone)
# and reports the peak memory (maximum resident set) of one complete run.
#   bench/update/run.sh [BUILD_DIR]     (default build/native)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/native}
sim="$build/sim/kx28t-sim"
[ -x "$sim" ] || { echo "no $sim: build the kx28t-sim target first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/setup.sh all)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\nexit 0\n' > "$work/accept.sh"
chmod 700 "$work/accept.sh"
mkdir "$work/tmp"
export TMPDIR="$work/tmp"

base="$sim --virtual-clock --keys x"
# Each command must behave as described before it is timed (the cut run exits with 2, so hyperfine
# is told to accept a failing status).
$base >/dev/null || { echo "the complete update failed" >&2; exit 1; }
status=0; $base --fail '3b#2:ioctl=1117' >/dev/null || status=$?
[ "$status" = 2 ] || { echo "the cut run ended with $status, not 2" >&2; exit 1; }

hyperfine -N -i --warmup 5 --min-runs 50 --export-json "$work/times.json" \
  -n first "$base --fail 3b#2:ioctl=1117" \
  -n full "$base" \
  -n stand "$base --verifier $work/accept.sh"

peak=$(/usr/bin/time -f %M $base 2>&1 >/dev/null | tail -1)
python3 - "$work/times.json" "$peak" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
ms = lambda n: r[n]["mean"] * 1000
sd = lambda n: r[n]["stddev"] * 1000
print(f"start to first WRITE BUFFER {ms('first'):.1f} ms ± {sd('first'):.1f}, "
      f"complete update {ms('full'):.1f} ms ± {sd('full'):.1f}, "
      f"with a stand-in verifier {ms('stand'):.1f} ms ± {sd('stand'):.1f}; "
      f"verifier share {(ms('full') - ms('stand')) / ms('full') * 100:.0f} %; "
      f"peak memory {int(sys.argv[2]) / 1024:.1f} MiB")
# Processor time (user + system, the verifier child included), which a busy machine disturbs less.
cpu = lambda n: (r[n]["user"] + r[n]["system"]) * 1000
print(f"processor time: complete update {cpu('full'):.1f} ms, with a stand-in verifier "
      f"{cpu('stand'):.1f} ms; verifier share {(cpu('full') - cpu('stand')) / cpu('full') * 100:.0f} %")
PY
