"""The 32-bit Windows programs under wine, in a virtual machine whose kernel runs 32-bit code.

This host's kernel has no IA32 emulation, so wine's 32-bit loader cannot start here. Debian's kernel (the
one tests/kernel/ boots, IA32 emulation built in) in QEMU can: the machine boots from a small initramfs,
mounts the host's root file system read-only over 9p, puts tmpfs over the places wine writes, and runs the
command in a chroot of it, with wine32, wine64, Xvfb and the project's build folders at hand. README.md
beside this file says why each setting is there.

boot() runs one shell script in the machine and answers its exit code, streaming its output as it comes;
ensure_prefix() makes the win64 prefix (with its 32-bit half) that every run starts from, once, inside the
machine, and keeps it in a cache outside the clone.
"""
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "kernel"))
sys.path.insert(0, str(HERE.parent / "e2e"))
import harness  # noqa: E402
import kernelvm  # noqa: E402
from kernelvm import VmError, log, run  # noqa: E402,F401

SOURCE = kernelvm.SOURCE
BUILD = SOURCE / "build/vm32"
# 9p over virtio, and overlayfs for the prefix (a read-only cache below, tmpfs above).
MODULES = ("virtio_pci", "9pnet_virtio", "9p", "overlay")
# Raised when what ensure_prefix() puts in the cache changes; harness.PREFIX_RECIPE counts too.
CACHE_RECIPE = "1"
STAMP = ".drevik-vm32-prefix"
MANIFEST = ".drevik-vm32-manifest"
# Files a usable prefix has in both halves: the 64-bit and the 32-bit system folders, and the registry.
ESSENTIAL = ("system.reg", "user.reg", "drive_c/windows/system32/kernel32.dll",
             "drive_c/windows/syswow64/kernel32.dll", "drive_c/windows/syswow64/user32.dll")
# The machine's memory: wine's processes, Xvfb and the tmpfs layers (the prefixes' changes, /tmp) share it.
MEMORY_MB = 3072
EXIT_NO_RESULT = 125

INIT = r"""#!/bin/busybox sh
# The machine's first process: the kernel's file systems and modules, the run's folder from the host (9p),
# then boot.sh, which the host wrote there; power off whatever happens.
/bin/busybox mkdir -p /proc /sys /dev /vm /host
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in $(cat /lib/modules/load-order); do
  insmod "/lib/modules/$module" || echo "vm32: insmod $module failed"
done
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 vmrun /vm; then
  . /vm/boot.sh
else
  echo "vm32: the run's folder could not be mounted"
fi
sync
poweroff -f
"""


def cache_dir():
    return Path(os.environ.get("DREVIK_VM32_CACHE") or Path.home() / ".cache/drevik/vm32-prefix")


def build_initramfs():
    """busybox and the kernel's modules for 9p and overlayfs; everything else comes from the host's root."""
    release, version = kernelvm.kernel_release()
    vmlinuz, modules = kernelvm.unpack_kernel(release, version)
    image = BUILD / "initramfs.cpio"
    wanted = "%s %s %s\n" % (release, version, hashlib.sha256((INIT + " ".join(MODULES)).encode()).hexdigest())
    stamp = BUILD / "initramfs.stamp"
    if image.exists() and stamp.exists() and stamp.read_text() == wanted:
        return vmlinuz
    root = BUILD / "root"
    shutil.rmtree(root, ignore_errors=True)
    for folder in ("bin", "lib/modules"):
        (root / folder).mkdir(parents=True)
    shutil.copy2("/bin/busybox", root / "bin/busybox")
    order = kernelvm.module_closure(modules, MODULES)
    for path in order:
        target = root / "lib/modules" / path
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(modules / path, target)
    (root / "lib/modules/load-order").write_text("\n".join(order) + "\n")
    init = root / "init"
    init.write_text(INIT)
    init.chmod(0o755)
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*"))
    with open(image, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=root,
                       input="\n".join(files).encode(), stdout=out, check=True)
    stamp.write_text(wanted)
    return vmlinuz


def mount_9p(tag, path, extra=""):
    return "mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144%s %s %s" % (extra, tag, shlex.quote(path))


