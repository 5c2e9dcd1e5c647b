"""What a build really used, read from the build itself: the CMake cache, the compiler CMake found,
the mbed TLS source tree it compiled, the link maps of the shipped programs (cmake/link_map.cmake),
the programs' dynamic dependencies, and the Debian packages all of these came from.

Shared by tools/sbom.py (bills of materials) and tools/notices.py (third-party notices), so both
name the same components. Standard library only; the system tools it runs are dpkg-query and
objdump (binutils).
"""

import glob
import hashlib
import os
import re
import subprocess


class FactError(Exception):
    """A fact the build should have left behind is missing or unreadable."""


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def read_cache(build_dir):
    """The entries of build_dir/CMakeCache.txt as a dict (name -> value)."""
    path = os.path.join(build_dir, "CMakeCache.txt")
    if not os.path.isfile(path):
        raise FactError(f"{path} does not exist: the build is not configured")
    cache = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([A-Za-z_0-9.+-]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                cache[m.group(1)] = m.group(2)
    return cache


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# Debian packages -----------------------------------------------------------------------------------

_versions = {}
_owners = {}


def dpkg_version(package):
    """The installed version of a Debian package (package may carry :arch)."""
    if package not in _versions:
        out = run(["dpkg-query", "-W", "-f=${Version}", package]).strip()
        if not out:
            raise FactError(f"the Debian package {package} is not installed")
        _versions[package] = out
    return _versions[package]


def _path_forms(path):
    """The names dpkg may know a file by: as given, resolved, and with or without /usr (merged /usr)."""
    forms = [path, os.path.realpath(path)]
    for p in list(forms):
        if p.startswith("/usr/lib/"):
            forms.append(p[len("/usr"):])
        elif p.startswith("/lib/"):
            forms.append("/usr" + p)
    return list(dict.fromkeys(forms))


def dpkg_owners(paths):
    """Looks up the Debian packages that installed the given files, all in one dpkg-query run."""
    forms = [f for p in paths if p not in _owners for f in _path_forms(p)]
    if forms:
        r = subprocess.run(["dpkg-query", "-S"] + forms, capture_output=True, text=True)
        found = {}
        for line in r.stdout.splitlines():
            owner, _, name = line.partition(": ")
            if "diversion" not in owner and name:
                found[name] = owner.split(",")[0].strip()
        for p in paths:
            if p not in _owners:
                _owners[p] = next((found[f] for f in _path_forms(p) if f in found), None)
    return {p: _owners[p] for p in paths}


def dpkg_owner(path):
    """The Debian package (name, with :arch where dpkg prints one) that installed a file, or None."""
    return dpkg_owners([path])[path]


def dpkg_arch(package):
    return run(["dpkg-query", "-W", "-f=${Architecture}", package]).strip()


# The compiler ---------------------------------------------------------------------------------------

def compiler(build_dir):
    """The C++ compiler of a build: its path (CMakeCache.txt, or CMake's record of the compiler a
    toolchain file named), the version CMake identified (CMAKE_CXX_COMPILER_VERSION) and the Debian
    package that installed it."""
    cache = read_cache(build_dir)
    path = cache.get("CMAKE_CXX_COMPILER", "")
    version = None
    for f in sorted(glob.glob(os.path.join(build_dir, "CMakeFiles", "*", "CMakeCXXCompiler.cmake"))):
        text = open(f, encoding="utf-8").read()
        m = re.search(r'set\(CMAKE_CXX_COMPILER_VERSION "([^"]+)"\)', text)
        if m:
            version = m.group(1)
        m = re.search(r'set\(CMAKE_CXX_COMPILER "([^"]+)"\)', text)
        if m and not path:
            path = m.group(1)
    if not path or not version:
        raise FactError(f"{build_dir}: CMake recorded no C++ compiler or no CMAKE_CXX_COMPILER_VERSION")
    real = os.path.realpath(path)
    package = dpkg_owner(real)
    if package is None:
        raise FactError(f"the compiler {real} was not installed by a Debian package")
    return {"path": path, "realpath": real, "version": version, "package": package,
            "package_version": dpkg_version(package)}


# mbed TLS ------------------------------------------------------------------------------------------

def mbedtls(build_dir):
    """The mbed TLS source tree a build compiled (KX28T_MBEDTLS_SOURCE, cmake/mbedtls.cmake): its
    version (include/mbedtls/version.h), its Debian source version (debian/changelog) when it is
    Debian's source package, and its licence and copyright files."""
    cache = read_cache(build_dir)
    src = cache.get("KX28T_MBEDTLS_SOURCE", "")
    if not src or not os.path.isdir(src):
        raise FactError(f"{build_dir}: KX28T_MBEDTLS_SOURCE does not name the mbed TLS source tree")
    header = open(os.path.join(src, "include", "mbedtls", "version.h"), encoding="utf-8").read()
    m = re.search(r'#define\s+MBEDTLS_VERSION_STRING\s+"([^"]+)"', header)
    if not m:
        raise FactError(f"{src}: no MBEDTLS_VERSION_STRING in include/mbedtls/version.h")
    info = {"source": src, "version": m.group(1), "debian_version": None,
            "license_file": os.path.join(src, "LICENSE"), "copyright_file": None}
    changelog = os.path.join(src, "debian", "changelog")
    if os.path.isfile(changelog):
        first = open(changelog, encoding="utf-8").readline()
        m = re.match(r"^mbedtls \(([^)]+)\)", first)
        if m:
            info["debian_version"] = m.group(1)
        info["copyright_file"] = os.path.join(src, "debian", "copyright")
    if not os.path.isfile(info["license_file"]):
        raise FactError(f"{src}: no LICENSE file")
    return info


# Link maps and dynamic dependencies -----------------------------------------------------------------

def link_inputs(map_path):
    """The files a link took, from its map: archives that gave at least one member and object files
    loaded directly (start files, CRT objects). Shared libraries are left out: what a program needs
    at run time is in its dynamic section (dynamic_needs)."""
    if not os.path.isfile(map_path):
        raise FactError(f"{map_path} does not exist: the program was linked without its map")
    inputs = set()
    section = None
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("Archive member included"):
                section = "archive"
                continue
            if section == "archive":
                m = re.match(r"^(\S.*\.a)\((.+)\)$", line.rstrip("\n"))
                if m:
                    inputs.add(os.path.normpath(m.group(1)))
                    continue
            m = re.match(r"^LOAD (.+)$", line.rstrip("\n"))
            if m:
                section = None
                p = os.path.normpath(m.group(1))
                if p.endswith(".o") or p.endswith(".obj"):
                    inputs.add(p)
    return sorted(inputs)


def dynamic_needs(binary, objdump="objdump"):
    """The shared libraries an ELF program names (NEEDED) or the DLLs a PE program imports."""
    out = run([objdump, "-p", binary])
    names = re.findall(r"^\s+NEEDED\s+(\S+)$", out, re.M)
    names += re.findall(r"^\s*DLL Name: (\S+)$", out, re.M)
    return sorted(set(names))


def resolve_soname(soname):
    """The file the dynamic loader of this machine takes for a soname (ldconfig's cache)."""
    out = run(["/sbin/ldconfig", "-p"])
    for line in out.splitlines():
        m = re.match(r"^\s+(\S+) \(([^)]*)\) => (\S+)$", line)
        if m and m.group(1) == soname and "x86-64" in m.group(2):
            return m.group(3)
    for d in ("/lib64", "/usr/lib64"):
        if os.path.exists(os.path.join(d, soname)):
            return os.path.join(d, soname)
    raise FactError(f"the shared library {soname} is not known to the dynamic loader")


# Components ----------------------------------------------------------------------------------------

# Every Debian package whose files can end up in a shipped program, and what it is. A package that
# is not here stops the tools: a new runtime component needs its name, licence and notice first.
#   (package name pattern, component id, name, SPDX licence expression, supplier)
PACKAGE_COMPONENTS = [
    (r"mingw-w64-(i686|x86-64)-dev", "mingw-w64-runtime", "MinGW-w64 runtime",
     "ZPL-2.1 AND MIT AND BSD-3-Clause AND LicenseRef-mingw-w64-copyright", "mingw-w64 project"),
    (r"gcc-mingw-w64-(i686|x86-64)-(posix|win32)(-runtime)?", "gcc-runtime",
     "GCC runtime libraries", "GPL-3.0-or-later WITH GCC-exception-3.1", "Free Software Foundation"),
    (r"g\+\+-mingw-w64-(i686|x86-64)-(posix|win32)", "gcc-runtime",
     "GCC runtime libraries", "GPL-3.0-or-later WITH GCC-exception-3.1", "Free Software Foundation"),
    (r"(libgcc-\d+-dev|libstdc\+\+-\d+-dev|libgcc-s1|libstdc\+\+6)", "gcc-runtime",
     "GCC runtime libraries", "GPL-3.0-or-later WITH GCC-exception-3.1", "Free Software Foundation"),
    (r"(libc6|libc6-dev)", "glibc", "GNU C Library", "LGPL-2.1-or-later", "Free Software Foundation"),
]

# Windows DLLs that are part of the operating system: imported, never shipped.
WINDOWS_SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "user32.dll", "shell32.dll",
                       "ole32.dll", "ws2_32.dll", "ntdll.dll", "bcrypt.dll", "version.dll"}


