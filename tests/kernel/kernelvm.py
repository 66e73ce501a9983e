"""Debian's kernel in QEMU with NVIDIA-like I2C adapters, for drevik's Linux path on a real kernel.

prepare() makes everything a boot needs (README.md beside this file says what and why): Debian's kernel
image unpacked into a cache, the test module built against the matching headers, the static drevik of the
Linux tarball and the controller program, and an initramfs. boot() starts the virtual machine, runs one
shell script in it and powers off; it answers the script's output, its exit code and the console's log.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
HERE = SOURCE / "tests/kernel"
BUILD = SOURCE / "build/kernel"
PORTABLE = SOURCE / "build/portable"

# What the module takes per GPU (tests/kernel/module/nvsim.c), and what the controller program takes per
# card as scenario keys (src/sim/README.md).
DRIVER_MODES = ("before-525", "dp-aux", "gpu-down", "no-dma-safe")
CONTROLLER_MODES = {
    "forgets-pointer": ["register_pointer=forgets"],
    "refuse-block": ["fault=refuse-block", "fault_at=3"],
    "no-answer": ["present=0"],
    "bootloader": ["state=bootloader"],
}
# The kernel modules the boot loads, with what they need (from the image's modules.dep): i2c-dev for the
# nodes, virtio's PCI transport and 9p for the shared folders.
MODULES = ("i2c-dev", "virtio_pci", "9pnet_virtio", "9p")


class VmError(Exception):
    pass


def log(text):
    print("vm: " + text, file=sys.stderr, flush=True)


def run(command, **kwargs):
    result = subprocess.run(command, text=True, capture_output=True, **kwargs)
    if result.returncode != 0:
        raise VmError("%s failed (exit %d): %s" % (" ".join(map(str, command)), result.returncode,
                                                    (result.stderr or result.stdout).strip()[-1500:]))
    return result.stdout


def kernel_release():
    """The kernel of the installed linux-headers-amd64: its release (6.1.0-58-amd64) and package version."""
    depends = run(["dpkg-query", "-W", "-f=${Depends}", "linux-headers-amd64"])
    match = re.search(r"linux-headers-(\S+)\s+\(= ([^)]+)\)", depends)
    if not match:
        raise VmError("linux-headers-amd64 is not installed (or names no headers package): run scripts/setup")
    return match.group(1), match.group(2)


def cache_dir():
    return Path(os.environ.get("DREVIK_KERNEL_CACHE") or Path.home() / ".cache/drevik-kernel")


def unpack_kernel(release, version):
    """linux-image-<release> of exactly the headers' version, unpacked (never installed) into the cache."""
    root = cache_dir() / ("linux-image-%s_%s" % (release, version))
    vmlinuz = root / "boot" / ("vmlinuz-" + release)
    modules = root / "lib/modules" / release
    if vmlinuz.exists() and (modules / "modules.dep").exists():
        return vmlinuz, modules
    log("unpacking linux-image-%s %s into %s" % (release, version, root))
    root.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=root.parent) as scratch:
        run(["apt-get", "download", "-q", "linux-image-%s=%s" % (release, version)], cwd=scratch)
        debs = list(Path(scratch).glob("*.deb"))
        if len(debs) != 1:
            raise VmError("apt-get download gave %d packages in %s" % (len(debs), scratch))
        unpacked = Path(scratch) / "image"
        run(["dpkg-deb", "-x", str(debs[0]), str(unpacked)])
        # The package has no modules.dep: depmod makes it at installation, here in the unpacked tree.
        run(["depmod", "-b", str(unpacked), release])
        if root.exists():
            shutil.rmtree(root)
        unpacked.rename(root)
    return vmlinuz, modules


