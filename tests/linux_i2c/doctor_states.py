#!/usr/bin/env python3
"""drevik doctor on a table of Linux machine states, through the shim (tests/fakes/README.md): each
state's checks in order with their status, what the failing one says, and the exit code; every --json
document checked against the report's schema.

Tests run as root, so "no access" is the shim refusing the node's open with EACCES. The runs go one after
another: the shim serves every node from one descriptor kind, and doctor takes each node's lock for a
moment.

Usage: doctor_states.py DREVIK SHIM SCHEMA
"""
import fcntl
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import jsonschema

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes" / "i2cdev"))
from shim_env import environment, i2c_dev, nvidia_gpu, nvidia_module, write  # noqa: E402

failures = []


def check(condition, what, got=""):
    if not condition:
        failures.append(what)
        print("FAIL: %s%s" % (what, ": %s" % got if got != "" else ""), file=sys.stderr)


def no_i2c_core(root):
    nvidia_module(root)


def no_adapters(root):
    i2c_dev(root)
    nvidia_module(root)


def card(root):
    nvidia_gpu(root)


def display_port(root):
    nvidia_gpu(root, port=2)


def card_in_bootloader(root):
    nvidia_gpu(root)
    (root / "erased.bin").write_bytes(b"\xff" * 8)
    write(root / "scenario.txt", "flash_image=erased.bin\n")


# name, machine, shim settings, exit code, checks in order, the failing check's words (or the controller's)
STATES = [
    ("no i2c-dev", no_i2c_core, {}, 5,
     [("i2c-dev", "fail"), ("nvidia", "ok"), ("controller", "fail"), ("usb", "ok")],
     ["I2C core is not loaded", "modprobe i2c-dev"]),
    ("no access", card, {"open_errno": 13}, 5,
     [("i2c-dev", "ok"), ("nvidia", "ok"), ("adapters", "warn"), ("access", "fail"), ("lock", "warn"),
      ("controller", "fail"), ("usb", "ok")],
     ["may not open it", "user at the local seat", "over ssh or in an Ansible run", "usermod -aG i2c", "become: true"]),
    # The seat's udev grant stops at port 1: a display connector's bus that --port asks for is the group's.
    ("no access to a display port", display_port, {"open_errno": 13, "args": ["--pci", "0000:01:00.0", "--port", "2"]}, 5,
     [("i2c-dev", "ok"), ("nvidia", "ok"), ("adapters", "warn"), ("access", "fail"), ("lock", "warn"),
      ("controller", "fail"), ("usb", "ok")],
     ["(port 2): this user may not open it", "gives the user at the seat port 1 only", "display connector",
      "usermod -aG i2c", "run as root"]),
    ("no adapters", no_adapters, {}, 5,
     [("i2c-dev", "warn"), ("nvidia", "ok"), ("adapters", "fail"), ("controller", "fail"), ("usb", "ok")],
     ["no GPU has been initialised", "desktop session", "nvidia-persistenced", "NVreg_GpuInitOnProbe=1"]),
    ("uninitialised GPU", card, {"driver": "nvidia-gpu-down"}, 5,
     [("i2c-dev", "ok"), ("nvidia", "ok"), ("adapters", "fail"), ("access", "ok"), ("lock", "ok"),
      ("controller", "fail"), ("usb", "ok")],
     ["I2C_FUNCS 0x00000001", "not initialised", "DisplayPort-AUX", "nvidia-persistenced"]),
    ("a good card", card, {}, 0,
     [("i2c-dev", "ok"), ("nvidia", "ok"), ("adapters", "ok"), ("access", "ok"), ("lock", "ok"),
      ("controller", "ok"), ("usb", "ok")],
     ["N3070-LED-CTRL V2.4 at 0x92 (application, i2c-rdwr, register reads combined)"]),
    ("a controller in its bootloader", card_in_bootloader, {}, 0,
     [("i2c-dev", "ok"), ("nvidia", "ok"), ("adapters", "ok"), ("access", "ok"), ("lock", "ok"),
      ("controller", "warn"), ("usb", "ok")],
     ["sits in its bootloader at 0x90", "drevik update IMAGE --device i2c-3 recovers it"]),
    # Another Drevik program updating the card holds its node's lock: its bus is not asked, and --pci, which
    # chose that bus, is no usage error for it.
    ("the card's lock held, asked for by --pci", card, {"hold": "dev/i2c-3", "args": ["--pci", "0000:01:00.0"]}, 7,
     [("i2c-dev", "ok"), ("nvidia", "ok"), ("adapters", "ok"), ("access", "ok"), ("lock", "fail"),
      ("controller", "fail"), ("usb", "ok")],
     ["/dev/i2c-3: process %d holds its lock" % os.getpid(), "let that program finish"]),
    ("a build that refuses I2C_RDWR", card, {"driver": "nvidia-no-dma-safe"}, 0,
     [("i2c-dev", "ok"), ("nvidia", "ok"), ("adapters", "ok"), ("access", "ok"), ("lock", "ok"),
      ("controller", "ok"), ("usb", "ok")],
     ["(application, i2c-slave, register reads combined)"]),
]


