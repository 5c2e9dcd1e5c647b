#!/usr/bin/env python3
"""Writes the third-party notices of shipped programs: every third-party component their links took
(tools/release_facts.py reads the link maps and dynamic sections), with its copyright notice and
licence text as the build's own sources carry them: mbed TLS's LICENSE and Debian copyright file from
the unpacked source tree, and each runtime package's /usr/share/doc/PACKAGE/copyright, followed by
every licence text those files refer to in /usr/share/common-licenses.

  notices.py --build-dir DIR --program NAME=FILE [--program NAME=FILE ...] [--objdump TOOL]
             [--title TEXT] -o OUT

FILE is a program as built (its link map is FILE.map); NAME is how the deliverable names it.
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_facts  # noqa: E402

COMMON_LICENSES = "/usr/share/common-licenses"


def referenced_licences(text):
    return sorted(set(re.findall(re.escape(COMMON_LICENSES) + r"/([A-Za-z0-9.+_-]*[A-Za-z0-9+])", text)))


def gather(build_dir, programs, objdump):
    """Components of all programs, merged by (id, link): component -> the programs that contain it."""
    merged = {}
    for name, path in programs:
        for c in release_facts.program_components(path, build_dir, path + ".map", objdump):
            key = (c["id"], c["link"])
            entry = merged.setdefault(key, dict(c, programs=[], packages=dict(c["packages"]),
                                                files=set(c["files"])))
            entry["programs"].append(name)
            entry["packages"].update(dict(c["packages"]))
            entry["files"].update(c["files"])
    order = {"mbedtls": 0}
    return [merged[k] for k in sorted(merged, key=lambda k: (order.get(k[0], 1), k))]


def render(build_dir, programs, objdump, title):
    components = gather(build_dir, programs, objdump)
    out = [title, "=" * len(title), ""]
    out.append("The programs named below contain the following third-party software. Each part gives")
    out.append("its version, how it is linked, its copyright notices and licence terms; the licence texts")
    out.append("those notices refer to follow at the end.")
    out.append("")
    licences = set()
    seen_texts = set()
    for i, c in enumerate(components, 1):
        head = f"{i}. {c['name']} {c['version']}"
        out += ["", "-" * 100, head, "-" * 100, ""]
        out.append(f"In: {', '.join(sorted(set(c['programs'])))} (linked {'statically' if c['link'] == 'static' else 'dynamically'})")
        out.append(f"Licence: {c['license']}")
        if c["packages"]:
            out.append("Debian packages: " + ", ".join(f"{p} {v}" for p, v in sorted(c["packages"].items())))
        if c["id"] != "mbedtls":
            out.append("Linked from: " + ", ".join(sorted({os.path.basename(f) for f in c["files"]})))
        out.append("")
        texts = []
        if c["id"] == "mbedtls":
            m = c["mbedtls"]
            if m["copyright_file"]:
                texts.append((f"Copyright file of Debian's source package (debian/copyright)", m["copyright_file"]))
            texts.append(("Licence (LICENSE of the source)", m["license_file"]))
        else:
            for package in sorted(c["packages"]):
                path = f"/usr/share/doc/{package.split(':')[0]}/copyright"
                if not os.path.isfile(path):
                    raise release_facts.FactError(f"{path} is missing: the notice of {package} cannot be given")
                texts.append((f"Copyright file of the Debian package {package.split(':')[0]}", path))
        for label, path in texts:
            text = open(path, encoding="utf-8", errors="replace").read()
            digest = release_facts.sha256_file(path)
            licences.update(referenced_licences(text))
            if digest in seen_texts:
                out.append(f"[{label}: the same text as above]")
                out.append("")
                continue
            seen_texts.add(digest)
            out += [f"[{label}]", "", text.rstrip("\n"), ""]
    licences = [name for name in sorted(licences) if os.path.isfile(os.path.join(COMMON_LICENSES, name))]
    if licences:
        out += ["", "=" * 100, "Licence texts referred to above (" + COMMON_LICENSES + ")", "=" * 100]
        for name in licences:
            text = open(os.path.join(COMMON_LICENSES, name), encoding="utf-8", errors="replace").read()
            out += ["", "-" * 100, name, "-" * 100, "", text.rstrip("\n"), ""]
    return "\n".join(out).rstrip("\n") + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--program", action="append", required=True, metavar="NAME=FILE")
    ap.add_argument("--objdump", default="objdump")
    ap.add_argument("--title", default="Third-party notices")
    ap.add_argument("-o", "--output", required=True)
    a = ap.parse_args()
    programs = [tuple(p.split("=", 1)) for p in a.program]
    try:
        text = render(a.build_dir, programs, a.objdump, a.title)
    except release_facts.FactError as e:
        sys.exit(f"notices: {e}")
    with open(a.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