def build_module(release):
    headers = Path("/usr/src/linux-headers-" + release)
    if not headers.is_dir():
        raise VmError("%s is missing: run scripts/setup (linux-headers-amd64)" % headers)
    # Kbuild writes beside the sources, so it builds a copy under build/.
    work = BUILD / "module"
    work.mkdir(parents=True, exist_ok=True)
    for source in (HERE / "module").iterdir():
        target = work / source.name
        if source.is_file() and (not target.exists() or target.read_bytes() != source.read_bytes()):
            shutil.copy2(source, target)
    module = work / "nvidia.ko"
    # Kbuild takes seconds even with nothing to do: skipped when the module is newer than its sources.
    newest = max(p.stat().st_mtime for p in work.iterdir() if p.suffix in (".c", ".h") or p.name == "Kbuild")
    if not module.exists() or module.stat().st_mtime < newest:
        run(["make", "-s", "-C", str(headers), "M=" + str(work), "modules"])
    return module


def build_programs(jobs):
    """The Linux tarball as the package stage makes it, and the controller program of the same tree."""
    if not (PORTABLE / "CMakeCache.txt").exists():
        run(["cmake", "-S", str(SOURCE), "-B", str(PORTABLE), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DDREVIK_TESTS=OFF", "-DDREVIK_BENCH=OFF", "-DDREVIK_PORTABLE=ON"])
    run(["cmake", "--build", str(PORTABLE), "-j", str(jobs)])
    run(["cmake", "--build", str(PORTABLE), "-j", str(jobs), "--target", "nvsim-controller", "i2c-probe"])
    epoch = run(["git", "-C", str(SOURCE), "log", "-1", "--format=%ct"]).strip()
    dist = PORTABLE / "dist"
    run([str(SOURCE / "packaging/linux/make_tarball"), str(SOURCE), str(PORTABLE), str(dist)],
        env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
    version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", (PORTABLE / "CMakeCache.txt").read_text(),
                        re.M).group(1)
    tarball = dist / ("drevik-%s-linux-x86_64.tar.gz" % version)
    unpacked = BUILD / "tarball"
    shutil.rmtree(unpacked, ignore_errors=True)
    unpacked.mkdir(parents=True)
    run(["tar", "-xzf", str(tarball), "-C", str(unpacked)])
    folder = unpacked / ("drevik-%s-linux-x86_64" % version)
    return folder, PORTABLE / "tests/kernel"


def build_host_probe(jobs):
    """The i2c-dev shim and the probe, built for this host from a tests tree of their own (no sanitizer:
    the probe runs with the shim preloaded)."""
    host = BUILD / "host"
    if not (host / "CMakeCache.txt").exists():
        run(["cmake", "-S", str(SOURCE), "-B", str(host), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"])
    run(["cmake", "--build", str(host), "-j", str(jobs), "--target", "drevik_i2cdev_shim", "i2c-probe"])
    return host / "tests/fakes/i2cdev/libdrevik_i2cdev_shim.so", host / "tests/kernel/i2c-probe"


def module_closure(modules_dir, names):
    """The modules `names` need, in an order insmod can load them (dependencies first)."""
    deps = {}
    by_name = {}
    for line in (modules_dir / "modules.dep").read_text().splitlines():
        path, _, rest = line.partition(":")
        deps[path] = rest.split()
        by_name[Path(path).name[:-3].replace("-", "_")] = path
    order = []

    def visit(path):
        if path in order:
            return
        for dep in deps[path]:
            visit(dep)
        order.append(path)

    for name in names:
        key = name.replace("-", "_")
        if key not in by_name:
            raise VmError("the kernel has no module %s" % name)
        visit(by_name[key])
    return order


def copy_with_libraries(program, root):
    """A dynamically linked program and the shared libraries ldd names, at the same paths under root."""
    paths = [Path(program)]
    for line in run(["ldd", str(program)]).splitlines():
        match = re.search(r"(/\S+) \(0x", line)
        if match:
            paths.append(Path(match.group(1)))
    for path in paths:
        target = root / str(path).lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path.resolve(), target)


INIT = r"""#!/bin/busybox sh
# The virtual machine's first process: the kernel's file systems, the modules, the run's folder from the
# host (9p), then the run's own script, which the host writes as boot.sh; power off whatever happens.
/bin/busybox mkdir -p /proc /sys /dev /run /tmp /sbin /usr/bin /usr/sbin /vm
/bin/busybox --install -s /bin
export PATH=/usr/bin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
for module in $(cat /lib/modules/load-order); do
  insmod "/lib/modules/$module" || echo "vm: insmod $module failed"
done
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 vmrun /vm; then
  . /vm/boot.sh
else
  echo "vm: the run's folder could not be mounted"
fi
sync
poweroff -f
"""


def build_initramfs(jobs=2):
    release, version = kernel_release()
    vmlinuz, modules = unpack_kernel(release, version)
    module = build_module(release)
    tarball, programs = build_programs(jobs)
    root = BUILD / "root"
    shutil.rmtree(root, ignore_errors=True)
    for folder in ("bin", "etc", "lib/modules", "usr/bin", "usr/lib/udev/rules.d"):
        (root / folder).mkdir(parents=True)
    shutil.copy2("/bin/busybox", root / "bin/busybox")
    order = module_closure(modules, MODULES)
    for path in order:
        target = root / "lib/modules" / path
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(modules / path, target)
    (root / "lib/modules/load-order").write_text("\n".join(order) + "\n")
    shutil.copy2(module, root / "lib/modules/nvidia.ko")
    shutil.copy2(tarball / "drevik", root / "usr/bin/drevik")
    shutil.copy2(programs / "nvsim-controller", root / "usr/bin/nvsim-controller")
    shutil.copy2(programs / "i2c-probe", root / "usr/bin/i2c-probe")
    # udev: udevadm (which is also systemd-udevd) with its libraries, and the rule the tarball carries.
    copy_with_libraries(shutil.which("udevadm"), root)
    shutil.copy2(tarball / "70-drevik.rules", root / "usr/lib/udev/rules.d/70-drevik.rules")
    # Two users besides root: `user`, in no group of note, and `member`, in the group i2c that Debian's
    # i2c-tools makes and the rule's second line gives NVIDIA's nodes to.
    (root / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000::/tmp:/bin/sh\n"
                                     "member:x:1001:1001::/tmp:/bin/sh\n")
    (root / "etc/group").write_text("root:x:0:\ni2c:x:120:member\nuser:x:1000:\nmember:x:1001:\n")
    init = root / "init"
    init.write_text(INIT)
    init.chmod(0o755)
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*"))
    image = BUILD / "initramfs.cpio"
    with open(image, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=root, input="\n".join(files).encode(),
                       stdout=out, check=True)
    (BUILD / "vmlinuz").unlink(missing_ok=True)
    (BUILD / "vmlinuz").symlink_to(vmlinuz)
    (BUILD / "release").write_text("%s %s\n" % (release, version))
    return release, version


def split_modes(modes, gpus):
    """`--mode` values, the k-th for GPU k: the module's modes and the scenario's keys per card."""
    if len(modes) > gpus:
        raise VmError("%d --mode for %d GPUs" % (len(modes), gpus))
    driver, keys = [], []
    for gpu, value in enumerate(modes):
        mine = []
        for word in filter(None, value.split("+")):
            if word in DRIVER_MODES:
                mine.append(word)
            elif word in CONTROLLER_MODES:
                keys += ["sim%d.%s" % (gpu, key) if gpus > 1 else key for key in CONTROLLER_MODES[word]]
            elif word != "default":
                raise VmError("unknown mode %r: the driver's are %s, the controller's %s" % (
                    word, ", ".join(DRIVER_MODES), ", ".join(CONTROLLER_MODES)))
        driver.append("+".join(mine) or "default")
    return driver, keys


def boot(script, gpus=2, modes=(), shares=(), sim_dir=None, timeout=120, run_dir=None):
    """Boots the prepared machine and runs `script` (shell text) in it. Answers a dict: stdout, stderr,
    exit (None when the guest ended without one: a crash or the time-out), console, seconds, run_dir."""
    if not (BUILD / "initramfs.cpio").exists():
        raise VmError("nothing prepared: run `tests/kernel/vm build` first")
    driver, keys = split_modes(list(modes), gpus)
    owned = run_dir is None
    run_dir = Path(run_dir or tempfile.mkdtemp(prefix="drevik-vm-"))
    run_dir.mkdir(parents=True, exist_ok=True)
    for name in ("stdout", "stderr", "exit", "console.log"):
        (run_dir / name).unlink(missing_ok=True)
    sim = Path(sim_dir).resolve() if sim_dir else run_dir / "sim"
    sim.mkdir(parents=True, exist_ok=True)
    scenario = sim / "scenario.txt"
    if not scenario.exists():
        lines = ["cards=%d" % gpus, "flash=flash.bin", "trace=trace.txt"] + keys
        scenario.write_text("\n".join(lines) + "\n")
    elif keys:
        raise VmError("%s exists: put the controller's modes in it, not in --mode" % scenario)
    guest_sim = "/vm/sim" if not sim_dir else str(sim)
    (run_dir / "cmd.sh").write_text(script)
    mounts = []
    qemu_shares = []
    folders = ([sim] if sim_dir else []) + [Path(s).resolve() for s in shares]
    for index, folder in enumerate(folders):
        if not folder.is_dir():
            raise VmError("%s is not a folder" % folder)
        tag = "share%d" % index
        qemu_shares += ["-virtfs", "local,path=%s,mount_tag=%s,security_model=none,id=%s" % (folder, tag, tag)]
        mounts.append("mkdir -p %s && mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 %s %s" % (
            shlex.quote(str(folder)), tag, shlex.quote(str(folder))))
    (run_dir / "boot.sh").write_text("\n".join([
        "# Written by tests/kernel/kernelvm.py for this run.",
        *mounts,
        "insmod /lib/modules/nvidia.ko mode=%s || echo 'vm: the nvidia test module did not load'" % ",".join(driver),
        "nvsim-controller %s/scenario.txt %s/bus.jsonl /run/controller.ready 2>/vm/controller.err &" % (
            guest_sim, guest_sim),
        "n=0; while [ ! -e /run/controller.ready ] && [ $n -lt 200 ]; do usleep 50000; n=$((n+1)); done",
        "cd /tmp",
        "sh /vm/cmd.sh >/vm/stdout 2>/vm/stderr </dev/null",
        "echo $? >/vm/exit",
        "",
    ]))
    command = [
        "qemu-system-x86_64", "-machine", "pc,accel=tcg", "-m", "512", "-smp", "1",
        "-nodefaults", "-no-user-config", "-display", "none", "-vga", "none", "-no-reboot",
        "-kernel", str(BUILD / "vmlinuz"), "-initrd", str(BUILD / "initramfs.cpio"),
        "-append", "console=ttyS0 panic=-1 quiet loglevel=4 rdinit=/init",
        "-serial", "file:%s" % (run_dir / "console.log"),
        "-virtfs", "local,path=%s,mount_tag=vmrun,security_model=none,id=vmrun" % run_dir,
    ] + qemu_shares
    for gpu in range(gpus):
        # Each GPU behind a PCI bridge of its own, as a card behind a root port: buses 1, 2, ... 
        command += ["-device", "pci-bridge,id=gpubridge%d,chassis_nr=%d,addr=0x%x" % (gpu, gpu + 1, 0x10 + gpu),
                    "-device", "secondary-vga,bus=gpubridge%d,addr=0x0" % gpu]
    started = time.monotonic()
    try:
        subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=timeout, check=False)
        timed_out = False
    except subprocess.TimeoutExpired:
        timed_out = True
    seconds = time.monotonic() - started

    def text(name):
        path = run_dir / name
        return path.read_text(errors="replace") if path.exists() else ""

    exit_text = text("exit").strip()
    result = {
        "stdout": text("stdout"), "stderr": text("stderr"),
        "exit": int(exit_text) if exit_text.isdigit() else None,
        # SeaBIOS writes terminal escapes to the serial port.
        "console": re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1bc", "", text("console.log")),
        "controller": text("controller.err"),
        "seconds": seconds, "timed_out": timed_out, "run_dir": run_dir, "sim": sim,
    }
    if owned and result["exit"] is not None and not sim_dir and not os.environ.get("DREVIK_VM_KEEP"):
        shutil.rmtree(run_dir, ignore_errors=True)
    return result
