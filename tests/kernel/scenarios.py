#!/usr/bin/env python3
"""drevik on a real Linux kernel (Debian's, in QEMU: tests/kernel/README.md), the scenarios of the kernel
stage. The machine boots once per group; in each group the scenarios run in the guest and leave their
output, exit codes and files in the run's folder, and the host asserts on them here: exit codes, texts,
each card's flash against the image, the --trace lines against what the adapters saw (the controller
program's bus log), udev's answer for each node, and busybox's i2c tools against the module.

Prints one line per scenario and the stage's time; exits 1 when any check failed.

Usage: scenarios.py [--jobs N] [--group cards|modes|states]
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import jsonschema

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "linux_i2c"))
sys.path.insert(0, str(HERE.parent / "fakes/i2cdev"))
import kernelvm  # noqa: E402
from driver_modes import as_call  # noqa: E402
from shim_env import environment, nvidia_gpu, write  # noqa: E402

SCHEMA = jsonschema.Draft202012Validator(json.loads((kernelvm.SOURCE / "docs/drevik-report.schema.json").read_text()))
INIT_FIXES = ["desktop session", "nvidia-persistenced", "NVreg_GpuInitOnProbe=1", "595 or later"]
I2C_M_RD = 0x1
I2C_M_DMA_SAFE = 0x200

# What every group's guest script starts with: `r NAME COMMAND...` runs a command with its output and exit
# code in out/NAME.*; `mark NAME` notes how many lines the adapters' bus log has, so that a run's own
# transactions can be cut out of it.
PRELUDE = r"""
mkdir -p /vm/out
r() { name=$1; shift; "$@" >/vm/out/$name.out 2>/vm/out/$name.err; echo $? >/vm/out/$name.code; }
mark() { wc -l </vm/sim/bus.jsonl >/vm/out/$1.mark; }
d() { drevik --transport i2c "$@"; }
"""

results = {}  # scenario -> failed checks
current = []


def scenario(name):
    current[:] = [name]
    results.setdefault(name, [])


def check(condition, what, got=""):
    if not condition:
        results[current[0]].append(what)
        print("FAIL [%s] %s%s" % (current[0], what, ": %s" % str(got)[:800] if got != "" else ""), file=sys.stderr)
    return condition


class Run:
    """A group's run folder after the machine powered off."""

    def __init__(self, result):
        self.result = result
        self.dir = result["run_dir"]
        self.out = self.dir / "out"
        self.bus = [json.loads(line) for line in (self.dir / "sim/bus.jsonl").read_text().splitlines()] \
            if (self.dir / "sim/bus.jsonl").exists() else []

    def text(self, name, kind="out"):
        path = self.out / ("%s.%s" % (name, kind))
        return path.read_text(errors="replace") if path.exists() else ""

    def code(self, name):
        text = self.text(name, "code").strip()
        return int(text) if text.lstrip("-").isdigit() else None

    def doc(self, name):
        try:
            doc = json.loads(self.text(name))
        except ValueError:
            check(False, "%s: one JSON document" % name, self.text(name)[:300] + self.text(name, "err")[-300:])
            return {}
        problems = [e.message for e in SCHEMA.iter_errors(doc)]
        check(not problems, "%s: the document follows the schema" % name, "; ".join(problems[:3]))
        return doc

    def mark(self, name):
        return int(self.text(name, "mark").strip() or 0)

    def calls(self, start=0, end=None, gpu=None, port=None):
        """The adapters' calls between two marks, as the shim logs them: master_xfer as an I2C_RDWR call,
        smbus_xfer as an I2C_SMBUS one, with their transactions as messages."""
        calls, open_calls = [], {}
        for entry in self.bus[start:end]:
            if gpu is not None and entry["gpu"] != gpu or port is not None and entry["port"] != port:
                continue
            call = open_calls.setdefault(entry["call"], {"messages": [], "gpu": entry["gpu"], "port": entry["port"]})
            if "end" in entry:
                del open_calls[entry["call"]]
                call["result"] = entry["result"]
                if entry["end"] == "smbus_xfer":
                    call.update(call="I2C_SMBUS", read_write="read" if entry["read_write"] == 1 else "write",
                                command=entry["command"], size=entry["size"], count=entry["count"])
                else:
                    call["call"] = "I2C_RDWR"
                calls.append(call)
            else:
                call["messages"].append(entry)
        return calls

    def on_bus(self, **where):
        return [m for c in self.calls(**where) for m in c["messages"] if m["on_bus"]]


