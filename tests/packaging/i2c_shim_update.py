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
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes" / "i2cdev"))
from shim_env import adapter, environment, history, nvidia_gpu, pci_device, start, trace, write  # noqa: E402

from checks import check, failures  # noqa: E402

DEVICE_TYPE = "N3080-PKG-E2E V2.1"
IMAGE_SIZE = 300

def main():
    drevik, shim = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="drevik-i2c-e2e-") as tmp:
        root = Path(tmp)
        nvidia_gpu(root)
        # An adapter of another driver beside it, which drevik must pass over.
        smbus = pci_device(root, "", "0000:00:1f.4", 0x8086, 0x7a23, 0x0c0500)
        adapter(root, smbus, 0, "SMBus I801 adapter at efa0")
        write(root / "scenario.txt", "device_type=%s\nflash=flash.bin\ntrace=trace.txt\n" % DEVICE_TYPE)

        env = environment(root, shim)

        def run(*args):
            done = subprocess.run([drevik, "--transport", "i2c", *history(env), *args], env=env, capture_output=True,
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
        first = start(drevik, env, "update", str(root / "fw.bin"), "--yes", "--json")
        # A second drevik on the same node while the first updates it: its own shim and scenario (a trace of
        # its own), the same node and with it the same lock.
        write(root / "second.txt", "device_type=%s\ntrace=second-trace.txt\n" % DEVICE_TYPE)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not any(t[2] == "90" for t in trace(root / "trace.txt")):
            time.sleep(0.05)
        second = subprocess.run([drevik, "--transport", "i2c", *history(env), "update", str(root / "fw.bin"), "--yes",
                                 "--json"],
                                env=environment(root, shim, scenario="second.txt"), capture_output=True, text=True,
                                timeout=90, stdin=subprocess.DEVNULL)
        check(second.returncode == 7, "a second drevik on the node exits 7 (got %d): %s"
              % (second.returncode, second.stderr[-300:]))
        # Had it waited for the lock it would end after the first; a time limit would only measure the load.
        check(first.poll() is None, "the second drevik ends while the first still updates: it does not wait")
        check("(process %d)" % first.pid in second.stderr, "it names the program that holds the node: "
              + second.stderr[-300:])
        check(not (root / "second-trace.txt").exists(), "the second drevik sent nothing")
        out, err = first.communicate(timeout=90)
        sys.stderr.write(err)
        updated = subprocess.CompletedProcess(first.args, first.returncode, out, err)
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
