#!/usr/bin/env bash
# Builds the deliverables twice from nothing and compares their bytes:
#   scripts/check-reproducible.sh [WORKDIR]      (default build/reproducible)
#
# Two clean clones of the current commit, in differently named folders (WORKDIR/a and
# WORKDIR/second-clone-in-a-longer-folder), each configured and built from nothing (the native tree
# without its tests, the 32-bit Windows programs), then the Windows bundle (scripts/build-bundle.sh)
# and the Debian package (scripts/build-deb.sh) are made in each. The second build runs after the
# first, under another umask, time zone and locale, with its clock seven days ahead (faketime).
# Compared: the bundle, the package, their bills of materials, and the programs inside them; every
# difference is listed (for a zip or a package, the entries that differ). Exits 0 when all are the
# same; the clones are then removed (kept with KX28T_KEEP_CLONES=1, and always after a difference).
# Uncommitted changes are not part of the check (it builds the commit).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=${1:-build/reproducible}
mkdir -p "$work"
work=$(cd "$work" && pwd)
commit=$(git rev-parse HEAD)
jobs=${JOBS:-$(nproc)}
start=$SECONDS

[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "check-reproducible: uncommitted changes are left out; building commit $commit"
command -v faketime >/dev/null || scripts/setup.sh all

first=$work/a
second=$work/second-clone-in-a-longer-folder

build_in() {
  local dir=$1
  rm -rf "$dir"
  git clone --quiet --no-checkout "$root" "$dir"
  git -C "$dir" checkout --quiet --detach "$commit"
  (
    cd "$dir"
    cmake --preset native -DKX28T_TESTS=OFF -DKX28T_WERROR=ON
    cmake --build --preset native -j "$jobs"
    JOBS=$jobs KX28T_WINDOWS_ONLY=win32 scripts/build-bundle.sh
    if [ -x scripts/build-deb.sh ]; then JOBS=$jobs scripts/build-deb.sh; fi
  ) >"$dir.log" 2>&1 || { echo "check-reproducible: the build in $dir failed (log: $dir.log)" >&2; tail -30 "$dir.log" >&2; exit 1; }
}

echo "[$((SECONDS - start)) s] first build in $first"
build_in "$first"
echo "[$((SECONDS - start)) s] second build in $second (umask 077, TZ Asia/Kathmandu, clock +7 days)"
(
  umask 077
  export TZ=Asia/Kathmandu LC_ALL=C.UTF-8 LANG=C.UTF-8
  faketime -f "+7d" bash -c "$(declare -f build_in); root='$root' commit='$commit' jobs='$jobs' build_in '$second'"
)
echo "[$((SECONDS - start)) s] comparing"

status=0
list() { (cd "$1" && find build/release -maxdepth 2 -type f \( -name '*.zip' -o -name '*.deb' -o -name '*.spdx.json' -o -name '*.exe' \) | sort); }
if [ "$(list "$first")" != "$(list "$second")" ]; then
  echo "DIFFERENT file lists:"
  diff <(list "$first") <(list "$second") || true
  status=1
fi
entries() {
  case $1 in
    *.zip) python3 -c 'import sys, zipfile, hashlib
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    print(i.filename, i.date_time, i.external_attr, hashlib.sha256(z.read(i)).hexdigest())' "$1" ;;
    *.deb) dpkg-deb -I "$1"
           dpkg-deb --fsys-tarfile "$1" | python3 -c 'import sys, tarfile, hashlib
t = tarfile.open(fileobj=sys.stdin.buffer, mode="r|")
for m in t:
    data = t.extractfile(m).read() if m.isfile() else b""
    print(m.name, m.mode, m.uid, m.gid, m.mtime, hashlib.sha256(data).hexdigest())' ;;
  esac
}
for f in $(list "$first"); do
  if cmp -s "$first/$f" "$second/$f"; then
    echo "same       $f  $(sha256sum <"$first/$f" | cut -c1-16)"
  else
    echo "DIFFERENT  $f"
    status=1
    case $f in
      *.zip | *.deb) diff <(entries "$first/$f") <(entries "$second/$f") | sed 's/^/    /' || true ;;
    esac
  fi
done
echo "[$((SECONDS - start)) s] done"
if [ $status = 0 ]; then
  echo "check-reproducible: the deliverables of $commit are the same in both builds"
  [ "${KX28T_KEEP_CLONES:-0}" = 1 ] || rm -rf "$first" "$second" "$first.log" "$second.log"
else
  echo "check-reproducible: differences (clones and logs kept in $work)"
fi
exit $status
