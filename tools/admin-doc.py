#!/usr/bin/env python3
"""Renders the administrators' reference (docs/administrators.md) to standard output:

    python3 tools/admin-doc.py man    the manual page kx28t-update(8), troff, UTF-8
    python3 tools/admin-doc.py text   the plain-text README of the Windows release bundle (LF line ends)

The source is Markdown of a small kind: headings, paragraphs, "- " lists (continued by indented
lines), tables and fenced code blocks; `code` and **bold** inside text. Single-line HTML comments
steer the rendering and leave the Markdown readable on its own:

    <!-- only man --> ... <!-- end -->     lines for one output only (also "only text")
    ## Heading <!-- man: SECTION -->       the manual page's section of this part (untagged: a
                                           subsection of DESCRIPTION)
    <!-- name: PROGRAM - SUMMARY -->       the NAME line of the manual page
    <!-- synopsis: PROGRAM [--a] [--b X] -->  its SYNOPSIS
    <!-- columns only text: A, B -->       the next table's columns A and B are left out of the page

The page's date is SOURCE_DATE_EPOCH, or else the time of the last commit, so the same source gives
the same bytes. The version is the one of project(... VERSION ...) in the top-level CMakeLists.txt.
"""

import datetime
import os
import re
import subprocess
import sys
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(ROOT, "docs", "administrators.md")
WIDTH = 78

MAN_ORDER = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES", "SEE ALSO"]

DIRECTIVE = re.compile(r"^<!--\s*(only man|only text|end|name:|synopsis:|columns only text:)\s*(.*?)\s*-->$")
HEADING = re.compile(r"^(#{1,3}) (.*?)(?:\s*<!--\s*man:\s*(.*?)\s*-->)?$")
CODE_SPAN = re.compile(r"(`[^`]*`|\*\*[^*]+\*\*)")
DEFINITION = re.compile(r"^((?:`[^`]+`)(?:, `[^`]+`)*): (.*)$", re.S)


def fail(message):
    sys.stderr.write("admin-doc: %s\n" % message)
    sys.exit(1)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", f.read())
    if not m:
        fail("no project(... VERSION ...) in CMakeLists.txt")
    return m.group(1)


def source_date():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        try:
            epoch = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"], check=True,
                                   capture_output=True, text=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            epoch = ""
    if not epoch.isdigit():
        fail("no date: set SOURCE_DATE_EPOCH (outside a git checkout)")
    return datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%d")


# Reading the source: the lines of one output, then blocks.

def lines_for(output, text):
    """The source's lines for output, with the steering comments taken out: (lines, directives)."""
    lines, directives, only, in_comment = [], {}, None, False
    for number, line in enumerate(text.split("\n"), 1):
        stripped = line.strip()
        if in_comment:
            in_comment = "-->" not in stripped
            continue
        m = DIRECTIVE.match(stripped)
        if m:
            kind, value = m.group(1), m.group(2)
            if kind.startswith("only"):
                if only is not None:
                    fail("line %d: an 'only' part inside another" % number)
                only = kind.split()[1]
            elif kind == "end":
                if only is None:
                    fail("line %d: 'end' without 'only'" % number)
                only = None
            elif only in (None, output):
                if kind == "columns only text:":
                    lines.append(("columns", [c.strip() for c in value.split(",")]))
                else:
                    directives[kind[:-1]] = value
            continue
        if stripped.startswith("<!--"):
            in_comment = "-->" not in stripped
            continue
        if only in (None, output):
            lines.append(line)
    if only is not None:
        fail("an 'only %s' part is not ended" % only)
    return lines, directives