def image(path, size, seed):
    path.write_bytes(bytes((i * seed + 11) & 0xFF for i in range(size)))
    return path.read_bytes()


def boot(name, gpus, modes, script, files):
    run_dir = Path(tempfile.mkdtemp(prefix="drevik-kernel-%s-" % name))
    for file_name, data in files.items():
        (run_dir / file_name).write_bytes(data)
    started = time.monotonic()
    result = kernelvm.boot(PRELUDE + script, gpus=gpus, modes=modes, timeout=240, run_dir=run_dir)
    print("boot %-10s %d GPUs %-40s %5.1f s" % (name, gpus, ",".join(modes) or "default", time.monotonic() - started),
          flush=True)
    scenario("%s: the machine ran the group" % name)
    check(result["exit"] == 0, "the guest's script ended (exit 0)",
          "exit %s, timed out %s; console: %s; controller: %s" % (result["exit"], result["timed_out"],
                                                                  result["console"][-1500:], result["controller"]))
    check("nvsim:" not in result["console"] and "Call Trace" not in result["console"],
          "the kernel's log has no warning of the module and no oops", result["console"][-1500:])
    return Run(result)


def flash_is(run, card, data, what, cards=2):
    name = "flash-sim%d.bin" % card if cards > 1 else "flash.bin"
    flash = (run.dir / "sim" / name).read_bytes()
    check(flash[:len(data)] == data, what + ": the flash equals the image", flash[:16].hex())


def flash_copy_is(run, copy, data, what):
    flash = (run.out / copy).read_bytes()
    return check(flash[:len(data)] == data, what, flash[:16].hex())


def trace_matches_bus(run, trace_file, calls, what):
    """Each transfer line of a --trace file is the adapter call the module saw, in order."""
    header, *lines = [json.loads(line) for line in (run.out / trace_file).read_text().splitlines()]
    check(len(lines) == len(calls) and len(lines) > 20, "%s: one trace line per adapter call" % what,
          "%d lines, %d calls" % (len(lines), len(calls)))
    for number, (line, call) in enumerate(zip(lines, calls), 1):
        expected = as_call(line)
        for message in expected["messages"]:
            message["bytes"] = message["bytes"].lower()
        seen = {"call": call["call"],
                "messages": [{"addr": m["addr"], "flags": m["flags"] & ~I2C_M_DMA_SAFE, "len": m["len"],
                              "bytes": m["bytes"]} for m in call["messages"]]}
        if call["call"] == "I2C_SMBUS":
            seen.update({k: call[k] for k in ("read_write", "command", "size", "count")})
        # The combined read is one transaction in the module, its register the command, not a message.
        carried = call["result"] == (0 if call["call"] == "I2C_SMBUS" else len(call["messages"]))
        if not check(expected == seen and (line["result"] == "ok") == carried,
                     "%s: trace line %d is the call the adapter saw" % (what, number), "%s / %s" % (line, call)):
            break
    # Every I2C_RDWR message reached the adapter with the flag i2c-dev adds.
    rdwr = [m for c in calls if c["call"] == "I2C_RDWR" for m in c["messages"]]
    check(rdwr and all(m["flags"] & I2C_M_DMA_SAFE for m in rdwr),
          "%s: i2c-dev added I2C_M_DMA_SAFE to every I2C_RDWR message" % what, rdwr[:2])
    return header, lines


