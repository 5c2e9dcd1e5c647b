#!/usr/bin/env bash
# The playbook of deploy/ansible passes ansible-lint's production profile. Offline, with a home,
# cache and temporary folder of its own under WORK_DIR, so that nothing is written elsewhere.
#   playbook_lint.sh SOURCE_DIR WORK_DIR
# Exits with 77 and the reason where ansible-lint is not installed.
set -euo pipefail

src=$1
work=$2
command -v ansible-lint >/dev/null || { echo "SKIP: ansible-lint is not installed (scripts/setup.sh all installs it)" >&2; exit 77; }

rm -rf "$work"
mkdir -p "$work/home" "$work/cache" "$work/config" "$work/tmp"
cd "$src"
status=0
out=$(env HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
        ANSIBLE_HOME="$work/home/.ansible" ANSIBLE_LOCAL_TEMP="$work/tmp" TMPDIR="$work/tmp" NO_COLOR=1 \
        ansible-lint --offline --nocolor --profile production deploy/ansible 2>&1) || status=$?
printf '%s\n' "$out"
[ "$status" = 0 ] || { echo "FAIL: ansible-lint exited with $status" >&2; exit 1; }
grep -q 'Passed with production profile' <<<"$out" || { echo "FAIL: ansible-lint did not report the production profile passed" >&2; exit 1; }