def table_cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def blocks(lines):
    """Headings, paragraphs, lists, tables and code blocks, in order."""
    out, i, drop_columns = [], 0, None
    while i < len(lines):
        line = lines[i]
        if isinstance(line, tuple):
            drop_columns = line[1]
            i += 1
            continue
        if not line.strip():
            i += 1
            continue
        m = HEADING.match(line)
        if m:
            out.append(("heading", len(m.group(1)), m.group(2).strip(), m.group(3)))
            i += 1
        elif line.startswith("```"):
            j = i + 1
            while j < len(lines) and not (isinstance(lines[j], str) and lines[j].startswith("```")):
                j += 1
            if j == len(lines):
                fail("a code block is not closed")
            out.append(("code", lines[i + 1:j]))
            i = j + 1
        elif line.startswith("|"):
            rows = []
            while i < len(lines) and isinstance(lines[i], str) and lines[i].startswith("|"):
                rows.append(table_cells(lines[i]))
                i += 1
            header, body = rows[0], [r for r in rows[2:]]
            if any(len(r) != len(header) for r in body):
                fail("a table row has another number of cells than its header: %s" % header)
            out.append(("table", header, body, drop_columns or []))
            drop_columns = None
        elif line.startswith("- "):
            items = []
            while i < len(lines) and isinstance(lines[i], str) and (lines[i].startswith("- ") or lines[i].startswith("  ")):
                if lines[i].startswith("- "):
                    items.append(lines[i][2:].strip())
                else:
                    items[-1] += " " + lines[i].strip()
                i += 1
            out.append(("list", items))
        else:
            text = []
            while (i < len(lines) and isinstance(lines[i], str) and lines[i].strip()
                   and not HEADING.match(lines[i]) and not lines[i].startswith(("- ", "|", "```"))):
                text.append(lines[i].strip())
                i += 1
            out.append(("paragraph", " ".join(text)))
    return out


# The manual page.

def man_escape(text, code=False):
    text = text.replace("\\", "\\e")
    if code:
        text = text.replace("-", "\\-").replace(" ", "\\ ")
    # Places where a line of Japanese text may be broken.
    return re.sub("([。、])", "\\1\\\\:", text)


def man_inline(text):
    parts = []
    for piece in CODE_SPAN.split(text):
        if piece.startswith("`") and piece.endswith("`") and len(piece) >= 2:
            parts.append("\\fB" + man_escape(piece[1:-1], code=True) + "\\fR")
        elif piece.startswith("**") and piece.endswith("**"):
            parts.append("\\fB" + man_escape(piece[2:-2]) + "\\fR")
        else:
            parts.append(man_escape(piece))
    line = "".join(parts)
    return "\\&" + line if line.startswith((".", "'")) else line


def man_synopsis(synopsis):
    words = synopsis.split()
    out = [".SY " + man_escape(words[0], code=True)]
    for option in re.findall(r"\[([^\]]+)\]", synopsis):
        name, _, value = option.partition(" ")
        out.append(".OP " + man_escape(name, code=True) + (" " + man_escape(value) if value else ""))
    out.append(".YS")
    return out


def man_page(text):
    lines, directives = lines_for("man", text)
    version = project_version()
    sections = {name: [] for name in MAN_ORDER}
    if "name" not in directives or "synopsis" not in directives:
        fail("the source has no name or synopsis for the manual page")
    program, _, summary = directives["name"].partition(" - ")
    sections["NAME"].append(man_escape(program, code=True) + " \\- " + man_escape(summary))
    sections["SYNOPSIS"] += man_synopsis(directives["synopsis"])
    described = []  # untagged parts: subsections of DESCRIPTION, after its own text
    target = None
    for block in blocks(lines):
        kind = block[0]
        if kind == "heading":
            _, level, title, tag = block
            if level == 1:
                continue
            if level == 2:
                if tag is None:
                    target = described
                    target.append(".SS " + man_inline(title))
                elif tag in sections:
                    target = sections[tag]
                else:
                    fail("unknown manual page section %r" % tag)
            else:
                target.append(".SS " + man_inline(title))
            continue
        if target is None:
            fail("text before the first section")
        if kind == "paragraph":
            target += [".PP", man_inline(block[1])]
        elif kind == "code":
            target += [".PP", ".RS 4", ".nf"]
            target += [man_inline("`" + l + "`") if l.strip() else "" for l in block[1]]
            target += [".fi", ".RE"]
        elif kind == "list":
            # A list whose every item starts with its names in code ("`/quiet`, `--quiet`: ...") is
            # a list of definitions.
            definitions = [DEFINITION.match(item) for item in block[1]]
            for item, m in zip(block[1], definitions):
                if all(definitions):
                    target += [".TP", man_inline(m.group(1)), man_inline(m.group(2))]
                else:
                    target += [".IP \\(bu 2", man_inline(item)]
            target.append(".PP")
        elif kind == "table":
            _, header, body, drop = block
            keep = [i for i, h in enumerate(header) if h not in drop]
            for row in body:
                target += [".TP", "\\fB" + man_escape(row[0]) + "\\fR"]
                cells = ["\\fI" + man_inline(header[i]) + ":\\fR " + man_inline(row[i])
                         for i in keep[1:] if row[i] != "-"]
                target.append("\n.br\n".join(cells))
            target.append(".PP")
    sections["DESCRIPTION"] += described
    page = ['.\\" -*- coding: UTF-8 -*-',
            '.\\" Made by tools/admin-doc.py from docs/administrators.md.',
            '.TH KX28T-UPDATE 8 "%s" "kx28t-update %s" "System Administration"' % (source_date(), version),
            ".nr HY 0", ".nh", ".ad l"]
    for name in MAN_ORDER:
        body = sections[name]
        while body and body[-1] == ".PP":
            body.pop()
        if not body:
            fail("the manual page has no %s" % name)
        # A paragraph macro right after the section heading adds nothing.
        if body[0] == ".PP":
            body = body[1:]
        page.append(".SH " + ('"%s"' % name if " " in name else name))
        page += body
    text = "\n".join(page) + "\n"
    return re.sub(r"\n\.PP\n(\.(?:SS|SH|TP|PP))", r"\n\1", text)


