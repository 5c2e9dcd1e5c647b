#!/usr/bin/env bash
# Builds the updater and runs it on the default simulated machine, as a user would see it.
# Options are passed to kx28t-sim (see kx28t-sim --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
cmake --preset native >/dev/null
cmake --build --preset native --target kx28t-sim >/dev/null
exec build/native/sim/kx28t-sim "$@"
