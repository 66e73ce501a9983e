#!/usr/bin/env python3
"""What the drevik .deb puts on a user's system, read back with dpkg-deb.

  check_deb.py --version V --source SRC PACKAGE.deb      check a package already made
  check_deb.py [--version V] --source SRC --build TREE   make it first: cpack in TREE, into TREE/deb-check;
                                                         the version defaults to the tree's project version
  --release                                              also: a release build's program (stripped, no
                                                         sanitizer runtime among the dependencies)

The files (exactly the program, its manual page, the udev rules, the modules-load entry, the copyright file
and the changelog, under /usr), the control fields, and that the packaged program runs.
"""
import argparse
import gzip
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from checks import check, failures, output  # noqa: E402

SUMMARY = "update the firmware of a graphics card's lighting controller"
FILES = {
    "./usr/bin/drevik": "-rwxr-xr-x",
    "./usr/share/man/man1/drevik.1.gz": "-rw-r--r--",
    "./usr/lib/udev/rules.d/70-drevik.rules": "-rw-r--r--",
    "./usr/lib/modules-load.d/drevik.conf": "-rw-r--r--",
    "./usr/share/doc/drevik/copyright": "-rw-r--r--",
    "./usr/share/doc/drevik/changelog.gz": "-rw-r--r--",
}

def make_package(tree):
    tree = Path(tree).resolve()
    out = tree / "deb-check"
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run(["cpack", "-G", "DEB", "--config", str(tree / "CPackConfig.cmake"), "-B", str(out)],
                   cwd=tree, check=True, stdout=subprocess.DEVNULL)
    made = sorted(out.glob("*.deb"))
    if len(made) != 1:
        sys.exit("cpack made %d packages in %s" % (len(made), out))
    return made[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version")
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--build")
    parser.add_argument("--release", action="store_true")
    parser.add_argument("package", nargs="?")
    args = parser.parse_args()
    if bool(args.build) == bool(args.package):
        parser.error("give a package or --build TREE")
    if args.version is None and args.build:
        cache = (Path(args.build) / "CMakeCache.txt").read_text()
        args.version = re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.*)$", cache, re.M).group(1)
    if args.version is None:
        parser.error("--version is needed with a package")
    package = make_package(args.build) if args.build else Path(args.package)
    arch = output("dpkg", "--print-architecture").strip()

    check(package.name == "drevik_%s_%s.deb" % (args.version, arch), "package file name: " + package.name)

    entries = {}
    for line in output("dpkg-deb", "-c", str(package)).splitlines():
        fields = line.split()
        entries[fields[-1]] = fields[0]
    files = {path: mode for path, mode in entries.items() if not mode.startswith("d")}
    check(files == FILES, "the package holds exactly %s, got %s" % (FILES, files))
    check(all(path.startswith("./usr/") for path in entries if path != "./"),
          "everything under /usr: %s" % sorted(entries))

    control = output("dpkg-deb", "-f", str(package))
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", control, re.M))
    expected = {"Package": "drevik", "Version": args.version, "Architecture": arch, "Section": "utils",
                "Priority": "optional", "Description": SUMMARY}
    for name, value in expected.items():
        check(fields.get(name) == value, "%s: %r, not %r" % (name, fields.get(name), value))
    check(re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", fields.get("Maintainer", "")) is not None,
          "Maintainer is a name and an address: %r" % fields.get("Maintainer"))
    depends = {d.split()[0] for d in fields.get("Depends", "").split(", ") if d}
    check({"libc6", "libstdc++6", "libssl3"} <= depends, "Depends: %r" % fields.get("Depends"))
    if args.release:
        check(not any(d.startswith(("libasan", "libubsan")) for d in depends),
              "a release package needs no sanitizer runtime: %r" % fields.get("Depends"))

    with tempfile.TemporaryDirectory(prefix="drevik-deb-") as tmp:
        root = Path(tmp)
        subprocess.run(["dpkg-deb", "-x", str(package), tmp], check=True)
        rules = root / "usr/lib/udev/rules.d/70-drevik.rules"
        check(rules.exists() and rules.read_bytes() == (args.source / "packaging/70-drevik.rules").read_bytes(),
              "the udev rules are packaging/70-drevik.rules")
        conf = root / "usr/lib/modules-load.d/drevik.conf"
        modules = [l.strip() for l in conf.read_text().splitlines() if l.strip() and l[0] not in "#;"] \
            if conf.exists() else []
        check(modules == ["i2c-dev"], "modules-load.d loads i2c-dev only: %r" % modules)

        copyright = root / "usr/share/doc/drevik/copyright"
        check(copyright.exists() and copyright.read_bytes() == (args.source / "packaging/copyright").read_bytes(),
              "the copyright file is packaging/copyright")
        changelog = root / "usr/share/doc/drevik/changelog.gz"
        text = gzip.decompress(changelog.read_bytes()).decode() if changelog.exists() else ""
        check(text.encode() == (args.source / "packaging/changelog").read_bytes(),
              "changelog.gz is packaging/changelog, compressed")
        check(text.startswith("drevik (%s) " % args.version),
              "the changelog's latest entry is version %s: %r" % (args.version, text.split("\n")[0]))

        page = root / "usr/share/man/man1/drevik.1.gz"
        text = gzip.decompress(page.read_bytes()).decode() if page.exists() else ""
        check(re.search(r'^\.TH DREVIK "?1"?', text, re.M) is not None, "the manual page is drevik(1)")
        for heading in (".SH OPTIONS", ".SH COMMANDS", ".SH EXIT STATUS", ".SH FILES", ".SH EXAMPLES"):
            check(heading in text, "the manual page has %s" % heading)
        check(r"\-\-transport" in text and "70\\-drevik.rules" in text,
              "the manual page comes from drevik's --help-all")

        program = root / "usr/bin/drevik"
        if program.exists():
            ran = subprocess.run([str(program), "--version"], capture_output=True, text=True)
            check(ran.returncode == 0 and ran.stdout.strip() == "drevik " + args.version,
                  "the packaged drevik --version: %d %r" % (ran.returncode, ran.stdout))
            if args.release:
                check("not stripped" not in output("file", str(program)), "the release program is stripped")

    print("%s: %s" % (package.name, "%d failed" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
