#!/usr/bin/env python3
"""The administrators' reference as it ships: the manual page rendered from docs/administrators.md
formats without a warning (groff -ww and man -l), has its sections in order and the date it is
given, and the page and the plain text carry the source's status table and switch list, row for
row (a row left out or changed in one output fails).
    admin_doc_test.py SOURCE_DIR
The source is read here on its own, not through the renderer."""

import os
import re
import subprocess
import sys

SOURCE_DIR = sys.argv[1]
SOURCE = os.path.join(SOURCE_DIR, "docs", "administrators.md")
RENDERER = os.path.join(SOURCE_DIR, "tools", "admin-doc.py")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def render(output, epoch="1797265079"):
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    return subprocess.run([sys.executable, RENDERER, output], check=True, capture_output=True, env=env).stdout


def source_parts(output):
    """The source's lines for one output: the parts marked for the other one left out."""
    kept, only = [], None
    for line in open(SOURCE, encoding="utf-8").read().split("\n"):
        m = re.match(r"^<!--\s*only (man|text)\s*-->$", line.strip())
        if m:
            only = m.group(1)
        elif re.match(r"^<!--\s*end\s*-->$", line.strip()):
            only = None
        elif only in (None, output):
            kept.append(line)
    return kept


def plain(text):
    """Text as a reader sees it: no Markdown code marks, one blank between words, none after a
    Japanese full stop or comma (where the outputs may break a line)."""
    text = text.replace("`", "").replace("**", "")
    text = text.replace("\u2019", "'").replace("\u2010", "-").replace("\u2212", "-")
    text = re.sub(r"\s+", " ", text)
    return re.sub(r"([。、]) ", r"\1", text).strip()


def expected_rows(output):
    """The status table's rows as each output must show them: the status, then "Column: cell" for
    every cell that is not "-", in the columns that output keeps."""
    lines = source_parts(output)
    start = next(i for i, l in enumerate(lines) if l.startswith("## Exit status"))
    drop = []
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        m = re.match(r"^<!--\s*columns only text:\s*(.*?)\s*-->$", line.strip())
        if m and output == "man":
            drop = [c.strip() for c in m.group(1).split(",")]
        if line.startswith("|"):
            rows.append([c.strip() for c in line.strip().strip("|").split("|")])
    header, body = rows[0], rows[2:]
    check(len(body) >= 9, "the source's status table has %d rows" % len(body))
    out = []
    for row in body:
        cells = [header[i] + ": " + row[i] for i in range(1, len(header)) if row[i] != "-" and header[i] not in drop]
        out.append(plain(row[0] + " " + " ".join(cells)))
    return out


def expected_switches(output):
    lines = source_parts(output)
    start = next(i for i, l in enumerate(lines) if l.startswith("## Switches"))
    items = []
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if line.startswith("- "):
            items.append(line[2:])
        elif line.startswith("  ") and items:
            items[-1] += " " + line.strip()
    check(len(items) >= 6, "the source has %d switches" % len(items))
    # "`/quiet`, `--quiet`: text" reads "/quiet, --quiet text" in both outputs.
    return [plain(re.sub(r"^((?:`[^`]+`)(?:, `[^`]+`)*): ", r"\1 ", item)) for item in items]


def in_order(haystack, needles, what):
    at = 0
    for needle in needles:
        found = haystack.find(needle, at)
        check(found >= 0, "%s: not found in order: %s" % (what, needle))
        if found >= 0:
            at = found + len(needle)


# The page formats without a warning, with groff and with man.
page = render("man")
groff = subprocess.run(["groff", "-k", "-man", "-Tutf8", "-ww", "-z"], input=page, capture_output=True)
check(groff.returncode == 0 and groff.stderr == b"", "groff -ww: %r" % groff.stderr.decode())
page_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "kx28t-update.8.%d" % os.getpid())
with open(page_path, "wb") as f:
    f.write(page)
try:
    man = subprocess.run(["man", "-l", page_path], capture_output=True,
                         env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat"))
finally:
    os.unlink(page_path)
check(man.returncode == 0 and man.stderr == b"", "man -l: status %d, %r" % (man.returncode, man.stderr.decode()))
shown = re.sub(r".\x08", "", man.stdout.decode("utf-8"))

# Sections in the order of a manual page; the date is the one given.
sections = re.findall(r"^\.SH \"?([A-Z ]+)\"?$", page.decode("utf-8"), re.M)
check(sections == ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES", "SEE ALSO"],
      "sections %s" % sections)
check(re.search(r'^\.TH KX28T-UPDATE 8 "2026-12-14" ', page.decode("utf-8"), re.M) is not None,
      "the page's date is not the one of SOURCE_DATE_EPOCH")
check(render("man", "0") != page and b'"1970-01-01"' in render("man", "0"), "the date does not follow SOURCE_DATE_EPOCH")
check(render("man") == page and render("text") == render("text", "0"), "the same source gives other bytes")

# Each output carries the source's rows: the page as man shows it, the text as it is.
text = render("text").decode("utf-8")
for output, shown_text in (("man", shown), ("text", text)):
    body = plain(shown_text)
    in_order(body, expected_rows(output), output + " status table")
    in_order(body, expected_switches(output), output + " switches")

# What belongs to one output only: Linux paths and the playbook in the page, the Windows recipes
# and the deployment tools' classification in the text.
for needle, in_man, in_text in (
    ("/usr/sbin/kx28t-update", True, False),
    ("kx28t-update.yml", True, False),
    ("detect.ps1 is the detection rule", False, True),
    ("Intune Win32 app: Retry", False, True),
    ("ファームウエアのアップデートが完了しました。", True, True),
):
    check((needle in plain(shown)) == in_man, "page: %r %s" % (needle, "missing" if in_man else "present"))
    check((needle in plain(text)) == in_text, "text: %r %s" % (needle, "missing" if in_text else "present"))

for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print("PASS: manual page and text carry the source's %d status rows and %d switches" %
      (len(expected_rows("text")), len(expected_switches("text"))))