# ---------------------------------------------------------------------------------------------------
# Group 1: two GPUs as NVIDIA's driver 595.45.04 makes them, a controller on port 1 of each.
GROUP_CARDS = r"""
r list d list --json
r list-text d list
for n in 0 1 2 3 4 5 6 7; do udevadm test /sys/class/i2c-dev/i2c-$n >/vm/out/udev-$n.out 2>&1; done
ls -ln /dev/i2c-* >/vm/out/nodes.out
r outsider su -s /bin/sh user -c 'drevik --transport i2c doctor --json'
r member su -s /bin/sh member -c 'drevik --transport i2c list --json'
r doctor d doctor --json
r funcs i2cdetect -F 1
r funcs-dp i2cdetect -F 0
mark before-tools
r request i2ctransfer -y 1 w8@0x49 0xa0 0xf1 0 0 0 0 0 0
r reply i2ctransfer -y 1 w1@0x49 0xa0 r32@0x49
mark before-one
r one d --trace /vm/out/one.jsonl update /vm/fw1.bin --device i2c-1 --yes --json &
one=$!
d update /vm/fw2.bin --device i2c-5 --yes --json >/vm/out/holder.out 2>/vm/out/holder.err &
holder=$!
n=0
until tail -n +$(( $(cat /vm/out/before-one.mark) + 1 )) /vm/sim/bus.jsonl | grep -q '"gpu":1,"port":1,"via"' || [ $n -ge 300 ]; do
  usleep 100000; n=$((n+1))
done
start=$(date +%s)
r second d --trace /vm/out/second.jsonl update /vm/fw1.bin --device i2c-5 --yes --json
echo $(( $(date +%s) - start )) >/vm/out/second.seconds
wait $one
wait $holder; echo $? >/vm/out/holder.code
mark after-one
cp /vm/sim/flash-sim0.bin /vm/out/one-sim0.bin
cp /vm/sim/flash-sim1.bin /vm/out/one-sim1.bin
r all d update /vm/fw3.bin --all --yes --json
r probe-i2c-1 i2c-probe /dev/i2c-1
"""


