"""A system for the real drevik to run on with no GPU: sysfs and /dev trees in a folder, laid out as the
kernel lays them out (reached through DREVIK_SYS_ROOT and DREVIK_DEV_ROOT), and the environment that
preloads libdrevik_i2cdev_shim.so to play one /dev/i2c-N node with the simulated controller behind it,
NVIDIA's driver in one of its modes (i2cdev_adapter.h) in front of it."""
import os
import subprocess
import sys
from pathlib import Path


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def pci_device(root, bridge, address, vendor, device, pci_class):
    """A PCI device's folder under sys/devices, below the root port `bridge` ("" for the root bus)."""
    folder = root / "sys/devices/pci0000:00"
    if bridge:
        folder = folder / bridge
    folder = folder / address
    for name, value in (("vendor", vendor), ("device", device), ("subsystem_vendor", vendor),
                        ("subsystem_device", 0x1234), ("class", pci_class)):
        width = 6 if name == "class" else 4
        write(folder / name, "0x%0*x\n" % (width, value))
    subsystem(root, folder, "bus/pci")
    return folder


def subsystem(root, folder, where):
    """The device's `subsystem` link, as the driver core makes it: to sys/bus/<bus> or sys/class/<class>."""
    target = root / "sys" / where
    target.mkdir(parents=True, exist_ok=True)
    (folder / "subsystem").symlink_to(os.path.relpath(target, folder))


def adapter(root, parent, bus, name, ending="\n"):
    """Adapter i2c-N named `name` under `parent`, its entry in sys/bus/i2c/devices and its node in dev. The
    kernel ends the sysfs name with a newline; NVIDIA's driver since 580.65.06 adds its own ("\n\n")."""
    entry = "i2c-%d" % bus
    write(parent / entry / "name", name + ending)
    i2c_dev(root)
    subsystem(root, parent / entry, "bus/i2c")
    devices = root / "sys/bus/i2c/devices"
    devices.mkdir(parents=True, exist_ok=True)
    (devices / entry).symlink_to(os.path.relpath(parent / entry, devices))
    # i2c-dev's class device below the adapter, whose node /dev/i2c-N is: its `name` is the adapter's,
    # printed with a newline of its own (i2c-dev.c, name_show), so it ends as the adapter's does.
    node = parent / entry / "i2c-dev" / entry
    write(node / "name", name + ending)
    write(node / "dev", "89:%d\n" % bus)
    subsystem(root, node, "class/i2c-dev")
    (root / "sys/class/i2c-dev" / entry).symlink_to(os.path.relpath(node, root / "sys/class/i2c-dev"))
    # The node exists, as i2c-dev makes it; the shim serves what is opened there.
    write(root / "dev" / entry, "")


def i2c_dev(root):
    """i2c-dev loaded: its class folder, and the i2c bus folder of the core it needs."""
    (root / "sys/class/i2c-dev").mkdir(parents=True, exist_ok=True)
    (root / "sys/bus/i2c/devices").mkdir(parents=True, exist_ok=True)


def nvidia_module(root, version="595.45.04"):
    """The nvidia module as loaded, with its version file."""
    write(root / "sys/module/nvidia/version", version + "\n")


def nvidia_gpu(root, bus=3, address="0000:01:00.0", port=1, version="595.45.04", ending="\n\n"):
    """An NVIDIA GPU with the adapter of `port` as i2c-`bus`, named as NVIDIA's driver `version` names it
    (two newlines at the end of the sysfs name, as since 580.65.06), and the nvidia module loaded."""
    gpu = pci_device(root, "0000:00:01.0", address, 0x10de, 0x2484, 0x030000)
    _, bus_number, rest = address.split(":")
    slot, function = rest.split(".")
    adapter(root, gpu, bus, "NVIDIA i2c adapter %d at %x:%s.%s" % (port, int(bus_number, 16), slot, function),
            ending)
    nvidia_module(root, version)
    return gpu


def environment(root, shim, node="dev/i2c-3", scenario="scenario.txt", driver=None, **extra):
    """The environment of a drevik run on `root`: `driver` is a DREVIK_I2CDEV_SHIM_DRIVER mode (nvidia when
    None); `extra` sets further DREVIK_I2CDEV_SHIM_* variables by their suffix (log="...", open_errno=13)."""
    env = dict(os.environ)
    env.update({
        "LD_PRELOAD": shim,
        # A sanitizer build's runtime is not the first library once the shim is preloaded.
        "ASAN_OPTIONS": ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])),
        "DREVIK_I2CDEV_SHIM_DEV": str(root / node),
        "DREVIK_SIM_SCENARIO": str(root / scenario),
        "DREVIK_SYS_ROOT": str(root),
        "DREVIK_DEV_ROOT": str(root),
    })
    if driver:
        env["DREVIK_I2CDEV_SHIM_DRIVER"] = driver
    for key, value in extra.items():
        env["DREVIK_I2CDEV_SHIM_" + key.upper()] = str(value)
    return env


def history(env):
    """The history of updates a run on this environment's tree writes: in the tree, never the machine's."""
    return ["--history", str(Path(env["DREVIK_SYS_ROOT"]) / "history.jsonl")]


def start(drevik, env, *args):
    """The real drevik on the i2c transport, started; communicate() ends it."""
    return subprocess.Popen([drevik, "--transport", "i2c", *history(env), *args], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def trace(path):
    """The simulated controller's transfers, as the trace file's fields."""
    return [line.split() for line in Path(path).read_text().splitlines() if line and not line.startswith("#")]
