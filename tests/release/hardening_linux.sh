#!/usr/bin/env bash
# The hardening of a Linux program as built, read from its ELF file:
#   hardening_linux.sh PROGRAM C_COMPILER
# - Debian's hardening-check: PIE, stack protector, fortified C library calls, read-only relocations,
#   immediate binding (and the control-flow marking, where the toolchain can give it, below);
# - what it does not check or checks weakly: an ELF of type DYN marked DF_1_PIE, immediate binding
#   in both forms (DT_FLAGS BIND_NOW and DT_FLAGS_1 NOW), a GNU_RELRO segment, libc.so.6 among the
#   needed libraries (the system's C library, dynamically), no text relocations, a stack that is not
#   executable, and the options every compile unit of GCC in the program was built with (its
#   DW_AT_producer): the strong stack protector, stack clash protection, optimisation (fortification
#   works only with it) and, on x86, -fcf-protection;
# - the x86 IBT and SHSTK property note on the program. The linker keeps it only when every object
#   of the link has it, the C library's start files included; where those of this toolchain have
#   none (Debian 12's glibc) no program gets it, which a tiny program linked here with
#   -fcf-protection shows: then the compile units' options above are the evidence, and this check
#   and hardening-check's own are reported as not applicable.
# Prints one line per failed check and exits 1 when there is one.
set -euo pipefail

program=$1 cc=$2
if [ ! -f "$program" ]; then
  echo "$program is missing: build it first (cmake --build --preset native)" >&2
  exit 1
fi
if ! command -v hardening-check >/dev/null; then
  echo "hardening-check is missing (Debian package devscripts: scripts/setup.sh all)" >&2
  exit 1
fi

failed=0
fail() { echo "FAIL $program: $*"; failed=1; }

x86=0
case "$(uname -m)" in x86_64 | i?86) x86=1 ;; esac

# Can this toolchain give a program the x86 property note at all?
note_possible=0
if [ $x86 = 1 ]; then
  probe=$(mktemp -d)
  trap 'rm -rf "$probe"' EXIT
  echo 'int main(void) { return 0; }' > "$probe/probe.c"
  "$cc" -O2 -fcf-protection -o "$probe/probe" "$probe/probe.c"
  if grep -Eq 'x86 feature: IBT, SHSTK' <<<"$(readelf -n "$probe/probe")"; then note_possible=1; fi
fi

checks=()
[ $note_possible = 1 ] || checks+=(--nocfprotection)
if ! report=$(hardening-check "${checks[@]}" "$program" 2>&1); then
  fail "hardening-check: $report"
fi

header=$(readelf -hW "$program")
grep -Eq '^ *Type: +DYN ' <<<"$header" || fail "ELF type $(sed -n 's/^ *Type: *//p' <<<"$header"), not DYN (position-independent)"

dynamic=$(readelf -dW "$program")
flags_1=$(sed -n 's/.*(FLAGS_1) *Flags: *//p' <<<"$dynamic")
flags=$(sed -n 's/.*(FLAGS) *//p' <<<"$dynamic")
grep -qw PIE <<<"$flags_1" || fail "DT_FLAGS_1 '$flags_1' lacks PIE"
grep -qw NOW <<<"$flags_1" || fail "DT_FLAGS_1 '$flags_1' lacks NOW"
grep -qw BIND_NOW <<<"$flags" || fail "DT_FLAGS '$flags' lacks BIND_NOW"
grep -qF 'Shared library: [libc.so.6]' <<<"$dynamic" || fail "does not need libc.so.6 (statically linked?)"
if grep -q 'TEXTREL' <<<"$dynamic"; then fail "has text relocations"; fi

segments=$(readelf -lW "$program")
grep -Eq '^ *GNU_RELRO ' <<<"$segments" || fail "no GNU_RELRO segment"
stack=$(awk '$1 == "GNU_STACK" { print $(NF - 1) }' <<<"$segments")
[ -n "$stack" ] || fail "no GNU_STACK segment (the stack would be executable)"
case "$stack" in *E*) fail "executable stack (GNU_STACK $stack)" ;; esac
grep -Eq '^ *INTERP ' <<<"$segments" || fail "no program interpreter"

if [ $note_possible = 1 ]; then
  grep -Eq 'x86 feature: IBT, SHSTK' <<<"$(readelf -n "$program")" || fail "no x86 IBT and SHSTK property note"
else
  echo "note: no x86 IBT/SHSTK property note is checked: this toolchain's start files have none, so no program linked here gets it"
fi

# The compile units' options: for each family, the last option given decides.
producers=$(readelf --debug-dump=info --dwarf-depth=1 "$program" 2>/dev/null |
  sed -n 's/^.*DW_AT_producer *:\( (indirect[^)]*)\)\?:\? *//p' | grep '^GNU C' || true)
if [ -z "$producers" ]; then
  fail "no compile unit of GCC in its debug information (stripped, or not built by GCC?)"
else
  units=$(wc -l <<<"$producers")
  bad=$(awk -v x86=$x86 '
    {
      protector = ""; clash = ""; cf = ""; opt = ""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^-f(no-)?stack-protector(-all|-strong|-explicit)?$/) protector = $i
        else if ($i ~ /^-f(no-)?stack-clash-protection$/) clash = $i
        else if ($i ~ /^-f(no-)?cf-protection(=.*)?$/) cf = $i
        else if ($i ~ /^-O/) opt = $i
      }
      why = ""
      if (protector != "-fstack-protector-strong" && protector != "-fstack-protector-all") why = why " stack protector \"" protector "\""
      if (clash != "-fstack-clash-protection") why = why " stack clash protection \"" clash "\""
      if (x86 == 1 && cf != "-fcf-protection" && cf != "-fcf-protection=full") why = why " cf-protection \"" cf "\""
      if (opt == "" || opt == "-O0") why = why " optimisation \"" opt "\""
      if (why != "") print "unit \"" $1 " " $2 " " $3 "\":" why
    }' <<<"$producers" | sort | uniq -c)
  if [ -n "$bad" ]; then
    fail "compile units built without a hardening option (count, unit, what is missing or wrong):"
    echo "$bad"
  fi
fi

[ $failed = 0 ] && echo "ok $program: hardening-check, ELF flags and segments, $units compile units of GCC"
exit $failed
