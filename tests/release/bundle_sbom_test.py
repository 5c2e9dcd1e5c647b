#!/usr/bin/env python3
"""The Windows bundle, the Debian package and their bills of materials against the build.

Every fact the bills of materials state is found again here by other means: the zip's and the
package's files and checksums from the archives, compiler versions from the compilers themselves
(-dumpfullversion), the mbed TLS version from the installed libmbedtls-dev and from the unpacked
source, what is linked statically from the symbols of the programs' debug files (nm), what is linked
dynamically from their dynamic sections (readelf, objdump) and the loader (ldd), and versions from
dpkg-query. The notices must cover every component the bills list; README.txt must be the renderer's.

Environment: KX28T_SOURCE_DIR (the source tree), KX28T_RELEASE_DIR (default SOURCE/build/release).
"""

import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import time
import unittest
import zipfile

SOURCE = os.environ.get("KX28T_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
RELEASE = os.environ.get("KX28T_RELEASE_DIR", os.path.join(SOURCE, "build", "release"))
MINGW = os.path.join(SOURCE, "build", "mingw32")
NATIVE = os.path.join(SOURCE, "build", "native")

BUNDLE_FILES = ["README.txt", "SHA256SUMS", "THIRD-PARTY-NOTICES.txt", "detect.ps1", "install.cmd", "kx28t-update.exe"]
TEXT_FILES = ["README.txt", "SHA256SUMS", "THIRD-PARTY-NOTICES.txt", "detect.ps1", "install.cmd"]

# Symbols that a statically linked component leaves defined in a program, by component, and the
# Debian packages the component comes from. A component whose symbols are defined must be in the
# bill of materials as linked statically; one whose symbols are not must not be.
STATIC_MARKERS = [
    ("mbedtls", r"^_?mbedtls_(ecdsa_read_signature|x509_crt_parse)$", None),
    # crtbegin.o, libgcc.a (stack probes, 64-bit division), libgcc_eh.a, libstdc++.a
    ("gcc-runtime", r"^_*(gcc_register_frame|chkstk_ms|udivdi3|Unwind_Resume|cxa_throw)$|^(deregister_tm_clones|__do_global_dtors_aux)$",
     r"^(gcc|g\+\+)-mingw-w64-i686-posix$|^libgcc-\d+-dev$|^libstdc\+\+-\d+-dev$"),
    ("mingw-w64-runtime", r"^_*(mainCRTStartup|WinMainCRTStartup)$|^_*mingw_", r"^mingw-w64-i686-dev$"),
    # crt1.o's entry point: glibc's start files, in a static and in a dynamic program
    ("glibc", r"^_start$", r"^libc6(-dev)?$"),
]


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw).stdout


def cache(build, name):
    for line in read_text(os.path.join(build, "CMakeCache.txt")).splitlines():
        m = re.match(rf"^{re.escape(name)}:[A-Z]+=(.*)$", line.rstrip("\n"))
        if m:
            return m.group(1)
    raise AssertionError(f"{name} not in {build}/CMakeCache.txt")


def version():
    return re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", read_text(os.path.join(SOURCE, "CMakeLists.txt"))).group(1)


def source_date_epoch():
    return int(run("git", "-C", SOURCE, "log", "-1", "--format=%ct").strip())


def dpkg_version(package):
    return run("dpkg-query", "-W", "-f=${Version}", package).strip()


def owner(path):
    """The package that installed a file, by dpkg-query -S on the path and its resolved form."""
    for p in {path, os.path.realpath(path), re.sub(r"^/usr/lib/", "/lib/", os.path.realpath(path))}:
        r = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(":")[0].split(",")[0].strip()
    raise AssertionError(f"no Debian package installed {path}")


def defined_symbols(binary, nm="nm"):
    out = run(nm, "--defined-only", binary)
    return {line.split()[-1] for line in out.splitlines() if len(line.split()) >= 3}


def component_of(package):
    """The component a bill's package entry stands for (SPDXRef-Component-<component>-<linking>-...)."""
    m = re.match(r"^SPDXRef-Component-([a-z0-9-]+?)-(static|dynamic)(-|$)", package["SPDXID"])
    assert m, package["SPDXID"]
    return m.group(1)