def check_cards(run, images):
    scenario("list on two GPUs with four ports each")
    doc = run.doc("list")
    check(run.code("list") == 0 and doc.get("exit_code") == 0, "exit 0", run.text("list", "err")[-400:])
    devices = doc.get("devices", [])
    check([d.get("id") for d in devices] == ["i2c-1", "i2c-5"], "port 1 of each GPU listed, as i2c-1 and i2c-5",
          devices)
    check([d.get("pci") for d in devices] == ["0000:01:00.0", "0000:02:00.0"], "pci with its domain", devices)
    check(all(d.get("register_reads") == "combined" and d.get("access") == "i2c-rdwr" for d in devices),
          "register_reads combined, access i2c-rdwr", devices)
    check(all(d.get("driver_version") == "595.45.04" for d in devices), "driver_version from the nvidia module",
          devices)
    check(all(d.get("identification", {}).get("device_type") == "N3070-LED-CTRL V2.4" for d in devices),
          "each controller identified", devices)
    check("NVIDIA driver 595.45.04" in " ".join(doc.get("looked", [])), "the driver's version where it looked",
          doc.get("looked"))
    text = run.text("list-text")
    check("i2c-1" in text and "/dev/i2c-5 (0000:02:00.0 port 1)" in text and "0x92 application" in text,
          "the table", text)
    ports = sorted({(c["gpu"], c["port"]) for c in run.calls(0, run.mark("before-tools"))})
    check(ports == [(0, 1), (1, 1)], "only port 1 of each GPU was asked", ports)

    scenario("udev: the packaged rule on the real sysfs tree")
    carried = next((kernelvm.BUILD / "tarball").glob("drevik-*/70-drevik.rules")).read_bytes()
    check(carried == (kernelvm.SOURCE / "packaging/70-drevik.rules").read_bytes(),
          "the rule in the machine is the tarball's, the file the .deb and the RPM carry")
    for n in range(8):
        out = run.text("udev-%d" % n)
        seat = "TAGS=:uaccess:" in out or ":uaccess:" in out.split("TAGS=")[-1].split("\n")[0]
        check(seat == (n in (1, 5)), "i2c-%d: the seat's access %s" % (n, "given" if n in (1, 5) else "not given"),
              out[-600:])
        check("70-drevik.rules:" in out and "GROUP 120" in out and "MODE 0660" in out
              and "uid=0, gid=120, mode=0660" in out, "i2c-%d: group i2c, mode 0660" % n, out[-600:])

    nodes = {line.split()[-1]: line.split() for line in run.text("nodes").splitlines()}
    check(len(nodes) == 8 and all(f[0] == "crw-rw----" and f[3] == "120" for f in nodes.values()),
          "udev gave every node group i2c (120) and mode 0660", run.text("nodes"))

    scenario("access as users get it")
    doc = run.doc("outsider")
    access = [c for c in doc.get("checks", []) if c["name"] == "access"]
    check(run.code("outsider") == 5 and access and access[0]["status"] == "fail"
          and "group i2c, mode 0660" in access[0].get("found", ""),
          "a user outside the group: doctor fails the access check, naming the group and mode", access)
    doc = run.doc("member")
    check(run.code("member") == 0 and [d.get("id") for d in doc.get("devices", [])] == ["i2c-1", "i2c-5"],
          "a member of the group i2c: list reaches both cards", run.text("member", "err")[-400:])

    scenario("doctor on the real kernel")
    doc = run.doc("doctor")
    checks = {c["name"]: c for c in doc.get("checks", [])}
    check(run.code("doctor") == 0, "exit 0", run.text("doctor", "err")[-400:])
    for name in ("i2c-dev", "nvidia", "adapters", "access", "controller"):
        check(checks.get(name, {}).get("status") == "ok", "the %s check is ok" % name, checks.get(name))
    adapters = checks.get("adapters", {})
    check(adapters.get("register_reads") == "combined" and "0x0f7f0001" in adapters.get("found", "").lower(),
          "adapters: port 1's I2C_FUNCS and combined reads", adapters)
    check("595.45.04" in checks.get("nvidia", {}).get("found", ""), "nvidia: the version", checks.get("nvidia"))

    scenario("busybox's i2c tools agree with the adapter")
    for name in ("funcs", "funcs-dp"):
        funcs = {line[:33].strip(): line[33:].strip() for line in run.text(name).splitlines()[1:]}
        expected = {"I2C": "yes", "SMBus quick command": "yes", "SMBus send byte": "yes", "SMBus receive byte": "yes",
                    "SMBus write byte": "yes", "SMBus read byte": "yes", "SMBus write word": "yes",
                    "SMBus read word": "yes", "SMBus process call": "no", "SMBus block write": "yes",
                    "SMBus block read": "yes", "SMBus block process call": "no", "SMBus PEC": "no",
                    "I2C block write": "yes", "I2C block read": "yes"}
        check(funcs == expected, "i2cdetect -F: 0x0F7F0001 as NVIDIA's driver gives it (%s)" % name, funcs)
    start, end = run.mark("before-tools"), run.mark("before-one")
    calls = run.calls(start, end)
    check(run.code("request") == 0 and run.code("reply") == 0, "i2ctransfer: exit 0",
          run.text("request", "err") + run.text("reply", "err"))
    check(len(calls) == 2 and [len(c["messages"]) for c in calls] == [1, 2] and all(c["result"] == len(c["messages"]) for c in calls),
          "i2ctransfer: one I2C_RDWR call each, one transaction per message", calls)
    if len(calls) == 2 and len(calls[1]["messages"]) == 2:
        shown = bytes(int(b, 16) for b in run.text("reply").split()).hex()
        check(shown == calls[1]["messages"][1]["bytes"] and shown.startswith(b"N3070-LED-CTRL".hex()),
              "i2ctransfer: the bytes it shows are those the adapter read", shown)

    scenario("update of one card")
    doc = run.doc("one")
    check(run.code("one") == 0 and doc.get("result") == "success", "exit 0, success", run.text("one", "err")[-400:])
    flash_copy_is(run, "one-sim0.bin", images["fw1.bin"], "the card's flash equals the image")
    floor = doc.get("plan", {}).get("expected_duration_ms")
    print("  update of one card: %s ms, the protocol's floor %s ms" % (doc.get("duration_ms"), floor))
    check(floor and doc.get("duration_ms", 0) >= floor, "it took at least the protocol's floor", doc.get("duration_ms"))

    scenario("--trace in the VM against what the adapter saw")
    calls = run.calls(run.mark("before-one"), run.mark("after-one"), gpu=0)
    check(all(c["port"] == 1 for c in calls), "nothing but port 1 of GPU 0", {c["port"] for c in calls})
    trace_matches_bus(run, "one.jsonl", calls, "update of one card")

    scenario("two drevik on one card")
    second = run.doc("second")
    check(run.code("second") == 7 and second.get("exit_code") == 7, "the second exits 7",
          "%s %s" % (run.code("second"), run.text("second", "err")[-400:]))
    check(int(run.text("second", "seconds").strip() or 99) <= 3, "at once", run.text("second", "seconds"))
    lines = (run.out / "second.jsonl").read_text().splitlines() if (run.out / "second.jsonl").exists() else []
    check(len(lines) <= 1, "the second sends nothing (no transfer in its trace)", lines[:3])
    check(run.code("holder") == 0, "the first goes on and succeeds", run.text("holder", "err")[-400:])
    flash_copy_is(run, "one-sim1.bin", images["fw2.bin"], "the first's image is in the card's flash")

    scenario("update --all of both cards")
    doc = run.doc("all")
    summary = doc.get("summary", {})
    check(run.code("all") == 0 and summary.get("succeeded") == 2 and summary.get("failed") == 0,
          "exit 0, both succeeded", "%s %s" % (summary, run.text("all", "err")[-400:]))
    for card in (0, 1):
        flash_is(run, card, images["fw3.bin"], "card %d" % card)
    runs = ", ".join("%s %s ms (floor %s ms)" % (d.get("device", {}).get("id", "?"), d.get("duration_ms"),
                                                  d.get("plan", {}).get("expected_duration_ms"))
                     for d in doc.get("devices", []))
    print("  update --all: %s ms for two cards: %s" % (summary.get("duration_ms"), runs))
    for d in doc.get("devices", []):
        floor = d.get("plan", {}).get("expected_duration_ms")
        check(floor and d.get("duration_ms", 0) >= floor, "each card's run took at least the protocol's floor", d.get("duration_ms"))


