#!/usr/bin/env bash
# Builds the updater and runs it on the default simulated machine, as a user would see it.
# Options are passed to kx28t-sim (see kx28t-sim --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset native && cmake --build --preset native --target kx28t-sim; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the build failed" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec build/native/sim/kx28t-sim "$@"
