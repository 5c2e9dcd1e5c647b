#!/usr/bin/env python3
"""Writes the software bill of materials (SPDX 2.3, JSON) of a deliverable: the Windows bundle (zip)
or the Debian package (deb).

Every fact comes from the build that made the deliverable: its files and checksums from the
deliverable itself, each shipped program's third-party components from its link map and its dynamic
section (tools/release_facts.py), their versions from the mbed TLS source tree the build compiled and
from the Debian packages (dpkg-query) that installed the runtime libraries, and the compiler from the
build's CMakeCache.txt and CMake's record of its version.

  sbom.py --deliverable FILE --build-dir DIR --program NAME=FILE [--program ...]
          [--embedded HOST=NAME=FILE ...] [--objdump TOOL] [-o OUT]

--program: NAME is the program's path inside the deliverable, FILE the program as built (its link map
is FILE.map). --embedded: a program carried inside the shipped program HOST (the verifier inside the
updater), as built. The document's time is SOURCE_DATE_EPOCH; its namespace is derived from its
content. Default OUT: FILE.spdx.json beside the deliverable.
"""

import argparse
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_facts  # noqa: E402

NAMESPACE_BASE = "https://nuvarro.example/spdx/"


def deliverable_files(path):
    """(name, bytes) of every regular file in a zip or a Debian package, sorted by name."""
    files = []
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                if not info.is_dir():
                    files.append((info.filename, z.read(info)))
    elif path.endswith(".deb"):
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], check=True, capture_output=True).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as t:
            for member in t.getmembers():
                if member.isfile():
                    files.append((os.path.normpath(member.name), t.extractfile(member).read()))
    else:
        raise release_facts.FactError(f"{path}: a deliverable is a .zip or a .deb")
    return sorted(files)


def spdx_id(text):
    return re.sub(r"[^A-Za-z0-9.-]+", "-", text).strip("-")


def purl(package, version):
    name, _, arch = package.partition(":")
    arch = arch or release_facts.dpkg_arch(name)
    return f"pkg:deb/debian/{name}@{version}?arch={arch}"


def own_licence():
    """(SPDX licence id, copyright text, licence text) of the project's own code: the "Files: *"
    stanza of the Debian package's copyright file and the licence paragraph it names."""
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "packaging", "debian", "copyright")
    text = open(path, encoding="utf-8").read()
    m = re.search(r"^Files: \*\nCopyright: (.+)\nLicense: (\S+)$", text, re.M)
    if not m:
        raise release_facts.FactError(f"{path}: no \"Files: *\" stanza with Copyright and License")
    holder, name = m.groups()
    body = re.search(rf"^License: {re.escape(name)}\n((?: .*\n?)+)", text[m.end():], re.M)
    if not body:
        raise release_facts.FactError(f"{path}: no licence paragraph for {name}")
    licence = "\n".join("" if line == " ." else line[1:] for line in body.group(1).rstrip("\n").split("\n"))
    return f"LicenseRef-{spdx_id(name)}", f"Copyright {holder}", licence


