#!/usr/bin/env python3
"""What the drevik RPM puts on a Fedora system, read back with rpm, against the .deb of the same tree.

  check_rpm.py --version V --source SRC --deb PACKAGE.deb PACKAGE.rpm

- Its name, version, release, architecture and licence; Requires computed from the program (glibc,
  libstdc++ and libcrypto by their sonames), and no sanitizer runtime among them.
- The same files as the .deb, in Fedora's places: the program, manual page, udev rule and modules-load
  entry at the .deb's paths with the same modes and bytes (the program: the same build, stripped), the
  copyright file as %license under /usr/share/licenses, the changelog as %doc; every file owned by root.
- The same scripts as the .deb: none (the .deb has no maintainer scripts; Fedora's udev reloads its rules
  by a file trigger of its own).
- rpmlint reports no error, and no warning that packaging/rpmlint.md does not list.
"""
import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from checks import check, failures, output  # noqa: E402

# The .deb's path -> the RPM's, with what it is.
DEB_TO_RPM = {
    "/usr/bin/drevik": "/usr/bin/drevik",
    "/usr/share/man/man1/drevik.1.gz": "/usr/share/man/man1/drevik.1.gz",
    "/usr/lib/udev/rules.d/70-drevik.rules": "/usr/lib/udev/rules.d/70-drevik.rules",
    "/usr/lib/modules-load.d/drevik.conf": "/usr/lib/modules-load.d/drevik.conf",
    "/usr/share/doc/drevik/copyright": "/usr/share/licenses/drevik/copyright",
    "/usr/share/doc/drevik/changelog.gz": "/usr/share/doc/drevik/CHANGELOG.md",
}
SAME_BYTES = ["/usr/share/man/man1/drevik.1.gz", "/usr/lib/udev/rules.d/70-drevik.rules",
              "/usr/lib/modules-load.d/drevik.conf", "/usr/share/doc/drevik/copyright"]
DEB_MAINTAINER_SCRIPTS = ["preinst", "postinst", "prerm", "postrm", "triggers"]

def query(package, fmt):
    return output("rpm", "-qp", "--nosignature", "--qf", fmt, str(package))


def rpmlint_findings(source, package):
    """rpmlint's errors and warnings as (level, tag) with the line they came from, with Fedora's conventions
    (packaging/rpmlint.toml) over Debian's defaults."""
    ran = subprocess.run(["rpmlint", "-c", str(source / "packaging/rpmlint.toml"), str(package)],
                         capture_output=True, text=True)
    findings = []
    for line in ran.stdout.splitlines():
        found = re.match(r"^\S+: ([EW]): (\S+)", line)
        if found:
            findings.append((found.group(1), found.group(2), line))
    summary = [l for l in ran.stdout.splitlines() if "packages and" in l and "errors" in l]
    return ran.returncode, findings, summary, ran.stdout + ran.stderr


