#!/usr/bin/env bash
# Throwaway Wine prefixes for one run of the Windows tests.
#   wine-prefix.sh create BASE CDROM   makes both afresh
#   wine-prefix.sh remove BASE CDROM   deletes both
# BASE is a plain 64-bit prefix: drives C: and Z: only, no optical drive. CDROM is BASE plus the
# letters D: and E: declared as CD-ROM drives on empty folders, so Windows calls them optical drives
# while their devices cannot carry SCSI pass-through requests. CDROM shares BASE's system DLLs
# through hard links; its registry and every other file are its own.
# Wine missing, or a prefix that cannot be made, is an error (and Wine is installed first).
set -euo pipefail
action=${1:?create or remove}
base=${2:?base prefix folder}
cdrom=${3:?CD-ROM prefix folder}

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

stop_server() { WINEPREFIX=$1 wineserver -k 2>/dev/null || true; WINEPREFIX=$1 wineserver -w 2>/dev/null || true; }

if [ "$action" = remove ]; then
  for p in "$base" "$cdrom"; do
    if [ -d "$p" ]; then stop_server "$p"; fi
    rm -rf "$p" "$p.media"
  done
  exit 0
fi
[ "$action" = create ] || { echo "wine-prefix: unknown action $action" >&2; exit 2; }

if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  echo "wine-prefix: Wine is not installed; installing it"
  "$(dirname "$0")/../../scripts/setup.sh" all
fi

for p in "$base" "$cdrom"; do
  if [ -d "$p" ]; then stop_server "$p"; fi
  rm -rf "$p" "$p.media"
done
mkdir -p "$(dirname "$base")"

start=$(date +%s)
WINEPREFIX=$base wineboot --init >"$base.log" 2>&1 || true
WINEPREFIX=$base wineserver -w
if [ ! -f "$base/system.reg" ] || [ ! -e "$base/dosdevices/c:" ]; then
  echo "wine-prefix: wineboot did not make a prefix in $base:" >&2
  cat "$base.log" >&2
  exit 1
fi
rm -f "$base.log"

# CDROM: hard links for the large, never-written system folders, copies of everything else.
mkdir -p "$cdrom"
(cd "$base" && find . -type d) | (cd "$cdrom" && xargs -d '\n' mkdir -p)
(cd "$base" && find . \( -type f -o -type l \) -print0) | while IFS= read -r -d '' f; do
  case "$f" in
    ./drive_c/windows/system32/* | ./drive_c/windows/syswow64/* | ./drive_c/windows/winsxs/*)
      [ -L "$base/$f" ] && cp -a "$base/$f" "$cdrom/$f" || ln "$base/$f" "$cdrom/$f" ;;
    *) cp -a "$base/$f" "$cdrom/$f" ;;
  esac
done
for letter in d e; do
  mkdir -p "$cdrom.media/$letter"
  ln -sfn "$cdrom.media/$letter" "$cdrom/dosdevices/$letter:"
  WINEPREFIX=$cdrom wine reg add 'HKLM\Software\Wine\Drives' /v "$letter:" /d cdrom /f >/dev/null
done
# The drive kinds are read when the prefix's server starts: stop it so the next run sees them.
stop_server "$cdrom"
if ! grep -q '^"d:"="cdrom"' "$cdrom/system.reg"; then
  echo "wine-prefix: the CD-ROM letters did not reach $cdrom/system.reg" >&2
  exit 1
fi
echo "wine-prefix: $base and $cdrom ready in $(( $(date +%s) - start )) s"