def build_document(args, sde):
    cache = release_facts.read_cache(args.build_dir)
    version = cache.get("CMAKE_PROJECT_VERSION", "")
    if not version:
        raise release_facts.FactError(f"{args.build_dir}: CMAKE_PROJECT_VERSION is not in the cache")
    deliverable = os.path.basename(args.deliverable)
    content = deliverable_files(args.deliverable)
    by_name = dict(content)

    packages, files, relationships, extracted = [], [], [], {}
    own_id, own_copyright, own_text = own_licence()
    extracted[own_id] = {"licenseId": own_id, "name": "The project's own licence terms", "extractedText": own_text}
    deliverable_id = "SPDXRef-Deliverable"
    file_ids = {}
    for i, (name, data) in enumerate(content, 1):
        fid = f"SPDXRef-File-{spdx_id(name)}"
        file_ids[name] = fid
        files.append({
            "fileName": "./" + name,
            "SPDXID": fid,
            "checksums": [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
                          {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()}],
            "licenseConcluded": "NOASSERTION",
            "copyrightText": "NOASSERTION",
        })
        relationships.append((deliverable_id, "CONTAINS", fid))
    verification = hashlib.sha1("".join(sorted(hashlib.sha1(d).hexdigest() for _, d in content)).encode()).hexdigest()
    deliverable_data = open(args.deliverable, "rb").read()
    packages.append({
        "name": deliverable,
        "SPDXID": deliverable_id,
        "versionInfo": version,
        "packageFileName": deliverable,
        "supplier": "Organization: Nuvarro",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": True,
        "packageVerificationCode": {"packageVerificationCodeValue": verification},
        "checksums": [{"algorithm": "SHA256", "checksumValue": hashlib.sha256(deliverable_data).hexdigest()}],
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": own_id,
        "copyrightText": own_copyright,
        "primaryPackagePurpose": "ARCHIVE" if deliverable.endswith(".zip") else "INSTALL",
    })

    components = {}
    linked_files = {}

    def add_components(subject_id, built, shipped_path):
        for c in release_facts.program_components(built, args.build_dir, built + ".map", args.objdump,
                                                  shipped=shipped_path):
            # One entry per component, linking and set of packages: two programs that take different
            # packages of one component (libstdc++6 and libgcc-s1, or libgcc-s1 alone) get one each.
            packages_named = "-".join(p.split(":")[0] for p, _ in c["packages"])
            cid = f"SPDXRef-Component-{spdx_id(c['id'])}-{c['link']}-{spdx_id(packages_named)}"
            linked_files.setdefault(cid, set()).update(os.path.basename(f) for f in c["files"])
            if cid not in components:
                comment = f"Linked {c['link']}ally"
                if c["id"] == "mbedtls":
                    source = os.path.relpath(c["mbedtls"]["source"], args.build_dir)
                    comment += f"; compiled by this build from its source tree {source}"
                    if c["mbedtls"]["debian_version"]:
                        comment += f" (Debian source package mbedtls {c['mbedtls']['debian_version']})"
                entry = {
                    "name": c["name"],
                    "SPDXID": cid,
                    "versionInfo": c["version"],
                    "supplier": f"Organization: {c['supplier']}",
                    "downloadLocation": "NOASSERTION",
                    "filesAnalyzed": False,
                    "licenseConcluded": c["license"],
                    "licenseDeclared": c["license"],
                    "copyrightText": "NOASSERTION",
                    "primaryPackagePurpose": "LIBRARY",
                    "comment": comment,
                }
                refs = [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                         "referenceLocator": purl(p, v)} for p, v in c["packages"] if not p.endswith("(source)")]
                if c["id"] == "mbedtls":
                    dv = c["mbedtls"]["debian_version"]
                    if dv:
                        refs.append({"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                     "referenceLocator": f"pkg:deb/debian/mbedtls@{dv}?arch=source"})
                if refs:
                    entry["externalRefs"] = refs
                components[cid] = entry
                if "LicenseRef-mingw-w64-copyright" in c["license"]:
                    for p, _ in c["packages"]:
                        path = f"/usr/share/doc/{p.split(':')[0]}/copyright"
                        extracted["LicenseRef-mingw-w64-copyright"] = {
                            "licenseId": "LicenseRef-mingw-w64-copyright",
                            "name": "MinGW-w64 runtime copyright and licence terms (Debian copyright file)",
                            "extractedText": open(path, encoding="utf-8", errors="replace").read(),
                        }
            relationships.append((subject_id, "STATIC_LINK" if c["link"] == "static" else "DYNAMIC_LINK", cid))

    with tempfile.TemporaryDirectory() as tmp:
        for arg in args.program:
            name, built = arg.split("=", 1)
            if name not in by_name:
                raise release_facts.FactError(f"{deliverable} holds no {name}")
            shipped = os.path.join(tmp, spdx_id(name))
            with open(shipped, "wb") as f:
                f.write(by_name[name])
            add_components(file_ids[name], built, shipped)
        for arg in args.embedded or []:
            host, name, built = arg.split("=", 2)
            if host not in file_ids:
                raise release_facts.FactError(f"--embedded: {host} is not a --program of {deliverable}")
            eid = f"SPDXRef-Embedded-{spdx_id(name)}"
            packages.append({
                "name": name,
                "SPDXID": eid,
                "versionInfo": version,
                "supplier": "Organization: Nuvarro",
                "downloadLocation": "NOASSERTION",
                "filesAnalyzed": False,
                "checksums": [{"algorithm": "SHA256", "checksumValue": release_facts.sha256_file(built)}],
                "licenseConcluded": "NOASSERTION",
                "licenseDeclared": own_id,
                "copyrightText": own_copyright,
                "primaryPackagePurpose": "APPLICATION",
                "comment": f"Carried inside {host}, which writes it out and runs it",
            })
            relationships.append((file_ids[host], "CONTAINS", eid))
            add_components(eid, built, built)

    cc = release_facts.compiler(args.build_dir)
    tool_id = f"SPDXRef-Tool-{spdx_id(os.path.basename(cc['realpath']))}"
    packages.append({
        "name": os.path.basename(cc["realpath"]),
        "SPDXID": tool_id,
        "versionInfo": cc["package_version"],
        "supplier": "Organization: Free Software Foundation",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "GPL-3.0-or-later",
        "licenseDeclared": "GPL-3.0-or-later",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
        "comment": (f"The C and C++ compiler of the build: {cc['path']}, CMAKE_CXX_COMPILER_VERSION {cc['version']}, "
                    f"Debian package {cc['package']} {cc['package_version']}"),
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": purl(cc["package"], cc["package_version"])}],
    })
    for arg in args.program:
        relationships.append((tool_id, "BUILD_TOOL_OF", file_ids[arg.split("=", 1)[0]]))
    for arg in args.embedded or []:
        relationships.append((tool_id, "BUILD_TOOL_OF", f"SPDXRef-Embedded-{spdx_id(arg.split('=', 2)[1])}"))

    for cid, entry in components.items():
        if not cid.startswith("SPDXRef-Component-mbedtls"):
            entry["comment"] += "; from " + ", ".join(sorted(linked_files[cid]))
    packages += [components[k] for k in sorted(components)]
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": deliverable,
        "documentNamespace": "",
        "creationInfo": {
            "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(sde)),
            "creators": ["Organization: Nuvarro", f"Tool: kx28t-sbom-{version}"],
        },
        "packages": packages,
        "files": files,
        "relationships": [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                           "relatedSpdxElement": deliverable_id}]
        + [{"spdxElementId": a, "relationshipType": r, "relatedSpdxElement": b}
           for a, r, b in sorted(set(relationships))],
    }
    if extracted:
        doc["hasExtractedLicensingInfos"] = [extracted[k] for k in sorted(extracted)]
    body = json.dumps(doc, indent=2, sort_keys=False)
    doc["documentNamespace"] = NAMESPACE_BASE + deliverable + "-" + hashlib.sha256(body.encode()).hexdigest()
    return json.dumps(doc, indent=2, sort_keys=False) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--deliverable", required=True)
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--program", action="append", required=True, metavar="NAME=FILE")
    ap.add_argument("--embedded", action="append", metavar="HOST=NAME=FILE")
    ap.add_argument("--objdump", default="objdump")
    ap.add_argument("-o", "--output")
    a = ap.parse_args()
    sde = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not sde.isdigit():
        sys.exit("sbom: SOURCE_DATE_EPOCH is not set (the time of the last commit: git log -1 --format=%ct)")
    try:
        text = build_document(a, int(sde))
    except (release_facts.FactError, subprocess.CalledProcessError, OSError) as e:
        sys.exit(f"sbom: {e}")
    out = a.output or a.deliverable + ".spdx.json"
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
