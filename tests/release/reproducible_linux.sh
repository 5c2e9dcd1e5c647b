#!/usr/bin/env bash
# Two builds of the same sources in different folders, at different times, with different time
# zones and locales, give byte-identical Linux programs:
#   reproducible_linux.sh SOURCE_DIR MBEDTLS_TREE WORK_DIR C_COMPILER CXX_COMPILER
# The source tree (without build/ and .git) is copied to two folders of different names and
# lengths; each is configured with its own build folder (named differently too) and builds
# kx28t-update (with the package and the verifier it embeds), pkgauth and fwpack. MBEDTLS_TREE is an
# unpacked mbed TLS source tree (the native build's), copied into each build folder where the
# configuration looks for it first, so no network is needed. On a difference, the first differing
# byte and the ELF section that holds it are printed, and WORK_DIR is kept for a look.
set -euo pipefail

source_dir=$1 mbedtls_tree=$2 work=$3 cc=$4 cxx=$5
programs=(updater/kx28t-update verifier/pkgauth tools/fwpack)
jobs=${JOBS:-2}

[ -f "$mbedtls_tree/library/sha256.c" ] || { echo "no mbed TLS source tree at $mbedtls_tree" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

# build NAME SOURCE BUILD TZ LOCALE: copies the tree to SOURCE and builds the programs in BUILD.
build() {
  local name=$1 src=$2 bin=$3 tz=$4 locale=$5 start=$SECONDS
  mkdir -p "$src" "$bin/mbedtls-src"
  tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude=./.cache -cf - . | tar -C "$src" -xf -
  cp -a "$mbedtls_tree" "$bin/mbedtls-src/"
  (
    export TZ=$tz LC_ALL=$locale
    cmake -S "$src" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX28T_TESTS=OFF -DKX28T_WERROR=ON \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/$name.log" 2>&1 &&
      cmake --build "$bin" -j "$jobs" --target kx28t-update pkgauth fwpack >>"$work/$name.log" 2>&1
  ) || { echo "build $name failed:" >&2; tail -30 "$work/$name.log" >&2; exit 1; }
  echo "build $name: $src, built in $((SECONDS - start)) s"
}

build one "$work/one/src" "$work/one/src/build/native" UTC C
# A second later at least, so a time stamp of any resolution would differ.
sleep 1
build second "$work/the-second-source-tree/kx28t" "$work/the-second-source-tree/objects" Asia/Tokyo C.UTF-8

# Names the ELF sections whose contents differ between two builds of a program.
differing_sections() {
  local dir sections name args=()
  dir=$(mktemp -d)
  sections=$(readelf -SW "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) *\([A-Z_]*\) .*/\1 \2/p' |
    awk '$2 != "NULL" && $2 != "NOBITS" { print $1 }' || true)
  for name in $sections; do args+=(--dump-section "$name=$dir/a${name//\//_}"); done
  objcopy "${args[@]}" "$1" "$dir/a.out" 2>/dev/null || true
  args=()
  for name in $sections; do args+=(--dump-section "$name=$dir/b${name//\//_}"); done
  objcopy "${args[@]}" "$2" "$dir/b.out" 2>/dev/null || true
  for name in $sections; do
    [ -e "$dir/a${name//\//_}" ] || [ -e "$dir/b${name//\//_}" ] || continue  # not dumped
    cmp -s "$dir/a${name//\//_}" "$dir/b${name//\//_}" || printf ' %s' "$name"
  done
  rm -rf "$dir"
}

failed=0
for program in "${programs[@]}"; do
  a=$work/one/src/build/native/$program b=$work/the-second-source-tree/objects/$program
  if cmp -s "$a" "$b"; then
    echo "same $program: $(sha256sum <"$a" | cut -c1-16), $(stat -c %s "$a") bytes"
  else
    echo "FAIL $program differs between the two builds ($(stat -c %s "$a") and $(stat -c %s "$b") bytes); sections:$(differing_sections "$a" "$b")"
    failed=1
  fi
done
if [ $failed = 0 ]; then
  rm -rf "$work"
else
  echo "the two trees are kept in $work"
fi
exit $failed