def check_replay(run, images, drevik, scratch):
    scenario("the VM's trace replayed outside it ends alike")
    image_path = scratch / "fw1.bin"
    image_path.write_bytes(images["fw1.bin"])
    replay = subprocess.run([drevik, "--replay", str(run.out / "one.jsonl"), "update", str(image_path), "--yes",
                             "--json"], capture_output=True, text=True, timeout=120)
    doc = json.loads(replay.stdout or "{}")
    recorded = run.doc("one")
    check(replay.returncode == 0 and doc.get("result") == recorded.get("result") == "success",
          "exit 0 and success, as recorded", replay.stderr[-400:])
    check(doc.get("final_status") == recorded.get("final_status"), "the same final status",
          (doc.get("final_status"), recorded.get("final_status")))


# ---------------------------------------------------------------------------------------------------
# Group 2: the driver's and the controller's modes. GPU 0: a controller that forgets its register pointer
# at a STOP; GPU 1: a build before 525.53; GPU 2: a build that refuses I2C_RDWR, whose controller's
# addresses kernel drivers hold; GPU 3: a controller that refuses the third block; GPU 4: a controller left
# in its bootloader; GPU 5: no controller.
MODES = ["forgets-pointer", "before-525", "no-dma-safe", "refuse-block", "bootloader", "no-answer"]
GROUP_MODES = r"""
r strict d --trace /vm/out/strict.jsonl update /vm/fw1.bin --device i2c-1 --yes --json &
a=$!
r before525 d --trace /vm/out/before525.jsonl update /vm/fw1.bin --device i2c-5 --yes --json &
b=$!
r refused d update /vm/fw3.bin --device i2c-13 --yes --json &
c=$!
r boot-list d list --pci 0000:05:00.0 --json
r boot-update d update /vm/fw1.bin --device i2c-17 --yes --json &
e=$!
r absent d list --pci 0000:06:00.0 --json
mark before-held
echo dummy 0x49 >/sys/bus/i2c/devices/i2c-9/new_device
echo dummy 0x48 >/sys/bus/i2c/devices/i2c-9/new_device
readlink /sys/bus/i2c/devices/9-0049/driver >/vm/out/held-driver.out
r held d list --pci 0000:03:00.0 --json
mark after-held
wait $a
wait $b
wait $c
wait $e
r strict-split d --i2c-reads split update /vm/fw2.bin --device i2c-1 --yes --json
mark before-probes
for n in 1 5 9; do r probe-i2c-$n i2c-probe /dev/i2c-$n; done
"""


