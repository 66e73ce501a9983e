#!/usr/bin/env python3
"""The real drevik program over the i2c transport, end to end, with no GPU.

libdrevik_i2cdev_shim.so plays /dev/i2c-3 for the whole drevik process and serves the simulated
controller behind it; sysfs and /dev are trees in a temporary folder, laid out as the kernel lays them
out, reached through DREVIK_SYS_ROOT and DREVIK_DEV_ROOT. What is checked is what a user sees: the list,
the exit codes, the JSON report, and the bytes the simulated flash holds afterwards.

Usage: i2c_shim_update.py DREVIK SHIM
The update takes about 15 s: the shim's controller keeps real time, like the program.
"""
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

DEVICE_TYPE = "N3080-PKG-E2E V2.1"
IMAGE_SIZE = 300

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def pci_device(root, bridge, address, vendor, device, pci_class):
    folder = root / "sys/devices/pci0000:00"
    if bridge:
        folder = folder / bridge
    folder = folder / address
    for name, value in (("vendor", vendor), ("device", device), ("subsystem_vendor", vendor),
                        ("subsystem_device", 0x1234), ("class", pci_class)):
        width = 6 if name == "class" else 4
        write(folder / name, "0x%0*x\n" % (width, value))
    return folder


def adapter(root, parent, bus, name):
    entry = "i2c-%d" % bus
    write(parent / entry / "name", name + "\n")
    devices = root / "sys/bus/i2c/devices"
    devices.mkdir(parents=True, exist_ok=True)
    (devices / entry).symlink_to(os.path.relpath(parent / entry, devices))
    # The node exists, as i2c-dev makes it; the shim serves what is opened there.
    write(root / "dev" / entry, "")


def main():
    drevik, shim = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="drevik-i2c-e2e-") as tmp:
        root = Path(tmp)
        gpu = pci_device(root, "0000:00:01.0", "0000:01:00.0", 0x10de, 0x2484, 0x030000)
        adapter(root, gpu, 3, "NVIDIA i2c adapter 1 at 1:00.0")
        # An adapter of another driver beside it, which drevik must pass over.
        smbus = pci_device(root, "", "0000:00:1f.4", 0x8086, 0x7a23, 0x0c0500)
        adapter(root, smbus, 0, "SMBus I801 adapter at efa0")
        write(root / "scenario.txt", "device_type=%s\nflash=flash.bin\ntrace=trace.txt\n" % DEVICE_TYPE)

        env = dict(os.environ)
        env.update({
            "LD_PRELOAD": shim,
            # A sanitizer build's runtime is not the first library once the shim is preloaded.
            "ASAN_OPTIONS": ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])),
            "DREVIK_I2CDEV_SHIM_DEV": str(root / "dev/i2c-3"),
            "DREVIK_SIM_SCENARIO": str(root / "scenario.txt"),
            "DREVIK_SYS_ROOT": str(root),
            "DREVIK_DEV_ROOT": str(root),
        })

        def run(*args):
            done = subprocess.run([drevik, "--transport", "i2c", *args], env=env, capture_output=True,
                                  text=True, timeout=90, stdin=subprocess.DEVNULL)
            sys.stderr.write(done.stderr)
            return done

        listed = run("list")
        check(listed.returncode == 0, "list exits 0 (got %d)" % listed.returncode)
        found = [line for line in listed.stdout.splitlines() if line.split()[:1] == ["i2c-3"]]
        check(len(found) == 1, "list shows one controller, i2c-3:\n" + listed.stdout)
        check(bool(found) and "0x92" in found[0] and DEVICE_TYPE in found[0],
              "i2c-3 answered at 0x92 with its identification:\n" + listed.stdout)
        check("i2c-0" not in listed.stdout, "list leaves the SMBus adapter out:\n" + listed.stdout)

        image = bytes((i * 37 + 11) & 0xFF for i in range(IMAGE_SIZE))
        (root / "fw.bin").write_bytes(image)
        updated = run("update", str(root / "fw.bin"), "--yes", "--json")
        check(updated.returncode == 0, "update exits 0 (got %d)" % updated.returncode)
        try:
            report = json.loads(updated.stdout)
        except ValueError:
            report = {}
            check(False, "update --json prints one JSON document:\n" + updated.stdout)
        check(report.get("result") == "success", "the report says success: %r" % report.get("result"))
        device = report.get("device") or {}
        check(device.get("id") == "i2c-3", "the report names i2c-3: %r" % device.get("id"))
        check((device.get("after") or {}).get("text") == DEVICE_TYPE,
              "the application answers after the update: %r" % device.get("after"))

        flash = (root / "flash.bin").read_bytes()
        check(flash[:IMAGE_SIZE] == image, "the simulated flash holds the image from 0x1000")

        transfers = [line.split() for line in (root / "trace.txt").read_text().splitlines()
                     if line and not line.startswith("#")]
        addresses = {t[2] for t in transfers}
        check(addresses == {"90", "92"}, "traffic at 0x92 and 0x90 only: %s" % sorted(addresses))

    print("%d failed" % len(failures) if failures else "i2c update through the shim: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
