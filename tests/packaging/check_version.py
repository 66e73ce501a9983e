#!/usr/bin/env python3
"""Every place a user reads Drevik's version says the project's version (project() in CMakeLists.txt).

  check_version.py --source SRC [--drevik PROGRAM] [--dialog EXE ...] [--cli EXE ...] [--deb PACKAGE]
                   [--dist DIR]

Always: the first entries of CHANGELOG.md and of the Debian changelog (packaging/changelog).
--drevik   the Linux program: --version, and tool_version in a --json report (on the built-in simulator)
--dialog   Drevik.exe: its caption "Drevik V<version>", its version strings "V<version>" (numbers 0.0.0.0)
--cli      drevik-cli.exe: its version resource, numbers and strings
--deb      the package: its file name, Version, the changelog inside it, the manual page, the program in it
--dist     a release folder: the artifacts' names, and all of the above on the programs and the package
           inside them, and the source tarball's top folder and project version

Prints one line per check; exits 1 when any disagrees.
"""
import argparse
import gzip
import json
import re
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "pe"))
import check_pe  # noqa: E402  (its PE reader and the project's version)
from checks import check_equal as check, failures  # noqa: E402

VERSION = check_pe.project_version()


def version_numbers():
    parts = [int(p) for p in VERSION.split(".")]
    return tuple(parts + [0] * (4 - len(parts)))


def version_resource(exe):
    """(file version numbers, product version numbers, {string: value}) of version resource 1."""
    image = check_pe.Image(Path(exe).read_bytes())
    resources = image.resources()
    blobs = [v for k, v in resources.items() if k[0] == check_pe.RT_VERSION and k[1] == 1]
    if len(blobs) != 1:
        return None, None, {}, resources
    root, _ = check_pe.parse_version_block(blobs[0], 0)
    _, _, file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<6I", root["value"], 0)
    numbers = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)  # noqa: E731
    strings = {s["key"]: s["value"] for c in root["children"] if c["key"] == "StringFileInfo"
               for table in c["children"] for s in table["children"]}
    return numbers(file_ms, file_ls), numbers(prod_ms, prod_ls), strings, resources


def check_dialog(exe):
    file_v, prod_v, strings, resources = version_resource(exe)
    check("%s version numbers" % exe, (file_v, prod_v), ((0, 0, 0, 0), (0, 0, 0, 0)))
    check("%s version strings" % exe, (strings.get("FileVersion"), strings.get("ProductVersion")),
          ("V" + VERSION, "V" + VERSION))
    dialogs = [v for k, v in resources.items() if k[0] == check_pe.RT_DIALOG and k[1] == 102]
    title = check_pe.parse_dialog(dialogs[0])[0]["title"] if dialogs else None
    check("%s caption" % exe, title, "Drevik V" + VERSION)


def check_cli(exe):
    file_v, prod_v, strings, _ = version_resource(exe)
    check("%s version numbers" % exe, (file_v, prod_v), (version_numbers(), version_numbers()))
    check("%s version strings" % exe, (strings.get("FileVersion"), strings.get("ProductVersion")),
          (VERSION, VERSION))


def check_drevik(program):
    ran = subprocess.run([str(program), "--version"], capture_output=True, text=True)
    check("%s --version" % program, (ran.returncode, ran.stdout), (0, "drevik %s\n" % VERSION))
    ran = subprocess.run([str(program), "--transport", "sim", "--sim-time", "virtual", "list", "--json"],
                         capture_output=True, text=True)
    try:
        tool_version = json.loads(ran.stdout).get("tool_version")
    except ValueError:
        tool_version = "no JSON document: " + ran.stdout[:200]
    check("%s --json report's tool_version" % program, tool_version, "drevik " + VERSION)


def first_match(text, pattern):
    found = re.search(pattern, text, re.M)
    return found.group(1) if found else None