def check_modes(run, images):
    scenario("a controller that forgets its register pointer: combined reads")
    doc = run.doc("strict")
    check(run.code("strict") == 0 and doc.get("device", {}).get("register_reads") == "combined",
          "updated with combined reads", run.text("strict", "err")[-400:])
    flash_is(run, 0, images["fw1.bin"], "strict controller", cards=6)
    calls = run.calls(0, run.mark("before-probes"), gpu=0)
    smbus = [c for c in calls if c["call"] == "I2C_SMBUS" and c["result"] == 0]
    check(smbus and all(c["size"] == 8 and 1 <= c["count"] <= 32 and len(c["messages"]) == 1
                        and c["messages"][0]["kind"] == "combined" for c in smbus),
          "each register read one I2C-block read, one transaction with a repeated start", smbus[:2])

    scenario("--i2c-reads split on it fails (exit 3)")
    doc = run.doc("strict-split")
    err = run.text("strict-split", "err")
    check(run.code("strict-split") == 3 and doc.get("exit_code") == 3, "exit 3", err[-400:])
    for phrase in ["register reads were split", "forgets its register pointer", "silent", "--i2c-reads combined"]:
        check(phrase in err, "stderr says %r" % phrase, err[-600:])

    scenario("a build before 525.53: split reads on a pointer-keeping controller")
    doc = run.doc("before525")
    check(run.code("before525") == 0 and doc.get("device", {}).get("register_reads") == "split",
          "updated with split reads", run.text("before525", "err")[-400:])
    flash_is(run, 1, images["fw1.bin"], "before 525.53", cards=6)
    calls = run.calls(0, run.mark("before-probes"), gpu=1)
    check(not any(c["call"] == "I2C_SMBUS" for c in calls), "no SMBus call", [c for c in calls if c["call"] == "I2C_SMBUS"][:2])
    split = [c for c in calls if c["call"] == "I2C_RDWR" and len(c["messages"]) == 2]
    check(split and all([m["kind"] for m in c["messages"]] == ["write", "read"] and c["messages"][0]["len"] == 1
                        for c in split), "register reads: the register byte, then the read, two transactions",
          split[:2])
    trace_matches_bus(run, "before525.jsonl", calls, "before 525.53")

    scenario("the controller's modes: a refused block, left in its bootloader, no controller")
    doc = run.doc("refused")
    err = run.text("refused", "err")
    check(run.code("refused") == 1 and doc.get("result") == "failed" and doc.get("final_status") == "Update Fail!",
          "a refused block: exit 1, Update Fail!", "%s %s" % (run.code("refused"), err[-400:]))
    error = doc.get("error", {})
    check(error.get("cause") == "refused" and error.get("phase") == "program" and error.get("block") == 3,
          "a refused block: the error says which block, where and why", error)
    check("was refused by the controller in the program pass" in err and "run the update again to recover it" in err,
          "a refused block: stderr says so and what to do next", err[-400:])
    flash = (run.dir / "sim/flash-sim3.bin").read_bytes()
    check(flash[:4] == b"\xff" * 4, "a refused block: the start record is not written", flash[:8].hex())
    doc = run.doc("boot-list")
    devices = doc.get("devices", [])
    check(run.code("boot-list") == 0 and devices and devices[0].get("identification", {}).get("answered_by") == "bootloader"
          and devices[0]["identification"].get("address") == "0x90", "left in its bootloader: listed at 0x90",
          devices)
    doc = run.doc("boot-update")
    check(run.code("boot-update") == 0 and doc.get("result") == "success", "left in its bootloader: the update recovers it",
          run.text("boot-update", "err")[-400:])
    flash_is(run, 4, images["fw1.bin"], "left in its bootloader", cards=6)
    doc = run.doc("absent")
    check(run.code("absent") == 3 and doc.get("error", {}).get("code") == "no-device", "no controller: exit 3, no-device",
          "%s %s" % (run.code("absent"), run.text("absent", "err")[-300:]))

    scenario("a kernel driver bound at the controller's address")
    check(run.text("held-driver").strip().endswith("/dummy"), "new_device bound i2c-core's dummy driver",
          run.text("held-driver"))
    err = run.text("held", "err")
    check(run.code("held") == 5, "refusing build: exit 5", "%s %s" % (run.code("held"), err[-400:]))
    check("a kernel driver holds address 0x4" in err and "never forces" in err, "refusing build: the clear error",
          err[-400:])
    sent = [m for m in run.on_bus(start=run.mark("before-held"), end=run.mark("after-held"), gpu=2)]
    check(not sent, "refusing build: nothing sent on its bus", sent[:3])


