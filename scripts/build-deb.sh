#!/usr/bin/env bash
# Builds the Debian package of the Linux updater from the native build (built first when needed):
#   scripts/build-deb.sh [OUTDIR]      (default build/release/deb)
# writes OUTDIR/kx28t-update_<version>_<arch>.deb, <version> the one of project(... VERSION ...) in
# CMakeLists.txt, and prints its path. The same binary gives the same bytes wherever and whenever it
# is packaged: the time of every file and of the archive is SOURCE_DATE_EPOCH (default: the time of
# the last commit), owners are root:root, names are sorted and compressed files carry no name or time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
outdir=${1:-$root/build/release/deb}
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
pkg=$root/packaging/debian

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

version=$(sed -n 's/^project([a-z0-9_]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "build-deb: no project version in CMakeLists.txt" >&2; exit 1; }
changelog_version=$(sed -n '1s/^kx28t-update (\([^)]*\)).*/\1/p' "$pkg/changelog")
if [ "$changelog_version" != "$version" ]; then
  echo "build-deb: packaging/debian/changelog begins with $changelog_version, the project is $version" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)

# The program, as the native build makes it now.
# One build at a time in the tree: package builds may run side by side (tests).
mkdir -p "$root/build"
(
  flock 8
  if [ ! -f "$root/build/native/build.ninja" ]; then
    (cd "$root" && cmake --preset native >/dev/null)
  fi
  cmake --build "$root/build/native" -j2 --target kx28t-update >/dev/null
) 8>"$root/build/.build-deb.lock"
program=$root/build/native/updater/kx28t-update

# The licence the copyright file gives mbed TLS must be the one of the source package the build used.
mbedtls_copyright=$(ls "$root"/build/native/mbedtls-src/mbedtls-*/debian/copyright 2>/dev/null | head -n 1)
if [ -n "$mbedtls_copyright" ]; then
  mbedtls_license=$(awk '/^Files: \*$/ {f=1; next} f && /^License:/ {print $2; exit}' "$mbedtls_copyright")
  if ! grep -qx "License: $mbedtls_license" <(awk '/^Files: mbedtls/ {f=1; next} f && /^License:/ {print; exit}' "$pkg/copyright"); then
    echo "build-deb: mbed TLS is under $mbedtls_license ($mbedtls_copyright); packaging/debian/copyright says otherwise" >&2
    exit 1
  fi
fi

stage=$(mktemp -d "$root/build/deb-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
umask 022
tree=$stage/tree
doc=$tree/usr/share/doc/kx28t-update
mkdir -p "$tree/DEBIAN" "$tree/usr/sbin" "$tree/usr/share/man/man8" "$doc"

# Without its debug information and symbols, as Debian ships programs.
strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$tree/usr/sbin/kx28t-update" "$program"
chmod 0755 "$tree/usr/sbin/kx28t-update"
python3 "$root/tools/admin-doc.py" man | gzip -9n > "$tree/usr/share/man/man8/kx28t-update.8.gz"
install -m 0644 "$pkg/copyright" "$doc/copyright"
gzip -9n < "$pkg/changelog" > "$doc/changelog.gz"
chmod 0644 "$tree/usr/share/man/man8/kx28t-update.8.gz" "$doc/changelog.gz"

# Depends: the shared libraries the program needs.
mkdir -p "$stage/debian"
cp "$pkg/changelog" "$stage/debian/changelog"
printf 'Source: kx28t-update\n\nPackage: kx28t-update\nArchitecture: any\n' > "$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O -e"$tree/usr/sbin/kx28t-update" 2>"$stage/shlibdeps.err" || {
  cat "$stage/shlibdeps.err" >&2
  exit 1
})
depends=$(sed -n 's/^shlibs:Depends=//p' <<<"$shlibs")
depends_line=
[ -z "$depends" ] || depends_line="Depends: $depends\n"

size=$(du -k -s --apparent-size "$tree/usr" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
    -e "s/@DEPENDS@/$depends_line/" "$pkg/control.in" > "$tree/DEBIAN/control"
(cd "$tree" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$tree/DEBIAN/md5sums"
chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"

find "$tree" -type d -exec chmod 0755 {} +
find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
deb=$outdir/kx28t-update_${version}_${arch}.deb
dpkg-deb --root-owner-group --threads-max=1 -Zxz --build "$tree" "$deb" >/dev/null
# Its bill of materials beside it, from the program's link map and the shipped program's dynamic
# section (tools/sbom.py).
python3 "$root/tools/sbom.py" --deliverable "$deb" --build-dir "$root/build/native" \
  --program "usr/sbin/kx28t-update=$program" --embedded "usr/sbin/kx28t-update=pkgauth=$root/build/native/verifier/pkgauth"
echo "$deb"