def main():
    drevik, shim, schema_path = sys.argv[1:4]
    validator = jsonschema.Draft202012Validator(json.loads(Path(schema_path).read_text()))
    with tempfile.TemporaryDirectory(prefix="drevik-doctor-") as tmp:
        for number, (name, machine, settings, code, checks, words) in enumerate(STATES):
            root = Path(tmp) / str(number)
            root.mkdir()
            machine(root)
            if not (root / "scenario.txt").exists():
                write(root / "scenario.txt", "")
            settings = dict(settings)
            args = settings.pop("args", [])
            hold = settings.pop("hold", None)
            env = environment(root, shim, driver=settings.pop("driver", None), **settings)
            # The lock as a Drevik program holds it: a flock on the node, for as long as doctor runs.
            holder = os.open(root / hold, os.O_RDONLY) if hold else None
            if holder is not None:
                fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            text = subprocess.run([drevik, "doctor"] + args, env=env, capture_output=True, text=True, timeout=60)
            run = subprocess.run([drevik, "doctor", "--json"] + args, env=env, capture_output=True, text=True,
                                 timeout=60)
            if holder is not None:
                os.close(holder)
            check(text.returncode == code and run.returncode == code, "%s: exit %d" % (name, code),
                  "%d and %d: %s" % (text.returncode, run.returncode, text.stderr[-300:]))
            try:
                doc = json.loads(run.stdout)
            except ValueError:
                check(False, "%s: one JSON document" % name, run.stdout[:300])
                continue
            problems = [e.message for e in validator.iter_errors(doc)]
            check(not problems, "%s: the document follows the schema" % name, "; ".join(problems[:3]))
            got = [(c["name"], c["status"]) for c in doc.get("checks", [])]
            check(got == checks, "%s: the checks in order" % name, got)
            failed = next((c for c in doc.get("checks", []) if c["status"] == "fail"), None)
            said = (failed["found"] + " " + failed["fix"]) if failed else \
                next((c["found"] + " " + (c["fix"] or "") for c in doc["checks"] if c["name"] == "controller"), "")
            for word in words:
                check(word in said, "%s: the check says %r" % (name, word), said)
                check(word in text.stdout, "%s: the text says %r" % (name, word), text.stdout[-600:])
            # How port 1's register reads go, as the adapter offers them and as the controller was asked.
            reads = {c["name"]: c.get("register_reads") for c in doc.get("checks", [])}
            if name == "uninitialised GPU":
                check(reads.get("adapters") == "split", "%s: the adapter's reads are split" % name, reads)
            if code == 0:
                check(reads.get("adapters") == "combined" and reads.get("controller") == "combined",
                      "%s: register reads combined, adapter and controller" % name, reads)
                check(doc.get("updatable") == ["i2c-3"], "%s: i2c-3 can be updated" % name, doc.get("updatable"))
            else:
                check(text.stderr.startswith("drevik: doctor: " + failed["name"]) if failed else False,
                      "%s: stderr names the first failing check" % name, text.stderr[:200])
            check(doc.get("driver_version") == ("595.45.04" if (root / "sys/module/nvidia").exists() else None),
                  "%s: the driver's version" % name, doc.get("driver_version"))

    print("%d failed" % len(failures) if failures else "drevik doctor on machine states: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