# The plain text.

def plain_inline(text):
    """Text without markup; blanks inside code are kept from being broken (\\0 until wrapped)."""
    def code(m):
        piece = m.group(0)
        inner = piece[1:-1] if piece.startswith("`") else piece[2:-2]
        return inner.replace(" ", "\0")
    return CODE_SPAN.sub(code, text)


def display_width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def wrap(text, first, rest):
    """Fills text to WIDTH columns (a Japanese character takes two), breaking at blanks and after
    the Japanese full stop and comma."""
    words = []
    for word in plain_inline(text).split():
        words += [w for w in re.split("(?<=[。、])", word) if w]
    lines, line, fresh, joined = [], first, True, False
    for word in words:
        glue = "" if fresh or joined else " "
        if not fresh and display_width(line + glue + word) > WIDTH:
            lines.append(line)
            line, glue = rest, ""
        line += glue + word
        fresh, joined = False, word.endswith(("。", "、"))
    if not fresh:
        lines.append(line)
    return [l.replace("\0", " ") for l in lines]


def plain_text(text):
    lines, _ = lines_for("text", text)
    out = []
    for block in blocks(lines):
        kind = block[0]
        if out:
            out.append("")
        if kind == "heading":
            _, level, title, _ = block
            title = plain_inline(title).replace("\0", " ")
            if level == 1:
                out += [title, "=" * len(title), "", "Version " + project_version()]
            else:
                out += [title, ("-" if level == 2 else "~") * len(title)]
        elif kind == "paragraph":
            out += wrap(block[1], "", "")
        elif kind == "code":
            out += ["    " + l if l.strip() else "" for l in block[1]]
        elif kind == "list":
            definitions = [DEFINITION.match(item) for item in block[1]]
            for item, m in zip(block[1], definitions):
                if all(definitions):
                    out += wrap(m.group(1), "", "") + wrap(m.group(2), "    ", "    ")
                else:
                    out += wrap(item, "- ", "  ")
        elif kind == "table":
            _, header, body, _ = block
            key = max(len(plain_inline(r[0])) for r in body) + 3
            for n, row in enumerate(body):
                if n:
                    out.append("")
                first = plain_inline(row[0]).replace("\0", " ").ljust(key)
                cells = [(plain_inline(header[i]).replace("\0", " "), row[i])
                         for i in range(1, len(header)) if row[i] != "-"]
                for c, (name, value) in enumerate(cells):
                    out += wrap(name + ": " + value, first if c == 0 else " " * key, " " * (key + 2))
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 2 or argv[1] not in ("man", "text"):
        sys.stderr.write("usage: admin-doc.py man|text\n")
        return 64
    with open(SOURCE, encoding="utf-8") as f:
        source = f.read()
    rendered = man_page(source) if argv[1] == "man" else plain_text(source)
    sys.stdout.buffer.write(rendered.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