def classify(package):
    name = package.split(":")[0]
    for pattern, cid, title, licence, supplier in PACKAGE_COMPONENTS:
        if re.fullmatch(pattern, name):
            return {"id": cid, "name": title, "license": licence, "supplier": supplier}
    raise FactError(f"the Debian package {package} is linked into a shipped program but has no entry in "
                    "PACKAGE_COMPONENTS (tools/release_facts.py): name its component and licence first")


def program_components(program, build_dir, map_path, objdump="objdump", shipped=None):
    """The third-party components in one shipped program.

    program: the program's file as built (its link map is map_path); shipped: the file as it ships
    (a stripped copy in a package), whose dynamic section is read; default: program.
    Returns a list of dicts: id, name, license, supplier, link ("static" or "dynamic"), version,
    packages ([(package, version)]), files (what was linked or is loaded)."""
    build_dir = os.path.realpath(build_dir)
    found = {}

    def add(cid_info, link, package, version, path):
        key = (cid_info["id"], link)
        c = found.setdefault(key, dict(cid_info, link=link, packages={}, files=set()))
        c["packages"][package] = version
        c["files"].add(path)

    mbed = None
    inputs = [os.path.realpath(p if os.path.isabs(p) else os.path.join(build_dir, p)) for p in link_inputs(map_path)]
    dpkg_owners([p for p in inputs if not p.startswith(build_dir + os.sep)])
    for real in inputs:
        if real.startswith(build_dir + os.sep):
            if os.path.basename(real) == "libkx28t_mbedtls_static.a":
                mbed = mbedtls(build_dir)
            continue  # our own code
        package = dpkg_owner(real)
        if package is None:
            raise FactError(f"{map_path}: {real} was linked in but no Debian package installed it")
        add(classify(package), "static", package, dpkg_version(package), real)

    for name in dynamic_needs(shipped or program, objdump):
        if name.lower() in WINDOWS_SYSTEM_DLLS:
            continue
        if name.lower().endswith(".dll"):
            raise FactError(f"{program} imports {name}, which is not a Windows system DLL: it would have "
                            "to ship beside the program")
        real = resolve_soname(name)
        package = dpkg_owner(real)
        if package is None:
            raise FactError(f"{program} needs {name} ({real}), which no Debian package installed")
        add(classify(package), "dynamic", package, dpkg_version(package), name)

    components = []
    if mbed:
        components.append({
            "id": "mbedtls", "name": "Mbed TLS", "license": "Apache-2.0", "supplier": "The Mbed TLS Contributors",
            "link": "static", "version": mbed["version"],
            "packages": {"mbedtls (source)": mbed["debian_version"]} if mbed["debian_version"] else {},
            "files": {"libkx28t_mbedtls_static.a"}, "mbedtls": mbed})
    for key in sorted(found):
        c = found[key]
        c["version"] = ", ".join(sorted(set(c["packages"].values())))
        components.append(c)
    for c in components:
        c["packages"] = sorted(c["packages"].items())
        c["files"] = sorted(c["files"])
    return components
