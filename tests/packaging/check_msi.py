#!/usr/bin/env python3
"""The 64-bit MSI installed, upgraded and removed under wine64, silently, as a user or an administrator
tool would: msiexec /i ... /qn and /x ... /qn.

  check_msi.py --msi NEW.msi --old OLD.msi --build BUILD_WIN64 --out DIR

OLD.msi is a package of an older version. In one prefix: OLD installed, then NEW over it (one installation
is left, of NEW's version); NEW again (still one); OLD again (refused); the files in Program Files\\Drevik
are the built ones; the Start menu shortcut names Drevik.exe and starts it in C:\\ProgramData\\Drevik;
drevik-cli.exe --version runs from the PATH of a new session; the dialog opened through the shortcut (on
the simulated card, the fake nvapi64.dll of BUILD_WIN64 in the system folder) writes FwVersionLog.txt in
C:\\ProgramData\\Drevik; the removal leaves no file, folder, registry entry or PATH part of Drevik, the
user's log the only thing kept.

Prints one line per check; exits 1 when any fails.
"""
import argparse
import re
import struct
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import harness  # noqa: E402
from run import DEVICE_TYPE, LOG_NAME, log_record  # noqa: E402

failures = []
PROGRAMS = "C:\\Program Files\\Drevik"
DATA = "C:\\ProgramData\\Drevik"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"


def check(what, ok, detail=""):
    print("%s %s%s" % ("ok  " if ok else "FAIL", what, "" if ok else ": " + str(detail)))
    sys.stdout.flush()
    if not ok:
        failures.append(what)
    return ok


class Prefix:
    def __init__(self, path, display, scenario):
        self.path = path
        # winemenubuilder would copy every Start menu shortcut into this machine's own desktop menus.
        self.env = harness.wine_env(path, display, {"DREVIK_SIM_SCENARIO": harness.win_path(scenario),
                                                    "WINEDLLOVERRIDES": "winemenubuilder.exe=d"})

    def unix(self, windows_path):
        """C:\\x\\y in this prefix, as a Linux path."""
        drive, _, rest = windows_path.partition(":\\")
        assert drive.upper() == "C"
        return self.path / "drive_c" / Path(*rest.split("\\"))

    def run(self, *args, cwd=None, timeout=300):
        return subprocess.run([harness.WINE, *map(str, args)], env=self.env, cwd=cwd, capture_output=True,
                              timeout=timeout)

    def msiexec(self, verb, msi, log):
        run = self.run("msiexec", verb, harness.win_path(msi), "/qn", "/l*v", harness.win_path(log))
        self.settle()
        return run.returncode

    def settle(self):
        """Waits for wine's processes of this prefix to end, which also writes its registry to disk."""
        subprocess.run([harness.WINESERVER, "-w"], env=self.env, timeout=300)

    def entries(self, key):
        """The values of key and of every key below it in HKLM, as {key: {value name: text}}, from the
        registry file wine writes (settle() has flushed it); a program of its own for each query would
        cost seconds each."""
        text = (self.path / "system.reg").read_text(errors="replace")
        wanted = key.split("\\", 1)[1].lower()  # without HKLM
        unescape = lambda t: re.sub(r"\\(.)", r"\1", t)  # noqa: E731
        entries = {}
        current = None
        for line in text.splitlines():
            if line.startswith("["):
                name = unescape(line[1:line.index("]")])
                inside = name.lower() == wanted or name.lower().startswith(wanted + "\\")
                current = entries.setdefault(name, {}) if inside else None
            elif current is not None:
                found = re.match(r'"((?:[^"\\]|\\.)*)"=(?:str\(\d\):)?"((?:[^"\\]|\\.)*)"$', line)
                if found:
                    current[unescape(found.group(1))] = unescape(found.group(2))
        return entries

    def installations(self):
        """(version, publisher) of each uninstall entry named Drevik, in both registry views."""
        found = []
        for key in (UNINSTALL, UNINSTALL.replace("Software", "Software\\Wow6432Node")):
            found += [(e.get("DisplayVersion"), e.get("Publisher"))
                      for e in self.entries(key).values() if e.get("DisplayName") == "Drevik"]
        return found

    def product_icons(self):
        """The icon files the installer registered for the uninstall entry of each product named Drevik."""
        return [e.get("ProductIcon") for e in self.entries(r"HKLM\Software\Classes\Installer\Products").values()
                if e.get("ProductName") == "Drevik"]

    def system_path(self):
        return next(iter(self.entries(ENVIRONMENT).values()), {}).get("PATH", "")


