#!/usr/bin/env bash
# Checks what README.md and docs/*.md refer to: every relative link names a file that exists (and,
# with #part, one of its headings), every repository path they write exists, and every code name they
# write in backquotes (names with a capital letter, an underscore or ::) occurs in the sources.
# Prints each reference that does not hold, with its file; exits 1 when there was one.
#   scripts/check-doc-links.sh [FILE.md...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then files=("$@"); else files=(README.md docs/*.md); fi
bad=0
report() { echo "$1: $2"; bad=1; }

# GitHub's anchor of a heading: lower case, punctuation but '-' and '_' dropped, blanks to '-'.
anchors() { sed -n 's/^#\{1,6\} \(.*\)/\1/p' "$1" | tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'; }

# The repository's top-level names a path can start with.
tops=$( (ls -d -- */ 2>/dev/null; printf '%s/\n' packaging docs) | sed 's#/$##' | grep -vx build | sort -u | paste -sd'|')

for f in "${files[@]}"; do
  dir=$(dirname "$f")

  # Links: [text](target), relative ones only.
  while read -r target; do
    case $target in http://* | https://* | mailto:*) continue ;; esac
    path=${target%%#*}
    part=
    [ "$path" = "$target" ] || part=${target#*#}
    [ -n "$path" ] && resolved=$dir/$path || resolved=$f
    if [ ! -e "$resolved" ]; then
      report "$f" "link to a missing file: $target"
    elif [ -n "$part" ] && ! anchors "$resolved" | grep -qxF -- "$part"; then
      report "$f" "link to a missing heading: $target"
    fi
  done < <(grep -oE '\]\([^) ]+\)' "$f" | sed -E 's/^\]\((.*)\)$/\1/')

  # Repository paths written anywhere in the text (not those inside build/, ~ or another root).
  while read -r path; do
    case $path in *'*'* | *'<'* | *HASH*) continue ;; esac
    [ -e "$path" ] || report "$f" "no such file or folder: $path"
  done < <(grep -oE "(^|[^A-Za-z0-9_./\$~-])($tops)/[A-Za-z0-9_./*<>-]*" "$f" |
             sed -E 's/^[^A-Za-z0-9_.]//; s/[.]+$//' | sort -u)

  # Code names in backquotes: each part of A::B must occur in a source file.
  while read -r name; do
    for part in ${name//::/ }; do
      # A name the text gives as a prefix (Plat, EXIT_) starts one.
      grep -rqE --exclude-dir=.git --exclude-dir=build --exclude-dir=docs --exclude=README.md -- "\\b$part" . ||
        report "$f" "code name not found in the sources: $name"
    done
  done < <(grep -oE '`[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*(\(\))?`' "$f" | tr -d '`' |
             sed 's/()$//' | grep -E '[A-Z_]|::' | sort -u)
done
exit $bad
