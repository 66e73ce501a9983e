#!/usr/bin/env python3
"""The Linux tarball, drevik-<version>-linux-x86_64.tar.gz, as a user of any distribution gets it.

  check_portable.py --version V --source SRC TARBALL

- It holds exactly one folder with the program, its manual page, the udev rule, the modules-load entry,
  LICENSE, README.md, THIRD-PARTY and install.sh, owned by root, with fixed modes.
- The program needs no shared library but glibc's (libc, libm, the dynamic loader; libstdc++ and libgcc_s
  are allowed, though the release links everything in and needs none), and no glibc symbol version above
  the one the README promises (GLIBC_MAX); the symbols that need versions above it are printed.
- Its --version runs and prints the version.
- install.sh installs everything into a scratch root (DESTDIR) under the default prefix and under a
  prefix with a space, and --uninstall leaves the root empty again.
"""
import argparse
import re
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

from checks import check, failures, output  # noqa: E402

# The oldest glibc the README promises. A static program needs none; a dynamic one built on Debian 12
# would need 2.34 or later (packaging/portable.md).
GLIBC_MAX = (2, 28)
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libpthread.so.0", "libdl.so.2",
                  "librt.so.1", "libstdc++.so.6", "libgcc_s.so.1"}
FILES = {"drevik": 0o755, "install.sh": 0o755, "drevik.1.gz": 0o644, "70-drevik.rules": 0o644,
         "drevik.conf": 0o644, "LICENSE": 0o644, "README.md": 0o644, "THIRD-PARTY": 0o644}
INSTALLED = {"usr/local/bin/drevik", "usr/local/share/man/man1/drevik.1.gz", "etc/udev/rules.d/70-drevik.rules",
             "etc/modules-load.d/drevik.conf", "usr/local/share/doc/drevik/LICENSE",
             "usr/local/share/doc/drevik/README.md", "usr/local/share/doc/drevik/THIRD-PARTY",
             "usr/local/share/doc/drevik/installed-files"}

def glibc_versions(program):
    """The GLIBC_x.y versions the program's dynamic symbols need, each with the symbols that need it."""
    needs = {}
    ran = subprocess.run(["objdump", "-T", str(program)], capture_output=True, text=True)
    if ran.returncode != 0 and "not a dynamic object" in ran.stderr:
        return needs  # linked statically: no symbol of glibc's is looked up when it runs
    ran.check_returncode()
    for line in ran.stdout.splitlines():
        found = re.search(r"\bGLIBC_(\d+)\.(\d+)(?:\.(\d+))?\)?\s+(\S+)$", line)
        if found and "*UND*" in line:
            version = tuple(int(part) for part in found.groups()[:3] if part is not None)
            needs.setdefault(version, []).append(found.group(4))
    return needs


def tree(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("tarball", type=Path)
    args = parser.parse_args()
    name = "drevik-%s-linux-x86_64" % args.version
    check(args.tarball.name == name + ".tar.gz", "tarball file name: " + args.tarball.name)

    with tarfile.open(args.tarball) as archive:
        members = archive.getmembers()
        entries = {m.name: m for m in members}
        expected = {name} | {"%s/%s" % (name, f) for f in FILES}
        check(set(entries) == expected, "the tarball holds %s, got %s" % (sorted(expected), sorted(entries)))
        for member in members:
            check(member.uid == 0 and member.gid == 0, "%s is owned by root: %d:%d" %
                  (member.name, member.uid, member.gid))
            mode = FILES.get(member.name.partition("/")[2], 0o755)
            check(member.mode == mode, "%s has mode %o, not %o" % (member.name, member.mode, mode))

        with tempfile.TemporaryDirectory(prefix="drevik-tarball-") as tmp:
            tmp = Path(tmp)
            archive.extractall(tmp / "unpacked", filter="tar")
            folder = tmp / "unpacked" / name
            program = folder / "drevik"

            for source in ("LICENSE", "README.md", "packaging/70-drevik.rules", "packaging/drevik.conf",
                           "packaging/linux/install.sh"):
                check((folder / Path(source).name).read_bytes() == (args.source / source).read_bytes(),
                      "%s is the source's %s" % (Path(source).name, source))

            header = output("readelf", "-h", str(program))
            check("Advanced Micro Devices X86-64" in header, "the program is for x86-64")
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", output("readelf", "-d", str(program)))
            check(set(needed) <= ALLOWED_NEEDED, "the program needs only glibc's libraries (and libstdc++, "
                  "libgcc_s): %s" % needed)
            print("NEEDED: %s" % (" ".join(needed) or "none (linked statically)"))
            needs = glibc_versions(program)
            highest = max(needs) if needs else ()
            print("highest GLIBC version needed: %s" % (".".join(map(str, highest)) or "none"))
            for version in sorted((v for v in needs if v > GLIBC_MAX), reverse=True):
                print("  GLIBC_%s: %s" % (".".join(map(str, version)), " ".join(sorted(set(needs[version])))))
            check(highest <= GLIBC_MAX, "no glibc symbol version above %s: %s needs %s" %
                  (".".join(map(str, GLIBC_MAX)), ".".join(map(str, highest)),
                   sorted({s for v, ss in needs.items() if v > GLIBC_MAX for s in ss})))
            check(not any(n.startswith("libcrypto") or n.startswith("libssl") for n in needed),
                  "libcrypto is linked in")
            check("not stripped" not in output("file", str(program)), "the program is stripped")

            ran = subprocess.run([str(program), "--version"], capture_output=True, text=True)
            check(ran.returncode == 0 and ran.stdout.strip() == "drevik " + args.version,
                  "the tarball's drevik --version: %d %r %r" % (ran.returncode, ran.stdout, ran.stderr))

            # install.sh into a scratch root, then out of it again: nothing may be left.
            for prefix, files in ((None, INSTALLED),
                                  ("/opt/my drevik", {f.replace("usr/local", "opt/my drevik") for f in INSTALLED})):
                root = tmp / "scratch root"
                root.mkdir()
                env = {"PATH": "/usr/bin:/bin", "DESTDIR": str(root)}
                extra = ["--prefix", prefix] if prefix else []
                subprocess.run(["sh", str(folder / "install.sh"), *extra], env=env, check=True,
                               stdout=subprocess.DEVNULL)
                check(tree(root) == files, "install.sh %s puts %s in place, got %s" %
                      (" ".join(extra), sorted(files), sorted(tree(root))))
                installed = root / (prefix or "/usr/local").lstrip("/") / "bin" / "drevik"
                check(installed.read_bytes() == program.read_bytes() and installed.stat().st_mode & 0o777 == 0o755,
                      "the installed drevik is the tarball's, mode 0755")
                subprocess.run(["sh", str(folder / "install.sh"), *extra, "--uninstall"], env=env, check=True,
                               stdout=subprocess.DEVNULL)
                left = [str(p.relative_to(root)) for p in root.rglob("*")]
                check(left == [], "install.sh %s --uninstall leaves the root empty: %s" % (" ".join(extra), left))
                root.rmdir() if not left else None
                if left:
                    break

    print("%s: %s" % (args.tarball.name, "%d failed" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
