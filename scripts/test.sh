#!/usr/bin/env bash
# Sets up, builds everything (native, sanitizers, Windows cross builds) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

start=$SECONDS
step() { printf '\n=== [%d s] %s\n' "$((SECONDS - start))" "$*"; }

step "setup"
scripts/setup.sh all

step "native build"
cmake --preset native -DKX28T_WERROR=ON
cmake --build --preset native -j "$jobs"

step "Debian package"
scripts/build-deb.sh

step "Windows builds"
scripts/build-windows.sh

step "Windows bundle"
scripts/build-bundle.sh

step "native tests"
ctest --preset native -j "$jobs"

step "sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake --preset asan -DKX28T_WERROR=ON
cmake --build --preset asan -j "$jobs"

step "tests under the sanitizers (Wine, QEMU and real-stack runs use the unsanitized Windows and guest programs, and the release checks read what ships, so they ran once above)"
ctest --preset asan -j "$jobs" -LE 'windows|qemu|realstack|release'