def listed_warnings(source):
    """The rpmlint warnings packaging/rpmlint.md keeps, by tag (the first column of its table)."""
    text = (source / "packaging/rpmlint.md").read_text()
    return set(re.findall(r"^\| `([a-z0-9-]+)", text, re.M))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--deb", required=True, type=Path)
    parser.add_argument("package", type=Path)
    args = parser.parse_args()
    rpm = args.package
    check(rpm.name == "drevik-%s-1.x86_64.rpm" % args.version, "package file name: " + rpm.name)

    fields = query(rpm, "%{NAME}|%{VERSION}|%{RELEASE}|%{ARCH}|%{LICENSE}|%{BUILDHOST}").split("|")
    check(fields[:4] == ["drevik", args.version, "1", "x86_64"], "name, version, release, arch: %s" % fields)
    check(fields[4] == "MIT AND BSD-3-Clause", "License: %r" % fields[4])
    check(fields[5] == "reproducible", "no build host is recorded: %r" % fields[5])

    requires = output("rpm", "-qp", "--nosignature", "--requires", str(rpm)).split("\n")
    names = {r.split("(")[0].strip() for r in requires if r.strip() and not r.startswith("rpmlib(")}
    for library in ("libc.so.6", "libstdc++.so.6", "libcrypto.so.3"):
        check(library in names, "Requires names %s, computed from the program: %s" % (library, sorted(names)))
    check(not any(n.startswith(("libasan", "libubsan")) for n in names),
          "a release package needs no sanitizer runtime: %s" % sorted(names))

    # Files: path, mode, owner, group, and whether rpm marks it as doc (d) or licence (l).
    files = {}
    for line in query(rpm, "[%{FILENAMES}|%{FILEMODES:perms}|%{FILEUSERNAME}|%{FILEGROUPNAME}|%{FILEFLAGS:fflags}\n]").splitlines():
        path, mode, user, group, flags = line.split("|")
        files[path] = (mode, user, group, flags)
    deb_files = {}
    for line in output("dpkg-deb", "-c", str(args.deb)).splitlines():
        parts = line.split()
        if not parts[0].startswith("d"):
            deb_files[parts[-1].lstrip(".")] = parts[0]
    check(set(deb_files) == set(DEB_TO_RPM), "the .deb holds %s" % sorted(deb_files))
    check(set(files) == set(DEB_TO_RPM.values()), "the RPM holds the .deb's files in Fedora's places %s, got %s"
          % (sorted(DEB_TO_RPM.values()), sorted(files)))
    for deb_path, rpm_path in DEB_TO_RPM.items():
        if rpm_path not in files or deb_path not in deb_files:
            continue
        mode, user, group, flags = files[rpm_path]
        check(mode == deb_files[deb_path], "%s: mode %s, the .deb's %s: %s" % (rpm_path, mode, deb_path,
                                                                             deb_files[deb_path]))
        check((user, group) == ("root", "root"), "%s is owned by root: %s:%s" % (rpm_path, user, group))
    check("l" in files.get("/usr/share/licenses/drevik/copyright", ("", "", "", ""))[3],
          "the copyright file is %license")
    check("d" in files.get("/usr/share/doc/drevik/CHANGELOG.md", ("", "", "", ""))[3], "the changelog is %doc")

    scripts = query(rpm, "%{PREIN}|%{POSTIN}|%{PREUN}|%{POSTUN}|%{PRETRANS}|%{POSTTRANS}|%{TRIGGERSCRIPTS}|"
                         "%{FILETRIGGERSCRIPTS}|%{TRANSFILETRIGGERSCRIPTS}")
    check(set(scripts.split("|")) == {"(none)"}, "the RPM has no scripts: %r" % scripts)
    with tempfile.TemporaryDirectory(prefix="drevik-rpm-") as tmp:
        tmp = Path(tmp)
        subprocess.run(["dpkg-deb", "-e", str(args.deb), str(tmp / "control")], check=True)
        deb_scripts = [s for s in DEB_MAINTAINER_SCRIPTS if (tmp / "control" / s).exists()]
        check(deb_scripts == [], "the .deb has no maintainer scripts either: %s" % deb_scripts)

        subprocess.run(["dpkg-deb", "-x", str(args.deb), str(tmp / "deb")], check=True)
        (tmp / "rpm").mkdir()
        cpio = subprocess.run(["rpm2cpio", str(rpm.resolve())], check=True, capture_output=True).stdout
        subprocess.run(["cpio", "-idm", "--quiet"], input=cpio, cwd=tmp / "rpm", check=True)
        for path in SAME_BYTES:
            a, b = tmp / "deb" / path.lstrip("/"), tmp / "rpm" / DEB_TO_RPM[path].lstrip("/")
            check(a.exists() and b.exists() and a.read_bytes() == b.read_bytes(),
                  "%s holds the same bytes as the .deb's %s" % (DEB_TO_RPM[path], path))
        changelog = tmp / "rpm/usr/share/doc/drevik/CHANGELOG.md"
        check(changelog.exists() and changelog.read_bytes() == (args.source / "CHANGELOG.md").read_bytes(),
              "the changelog is CHANGELOG.md")
        program = tmp / "rpm/usr/bin/drevik"
        if program.exists():
            check("not stripped" not in output("file", str(program)), "the program is stripped")
            ran = subprocess.run([str(program), "--version"], capture_output=True, text=True)
            check(ran.returncode == 0 and ran.stdout.strip() == "drevik " + args.version,
                  "the packaged drevik --version: %d %r" % (ran.returncode, ran.stdout))

    status, findings, summary, text = rpmlint_findings(args.source, rpm)
    print(text.strip())
    errors = [line for level, _, line in findings if level == "E"]
    check(not errors, "rpmlint reports no errors: %s" % errors)
    known = listed_warnings(args.source)
    unlisted = [line for level, tag, line in findings if level == "W" and tag not in known]
    check(not unlisted, "every rpmlint warning is listed in packaging/rpmlint.md: %s" % unlisted)
    check(bool(summary), "rpmlint ran and summed up (exit %d)" % status)

    print("%s: %s" % (rpm.name, "%d failed" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
