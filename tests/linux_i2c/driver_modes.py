#!/usr/bin/env python3
"""The real drevik on NVIDIA's driver as the shim plays it (tests/fakes/README.md), in each of its modes:

- a build that refuses I2C_RDWR (I2C_M_DMA_SAFE unknown): the update writes through I2C_SLAVE with write()
  and reads registers with combined SMBus reads (a controller that forgets its register pointer at a STOP),
  says so once, names the access in list --json and in the report, and the flash equals the image; with
  the controller's addresses held by a kernel driver (I2C_SLAVE answers EBUSY) it says so and
  exits 5, never forcing them;
- a GPU that is down (I2C_FUNCS 0x1, EIO): exit 5 with the initialisation message, and nothing is sent
  after the first transfer;
- adapter names that end in one newline or in two (580.65.06 and later) list alike;
- the nvidia module loaded with no adapters: exit 5 with the initialisation message;
- a controller that forgets its register pointer at a STOP: updated with combined reads, one I2C_SMBUS
  call per register read; with --i2c-reads split the update fails and says why, naming both explanations;
- a DisplayPort-AUX port (I2C_FUNCS 0x1 for SMBus): register reads split, and reported so;
- --trace: the lines of an update equal, transfer for transfer, the I2C_RDWR and I2C_SMBUS calls the kernel
  saw, each read's "via" naming which.

Every --json document is checked against the report's schema. The updates wait in real time, as the
program does (about 15 s), so the runs go side by side.

Usage: driver_modes.py DREVIK SHIM SCHEMA
"""
import json
import sys
import tempfile
from pathlib import Path

import jsonschema

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes" / "i2cdev"))
from shim_env import environment, i2c_dev, nvidia_gpu, nvidia_module, start, write  # noqa: E402

IMAGE_SIZE = 300
INIT_FIXES = ["desktop session", "nvidia-persistenced", "NVreg_GpuInitOnProbe=1", "595 or later"]

failures = []


def check(condition, what, got=""):
    if not condition:
        failures.append(what)
        print("FAIL: %s%s" % (what, ": %s" % got if got != "" else ""), file=sys.stderr)


def system(base, name, gpu=True, ending="\n\n", scenario=""):
    root = base / name
    root.mkdir(parents=True)
    if gpu:
        nvidia_gpu(root, ending=ending)
    write(root / "scenario.txt", "flash=flash.bin\ntrace=trace.txt\n" + scenario)
    (root / "fw.bin").write_bytes(bytes((i * 37 + 11) & 0xFF for i in range(IMAGE_SIZE)))
    return root


def as_call(line):
    """The kernel call a trace line stands for, as the shim logs it: a combined register read is one I2C_SMBUS
    I2C-block read (its one transaction as the message), anything else an I2C_RDWR call."""
    if line.get("via") == "smbus-i2c-block":
        return {"call": "I2C_SMBUS", "read_write": "read", "command": int(line["register"], 16),
                "size": 8, "count": line["length"],
                "messages": [{"addr": int(line["address"], 16) >> 1, "flags": 1, "len": line["length"],
                              "bytes": line["bytes"]}]}
    return {"call": "I2C_RDWR", "messages": as_messages(line)}


def seen(call):
    """A logged call with only what as_call gives."""
    keys = [k for k in ("call", "read_write", "command", "size", "count") if k in call]
    out = {k: call[k] for k in keys}
    out["messages"] = [{k: m[k] for k in ("addr", "flags", "len", "bytes")} for m in call.get("messages", [])]
    return out


