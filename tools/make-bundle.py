#!/usr/bin/env python3
"""Assembles a deterministic zip: the given files plus SHA256SUMS of them, entries sorted by name,
every entry stamped with SOURCE_DATE_EPOCH (UTC) and the same attributes, compressed with a fixed
level. Text files get CRLF line ends (as Windows tools expect), SHA256SUMS too; checksums are of the
bytes in the zip.

  make-bundle.py -o ZIP (--text NAME=FILE | --binary NAME=FILE)...
"""

import argparse
import hashlib
import os
import sys
import time
import zipfile

# The earliest time a zip entry can carry.
ZIP_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--text", action="append", default=[], metavar="NAME=FILE")
    ap.add_argument("--binary", action="append", default=[], metavar="NAME=FILE")
    a = ap.parse_args()
    sde = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not sde.isdigit():
        sys.exit("make-bundle: SOURCE_DATE_EPOCH is not set (the time of the last commit: git log -1 --format=%ct)")
    # A zip entry's time counts seconds in steps of two.
    when = max(int(sde), ZIP_EPOCH)
    stamp = time.gmtime(when - when % 2)[:6]

    entries = {}
    for kind, values in (("text", a.text), ("binary", a.binary)):
        for arg in values:
            name, _, path = arg.partition("=")
            if not name or not path or name in entries or name == "SHA256SUMS":
                sys.exit(f"make-bundle: bad or repeated entry {arg!r}")
            data = open(path, "rb").read()
            entries[name] = crlf(data) if kind == "text" else data
    sums = "".join(f"{hashlib.sha256(entries[n]).hexdigest()}  {n}\n" for n in sorted(entries))
    entries["SHA256SUMS"] = crlf(sums.encode())

    tmp = a.output + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, date_time=stamp)
            # Fixed attributes, whatever the umask and system of the build: a regular file, rw-r--r--.
            info.create_system = 3
            info.external_attr = (0o100644 << 16)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, entries[name], compresslevel=9)
    os.replace(tmp, a.output)


if __name__ == "__main__":
    main()