class Sbom:
    def __init__(self, path):
        self.text = read_text(path)
        self.doc = json.loads(self.text)
        self.by_id = {p["SPDXID"]: p for p in self.doc["packages"]}
        self.by_id.update({f["SPDXID"]: f for f in self.doc.get("files", [])})

    def rel(self, subject=None, kind=None):
        return [(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"])
                for r in self.doc["relationships"]
                if (subject is None or r["spdxElementId"] == subject) and (kind is None or r["relationshipType"] == kind)]

    def file_id(self, name):
        ids = [f["SPDXID"] for f in self.doc["files"] if f["fileName"] == "./" + name]
        assert len(ids) == 1, f"{name}: {ids}"
        return ids[0]

    def links(self, subject):
        """component id -> (link kind, package entry) of what subject links."""
        out = {}
        for _, kind, target in self.rel(subject):
            if kind in ("STATIC_LINK", "DYNAMIC_LINK"):
                out.setdefault(kind, []).append(self.by_id[target])
        return out

    def component_ids(self, subject, kind):
        return sorted(component_of(p) for p in self.links(subject).get(kind, []))


class Checks(unittest.TestCase):
    maxDiff = None

    def check_document(self, sbom, archive_path, files):
        """Files and checksums, the deliverable's own checksum, verification code, time, namespace."""
        doc = sbom.doc
        self.assertEqual(doc["spdxVersion"], "SPDX-2.3")
        self.assertEqual(doc["creationInfo"]["created"],
                         time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(source_date_epoch())),
                         f"{archive_path} was not made from the last commit")
        listed = {f["fileName"][2:]: {c["algorithm"]: c["checksumValue"] for c in f["checksums"]} for f in doc["files"]}
        actual = {n: {"SHA1": hashlib.sha1(d).hexdigest(), "SHA256": hashlib.sha256(d).hexdigest()} for n, d in files.items()}
        self.assertEqual(listed, actual)
        (described,) = [b for a, r, b in sbom.rel("SPDXRef-DOCUMENT", "DESCRIBES")]
        top = sbom.by_id[described]
        self.assertEqual(top["name"], os.path.basename(archive_path))
        self.assertEqual(top["versionInfo"], version())
        self.assertEqual(top["checksums"], [{"algorithm": "SHA256",
                                             "checksumValue": hashlib.sha256(read_bytes(archive_path)).hexdigest()}])
        code = hashlib.sha1("".join(sorted(v["SHA1"] for v in actual.values())).encode()).hexdigest()
        self.assertEqual(top["packageVerificationCode"]["packageVerificationCodeValue"], code)
        self.assertEqual(sorted(b for a, r, b in sbom.rel(described, "CONTAINS")), sorted(sbom.file_id(n) for n in files))
        self.assertRegex(doc["documentNamespace"], r"^https://\S+-[0-9a-f]{64}$")
        # The same sources built in another folder give the same document.
        self.assertNotIn(os.path.realpath(SOURCE), sbom.text)

    def check_own_licence(self, sbom, own_ids):
        """The deliverable and the programs of our own declare the licence and copyright the Debian
        package's copyright file gives for the project's code ("Files: *"), with its text."""
        text = read_text(os.path.join(SOURCE, "packaging", "debian", "copyright"))
        stanza = text.split("\n\n")[1].splitlines()
        self.assertEqual(stanza[0], "Files: *")
        fields = dict(line.split(": ", 1) for line in stanza if not line.startswith(" "))
        paragraph = next(p for p in text.split("\n\n") if p.startswith("License: " + fields["License"] + "\n"))
        wanted = "\n".join(line[1:] for line in paragraph.splitlines()[1:]).replace("\n.\n", "\n\n")
        ref = "LicenseRef-" + fields["License"]
        (described,) = [b for a, r, b in sbom.rel("SPDXRef-DOCUMENT", "DESCRIBES")]
        for subject in [described] + own_ids:
            with self.subTest(subject=subject):
                self.assertEqual(sbom.by_id[subject]["licenseDeclared"], ref)
                self.assertEqual(sbom.by_id[subject]["copyrightText"], "Copyright " + fields["Copyright"])
        infos = {i["licenseId"]: i["extractedText"] for i in sbom.doc.get("hasExtractedLicensingInfos", [])}
        self.assertEqual(infos.get(ref), wanted)

    def check_compiler(self, sbom, compiler, subject_ids):
        """The build tool is the compiler named for the build, its version as its own macros give it and
        its Debian package's version."""
        tools = {a for a, r, b in sbom.rel(kind="BUILD_TOOL_OF")}
        self.assertEqual(len(tools), 1, tools)
        tool = sbom.by_id[tools.pop()]
        macros = dict(re.findall(r"#define (__GNUC(?:_MINOR|_PATCHLEVEL)?__) (\d+)",
                                 run("sh", "-c", f"{compiler} -dM -E -x c++ - </dev/null")))
        identified = f"{macros['__GNUC__']}.{macros['__GNUC_MINOR__']}.{macros['__GNUC_PATCHLEVEL__']}"
        self.assertIn(f"{compiler}, CMAKE_CXX_COMPILER_VERSION {identified},", tool["comment"])
        package = owner(os.path.realpath(compiler))
        self.assertEqual(tool["versionInfo"], dpkg_version(package))
        self.assertEqual([r["referenceLocator"].split("?")[0] for r in tool["externalRefs"]],
                         [f"pkg:deb/debian/{package}@{dpkg_version(package)}"])
        self.assertEqual(sorted(b for a, r, b in sbom.rel(kind="BUILD_TOOL_OF")), sorted(subject_ids))

    def check_mbedtls(self, sbom, build, subjects):
        upstream = re.sub(r"^\d+:|-[^-]+$", "", dpkg_version("libmbedtls-dev"))
        src = [d for d in os.listdir(os.path.join(build, "mbedtls-src")) if os.path.isdir(os.path.join(build, "mbedtls-src", d))]
        self.assertEqual(len(src), 1, src)
        header = read_text(os.path.join(build, "mbedtls-src", src[0], "include", "mbedtls", "version.h"))
        self.assertIn(f'#define MBEDTLS_VERSION_STRING         "{upstream}"', header)
        for subject in subjects:
            mbed = [p for p in sbom.links(subject).get("STATIC_LINK", []) if component_of(p) == "mbedtls"]
            self.assertEqual([p["versionInfo"] for p in mbed], [upstream], subject)
            self.assertEqual(mbed[0]["licenseConcluded"], "Apache-2.0")

    def check_static_markers(self, sbom, subject, symbols, packages_of):
        """Each component's symbols are defined in the program exactly when the bill lists it as linked
        statically; its version names the installed packages it came from."""
        listed = sbom.component_ids(subject, "STATIC_LINK")
        for component, pattern, package_re in STATIC_MARKERS:
            with self.subTest(subject=subject, component=component):
                present = any(re.search(pattern, s) for s in symbols)
                self.assertEqual(component in listed, present, f"symbols present: {present}, listed: {listed}")
                if present and package_re:
                    (entry,) = [p for p in sbom.links(subject)["STATIC_LINK"] if component_of(p) == component]
                    named = [re.match(r"pkg:deb/debian/([^@]+)@([^?]+)\?", r["referenceLocator"]).groups()
                             for r in entry["externalRefs"]]
                    self.assertTrue(named)
                    for package, ver in named:
                        self.assertRegex(package, package_re)
                        self.assertIn(package, packages_of)
                        self.assertEqual(ver, dpkg_version(package))
                    self.assertEqual(entry["versionInfo"], ", ".join(sorted({v for _, v in named})))