# ---------------------------------------------------------------------------------------------------
# Group 3: a DisplayPort-AUX port, a GPU that is not initialised, and a build of today whose controller's
# addresses kernel drivers hold.
STATES = ["dp-aux", "gpu-down", "default"]
GROUP_STATES = r"""
mark before-held
echo dummy 0x49 >/sys/bus/i2c/devices/i2c-9/new_device
echo dummy 0x48 >/sys/bus/i2c/devices/i2c-9/new_device
r held d update /vm/fw1.bin --pci 0000:03:00.0 --yes --json
mark after-held
r dp-list d --trace /vm/out/dp.jsonl list --pci 0000:01:00.0 --json
r dp-doctor d doctor --json
r dp-funcs i2cdetect -F 1
mark before-down
r down d update /vm/fw1.bin --pci 0000:02:00.0 --yes --json
mark after-down
for n in 1 5 9; do r probe-i2c-$n i2c-probe /dev/i2c-$n; done
"""


def check_states(run):
    scenario("a kernel driver bound at the controller's address")
    err = run.text("held", "err")
    check(run.code("held") == 5, "I2C_RDWR build: exit 5", "%s %s" % (run.code("held"), err[-400:]))
    check("a kernel driver holds address 0x4" in err and "never forces" in err, "I2C_RDWR build: the clear error",
          err[-400:])
    sent = run.on_bus(start=run.mark("before-held"), end=run.mark("after-held"), gpu=2)
    check(not sent, "I2C_RDWR build: nothing sent on its bus", sent[:3])
    scenario("a DisplayPort-AUX port: listed and doctored as split")
    doc = run.doc("dp-list")
    devices = doc.get("devices", [])
    check(run.code("dp-list") == 0 and devices and devices[0].get("register_reads") == "split",
          "listed with split register reads", "%s %s" % (devices, run.text("dp-list", "err")[-300:]))
    check(not any(c["call"] == "I2C_SMBUS" for c in run.calls(0, run.mark("before-down"), gpu=0)), "no SMBus call")
    doc = run.doc("dp-doctor")
    adapters = [c for c in doc.get("checks", []) if c["name"] == "adapters"]
    check(adapters and adapters[0].get("register_reads") == "split" and "DisplayPort-AUX" in adapters[0].get("found", ""),
          "doctor's adapters check names split reads", adapters)
    funcs = {line[:33].strip(): line[33:].strip() for line in run.text("dp-funcs").splitlines()[1:]}
    check(funcs.get("I2C") == "yes" and [k for k, v in funcs.items() if v == "yes"] == ["I2C"],
          "i2cdetect -F: I2C only (0x1)", funcs)

    scenario("a GPU that is not initialised: exit 5")
    err = run.text("down", "err")
    check(run.code("down") == 5, "exit 5", "%s %s" % (run.code("down"), err[-400:]))
    for phrase in INIT_FIXES + ["I2C_FUNCS 0x1", "not initialised"]:
        check(phrase in err, "stderr says %r" % phrase, err[-600:])
    doc = run.doc("down")
    check(doc.get("exit_code") == 5, "the document's exit code", doc.get("exit_code"))
    sent = run.on_bus(start=run.mark("before-down"), end=run.mark("after-down"), gpu=1)
    check(not sent, "nothing reached the bus", sent[:3])
    tried = [c for c in run.calls(run.mark("before-down"), run.mark("after-down"), gpu=1) if c["call"] == "I2C_RDWR"]
    check(len(tried) == 1 and tried[0]["result"] == -5, "one transfer tried, EIO, then nothing", tried)