def read_shortcut(path):
    """(target, working folder) of a .lnk file (the Shell Link Binary File Format)."""
    data = Path(path).read_bytes()
    flags = struct.unpack_from("<I", data, 20)[0]
    pos = 76
    if flags & 0x1:  # HasLinkTargetIDList
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    target = None
    if flags & 0x2:  # HasLinkInfo
        size, header, info_flags, _, local_base = struct.unpack_from("<5I", data, pos)
        suffix = struct.unpack_from("<I", data, pos + 24)[0]
        if info_flags & 1:
            end = data.index(b"\0", pos + local_base)
            tail = data.index(b"\0", pos + suffix)
            target = (data[pos + local_base:end] + data[pos + suffix:tail]).decode("mbcs" if sys.platform == "win32"
                                                                                     else "latin-1")
        pos += size
    strings = {}
    unicode = flags & 0x80
    for bit, name in ((0x4, "name"), (0x8, "relative"), (0x10, "workdir"), (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, pos)[0]
            width = 2 if unicode else 1
            raw = data[pos + 2:pos + 2 + count * width]
            # Wine counts the terminating NUL among the characters; Windows does not.
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            pos += 2 + count * width
    return target or strings.get("relative"), strings.get("workdir")


def tree(path):
    return sorted(str(p.relative_to(path)) for p in Path(path).rglob("*")) if Path(path).exists() else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--msi", required=True, type=Path)
    parser.add_argument("--old", required=True, type=Path)
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--version", required=True)
    parser.add_argument("--old-version", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the prefix, to look into it")
    args = parser.parse_args()
    out = args.out.resolve()
    harness.shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    started = time.monotonic()
    # The end-to-end suite's base prefix, shared: made once per wine version.
    base = harness.ensure_base_prefix(harness.ROOT / "build" / "e2e" / "prefix-base",
                                      harness.ROOT / "build" / "e2e" / "prefix.log")
    path = harness.copy_prefix(base, out / "prefix")
    harness.install_system_dll(path, args.build / "tests" / "fakes" / "nvapi_dll" / "nvapi64.dll")
    scenario = out / "scenario.txt"
    scenario.write_text("device_type=%s\ntrace=trace.txt\nflash=flash.bin\n" % DEVICE_TYPE)
    xvfb = harness.Xvfb(out / "xvfb.log")
    prefix = Prefix(path, xvfb.display, scenario)
    try:
        steps(prefix, args, out)
    finally:
        harness.stop_wine(path, xvfb.display)
        xvfb.close()
        if not args.keep:
            harness.shutil.rmtree(path, ignore_errors=True)
    print("logs: %s (%.0f s)" % (out, time.monotonic() - started))
    print("%d failed" % len(failures))
    return 1 if failures else 0


def steps(prefix, args, out):
    code = prefix.msiexec("/i", args.old, out / "install-old.log")
    check("msiexec /i %s /qn exits 0" % args.old.name, code == 0, code)
    check("one installation, of version %s" % args.old_version,
          [i[0] for i in prefix.installations()] == [args.old_version], prefix.installations())

    code = prefix.msiexec("/i", args.msi, out / "install.log")
    check("msiexec /i %s /qn over it exits 0" % args.msi.name, code == 0, code)
    found = prefix.installations()
    check("one installation left, of version %s" % args.version, [i[0] for i in found] == [args.version], found)
    check("its uninstall entry names the publisher", found[:1] == [(args.version, "The Drevik developers")], found)
    icons = prefix.product_icons()
    icon_file = prefix.unix(icons[0]) if len(icons) == 1 and icons[0] else None
    check("its icon is Drevik's", icon_file is not None and icon_file.is_file() and
          icon_file.read_bytes() == (harness.ROOT / "res" / "drevik.ico").read_bytes(), icons)
    code = prefix.msiexec("/i", args.msi, out / "install-again.log")
    check("the same version installed again leaves one installation",
          [i[0] for i in prefix.installations()] == [args.version], "exit %s, %s" % (code, prefix.installations()))

    code = prefix.msiexec("/i", args.old, out / "install-older.log")
    check("the older version over this one is refused and changes nothing",
          code != 0 and [i[0] for i in prefix.installations()] == [args.version],
          "exit %s, %s" % (code, prefix.installations()))

    programs = prefix.unix(PROGRAMS)
    check("Program Files\\Drevik holds the four files",
          tree(programs) == sorted(["LICENSE", "README.md", "Drevik.exe", "drevik-cli.exe"]), tree(programs))
    for name in ("Drevik.exe", "drevik-cli.exe"):
        built = (args.build / name).read_bytes()
        installed = (programs / name).read_bytes() if (programs / name).exists() else b""
        check("%s is the built program" % name, installed == built)
    # Windows puts a per-machine package's shortcuts in the Start menu of all users; wine's installer
    # resolves ProgramMenuFolder to the installing user's whatever ALLUSERS says: the folder is the one the
    # installer's log names.
    menu = re.search(r"Property\(S\): ProgramMenuFolder = (.*?)\\?\r?$",
                     (out / "install.log").read_text(errors="replace"), re.M).group(1)
    shortcut_path = menu + "\\Drevik.lnk"
    shortcut = prefix.unix(shortcut_path)
    if check("the Start menu shortcut %s exists" % shortcut_path, shortcut.is_file()):
        target, workdir = read_shortcut(shortcut)
        exe = PROGRAMS + "\\Drevik.exe"
        check("the shortcut starts %s" % exe, (target or "").lower() == exe.lower(), target)
        check("the shortcut's working folder is %s" % DATA, (workdir or "").lower() == DATA.lower() + "\\", workdir)
    check("%s exists" % DATA, prefix.unix(DATA).is_dir())
    parts = [p.rstrip("\\").lower() for p in prefix.system_path().split(";") if p]
    check("the system PATH holds %s once, at its end" % PROGRAMS,
          parts.count(PROGRAMS.lower()) == 1 and parts[-1] == PROGRAMS.lower(), prefix.system_path())

    # A new session reads PATH from the registry: drevik-cli.exe by its bare name, from another folder,
    # found along the PATH by the loader as CreateProcess finds it. Not through wine's cmd: wine's installer
    # leaves an empty part (";;") where the older version's entry was removed, where Windows' takes the
    # separator with it, and wine's cmd then finds nothing along the PATH and says nothing.
    prefix.settle()
    run = subprocess.run([harness.WINE, "drevik-cli.exe", "--version"], cwd=out, capture_output=True,
                         stdin=subprocess.DEVNULL, env=prefix.env, timeout=300)
    text = run.stdout.decode("utf-8", "replace").strip()
    check("drevik-cli.exe --version runs from the PATH and prints %s" % args.version,
          run.returncode == 0 and text == "drevik %s" % args.version,
          "exit %d, %r %r" % (run.returncode, text, run.stderr[-600:]))
    prefix.settle()

    # The dialog opened the way Explorer opens the shortcut: ShellExecute on the .lnk (wine's start).
    log = prefix.unix(DATA) / LOG_NAME
    subprocess.Popen([harness.WINE, "start", shortcut_path], env=prefix.env, cwd=out, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while not (log.exists() and log.stat().st_size >= len(log_record(DEVICE_TYPE))) and time.monotonic() < deadline:
        time.sleep(0.2)
    check("the dialog started by the shortcut writes %s in %s" % (LOG_NAME, DATA),
          log.exists() and log.read_bytes() == log_record(DEVICE_TYPE), log.read_bytes().hex(" ") if log.exists()
          else "no log")
    check("nothing is written in Program Files", not (programs / LOG_NAME).exists())
    subprocess.run([harness.WINESERVER, "-k"], env=prefix.env)
    prefix.settle()

    code = prefix.msiexec("/x", args.msi, out / "remove.log")
    check("msiexec /x %s /qn exits 0" % args.msi.name, code == 0, code)
    check("no installation is left", prefix.installations() == [], prefix.installations())
    check("Program Files\\Drevik is gone", not programs.exists(), tree(programs))
    check("the shortcut is gone", not shortcut.exists())
    check("the PATH has no Drevik part", "drevik" not in prefix.system_path().lower(), prefix.system_path())
    check("ProgramData\\Drevik holds only the user's log", tree(prefix.unix(DATA)) == [LOG_NAME],
          tree(prefix.unix(DATA)))
    # The registry as wine wrote it to disk: no key or value of Drevik's in the machine's or the user's.
    prefix.settle()
    for hive in ("system.reg", "user.reg"):
        lines = [line for line in (prefix.path / hive).read_text(errors="replace").splitlines()
                 if "drevik" in line.lower() and "DREVIK_SIM_SCENARIO" not in line]
        check("%s holds nothing of Drevik" % hive, not lines, lines[:5])


if __name__ == "__main__":
    sys.exit(main())