def boot(script, shares=(), prefix=None, timeout=600, echo=True, cwd=None, env=None):
    """Boots the machine and runs `script` (sh text) in the chroot of the host's root. `shares` are host
    folders, writable in the machine at the same paths; `prefix` a checked cache, the lower layer of the
    prefix the command gets as WINEPREFIX. Streams the command's output to ours when `echo`, and answers
    (exit code or None, stdout, stderr, seconds, run folder)."""
    BUILD.mkdir(parents=True, exist_ok=True)
    vmlinuz = build_initramfs()
    run_dir = Path(tempfile.mkdtemp(prefix="run-", dir=BUILD))
    cwd = Path(cwd or Path.cwd()).resolve()
    (run_dir / "cmd.sh").write_text(script)
    environment = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": "/tmp/home", "LANG": "C.UTF-8", "WINEARCH": "win64", "WINEDEBUG": "-all",
        # The only server wine may start: the 64-bit one, which serves 32-bit clients too. Debian's
        # wineserver wrapper would start it with -p0, so that each program paid the server's start-up.
        "WINESERVER": "/usr/lib/wine/wineserver64", "DREVIK_VM32": "1",
        "WINEPREFIX": "/tmp/vm32/prefix",
    }
    if prefix:
        environment["DREVIK_VM32_PREFIX_CACHE"] = str(prefix)
    # The end-to-end suite's own settings reach it in the machine.
    environment.update({k: v for k, v in os.environ.items() if k.startswith("DREVIK_E2E_")})
    environment.update(env or {})
    exports = "\n".join("export %s=%s" % (k, shlex.quote(v)) for k, v in environment.items())
    guest = [
        "# Written by tests/vm32/vm32.py for this run: the command's side of the chroot.",
        exports,
        "mkdir -p \"$HOME\" /tmp/.X11-unix && chmod 1777 /tmp /tmp/.X11-unix",
    ]
    if prefix:
        # wine's server lives as long as the run: without it each program paid a server's start-up.
        guest.append("/usr/lib/wine/wineserver64 -p")
    guest += [
        "cd %s 2>/dev/null || cd /tmp" % shlex.quote(str(cwd)),
        "sh /run/vm/cmd.sh </dev/null",
        "status=$?",
    ]
    if prefix:
        guest.append("/usr/lib/wine/wineserver64 -k 2>/dev/null; /usr/lib/wine/wineserver64 -w 2>/dev/null")
    guest.append("exit $status")
    (run_dir / "guest.sh").write_text("\n".join(guest) + "\n")

    qemu_shares = ["-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap,"
                   "id=hostroot"]
    mounts = []
    for index, folder in enumerate(Path(s).resolve() for s in shares):
        if not folder.is_dir():
            raise VmError("%s is not a folder" % folder)
        tag = "share%d" % index
        qemu_shares += ["-virtfs", "local,path=%s,mount_tag=%s,security_model=none,multidevs=remap,id=%s" % (
            folder, tag, tag)]
        mounts.append(mount_9p(tag, "/host" + str(folder)))
    boot_lines = [
        "# Written by tests/vm32/vm32.py for this run.",
        # The host's root, read-only; 'loose' caching is sound for a tree nothing changes during the run
        # and spares a round trip to the host for every stat wine makes.
        mount_9p("hostroot", "/host", ",ro,cache=loose"),
        "mount -t proc proc /host/proc",
        "mount -t sysfs sysfs /host/sys",
        "mkdir -p /dev/shm /dev/pts",
        "mount -t tmpfs -o mode=1777 tmpfs /dev/shm",
        "mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts",
        "mount -o rbind /dev /host/dev",
        "mount -t tmpfs -o mode=1777 tmpfs /host/tmp",
        "mount -t tmpfs -o mode=0755 tmpfs /host/run",
        # Xvfb writes each keymap it compiles there.
        "mount -t tmpfs -o mode=0755 tmpfs /host/var/lib/xkb",
        "mount -t tmpfs -o mode=1777 tmpfs /host/var/tmp",
        "mkdir -p /host/run/vm && mount -o bind /vm /host/run/vm",
        *mounts,
    ]
    if prefix:
        boot_lines += [
            "mkdir -p /host/tmp/vm32/upper /host/tmp/vm32/work /host/tmp/vm32/prefix",
            "mount -t overlay overlay -o lowerdir=/host%s,upperdir=/host/tmp/vm32/upper,workdir=/host/tmp/vm32/work"
            " /host/tmp/vm32/prefix || echo 'vm32: the prefix overlay could not be mounted'" % shlex.quote(str(prefix)),
        ]
    boot_lines += [
        "chroot /host /bin/sh /run/vm/guest.sh >/vm/stdout 2>/vm/stderr",
        "echo $? >/vm/exit",
        "",
    ]
    (run_dir / "boot.sh").write_text("\n".join(boot_lines))
    command = [
        "qemu-system-x86_64", "-machine", "pc,accel=tcg", "-m", str(MEMORY_MB), "-smp", "2",
        # QEMU 7.2's TCG with SMAP: every wine process died in a kernel oops at an iret.
        "-cpu", "max,-smap",
        "-nodefaults", "-no-user-config", "-display", "none", "-vga", "none", "-no-reboot",
        "-kernel", str(vmlinuz), "-initrd", str(BUILD / "initramfs.cpio"),
        "-append", "console=ttyS0 panic=-1 quiet loglevel=4 rdinit=/init",
        "-serial", "file:%s" % (run_dir / "console.log"),
        "-virtfs", "local,path=%s,mount_tag=vmrun,security_model=none,id=vmrun" % run_dir,
    ] + qemu_shares
    started = time.monotonic()
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    streams = [(run_dir / "stdout", sys.stdout), (run_dir / "stderr", sys.stderr)]
    offsets = [0, 0]

    def pump():
        for i, (path, out) in enumerate(streams):
            if not path.exists():
                continue
            with open(path, "rb") as f:
                f.seek(offsets[i])
                chunk = f.read()
            if chunk and echo:
                out.buffer.write(chunk)
                out.flush()
            offsets[i] += len(chunk)

    timed_out = False
    while qemu.poll() is None:
        pump()
        if time.monotonic() - started > timeout:
            timed_out = True
            qemu.kill()
            qemu.wait()
            break
        time.sleep(0.5)
    pump()
    qemu_err = qemu.stderr.read().decode("utf-8", "replace")
    seconds = time.monotonic() - started
    exit_text = (run_dir / "exit").read_text().strip() if (run_dir / "exit").exists() else ""
    result = {
        "exit": int(exit_text) if exit_text.isdigit() else None,
        "stdout": (run_dir / "stdout").read_text(errors="replace") if (run_dir / "stdout").exists() else "",
        "stderr": (run_dir / "stderr").read_text(errors="replace") if (run_dir / "stderr").exists() else "",
        "console": re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1bc", "", (run_dir / "console.log").read_text(errors="replace")
                          if (run_dir / "console.log").exists() else "") + qemu_err,
        "seconds": seconds, "timed_out": timed_out, "run_dir": run_dir,
    }
    if result["exit"] is not None and not os.environ.get("DREVIK_VM_KEEP"):
        shutil.rmtree(run_dir, ignore_errors=True)
    return result