# The probe's table on each node against the same table under the preloaded shim, configured as that
# node's driver and controller: (group, node, shim driver mode, scenario, addresses held by kernel drivers).
PROBES = [
    ("cards", 1, "nvidia", "", None),
    ("modes", 1, "nvidia", "register_pointer=forgets\n", None),
    ("modes", 5, "nvidia-before-525", "", None),
    ("modes", 9, "nvidia-no-dma-safe", "", "0x49,0x48"),
    ("states", 1, "nvidia-dp-aux", "", None),
    ("states", 5, "nvidia-gpu-down", "", None),
    ("states", 9, "nvidia", "", "0x49,0x48"),
]


def check_probes(runs, shim, probe):
    scenario("the i2c-dev fake answers as the kernel (i2c-probe on both)")
    for group, node, mode, keys, bound in PROBES:
        if group not in runs:
            continue
        kernel = runs[group].text("probe-i2c-%d" % node)
        with tempfile.TemporaryDirectory(prefix="drevik-kernel-shim-") as tmp:
            root = Path(tmp)
            nvidia_gpu(root)
            write(root / "scenario.txt", keys)
            extra = {"bound": bound} if bound else {}
            env = environment(root, str(shim), driver=mode, **extra)
            fake = subprocess.run([str(probe), str(root / "dev/i2c-3")], env=env, capture_output=True, text=True,
                                  timeout=60).stdout
        differences = [(k, f) for k, f in zip(kernel.splitlines(), fake.splitlines()) if k != f]
        check(kernel and kernel.count("\n") == fake.count("\n") and not differences,
              "%s, /dev/i2c-%d (%s): the shim answers every call as the kernel" % (group, node, mode),
              "kernel / shim: %s" % differences[:6] if differences else kernel[-300:] + " / " + fake[-300:])


def main():
    started = time.monotonic()
    jobs = int(sys.argv[sys.argv.index("--jobs") + 1]) if "--jobs" in sys.argv else 2
    # --group NAME (cards, modes, states) runs one group, for a developer's loop.
    groups = [sys.argv[sys.argv.index("--group") + 1]] if "--group" in sys.argv else ["cards", "modes", "states"]
    release, version = kernelvm.build_initramfs(jobs)
    print("kernel %s (Debian linux-image %s), prepared in %.1f s" % (release, version, time.monotonic() - started),
          flush=True)
    drevik = str(next((kernelvm.BUILD / "tarball").glob("drevik-*/drevik")))
    images = {"fw1.bin": 0, "fw2.bin": 0, "fw3.bin": 0}
    with tempfile.TemporaryDirectory(prefix="drevik-kernel-images-") as tmp:
        scratch = Path(tmp)
        images = {name: image(scratch / name, size, seed)
                  for (name, size, seed) in (("fw1.bin", 300, 37), ("fw2.bin", 700, 53), ("fw3.bin", 1000, 71))}
        shim, probe = kernelvm.build_host_probe(jobs)
        runs = {}
        if "cards" in groups:
            cards = boot("cards", 2, [], GROUP_CARDS, images)
            runs["cards"] = cards
            check_cards(cards, images)
            check_replay(cards, images, drevik, scratch)
        if "modes" in groups:
            modes = boot("modes", 6, MODES, GROUP_MODES, images)
            runs["modes"] = modes
            check_modes(modes, images)
        if "states" in groups:
            states = boot("states", 3, STATES, GROUP_STATES, images)
            runs["states"] = states
            check_states(states)
        check_probes(runs, shim, probe)
        failed = [name for name, problems in results.items() if problems]
        for name, problems in results.items():
            print("%-4s %s" % ("FAIL" if problems else "ok", name))
        if not failed and not os.environ.get("DREVIK_VM_KEEP"):
            for run in runs.values():
                subprocess.run(["rm", "-rf", str(run.dir)], check=False)
        else:
            print("run folders kept: %s" % " ".join(str(run.dir) for run in runs.values()))
    print("kernel stage: %d scenarios, %d failed, %.0f s" % (len(results), len(failed), time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
