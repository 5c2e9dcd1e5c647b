#!/usr/bin/env bash
# Builds the Windows release bundle and its bill of materials:
#   scripts/build-bundle.sh [--no-build] [OUTDIR]     (default build/release)
# gives OUTDIR/kx28t-update-<version>-windows.zip and OUTDIR/kx28t-update-<version>-windows.zip.spdx.json.
#
# The zip holds the signed 32-bit kx28t-update.exe (build/release/win32, made by
# scripts/build-windows.sh), install.cmd and detect.ps1 (deploy/windows, as the 32-bit build configured
# them with its version and firmware revision: build/mingw32/deploy/windows), README.txt (the
# administrators' README: tools/admin-doc.py text), THIRD-PARTY-NOTICES.txt (tools/notices.py, from
# the link maps of the updater and of the verifier it carries) and SHA256SUMS of those files. Text
# files have CRLF line ends. Entries are sorted and stamped with SOURCE_DATE_EPOCH (default: the time
# of the last commit), so the same sources give the same bytes (tools/make-bundle.py).
#
# What is missing is built first: the native tree (its package is the one the Windows programs
# carry), then the Windows programs. --no-build assembles from what is built and builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
build=1
if [ "${1:-}" = --no-build ]; then build=0; shift; fi
out=${1:-build/release}
mkdir -p "$out"
out=$(cd "$out" && pwd)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}

command -v python3 >/dev/null || scripts/setup.sh all

updater=build/mingw32/updater/kx28t-update.exe
verifier=build/mingw32/verifier/pkgauth.exe
if [ $build = 1 ]; then
  [ -f build/native/CMakeCache.txt ] || cmake --preset native
  cmake --build --preset native -j "$jobs"
  if [ ! -f build/mingw32/CMakeCache.txt ] || [ ! -f build/release/win32/kx28t-update.exe ]; then
    scripts/build-windows.sh
  else
    cmake --build --preset mingw32 -j "$jobs"
    cmp -s "$updater" build/release/win32/kx28t-update.exe || scripts/build-windows.sh
  fi
fi
cmp -s "$updater" build/release/win32/kx28t-update.exe || {
  echo "build-bundle: build/release/win32/kx28t-update.exe is not the build's $updater (scripts/build-windows.sh)" >&2
  exit 1
}
for f in "$updater.map" "$verifier" "$verifier.map" build/mingw32/deploy/windows/install.cmd build/mingw32/deploy/windows/detect.ps1; do
  [ -f "$f" ] || { echo "build-bundle: $f was not built" >&2; exit 1; }
done

cache() { sed -n "s/^$1:[A-Z]*=//p" "$2"; }
version=$(cache CMAKE_PROJECT_VERSION build/mingw32/CMakeCache.txt)
objdump=$(cache CMAKE_OBJDUMP build/mingw32/CMakeCache.txt)
[ -n "$version" ] && [ -n "$objdump" ] || { echo "build-bundle: no version or objdump in build/mingw32/CMakeCache.txt" >&2; exit 1; }

zip=$out/kx28t-update-$version-windows.zip
staging=$(mktemp -d "$out/.bundle.XXXXXX")
trap 'rm -rf "$staging"' EXIT

python3 tools/admin-doc.py text >"$staging/README.txt"
python3 tools/notices.py --build-dir build/mingw32 --objdump "$objdump" \
  --program "kx28t-update.exe=$updater" --program "pkgauth.exe (inside kx28t-update.exe)=$verifier" \
  --title "KX28T firmware updater $version for Windows: third-party notices" \
  -o "$staging/THIRD-PARTY-NOTICES.txt"
python3 tools/make-bundle.py -o "$zip" \
  --binary kx28t-update.exe=build/release/win32/kx28t-update.exe \
  --text install.cmd=build/mingw32/deploy/windows/install.cmd \
  --text detect.ps1=build/mingw32/deploy/windows/detect.ps1 \
  --text README.txt="$staging/README.txt" \
  --text THIRD-PARTY-NOTICES.txt="$staging/THIRD-PARTY-NOTICES.txt"
python3 tools/sbom.py --deliverable "$zip" --build-dir build/mingw32 --objdump "$objdump" \
  --program "kx28t-update.exe=$updater" --embedded "kx28t-update.exe=pkgauth.exe=$verifier"

echo "Windows bundle: $zip"
echo "Bill of materials: $zip.spdx.json"
sha256sum "$zip"
