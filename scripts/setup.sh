#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those missing (safe to run again; another
# apt run holding the package lock is waited for, up to ten minutes).
#   scripts/setup.sh demo   what the simulated update needs
#   scripts/setup.sh all    everything the test suite needs (cross builds, Wine, QEMU, fuzzing)
set -euo pipefail

# mbed TLS is built from Debian's source package of libmbedtls-dev's version (dpkg-dev unpacks it).
want=(cmake ninja-build g++ libmbedtls-dev dpkg-dev libgtest-dev)
if [ "${1:-demo}" = all ]; then
  want+=(clang-14 libclang-rt-14-dev libgtest-dev openssl faketime hyperfine jq time
         g++-mingw-w64-i686 g++-mingw-w64-x86-64 osslsigncode wine wine64
         qemu-system-x86 linux-image-amd64 busybox-static cpio kmod
         debootstrap linux-libc-dev e2fsprogs ansible-core ansible-lint devscripts
         lintian man-db groff-base python3 python3-apt)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo=; [ "$(id -u)" = 0 ] || sudo=sudo

# Source entries let every build fetch mbed TLS's Debian source package: copied from the binary
# entries, in whichever form the machine keeps them.
need_update=0
src=/etc/apt/sources.list.d/kx28t-deb-src
if [ ! -f "$src.sources" ] && [ ! -f "$src.list" ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src.sources" >/dev/null
    need_update=1
  elif grep -qs '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee "$src.list" >/dev/null
    need_update=1
  fi
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
  fi
fi
