#!/usr/bin/env bash
# Builds the Windows executables with MinGW-w64: the 32-bit product (preset mingw32) and the 64-bit
# build that the tests run under Wine (preset mingw64). Each build compiles its static mbed TLS from
# Debian's source package, as every build does (cmake/mbedtls.cmake).
#
# The package embedded in both is the native build's (build/native must be configured and built
# first, as scripts/test.sh does), so every executable carries byte for byte the same package.
# The executables come out of the build in their release form (manifest, version resource, debug
# information in <name>.debug beside them, Authenticode signature: cmake/windows_release.cmake); they
# and their debug files are copied to build/release/win32 and build/release/win64.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}

need_setup=0
for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix dpkg-source wine osslsigncode; do
  command -v "$tool" >/dev/null || need_setup=1
done
[ -f /etc/apt/sources.list.d/kx28t-deb-src.sources ] || need_setup=1
[ $need_setup = 0 ] || scripts/setup.sh all

native_cache=build/native/CMakeCache.txt
package=$(sed -n 's/^KX28T_PACKAGE_PATH:INTERNAL=//p' "$native_cache" 2>/dev/null || true)
if [ -z "$package" ] || [ ! -f "$package" ]; then
  echo "build-windows: no package from the native build; run: cmake --preset native && cmake --build --preset native" >&2
  exit 1
fi

# KX28T_WINDOWS_ONLY=win32 builds only the 32-bit product (what the release bundle ships).
for target in mingw32:mingw-i686.cmake:win32 mingw64:mingw-x86_64.cmake:win64; do
  IFS=: read -r preset toolchain dest <<<"$target"
  [ -z "${KX28T_WINDOWS_ONLY:-}" ] || [ "$KX28T_WINDOWS_ONLY" = "$dest" ] || continue
  cmake --preset "$preset" -DKX28T_WERROR=ON -DKX28T_PACKAGE_FILE="$package" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  mkdir -p "build/release/$dest"
  for program in updater/kx28t-update verifier/pkgauth; do
    for file in "$program.exe" "$program.debug"; do
      if [ ! -f "build/$preset/$file" ]; then
        echo "build-windows: build/$preset/$file was not built" >&2
        exit 1
      fi
      cp "build/$preset/$file" "build/release/$dest/"
    done
  done
done

echo
echo "Windows executables (build/release):"
(cd build/release && sha256sum win*/*.exe)