def wanted_stamp():
    return "%s recipe %s vm32 %s\n" % (harness.wine_version(), harness.PREFIX_RECIPE, CACHE_RECIPE)


def manifest_of(folder):
    """Every file of a prefix with its size, one `size path` a line, sorted: what a whole cache holds."""
    lines = []
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in sorted(filenames):
            path = Path(dirpath) / name
            rel = str(path.relative_to(folder))
            if rel in (STAMP, MANIFEST) or path.is_symlink():
                continue
            lines.append("%d %s" % (path.stat().st_size, rel))
    return "\n".join(lines) + "\n"


def check_prefix(folder):
    """Why the cache at `folder` cannot be trusted (a text), or None when it can: made by this recipe and
    this wine, and every file the maker listed is there with its size."""
    folder = Path(folder)
    stamp, manifest = folder / STAMP, folder / MANIFEST
    if not folder.is_dir():
        return "there is none"
    if not stamp.is_file() or not manifest.is_file():
        return "it is half-made (no stamp or no manifest)"
    if stamp.read_text() != wanted_stamp():
        return "it was made by another wine or recipe (%s)" % stamp.read_text().strip()
    missing = [rel for rel in ESSENTIAL if not (folder / rel).is_file()]
    if missing:
        return "it lacks %s" % ", ".join(missing)
    if manifest_of(folder) != manifest.read_text():
        return "its files differ from its manifest"
    return None


def ensure_prefix(timeout=900):
    """The checked cache, made anew inside the machine when it is missing, broken or half-made: a prefix
    made on this host lacks a working 32-bit half (its wineboot cannot run the 32-bit programs), and 32-bit
    programs then fail with c0000135 (kernel32.dll not loaded)."""
    cache = cache_dir()
    why = check_prefix(cache)
    if why is None:
        return cache
    log("the prefix cache %s is made anew: %s (this takes some minutes once)" % (cache, why))
    cache.parent.mkdir(parents=True, exist_ok=True)
    fresh = cache.parent / (cache.name + ".new")
    shutil.rmtree(fresh, ignore_errors=True)
    script = "\n".join([
        "set -e",
        "python3 -c %s || { cat /tmp/prefix.log; exit 1; }" % shlex.quote(
            "import sys; sys.path.insert(0, %r); import harness; harness.ensure_base_prefix(%r, %r)" % (
                str(SOURCE / "tests/e2e"), "/tmp/newprefix", "/tmp/prefix.log")),
        "/usr/lib/wine/wineserver64 -k 2>/dev/null || true",
        "cp -a /tmp/newprefix %s" % shlex.quote(str(fresh)),
        "",
    ])
    # wineboot's own time-outs are a host's; the machine is slower (ensure_base_prefix scales them).
    env = {"WINEPREFIX": "/tmp/newprefix", "DREVIK_E2E_TIME_SCALE": "4"}
    result = boot(script + "\n", shares=[cache.parent], timeout=timeout, echo=False, env=env)
    if result["exit"] != 0:
        shutil.rmtree(fresh, ignore_errors=True)
        raise VmError("making the prefix in the machine failed (exit %s): %s%s\n%s" % (
            result["exit"], result["stdout"][-1500:], result["stderr"][-1500:], result["console"][-1500:]))
    (fresh / MANIFEST).write_text(manifest_of(fresh))
    (fresh / STAMP).write_text(wanted_stamp())
    if cache.exists():
        shutil.rmtree(cache)
    fresh.rename(cache)
    why = check_prefix(cache)
    if why:
        raise VmError("the prefix just made in %s is not sound: %s" % (cache, why))
    log("prefix cache made in %.0f s" % result["seconds"])
    return cache