def as_messages(line):
    """The I2C_RDWR messages a trace line stands for: the register byte first where there is one (a write
    carries it before its data, a read in a message of its own), 7-bit addresses."""
    address = int(line["address"], 16) >> 1
    register = line["register"][2:] if line["register"] else ""
    if line["dir"] == "write":
        data = register + line["bytes"]
        return [{"addr": address, "flags": 0, "len": len(data) // 2, "bytes": data}]
    read = {"addr": address, "flags": 1, "len": line["length"], "bytes": line["bytes"]}
    return ([{"addr": address, "flags": 0, "len": 1, "bytes": register}] if register else []) + [read]


def rows(listing, root):
    """The table `list` prints, its columns apart, the system's folder left out."""
    return [[cell.replace(str(root), "") for cell in line.split("  ") if cell.strip()] for line in listing.splitlines()]


def kernel_log(root):
    path = root / "kernel.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def main():
    drevik, shim, schema_path = sys.argv[1:4]
    validator = jsonschema.Draft202012Validator(json.loads(Path(schema_path).read_text()))

    def document(name, out, code):
        try:
            doc = json.loads(out)
        except ValueError:
            check(False, "%s: one JSON document" % name, out[:300])
            return {}
        problems = [e.message for e in validator.iter_errors(doc)]
        check(not problems, "%s: the document follows the schema" % name, "; ".join(problems[:3]))
        check(doc.get("exit_code") == code, "%s: the document's exit code" % name, doc.get("exit_code"))
        return doc

    with tempfile.TemporaryDirectory(prefix="drevik-driver-modes-") as tmp:
        base = Path(tmp)
        refusing = system(base, "refusing", scenario="register_pointer=forgets\n")
        strict = system(base, "strict", scenario="register_pointer=forgets\n")
        strict_split = system(base, "strict-split", scenario="register_pointer=forgets\n")
        dp_aux = system(base, "dp-aux")
        # The doctor runs beside the list, so on a node of its own: on one node the one holding the card's
        # lock would show it busy to the other.
        dp_aux_doctor = system(base, "dp-aux-doctor")
        default = system(base, "default")
        down = system(base, "down")
        no_adapters = system(base, "no-adapters", gpu=False)
        i2c_dev(no_adapters)
        nvidia_module(no_adapters)
        one_newline = system(base, "one-newline", ending="\n")
        held = system(base, "held")

        def env(root, driver=None):
            return environment(root, shim, driver=driver, log=root / "kernel.jsonl")

        runs = {
            "refusing update": start(drevik, env(refusing, "nvidia-no-dma-safe"), "update",
                                     str(refusing / "fw.bin"), "--yes", "--json"),
            "traced update": start(drevik, env(default), "--trace", str(default / "t.jsonl"), "update",
                                   str(default / "fw.bin"), "--yes", "-q"),
            "GPU down": start(drevik, env(down, "nvidia-gpu-down"), "update", str(down / "fw.bin"), "--yes",
                              "--json"),
            "no adapters": start(drevik, env(no_adapters), "list", "--json"),
            "one newline": start(drevik, env(one_newline), "list"),
            "strict": start(drevik, env(strict), "--trace", str(strict / "t.jsonl"), "update",
                            str(strict / "fw.bin"), "--yes", "--json"),
            "strict split": start(drevik, env(strict_split), "--i2c-reads", "split", "update",
                                  str(strict_split / "fw.bin"), "--yes", "--json"),
            "DP-AUX": start(drevik, env(dp_aux, "nvidia-dp-aux"), "--trace", str(dp_aux / "t.jsonl"), "list",
                            "--json"),
            "DP-AUX doctor": start(drevik, env(dp_aux_doctor, "nvidia-dp-aux"), "doctor", "--json"),
            "held": start(drevik, dict(env(held, "nvidia-no-dma-safe"), DREVIK_I2CDEV_SHIM_BOUND="0x49,0x48"),
                          "list", "--json"),
        }
        done = {name: run.communicate(timeout=120) + (run.returncode,) for name, run in runs.items()}

        # The build that refuses I2C_RDWR.
        out, err, code = done["refusing update"]
        check(code == 0, "refusing build: the update succeeds", err[-400:])
        doc = document("refusing build", out, 0)
        check(doc.get("device", {}).get("access") == "i2c-slave", "refusing build: the report names I2C_SLAVE",
              doc.get("device"))
        check(doc.get("device", {}).get("register_reads") == "combined",
              "refusing build: the report names combined register reads", doc.get("device"))
        check(doc.get("device", {}).get("driver_version") == "595.45.04", "refusing build: the driver's version",
              doc.get("device"))
        check(err.count("refused I2C_RDWR") == 1 and "using I2C_SLAVE with write() and read()" in err,
              "refusing build: stderr says so once", err[:600])
        flash = (refusing / "flash.bin").read_bytes()
        check(flash[:IMAGE_SIZE] == (refusing / "fw.bin").read_bytes(), "refusing build: the flash equals the image")
        calls = kernel_log(refusing)
        rdwr = [c for c in calls if c["call"] == "I2C_RDWR"]
        check(len(rdwr) == 1 and rdwr[0]["result"] == -22, "refusing build: one I2C_RDWR, refused with EINVAL",
              rdwr[:2])
        check(not any(c["call"] == "I2C_SLAVE_FORCE" for c in calls), "refusing build: I2C_SLAVE_FORCE never")
        check(any(c["call"] == "I2C_SMBUS" and c["result"] == 0 for c in calls)
              and not any(c["call"] == "write" and c["messages"][0]["len"] == 1 for c in calls),
              "refusing build: register reads are SMBus calls, no register byte written alone", calls[:6])
        listed = start(drevik, env(refusing, "nvidia-no-dma-safe"), "list", "--json")
        out, err = listed.communicate(timeout=60)
        doc = document("refusing build, list", out, 0)
        devices = doc.get("devices", [{}])
        check(devices and devices[0].get("access") == "i2c-slave" and devices[0].get("driver_version") == "595.45.04",
              "refusing build: list --json names the access and the driver", devices)

        out, err, code = done["held"]
        check(code == 5, "held addresses: exit 5", code)
        check("a kernel driver holds address 0x48" in err and "never forces" in err,
              "held addresses: stderr says a kernel driver holds the address", err[:400])
        document("held addresses", out, 5)
        check(not any(c["call"] == "I2C_SLAVE_FORCE" for c in kernel_log(held)), "held addresses: never forced")

        # A controller that forgets its register pointer at a STOP: combined reads update it.
        out, err, code = done["strict"]
        check(code == 0, "strict controller: the update succeeds with combined reads", err[-400:])
        doc = document("strict controller", out, 0)
        check(doc.get("device", {}).get("register_reads") == "combined", "strict controller: register_reads",
              doc.get("device"))
        check((strict / "flash.bin").read_bytes()[:IMAGE_SIZE] == (strict / "fw.bin").read_bytes(),
              "strict controller: the flash equals the image")
        lines = [json.loads(line) for line in (strict / "t.jsonl").read_text().splitlines()][1:]  # after the header
        register_reads = [l for l in lines if l["dir"] == "read" and l["register"]]
        smbus = [c for c in kernel_log(strict) if c["call"] == "I2C_SMBUS"]
        check(len(register_reads) >= 2 and len(smbus) == len(register_reads)
              and all(l["via"] == "smbus-i2c-block" for l in register_reads),
              "strict controller: one SMBus call per register read", "%d reads, %d calls" % (len(register_reads), len(smbus)))
        check(all(c["size"] == 8 and 1 <= c["count"] <= 32 for c in smbus), "strict controller: I2C-block reads of 1 to 32",
              smbus[:3])
        check(all(l["via"] == "i2c-rdwr" for l in lines if l["dir"] == "read" and not l["register"]),
              "strict controller: plain reads stay I2C_RDWR")

        out, err, code = done["strict split"]
        check(code == 3, "strict controller, split reads: no controller (exit 3)", "%s %s" % (code, err[-400:]))
        for phrase in ["register reads were split", "forgets its register pointer", "silent", "--i2c-reads combined"]:
            check(phrase in err, "strict controller, split reads: stderr says %r" % phrase, err[-600:])
        document("strict controller, split reads", out, 3)
        check(not any(c["call"] == "I2C_SMBUS" for c in kernel_log(strict_split)),
              "strict controller, split reads: no SMBus call")

        # A DisplayPort-AUX port: SMBus refused with EIO, so register reads split from the start.
        out, err, code = done["DP-AUX"]
        doc = document("DP-AUX", out, 0)
        devices = doc.get("devices", [{}])
        check(code == 0 and devices and devices[0].get("register_reads") == "split",
              "DP-AUX: listed with split register reads", devices)
        check(not any(c["call"] == "I2C_SMBUS" for c in kernel_log(dp_aux)), "DP-AUX: no SMBus call")
        lines = [json.loads(line) for line in (dp_aux / "t.jsonl").read_text().splitlines()][1:]  # after the header
        check(all(l.get("via") == "i2c-rdwr" for l in lines if l["dir"] == "read"), "DP-AUX: reads via I2C_RDWR",
              lines[:3])
        out, err, code = done["DP-AUX doctor"]
        doc = document("DP-AUX doctor", out, code)
        adapters = [c for c in doc.get("checks", []) if c["name"] == "adapters"]
        check(adapters and adapters[0].get("register_reads") == "split" and "DisplayPort-AUX" in adapters[0]["found"],
              "DP-AUX doctor: the adapters check names split reads", adapters)

        # A GPU that is down.
        out, err, code = done["GPU down"]
        check(code == 5, "GPU down: exit 5", code)
        for phrase in INIT_FIXES + ["I2C_FUNCS 0x1", "not initialised"]:
            check(phrase in err, "GPU down: stderr says %r" % phrase, err[:400])
        doc = document("GPU down", out, 5)
        check(doc.get("error", {}).get("driver_version") == "595.45.04", "GPU down: the error names the driver",
              doc.get("error"))
        transfers = [c for c in kernel_log(down) if c["call"] in ("I2C_RDWR", "read", "write")]
        check(len(transfers) == 1, "GPU down: nothing sent after the first EIO", transfers)

        # The nvidia module without adapters.
        out, err, code = done["no adapters"]
        check(code == 5, "no adapters: exit 5", code)
        for phrase in INIT_FIXES + ["595.45.04", "no GPU has i2c adapters yet"]:
            check(phrase in err, "no adapters: stderr says %r" % phrase, err[:400])
        document("no adapters", out, 5)

        # One newline or two at the end of the name: the same listing.
        out, err, code = done["one newline"]
        two = start(drevik, environment(default, shim), "list")
        two_out, _ = two.communicate(timeout=60)
        check(code == 0 and "i2c-3" in out and "0x92 application" in out, "one newline: listed", out + err)
        check(rows(two_out, default) == rows(out, one_newline), "two newlines list as one does", two_out + "\n" + out)

        # The trace against what the kernel saw: each line is the I2C_RDWR or I2C_SMBUS call it made.
        out, err, code = done["traced update"]
        check(code == 0, "traced update: exit 0", err[-400:])
        header, *lines = [json.loads(line) for line in (default / "t.jsonl").read_text().splitlines()]
        check(header.get("trace_version") == 1 and header["transports"][0]["devices"][0]["id"] == "i2c-3",
              "traced update: the header records the machine", header)
        calls = [c for c in kernel_log(default) if c["call"] in ("I2C_RDWR", "I2C_SMBUS")]
        check(len(lines) == len(calls) and len(lines) > 20, "traced update: one line per transfer call",
              "%d lines, %d calls" % (len(lines), len(calls)))
        check(any(l.get("via") == "smbus-i2c-block" for l in lines), "traced update: combined reads traced as such")
        for number, (line, call) in enumerate(zip(lines, calls), 1):
            check(line["transport"] == "i2c" and line["bus"] == "i2c-3", "traced update: line %d's bus" % number, line)
            carried = call["result"] == (0 if call["call"] == "I2C_SMBUS" else len(call["messages"]))
            if as_call(line) != seen(call) or (line["result"] == "ok") != carried:
                check(False, "traced update: line %d is the kernel's call" % number, "%s / %s" % (line, call))
                break
        times = [line["t_us"] for line in lines]
        check(times == sorted(times), "traced update: monotonic time")

    print("%d failed" % len(failures) if failures else "drevik on NVIDIA's driver modes: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