def check_deb(package):
    package = Path(package)
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    check("package file name", package.name, "drevik_%s_%s.deb" % (VERSION, arch))
    fields = subprocess.run(["dpkg-deb", "-f", str(package), "Version"], capture_output=True, text=True)
    check("%s Version" % package.name, fields.stdout.strip(), VERSION)
    with tempfile.TemporaryDirectory(prefix="drevik-version-") as tmp:
        subprocess.run(["dpkg-deb", "-x", str(package), tmp], check=True)
        root = Path(tmp)
        changelog = root / "usr/share/doc/drevik/changelog.gz"
        text = gzip.decompress(changelog.read_bytes()).decode() if changelog.exists() else ""
        check("%s changelog's latest entry" % package.name,
              first_match(text, r"^drevik \(([^)]+)\)"), VERSION)
        page = root / "usr/share/man/man1/drevik.1.gz"
        text = gzip.decompress(page.read_bytes()).decode() if page.exists() else ""
        check("%s manual page's version" % package.name,
              first_match(text, r'^\.TH \S+ \S+ "[^"]*" "drevik ([^"]+)"'), VERSION)
        check_drevik(root / "usr/bin/drevik")


def check_dist(dist):
    dist = Path(dist)
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    names = ["Drevik-%s-win32.zip" % VERSION, "Drevik-%s-win64.zip" % VERSION,
             "drevik_%s_%s.deb" % (VERSION, arch), "drevik-%s.tar.gz" % VERSION, "SHA256SUMS",
             "drevik-%s-1.x86_64.rpm" % VERSION, "drevik-%s-linux-x86_64.tar.gz" % VERSION,
             "Drevik-%s-win32.msi" % VERSION, "Drevik-%s-win64.msi" % VERSION]
    # A signed release adds minisign's signature; a release with a download address, the winget manifests.
    optional = {"SHA256SUMS.minisig", "winget"}
    check("artifacts in %s" % dist, sorted(p.name for p in dist.iterdir() if p.name not in optional),
          sorted(names))
    for bits in ("win32", "win64"):
        msi = dist / ("Drevik-%s-%s.msi" % (VERSION, bits))
        if msi.exists():
            table = subprocess.run(["msiinfo", "export", str(msi), "Property"], capture_output=True, text=True,
                                   check=True).stdout
            check("%s ProductVersion" % msi.name, first_match(table, r"^ProductVersion\t(\S+)"), VERSION)
    with tempfile.TemporaryDirectory(prefix="drevik-version-") as tmp:
        for bits in ("win32", "win64"):
            archive = dist / ("Drevik-%s-%s.zip" % (VERSION, bits))
            if not archive.exists():
                continue
            out = Path(tmp) / bits
            zipfile.ZipFile(archive).extractall(out)
            check_dialog(out / "Drevik.exe")
            check_cli(out / "drevik-cli.exe")
        source = dist / ("drevik-%s.tar.gz" % VERSION)
        if source.exists():
            with tarfile.open(source) as tar:
                tops = {m.name.split("/")[0] for m in tar.getmembers()}
                check("%s top folder" % source.name, sorted(tops), ["drevik-%s" % VERSION])
                member = tar.extractfile("drevik-%s/CMakeLists.txt" % VERSION)
                text = member.read().decode() if member else ""
                check("%s project version" % source.name,
                      first_match(text, r"^project\(Drevik VERSION ([0-9.]+)"), VERSION)
    package = dist / names[2]
    if package.exists():
        check_deb(package)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--drevik")
    parser.add_argument("--dialog", nargs="*", default=[])
    parser.add_argument("--cli", nargs="*", default=[])
    parser.add_argument("--deb")
    parser.add_argument("--dist")
    args = parser.parse_args()

    print("project version %s" % VERSION)
    check("CHANGELOG.md's latest entry",
          first_match((args.source / "CHANGELOG.md").read_text(), r"^## (\S+)"), VERSION)
    check("packaging/changelog's latest entry",
          first_match((args.source / "packaging/changelog").read_text(), r"^drevik \(([^)]+)\)"),
          VERSION)
    if args.drevik:
        check_drevik(args.drevik)
    for exe in args.dialog:
        check_dialog(exe)
    for exe in args.cli:
        check_cli(exe)
    if args.deb:
        check_deb(args.deb)
    if args.dist:
        check_dist(args.dist)

    print("versions: %s" % ("%d disagree" % len(failures) if failures else "all agree"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
