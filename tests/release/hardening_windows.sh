#!/usr/bin/env bash
# The hardening of a release Windows executable, read from its own bytes:
#   hardening_windows.sh EXE win32|win64
# - the PE optional header's DllCharacteristics: DYNAMIC_BASE (0x40, ASLR), NX_COMPAT (0x100, DEP),
#   TERMINAL_SERVER_AWARE (0x8000) and, in a PE32+ (win64), HIGH_ENTROPY_VA (0x20); the header's
#   machine and format are those of the folder (win32: i386 PE32, win64: x86-64 PE32+);
# - the stack protector: the symbols of the debug file beside the executable (EXE without .exe,
#   then .debug) define __stack_chk_fail and __stack_chk_guard (GCC's libssp, linked in because
#   the code calls it), and the executable imports no libssp DLL.
# Prints one line per failed check and exits 1 when there is one.
set -euo pipefail

exe=$1 arch=$2
case "$arch" in
  win32) want_machine=014c want_magic=010b tools=i686-w64-mingw32 ;;
  win64) want_machine=8664 want_magic=020b tools=x86_64-w64-mingw32 ;;
  *) echo "usage: $0 EXE win32|win64" >&2; exit 64 ;;
esac
if [ ! -f "$exe" ]; then
  echo "$exe is missing: run scripts/build-windows.sh" >&2
  exit 1
fi

failed=0
fail() { echo "FAIL $exe: $*"; failed=1; }

# Little-endian unsigned integer of SIZE bytes at OFFSET, in decimal.
le() {
  local hex
  hex=$(od -An -tx1 -v -j "$1" -N "$2" "$exe" | tr -d ' \n')
  [ ${#hex} -eq $(($2 * 2)) ] || { echo "$exe ends before byte $(($1 + $2))" >&2; exit 1; }
  local value=0 i
  for ((i = ${#hex} - 2; i >= 0; i -= 2)); do value=$((value * 256 + 16#${hex:i:2})); done
  echo "$value"
}

[ "$(od -An -c -N 2 "$exe" | tr -d ' ')" = MZ ] || fail "no MZ header"
pe=$(le 60 4)  # e_lfanew
[ "$(le "$pe" 4)" = $((16#00004550)) ] || fail "no PE signature at $pe"
machine=$(printf '%04x' "$(le $((pe + 4)) 2)")
optional=$((pe + 24))  # after the signature and the 20-byte file header
magic=$(printf '%04x' "$(le $optional 2)")
[ "$machine" = "$want_machine" ] || fail "machine 0x$machine, expected 0x$want_machine"
[ "$magic" = "$want_magic" ] || fail "optional header magic 0x$magic, expected 0x$want_magic"

# DllCharacteristics sits at offset 70 of the optional header in PE32 and PE32+ alike.
flags=$(le $((optional + 70)) 2)
want=(0x40:DYNAMIC_BASE 0x100:NX_COMPAT 0x8000:TERMINAL_SERVER_AWARE)
[ "$arch" = win64 ] && want+=(0x20:HIGH_ENTROPY_VA)
for entry in "${want[@]}"; do
  bit=${entry%%:*} name=${entry#*:}
  (( flags & bit )) || fail "DllCharacteristics $(printf '0x%04x' "$flags") lacks $name ($bit)"
done

debug=${exe%.exe}.debug
if [ ! -f "$debug" ]; then
  fail "no debug file $debug beside it"
else
  # i386 symbols carry a leading underscore.
  symbols=$("$tools-nm" "$debug")
  for symbol in __stack_chk_fail __stack_chk_guard; do
    grep -Eq "^[0-9a-f]+ [A-Za-z] _?$symbol\$" <<<"$symbols" || fail "$debug defines no $symbol"
  done
fi
headers=$("$tools-objdump" -p "$exe")
if grep -qi 'DLL Name: libssp' <<<"$headers"; then
  fail "imports a libssp DLL: the stack protector's runtime is not linked in"
fi

[ $failed = 0 ] && echo "ok $exe: DllCharacteristics $(printf '0x%04x' "$flags"), stack protector linked in"
exit $failed