class WindowsBundle(Checks):
    @classmethod
    def setUpClass(cls):
        cls.zip_path = os.path.join(RELEASE, f"kx28t-update-{version()}-windows.zip")
        with zipfile.ZipFile(cls.zip_path) as z:
            cls.infos = z.infolist()
            cls.files = {i.filename: z.read(i) for i in cls.infos}
        cls.sbom = Sbom(cls.zip_path + ".spdx.json")
        cls.objdump = cache(MINGW, "CMAKE_OBJDUMP")
        cls.nm = cache(MINGW, "CMAKE_NM")

    def test_the_zip_holds_exactly_the_bundle_sorted_with_fixed_stamps(self):
        self.assertEqual([i.filename for i in self.infos], BUNDLE_FILES)
        stamp = time.gmtime(source_date_epoch() // 2 * 2)[:6]  # zip times count in steps of two seconds
        for i in self.infos:
            with self.subTest(entry=i.filename):
                self.assertEqual(i.date_time, stamp)
                self.assertEqual((i.create_system, i.external_attr >> 16, i.compress_type), (3, 0o100644, zipfile.ZIP_DEFLATED))

    def test_sha256sums_cover_every_other_file(self):
        lines = self.files["SHA256SUMS"].decode().split("\r\n")
        self.assertEqual(lines[-1], "")
        sums = dict(reversed(line.split("  ", 1)) for line in lines[:-1])
        expected = {n: hashlib.sha256(d).hexdigest() for n, d in self.files.items() if n != "SHA256SUMS"}
        self.assertEqual(sums, expected)

    def test_text_files_have_crlf_and_their_sources_text(self):
        rendered = run(sys.executable, os.path.join(SOURCE, "tools", "admin-doc.py"), "text",
                       env=dict(os.environ, SOURCE_DATE_EPOCH=str(source_date_epoch())))
        sources = {"README.txt": rendered,
                   "install.cmd": read_text(os.path.join(MINGW, "deploy", "windows", "install.cmd")),
                   "detect.ps1": read_text(os.path.join(MINGW, "deploy", "windows", "detect.ps1"))}
        for name in TEXT_FILES:
            with self.subTest(file=name):
                data = self.files[name]
                self.assertNotIn(b"\n", data.replace(b"\r\n", b""), "a line feed without carriage return")
                self.assertTrue(data.endswith(b"\r\n"))
                if name in sources:
                    self.assertEqual(data.decode("utf-8").replace("\r\n", "\n"), sources[name])

    def test_the_recipes_name_this_releases_folder_and_firmware(self):
        """install.cmd installs into the folder of this release's version, the one detect.ps1 asks,
        and both name the firmware revision the build took."""
        install = self.files["install.cmd"].decode("utf-8")
        detect = self.files["detect.ps1"].decode("utf-8")
        revision = re.search(r'set\(KX28T_FIRMWARE_REVISION "(\w+)"\)', read_text(os.path.join(SOURCE, "CMakeLists.txt"))).group(1)
        self.assertIn('set "RELEASE=%KX28T%\\' + version() + '"\r\n', install)
        self.assertIn("Join-Path $programFiles 'KX28T\\" + version() + "\\kx28t-update.exe'\r\n", detect)
        for name, text in (("install.cmd", install), ("detect.ps1", detect)):
            with self.subTest(file=name):
                self.assertIn("firmware " + revision, text)
                self.assertNotRegex(text, r"@[A-Z_]+@", "a placeholder left unfilled")

    def test_the_updater_is_the_signed_release_build(self):
        self.assertEqual(self.files["kx28t-update.exe"], read_bytes(os.path.join(RELEASE, "win32", "kx28t-update.exe")))
        headers = run(self.objdump, "-f", os.path.join(RELEASE, "win32", "kx28t-update.exe"))
        self.assertIn("pei-i386", headers)
        certificate_table = re.search(r"^Entry 4 ([0-9a-f]+) ([0-9a-f]+)", run(self.objdump, "-p", os.path.join(RELEASE, "win32", "kx28t-update.exe")), re.M)
        self.assertNotEqual(int(certificate_table.group(2), 16), 0, "no Authenticode signature")

    def test_sbom_files_checksums_and_document(self):
        self.check_document(self.sbom, self.zip_path, self.files)

    def test_sbom_compiler_is_the_builds(self):
        toolchain = read_text(os.path.join(SOURCE, "cmake", "mingw-i686.cmake"))
        compiler = re.search(r"set\(CMAKE_CXX_COMPILER (\S+)\)", toolchain).group(1)
        self.check_compiler(self.sbom, "/usr/bin/" + compiler, [self.sbom.file_id("kx28t-update.exe"), "SPDXRef-Embedded-pkgauth.exe"])

    def test_sbom_mbedtls_version_is_the_compiled_source(self):
        self.check_mbedtls(self.sbom, MINGW, ["SPDXRef-Embedded-pkgauth.exe"])

    def test_sbom_own_code_has_the_projects_licence(self):
        self.check_own_licence(self.sbom, ["SPDXRef-Embedded-pkgauth.exe"])

    def test_sbom_static_runtime_matches_the_debug_symbols(self):
        # The .debug files hold the symbols the release executables were stripped of.
        packages = set(run("dpkg-query", "-W", "-f=${Package}\n").split())
        for subject, debug in ((self.sbom.file_id("kx28t-update.exe"), "kx28t-update.debug"),
                               ("SPDXRef-Embedded-pkgauth.exe", "pkgauth.debug")):
            symbols = defined_symbols(os.path.join(RELEASE, "win32", debug), self.nm)
            self.check_static_markers(self.sbom, subject, symbols, packages)

    def test_sbom_lists_no_dynamic_link_and_only_system_dlls_are_imported(self):
        imports = re.findall(r"DLL Name: (\S+)", run(self.objdump, "-p", os.path.join(RELEASE, "win32", "kx28t-update.exe")))
        self.assertTrue(imports)
        for dll in imports:
            with self.subTest(dll=dll):
                self.assertNotRegex(dll.lower(), r"^lib|pthread|gcc|stdc\+\+|mbed")
        self.assertEqual(self.sbom.rel(kind="DYNAMIC_LINK"), [])

    def test_embedded_verifier_is_the_built_one(self):
        embedded = self.sbom.by_id["SPDXRef-Embedded-pkgauth.exe"]
        built = hashlib.sha256(read_bytes(os.path.join(RELEASE, "win32", "pkgauth.exe"))).hexdigest()
        self.assertEqual(embedded["checksums"][0]["checksumValue"], built)
        self.assertIn(read_bytes(os.path.join(RELEASE, "win32", "pkgauth.exe")), self.files["kx28t-update.exe"])

    def test_notices_cover_every_component(self):
        notices = self.files["THIRD-PARTY-NOTICES.txt"].decode("utf-8").replace("\r\n", "\n")
        # Every component the programs' links took is listed, and only those.
        linked = sorted({b for a, r, b in self.sbom.rel(kind="STATIC_LINK")})
        self.assertEqual(linked, sorted(p["SPDXID"] for p in self.sbom.doc["packages"] if p.get("primaryPackagePurpose") == "LIBRARY"))
        components = [p for p in self.sbom.doc["packages"] if p.get("primaryPackagePurpose") == "LIBRARY"]
        self.assertTrue(components)
        mbed_src = os.path.join(MINGW, "mbedtls-src")
        mbed_src = os.path.join(mbed_src, [d for d in os.listdir(mbed_src) if os.path.isdir(os.path.join(mbed_src, d))][0])
        for c in components:
            with self.subTest(component=c["name"]):
                self.assertIn(f"{c['name']} {c['versionInfo']}\n", notices)
                self.assertIn(f"Licence: {c['licenseConcluded']}\n", notices)
                texts = []
                if c["SPDXID"].startswith("SPDXRef-Component-mbedtls"):
                    texts = [os.path.join(mbed_src, "LICENSE"), os.path.join(mbed_src, "debian", "copyright")]
                for ref in c.get("externalRefs", []):
                    if ref["referenceLocator"].endswith("?arch=source"):
                        continue
                    package = re.match(r"pkg:deb/debian/([^@]+)@", ref["referenceLocator"]).group(1)
                    texts.append(f"/usr/share/doc/{package}/copyright")
                self.assertTrue(texts)
                for path in texts:
                    self.assertIn(read_text(path).rstrip("\n"), notices, path)
        for licence in ("GPL-3", "Apache-2.0"):
            self.assertIn(read_text(f"/usr/share/common-licenses/{licence}").rstrip("\n"), notices)
        self.assertIn("GCC RUNTIME LIBRARY EXCEPTION", notices)


# What the Debian package's copyright file must say for each component the bill lists:
# its Files stanza and the licence in Debian's names.
DEB_COPYRIGHT = {
    "mbedtls": ("mbedtls/*", "Apache-2.0"),
    "glibc": ("glibc/*", "LGPL-2.1+"),
    "gcc-runtime": ("gcc/", "GPL-3+ with GCC-Runtime-Library-Exception-3.1"),
}


class DebianPackage(Checks):
    @classmethod
    def setUpClass(cls):
        arch = run("dpkg", "--print-architecture").strip()
        cls.deb_path = os.path.join(RELEASE, "deb", f"kx28t-update_{version()}_{arch}.deb")
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", cls.deb_path], check=True, capture_output=True).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as t:
            cls.files = {m.name[2:] if m.name.startswith("./") else m.name: t.extractfile(m).read()
                         for m in t.getmembers() if m.isfile()}
        cls.sbom = Sbom(cls.deb_path + ".spdx.json")
        cls.program = os.path.join(NATIVE, "tests", "release", "shipped-kx28t-update")
        with open(cls.program, "wb") as f:
            f.write(cls.files["usr/sbin/kx28t-update"])

    def test_sbom_files_checksums_and_document(self):
        self.assertIn("usr/sbin/kx28t-update", self.files)
        self.check_document(self.sbom, self.deb_path, self.files)

    def test_sbom_compiler_is_the_builds(self):
        self.check_compiler(self.sbom, cache(NATIVE, "CMAKE_CXX_COMPILER"),
                            [self.sbom.file_id("usr/sbin/kx28t-update"), "SPDXRef-Embedded-pkgauth"])

    def test_sbom_mbedtls_version_is_the_compiled_source(self):
        self.check_mbedtls(self.sbom, NATIVE, ["SPDXRef-Embedded-pkgauth"])

    def test_sbom_own_code_has_the_projects_licence(self):
        self.check_own_licence(self.sbom, ["SPDXRef-Embedded-pkgauth"])

    def test_sbom_static_parts_match_the_symbols(self):
        packages = set(run("dpkg-query", "-W", "-f=${Package}\n").split())
        for subject, built in ((self.sbom.file_id("usr/sbin/kx28t-update"), os.path.join(NATIVE, "updater", "kx28t-update")),
                               ("SPDXRef-Embedded-pkgauth", os.path.join(NATIVE, "verifier", "pkgauth"))):
            self.check_static_markers(self.sbom, subject, defined_symbols(built), packages)

    def test_sbom_dynamic_links_are_the_programs_needed_libraries(self):
        """Each NEEDED entry, resolved by the loader (ldd), is a dynamic link to its package at the
        installed version; a program without NEEDED entries has none."""
        for subject, binary in ((self.sbom.file_id("usr/sbin/kx28t-update"), self.program),
                                ("SPDXRef-Embedded-pkgauth", os.path.join(NATIVE, "verifier", "pkgauth"))):
            with self.subTest(subject=subject):
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", run("readelf", "-d", binary))
                expected = set()
                if needed:
                    loader = run("ldd", binary)
                    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", loader, re.M))
                    # The dynamic loader itself is listed by its path alone.
                    resolved.update({os.path.basename(p): p for p in re.findall(r"^\s*(/\S+) \(0x", loader, re.M)})
                    for soname in needed:
                        package = owner(resolved[soname])
                        expected.add(f"pkg:deb/debian/{package}@{dpkg_version(package)}")
                listed = {r["referenceLocator"].split("?")[0]
                          for p in self.sbom.links(subject).get("DYNAMIC_LINK", []) for r in p["externalRefs"]}
                self.assertEqual(listed, expected)

    def test_copyright_file_covers_every_component(self):
        copyright_text = self.files["usr/share/doc/kx28t-update/copyright"].decode("utf-8")
        stanzas = re.findall(r"^Files: (.*)\n(?:.+\n)*?License: (.*)$", copyright_text, re.M)
        components = {component_of(p) for p in self.sbom.doc["packages"] if p.get("primaryPackagePurpose") == "LIBRARY"}
        self.assertTrue(components)
        for component in sorted(components):
            with self.subTest(component=component):
                self.assertIn(component, DEB_COPYRIGHT, "a component the copyright file has no entry for")
                files, licence = DEB_COPYRIGHT[component]
                self.assertIn(licence, [lic for f, lic in stanzas if f.startswith(files)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
