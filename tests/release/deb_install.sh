#!/usr/bin/env bash
# The Debian package of the Linux updater as it ships (scripts/build-deb.sh): built twice, in two
# folders a second apart, it gives the same bytes; lintian finds no error and no warning that the
# package does not explain; installed into a fresh Debian root of its own (debootstrap minbase with
# man-db, cached), the program runs there and reports its version, man shows the installed page
# without a warning, and a purge leaves the root as it was.
#   deb_install.sh SOURCE_DIR WORK_DIR
# Exits with 77 and the reason where the root cannot be had (not root, no debootstrap, no mirror).
set -euo pipefail

src=$1
work=$2
skip() { echo "SKIP: $*" >&2; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"

# Two builds of the same binary, in different folders at different times.
"$src/scripts/build-deb.sh" "$work/first" >/dev/null
sleep 1.1
deb=$("$src/scripts/build-deb.sh" "$work/second")
cmp "$work/first/$(basename "$deb")" "$deb" || fail "two builds of the package differ"
# The package the test command made (scripts/test.sh) is that one too.
shipped=$src/build/release/deb/$(basename "$deb")
if [ -f "$shipped" ]; then
  cmp "$shipped" "$deb" || fail "$shipped is not the package this source and binary make"
fi
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "kx28t-update_${version}_$(dpkg --print-architecture).deb" ] || fail "package file name $(basename "$deb")"

# Every member is root:root and carries the commit's time.
epoch=$(git -C "$src" log -1 --format=%ct)
stamp=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M')
bad=$(dpkg-deb -c "$deb" | awk -v s="$stamp" '$2 != "root/root" || ($4 " " $5) != s')
[ -z "$bad" ] || fail "members not root/root or not of the commit's time ($stamp):
$bad"

command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh all)"
if ! lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.out" 2>&1; then
  cat "$work/lintian.out"
  fail "lintian"
fi
cat "$work/lintian.out"

# A fresh root: debootstrap minbase with man-db, made once and cached; each run works on a copy.
[ "$(id -u)" = 0 ] || skip "installing into a fresh root needs root (chroot)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (package debootstrap)"
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -1 || true)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) bookworm .*/\2/p' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -1 || true)
[ -n "$mirror" ] || skip "no Debian mirror in /etc/apt/sources.list.d or /etc/apt/sources.list"
cache=${XDG_CACHE_HOME:-$HOME/.cache}/kx28t
key=$(printf 'minbase man-db %s' "$mirror" | sha256sum | cut -c1-16)
base=$cache/deb-root-$key
mkdir -p "$cache"
(
  flock 9
  if [ ! -f "$base/ready" ]; then
    rm -rf --one-file-system "$base.tmp" "$base"
    if ! debootstrap --variant=minbase --include=man-db bookworm "$base.tmp" "$mirror" >"$cache/deb-root.log" 2>&1; then
      rm -rf --one-file-system "$base.tmp"
      echo "debootstrap from $mirror failed (see $cache/deb-root.log)" >"$cache/deb-root.failed"
      exit 77
    fi
    rm -rf "$base.tmp/var/cache/apt/archives/"*.deb
    touch "$base.tmp/ready"
    mv "$base.tmp" "$base"
  fi
) 9>"$cache/deb-root.lock" || { [ $? = 77 ] && skip "$(cat "$cache/deb-root.failed")"; fail "making the root"; }

root=$work/root
cp -a "$base" "$root"
listing() {
  (cd "$root" && find . -xdev \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache/man -o -path ./tmp \) -prune -o -printf '%M %u %g %p\n' | LC_ALL=C sort)
}
listing >"$work/before"
cp "$deb" "$root/tmp/kx28t-update.deb"
chroot "$root" dpkg -i /tmp/kx28t-update.deb
rm "$root/tmp/kx28t-update.deb"

out=$(chroot "$root" /usr/sbin/kx28t-update --version)
[ "$out" = "kx28t-update $version" ] || fail "--version printed '$out'"
chroot "$root" env MANWIDTH=80 LC_ALL=C.UTF-8 man -l /usr/share/man/man8/kx28t-update.8.gz >"$work/man.out" 2>"$work/man.err" ||
  fail "man -l: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man -l warned: $(cat "$work/man.err")"
grep -q '^EXIT STATUS' "$work/man.out" || fail "the installed page has no EXIT STATUS"

chroot "$root" dpkg --purge kx28t-update
if chroot "$root" dpkg-query -W kx28t-update 2>/dev/null; then
  fail "dpkg still knows kx28t-update after the purge"
fi
listing >"$work/after"
diff -u "$work/before" "$work/after" || fail "the purge left the root changed"
rm -rf --one-file-system "$root"
echo "PASS: package $version built reproducibly, lintian clean, installed, run, read and purged"
