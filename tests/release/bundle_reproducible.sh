#!/usr/bin/env bash
# The deliverables assembled twice from the same built programs give the same bytes: the Windows
# bundle (scripts/build-bundle.sh --no-build) and the Debian package (scripts/build-deb.sh, whose build of the program is then a no-op),
# with their bills of materials, into two differently named folders, the second time a few seconds
# later under another umask and time zone and with the clock three days ahead (faketime).
# scripts/check-reproducible.sh is the whole check: two clean clones built from nothing.
#   bundle_reproducible.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work/first" "$work/the-second-assembly"

assemble() {
  local out=$1
  "$src/scripts/build-bundle.sh" --no-build "$out" >"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
  if [ -x "$src/scripts/build-deb.sh" ]; then
    "$src/scripts/build-deb.sh" "$out" >>"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
  fi
}

assemble "$work/first"
sleep 2
real_now=$(date -u +%s)
(
  umask 077
  export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8
  export FAKETIME="+3d" LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
  [ -f "$LD_PRELOAD" ] || { echo "faketime is not installed (scripts/setup.sh all)"; exit 1; }
  [ $(($(date -u +%s) - real_now)) -gt 172800 ] || { echo "FAIL: the clock was not moved ahead"; exit 1; }
  assemble "$work/the-second-assembly"
)

status=0
count=0
for a in "$work/first"/*.zip "$work/first"/*.deb "$work/first"/*.spdx.json; do
  [ -e "$a" ] || continue
  name=$(basename "$a")
  b=$work/the-second-assembly/$name
  count=$((count + 1))
  if [ ! -f "$b" ]; then
    echo "FAIL: $name was made only the first time"
    status=1
  elif cmp -s "$a" "$b"; then
    echo "same: $name"
  else
    echo "FAIL: $name differs between the two assemblies"
    cmp "$a" "$b" | head -1 || true
    status=1
  fi
done
for b in "$work/the-second-assembly"/*.zip "$work/the-second-assembly"/*.deb "$work/the-second-assembly"/*.spdx.json; do
  [ -e "$b" ] || continue
  [ -e "$work/first/$(basename "$b")" ] || { echo "FAIL: $(basename "$b") was made only the second time"; status=1; }
done
if [ $count -lt 2 ]; then
  echo "FAIL: expected at least the bundle and its bill of materials, found $count files"
  status=1
fi
[ $status = 0 ] && rm -rf "$work"
exit $status
