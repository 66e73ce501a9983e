"""What the end-to-end suite and the demo share: a wine64 prefix with the simulated card in its system
folder, an X display, the UI driver as a child process speaking JSON lines, screenshots, and the files the
simulated controller writes. Python standard library only."""

import json
import os
import queue
import random
import re
import shutil
import select
import subprocess
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"

# Raised when the prefix recipe below changes, so an old base prefix is made anew.
PREFIX_RECIPE = "4"

# The application area of the controller's flash, from 0x1000 to 0xEFFF, then its 512-byte information
# area: the layout of the simulator's flash file.
APP_FLASH_SIZE = 0xEFFF - 0x1000 + 1
INFO_FLASH_SIZE = 0x200


def project_version():
    """The one version of Drevik: project(Drevik VERSION ...) in the top-level CMakeLists.txt."""
    return re.search(r"^project\(Drevik VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text(), re.M).group(1)


def win_path(path):
    """The path as a program inside wine sees it (drive Z: is the Linux root)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def quote(word):
    return '"' + str(word).replace('"', '\\"') + '"'


# Where NVIDIA's driver puts its NVAPI DLL for programs of each width on 64-bit Windows (a win64 prefix):
# the 64-bit one in system32, the 32-bit one in the 32-bit system folder, SysWOW64.
SYSTEM_FOLDER = {64: "system32", 32: "syswow64"}
NVAPI_NAME = {64: "nvapi64.dll", 32: "nvapi.dll"}


def time_scale():
    """How much longer than here the suite's waits may take where it runs (a measured factor, at least 1:
    under emulation every program runs several times slower; the protocol's own waits do not scale)."""
    return max(1.0, float(os.environ.get("DREVIK_E2E_TIME_SCALE") or 1))


def speed_loop():
    """Seconds a fixed piece of interpreted work takes here: the best of three, so that a moment's load
    does not count. Its ratio between two machines is how much slower one runs programs."""
    best = None
    for _ in range(3):
        started = time.perf_counter()
        total = 0
        for i in range(300000):
            total += i * i % 7
        took = time.perf_counter() - started
        best = took if best is None else min(best, took)
    return best


def scaled(seconds):
    return seconds * time_scale()


class Artefacts:
    """The built programs the suite needs, found in a Windows build folder (win64 or win32)."""

    def __init__(self, build_dir, bits=64):
        self.build_dir = Path(build_dir)
        self.bits = bits
        self.exe = self.build_dir / "Drevik.exe"
        self.cli = self.build_dir / "drevik-cli.exe"
        self.driver = self.build_dir / "tests" / "e2e" / "drevik_ui.exe"
        self.nvapi_name = NVAPI_NAME[bits]
        self.nvapi = self.build_dir / "tests" / "fakes" / "nvapi_dll" / self.nvapi_name
        self.lock_probe = self.build_dir / "tests" / "e2e" / "drevik_lock_probe.exe"
        self.system_folder = SYSTEM_FOLDER[bits]

    def missing(self):
        return [str(p) for p in (self.exe, self.driver, self.nvapi, self.lock_probe) if not p.is_file()]


def wine_env(prefix, display, extra=None):
    env = dict(os.environ)
    # DREVIK_E2E_WINEDEBUG (say err+all) lets wine's own messages through, to see why a program ended.
    env.update(WINEPREFIX=str(prefix), WINEARCH="win64", WINEDEBUG=os.environ.get("DREVIK_E2E_WINEDEBUG", "-all"),
               DISPLAY=display)
    # A scenario of an outer run must never leak into a prefix of ours.
    env.pop("DREVIK_SIM_SCENARIO", None)
    env.update(extra or {})
    return env


def wine_version():
    return subprocess.run([WINE, "--version"], capture_output=True, text=True, check=True).stdout.strip()


def ensure_base_prefix(path, log):
    """A booted wine64 prefix with the two settings that keep tests quiet; made once, then reused."""
    path = Path(path)
    stamp = path / ".drevik-prefix"
    wanted = f"{wine_version()} recipe {PREFIX_RECIPE}\n"
    if stamp.is_file() and stamp.read_text() == wanted:
        return path
    if path.exists():
        shutil.rmtree(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    # No display and no Mono or Gecko: wineboot would otherwise offer to download them.
    env = wine_env(path, "", {"WINEDLLOVERRIDES": "mscoree,mshtml="})
    env.pop("DISPLAY")
    with open(log, "a") as out:
        subprocess.run([WINE, "wineboot", "-i"], env=env, stdout=out, stderr=out, check=True, timeout=scaled(300))
        # Without a window manager, closing a managed window can stall for seconds; and a crash should
        # print a backtrace rather than wait for someone to close a dialog.
        settings = [
            (r"HKCU\Software\Wine\X11 Driver", "Managed", "REG_SZ", "N"),
            (r"HKCU\Software\Wine\WineDbg", "ShowCrashDialog", "REG_DWORD", "0"),
        ]
        # The program's own boxes speak Chinese; with no Windows fonts in the prefix, let the dialog fonts
        # borrow the missing glyphs from a CJK font of the system, if one is installed.
        for face in ("Tahoma", "DejaVu Sans", "MS Shell Dlg"):
            settings.append((r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink", face,
                             "REG_MULTI_SZ", "wqy-microhei.ttc,WenQuanYi Micro Hei"))
        for key, value, kind, data in settings:
            subprocess.run([WINE, "reg", "add", key, "/v", value, "/t", kind, "/d", data, "/f"], env=env,
                           stdout=out, stderr=out, check=True, timeout=scaled(120))
        subprocess.run([WINESERVER, "-w"], env=env, stdout=out, stderr=out, timeout=scaled(120))
    # Wine's own replacements of the Windows fonts (Tahoma for the dialogs, Marlett for the caption
    # buttons), where the system has them: this wine does not find them in its data folder by itself.
    fonts = path / "drive_c" / "windows" / "Fonts"
    for font in sorted(Path("/usr/share/wine/fonts").glob("*.ttf")):
        shutil.copyfile(font, fonts / font.name)
    stamp.write_text(wanted)
    return path


def copy_prefix(base, dest):
    """A prefix of its own for one run, cheaply: the DLLs and programs of the system folders (some 600 MB
    that wine only ever reads) are hard links to the base prefix; everything else, the registry above
    all, is a real copy that the run may change."""
    base = Path(base)
    dest = Path(dest)
    if dest.exists():
        shutil.rmtree(dest)
    shared = [base / "drive_c" / "windows" / d for d in ("system32", "syswow64", "winsxs", "Fonts")]

    def link_or_copy(src, dst):
        if any(Path(src).is_relative_to(d) for d in shared):
            os.link(src, dst)
        else:
            shutil.copy2(src, dst)

    shutil.copytree(base, dest, symlinks=True, copy_function=link_or_copy,
                    ignore=lambda folder, names: ["wineserver"] if Path(folder) == base else [])
    return dest


def install_system_dll(prefix, dll, name="nvapi64.dll", folder="system32"):
    """Where the driver's own DLL lives on a real machine: the system folder of the programs of its width."""
    target = Path(prefix) / "drive_c" / "windows" / folder / name
    target.unlink(missing_ok=True)  # never write through a hard link into the base prefix
    shutil.copyfile(dll, target)
    return target


def overlay_prefix(base, dest, scratch):
    """A prefix of its own for one run, where the base is read-only (the virtual machine's cached prefix):
    an overlay with the base below and a layer in `scratch` (tmpfs) above. Needs root (the machine's)."""
    dest, scratch = Path(dest), Path(scratch)
    drop_prefix(dest)
    shutil.rmtree(scratch, ignore_errors=True)
    for folder in (dest, scratch / "upper", scratch / "work"):
        folder.mkdir(parents=True)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir={base},upperdir={scratch / 'upper'},workdir={scratch / 'work'}", str(dest)],
                   check=True, timeout=60)
    return dest


def drop_prefix(prefix):
    """Removes a prefix, an overlay's mount first."""
    prefix = Path(prefix)
    if os.path.ismount(prefix):
        subprocess.run(["umount", str(prefix)], check=True, timeout=60)
    shutil.rmtree(prefix, ignore_errors=True)


def start_wine(prefix, display):
    """A wineserver that stays until stop_wine(), and the prefix's session booted on `display`: where
    starting them is slow (emulation), every program of a run shares them rather than starting its own
    after the last one ended.

    The session is booted here, with nothing but /dev/null as its standard handles, because wine hands the
    first program's standard error to wineboot, and from it to services.exe and the services it starts;
    under a server that never ends they never end either, so a pipe that a program's output was captured
    through would never reach its end (the caller waits for ever on a program that has long exited).
    The session takes its display from here: booted without one, the programs' windows could not be made
    ("no driver could be loaded") and the dialog program ended at once."""
    env = wine_env(prefix, display)
    subprocess.run([WINESERVER + "64", "-p"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True, timeout=scaled(60))
    subprocess.run([WINE, "wineboot", "--init"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=scaled(300))


def stop_wine(prefix, display):
    env = wine_env(prefix, display)
    subprocess.run([WINESERVER, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([WINESERVER, "-w"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)


class Xvfb:
    """A private X display for the run; nothing of a user's desktop is touched."""

    def __init__(self, log):
        self.proc = None
        self.display = None
        self.log = open(log, "a")
        # Xvfb picks a free display number itself and writes it once it accepts connections, so several
        # suites (or several workers of one) never race for the same number.
        ready_r, ready_w = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(ready_w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                stdout=self.log, stderr=self.log, pass_fds=(ready_w,))
        finally:
            os.close(ready_w)
        with os.fdopen(ready_r) as ready:
            # EOF if Xvfb died; nothing within the time if it hangs.
            number = ready.readline().strip() if select.select([ready], [], [], 20)[0] else ""
        if not number.isdigit():
            self.close()
            raise RuntimeError(f"Xvfb did not start (see {log})")
        self.display = f":{number}"

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.log.close()


class DriverError(RuntimeError):
    pass


class Driver:
    """drevik_ui.exe under wine: one command a line in, JSON lines out."""

    def __init__(self, driver_exe, prefix, display, cwd, log_path, extra_env=None):
        self.log = open(log_path, "w", encoding="utf-8")
        self.events = []
        self.lock = threading.Lock()
        self.replies = queue.Queue()
        self.proc = subprocess.Popen(
            [WINE, str(driver_exe)], cwd=str(cwd), env=wine_env(prefix, display, extra_env),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        ready = self.replies.get(timeout=scaled(120))
        if ready.get("event") != "ready":
            raise DriverError(f"driver did not start: {ready}")

    def _read(self):
        for raw in self.proc.stdout:
            text = raw.decode("utf-8", "replace").strip()
            if not text:
                continue
            with self.lock:
                self.log.write("< " + text + "\n")
                self.log.flush()
            try:
                line = json.loads(text)
            except ValueError:
                continue
            if "event" in line and line["event"] != "ready":
                with self.lock:
                    self.events.append(line)
            else:
                self.replies.put(line)
        self.replies.put({"reply": None, "ok": False, "error": "driver ended"})

    # The driver's commands whose numbers are time-outs (milliseconds), scaled with the suite's waits.
    TIMED = {"attach", "wait-dialog", "wait-status", "wait-prefix", "file-open", "file-cancel", "box", "box-ok",
             "wait-exit"}

    def cmd(self, *words, wait=60):
        """Sends one command and returns its reply (a dict); raises when none comes."""
        if words[0] in self.TIMED:
            words = tuple(int(scaled(w)) if isinstance(w, int) else w for w in words)
        wait = scaled(wait)
        line = " ".join(quote(w) if (" " in str(w) or not str(w)) else str(w) for w in words)
        with self.lock:
            self.log.write("> " + line + "\n")
            self.log.flush()
        try:
            self.proc.stdin.write((line + "\n").encode("utf-8"))
            self.proc.stdin.flush()
        except OSError as e:
            raise DriverError(f"driver gone: {e}")
        try:
            reply = self.replies.get(timeout=wait)
        except queue.Empty:
            raise DriverError(f"no reply to {line!r} within {wait} s")
        if reply.get("reply") != words[0]:
            raise DriverError(f"unexpected reply to {line!r}: {reply}")
        return reply

    def status_events(self):
        with self.lock:
            return [e for e in self.events if e.get("event") == "status"]

    def close(self):
        try:
            if self.proc.poll() is None:
                self.cmd("kill", wait=10)
                self.cmd("quit", wait=10)
        except (DriverError, OSError):
            pass
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


def screenshot(display, path, crop=None):
    """What the X screen shows, as a PNG; `crop` is (left, top, right, bottom) in screen pixels."""
    cmd = ["import", "-display", display, "-window", "root"]
    if crop:
        left, top, right, bottom = crop
        cmd += ["-crop", f"{right - left}x{bottom - top}+{left}+{top}", "+repage"]
    subprocess.run(cmd + [str(path)], check=True, timeout=30)
    return path


def crop(png, rect, path):
    """A part of a screenshot; `rect` is (left, top, right, bottom) in screen pixels."""
    left, top, right, bottom = rect
    subprocess.run(["convert", str(png), "-crop", f"{right - left}x{bottom - top}+{left}+{top}", "+repage",
                    str(path)], check=True, timeout=30)
    return path


def ink(png):
    """How many pixels of an image are dark: text drawn on a light control."""
    gray = subprocess.run(["convert", str(png), "-colorspace", "gray", "gray:-"], capture_output=True, check=True,
                          timeout=30).stdout
    return sum(1 for b in gray if b < 128)


def pixels(png):
    """The raw RGB bytes of an image, to compare two screenshots."""
    return subprocess.run(["convert", str(png), "rgb:-"], capture_output=True, check=True, timeout=30).stdout


def make_image(path, size, seed):
    """A firmware image as the controller would take it: a plausible vector table (stack pointer, reset
    address), so the controller starts it after power-up, then pseudo-random code bytes."""
    rng = random.Random(seed)
    head = bytes([0x00, 0x20, 0x00, 0x20, 0xC1, 0x10, 0x00, 0x00])
    body = bytes(rng.randrange(256) for _ in range(size - len(head)))
    Path(path).write_bytes(head + body)
    return path


def read_trace(path):
    """The simulator's transfer trace: dicts with time in microseconds, direction, address, register
    size and byte, length, NVAPI status and the bytes."""
    transfers = []
    for line in Path(path).read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        f = line.split()
        transfers.append({
            "us": int(f[0]), "dir": f[1], "addr": int(f[2], 16), "regsize": int(f[3]), "reg": int(f[4], 16),
            "len": int(f[5]), "status": int(f[6]), "data": b"" if f[7] == "-" else bytes.fromhex(f[7]),
            "fault": f[8] if len(f) > 8 else None,
        })
    return transfers
