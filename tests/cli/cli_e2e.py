#!/usr/bin/env python3
"""The real `drevik` binary on its built-in simulated controller, as a user or a script meets it: exit codes,
standard output and error on a pipe and on a pseudo-terminal, Ctrl-C, the simulator's transfer trace and
flash file, and every --json document checked against docs/drevik-report.schema.json.

    cli_e2e.py --drevik build/h-cli/drevik --schema docs/drevik-report.schema.json --work DIR TEST

Every test runs in virtual time except `interrupt`, which must press Ctrl-C while real waits go by. Python
standard library, pexpect and jsonschema only.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import jsonschema
import pexpect

APP_AREA = 0xEFFF - 0x1000 + 1
DEVICE_TYPE = "N3070-LED-CTRL V2.4"
BLOCK_LEN = 130
FRAME_LENS = (4, 16)
# The protocol's waits between a write and the read of its acknowledgement, and the link's pause after a
# transfer that went through (milliseconds).
COMMAND_WAIT, BLOCK_WAIT, TRANSFER_PAUSE = 1000, 10, 5
FIRST_PRESS = "stopping now leaves the controller in its bootloader"


class Failed(Exception):
    pass


def check(condition, what, detail=""):
    if not condition:
        raise Failed(what + (f": {detail}" if detail else ""))


class Cli:
    """One test's folder, the binary, the schema, and the simulator's files."""

    def __init__(self, drevik, schema, work):
        self.drevik = str(Path(drevik).resolve())
        self.work = Path(work).resolve()
        if self.work.exists():
            shutil.rmtree(self.work)
        self.work.mkdir(parents=True)
        self.flash = self.work / "flash.bin"
        self.trace_file = self.work / "trace.txt"
        # Every run's history of updates is this folder's, never the machine's.
        self.history = self.work / "history.jsonl"
        schema = json.loads(Path(schema).read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        self.validator = jsonschema.Draft202012Validator(schema)
        self.line_validator = jsonschema.Draft202012Validator({"$ref": "#/$defs/history_line", "$defs": schema["$defs"]})

    def argv(self, args, clock="virtual"):
        return [self.drevik, "--transport", "sim", "--sim-time", clock, "--sim-flash", str(self.flash),
                "--sim-trace", str(self.trace_file), "--history", str(self.history), *args]

    def run(self, *args, clock="virtual", bare=False):
        """The program on pipes, standard input not a terminal. The trace is the run's own."""
        self.trace_file.unlink(missing_ok=True)
        argv = [self.drevik, *args] if bare else self.argv(args, clock)
        return subprocess.run(argv, cwd=self.work, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def spawn(self, *args, clock="virtual", stdout_file="out.txt"):
        """The program on a pseudo-terminal (standard input and error), standard output to a file."""
        self.trace_file.unlink(missing_ok=True)
        return pexpect.spawn("/bin/sh", ["-c", 'exec "$@" > "$OUT"', "sh", *self.argv(args, clock)],
                             cwd=str(self.work), env={"OUT": str(self.work / stdout_file), "PATH": "/usr/bin:/bin",
                                                      "TERM": "xterm"},
                             encoding="utf-8", codec_errors="replace", timeout=30)

    def problems(self, doc):
        return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in self.validator.iter_errors(doc)]

    def document(self, text, exit_code):
        """Standard output as exactly one JSON document (json.loads refuses anything around it), valid
        against the schema, whose exit_code is the process's."""
        try:
            doc = json.loads(text)
        except ValueError as e:
            raise Failed(f"standard output is not one JSON document ({e}): {text[:300]!r}")
        problems = self.problems(doc)
        check(not problems, "the document follows the schema", "; ".join(problems[:5]))
        check(doc["exit_code"] == exit_code, "the document's exit_code is the process's",
              f"{doc['exit_code']} vs {exit_code}")
        return doc

    def image(self, name, size, seed):
        """A plausible image: a start record the controller takes for an application, then code bytes."""
        rng = random.Random(seed)
        data = bytes([0x00, 0x20, 0x00, 0x20, 0xC1, 0x10, 0x00, 0x00]) + bytes(
            rng.randrange(256) for _ in range(size - 8))
        path = self.work / name
        path.write_bytes(data)
        return path, data

    def trace(self):
        transfers = []
        if not self.trace_file.exists():
            return transfers
        for line in self.trace_file.read_text().splitlines():
            if not line or line.startswith("#"):
                continue
            f = line.split()
            transfers.append({"us": int(f[0]), "dir": f[1], "addr": int(f[2], 16), "regsize": int(f[3]),
                              "reg": int(f[4], 16), "len": int(f[5]), "status": int(f[6]),
                              "data": b"" if f[7] == "-" else bytes.fromhex(f[7])})
        return transfers

    def check_only_identification(self):
        """Something was asked on the bus, and nothing but who is there: the 0xF1 request and reads of its
        reply register."""
        trace = self.trace()
        check(trace, "the controller was identified")
        other = [t for t in trace if not is_identification(t)]
        check(not other, "nothing but the identification on the bus", str(other[:2]))

    def check_flash(self, data):
        flash = self.flash.read_bytes()
        check(flash[:len(data)] == data, "the simulated flash holds the image")
        check(flash[len(data):APP_AREA] == b"\xff" * (APP_AREA - len(data)), "nothing written past the image")


def is_identification(t):
    if t["dir"] == "W":
        return t["regsize"] == 1 and t["reg"] == 0xA0 and t["len"] == 7 and t["data"][:1] == b"\xf1"
    return t["reg"] == 0xA0


# ---------------------------------------------------------------------------------------------------------


def t_update(cli):
    path, data = cli.image("fw.bin", 20 * 1024 + 37, seed=1)
    run = cli.run("update", path.name, "--yes", "--json")
    check(run.returncode == 0, "exit 0", f"{run.returncode}: {run.stderr[-300:]}")
    doc = cli.document(run.stdout, 0)
    check(doc["result"] == "success" and doc["final_status"] == "Update Success!", "the report says success")
    check(doc["image"]["sha256"] == hashlib.sha256(data).hexdigest(), "the report's SHA-256 is the image's")
    check(doc["image"]["size"] == len(data), "the report's size is the image's")
    cli.check_flash(data)


def t_refused_block(cli):
    path, data = cli.image("fw.bin", 4096, seed=2)
    run = cli.run("--sim-fault", "refuse-block:3", "update", path.name, "--yes", "--json")
    check(run.returncode == 1, "exit 1", str(run.returncode))
    doc = cli.document(run.stdout, 1)
    check(doc["result"] == "failed", "result failed", doc["result"])
    check(doc["final_status"] == "Update Fail!", "the last status is 'Update Fail!'", doc["final_status"])
    # The verify pass then finds the blocks the program pass never wrote: one more failure.
    line = ("drevik: block 3 of 32 (0x1104) was refused by the controller in the program pass "
            "(acknowledgement 03 5A 00 00) (and 1 more exchange failed after it)\n")
    check(line in run.stderr, "stderr says which block was refused, where and how", run.stderr[-400:])
    check("  the controller is in its bootloader: run the update again to recover it\n" in run.stderr,
          "stderr says what to do next", run.stderr[-400:])
    error = doc["error"]
    check({k: error[k] for k in ("cause", "phase", "block", "blocks", "address", "acknowledgement",
                                 "transport_error")}
          == {"cause": "refused", "phase": "program", "block": 3, "blocks": 32, "address": "0x1104",
              "acknowledgement": "03 5A 00 00", "transport_error": None},
          "the error says where and why", error)
    check(cli.flash.read_bytes()[:4] == b"\xff" * 4, "the start record is not written")


def t_oversized(cli):
    cli.run("list")  # a controller with its flash file, to see that nothing touches it
    before = cli.flash.read_bytes()
    path, _ = cli.image("big.bin", APP_AREA + 1, seed=3)
    run = cli.run("update", path.name, "--yes", "--json")
    check(run.returncode == 4, "exit 4", str(run.returncode))
    doc = cli.document(run.stdout, 4)
    check(doc["error"]["code"] == "too-large", "error code too-large", str(doc["error"]))
    check("too large" in run.stderr, "stderr says the image is too large", run.stderr)
    check(cli.trace() == [], "no transfer at all", str(cli.trace()[:2]))
    check(cli.flash.read_bytes() == before, "the flash is untouched")


def t_dry_run(cli):
    path, data = cli.image("fw.bin", 3000, seed=4)
    run = cli.run("update", path.name, "--dry-run")
    check(run.returncode == 0, "exit 0", f"{run.returncode}: {run.stderr}")
    check(run.stdout.startswith("dry run: would update sim0"), "stdout shows the plan", run.stdout)
    check(hashlib.sha256(data).hexdigest() in run.stdout, "the plan shows the image's SHA-256", run.stdout)
    cli.check_only_identification()
    run = cli.run("update", path.name, "--dry-run", "--json")
    doc = cli.document(run.stdout, 0)
    check(doc["dry_run"] is True and "phases" not in doc, "the document is a dry run's")
    cli.check_only_identification()


def t_no_terminal(cli):
    path, _ = cli.image("fw.bin", 3000, seed=5)
    run = cli.run("update", path.name)
    check(run.returncode == 2, "exit 2", str(run.returncode))
    check("not on a terminal" in run.stderr and "--yes" in run.stderr, "stderr says to add --yes", run.stderr)
    check(run.stdout == "", "nothing on stdout", run.stdout)
    cli.check_only_identification()
    run = cli.run("update", path.name, "--json")
    doc = cli.document(run.stdout, 2)
    check(doc["error"]["code"] == "usage", "error code usage", str(doc["error"]))
    cli.check_only_identification()


def t_confirm(cli):
    """On a terminal the update asks first: anything but yes sends nothing and exits 130; y updates."""
    path, data = cli.image("fw.bin", 3000, seed=6)
    child = cli.spawn("update", path.name)
    child.expect(r"Continue\? \[y/N\] ")
    check(hashlib.sha256(data).hexdigest() in child.before, "the question shows the image's SHA-256")
    child.sendline("n")
    child.expect(pexpect.EOF)
    child.close()
    check(child.exitstatus == 130, "declining exits 130", str(child.exitstatus))
    check("not confirmed: nothing was sent" in child.before, "it says nothing was sent", child.before[-200:])
    cli.check_only_identification()

    child = cli.spawn("update", path.name)
    child.expect(r"Continue\? \[y/N\] ")
    child.sendline("y")
    child.expect(pexpect.EOF)
    child.close()
    check(child.exitstatus == 0, "y updates: exit 0", str(child.exitstatus))
    cli.check_flash(data)


def t_progress(cli):
    path, _ = cli.image("fw.bin", 3000, seed=7)
    # A terminal: one line redrawn in place (a carriage return not followed by a line feed).
    child = cli.spawn("update", path.name, "--yes")
    child.expect(pexpect.EOF)
    child.close()
    check(child.exitstatus == 0, "exit 0 on a terminal", str(child.exitstatus))
    shown = child.before
    check(len(re.findall(r"\r(?!\n)", shown)) > 10, "the bar is redrawn in place", repr(shown[:200]))
    check(re.search(r"\[[#.]{24}\] +\d+%", shown), "the bar shows its percent", repr(shown[:200]))
    check("left" in shown and "elapsed" in shown, "the bar shows the time elapsed and left", repr(shown[:200]))
    check("100%" in shown, "the bar reaches 100 %")

    # A pipe: plain lines, each a whole line.
    run = cli.run("update", path.name, "--yes")
    check(run.returncode == 0, "exit 0 on a pipe", str(run.returncode))
    check("\r" not in run.stderr and "\x1b" not in run.stderr, "no carriage return or escape on a pipe",
          repr(run.stderr[:200]))
    lines = run.stderr.splitlines()
    percent = [line for line in lines if re.match(r"\[ *\d+%\] ", line)]
    check(len(percent) >= 10 and len(percent) == len(lines), "every line is a progress line with its percent",
          repr(lines[:5]))
    check(percent[-1].startswith("[100%]") and percent[-1].endswith("Update Success!"),
          "the last line is 100 % and the result", percent[-1])

    run = cli.run("update", path.name, "--yes", "-q")
    check(run.returncode == 0 and run.stderr == "", "-q: nothing on stderr", repr(run.stderr[:200]))


def t_interrupt(cli):
    """Two Ctrl-C presses in the programming pass, real time: the run ends after a whole exchange, with
    nothing sent after it, exit 130; a later update recovers the controller."""
    path, data = cli.image("fw.bin", 8192, seed=8)
    child = cli.spawn("update", path.name, "--yes", "--json", clock="real", stdout_file="interrupted.json")
    # The waits before the programming pass take some 10 s; then the blocks go out.
    child.expect(r"Program\.\.\. [1-9]", timeout=40)
    child.sendintr()
    child.expect(FIRST_PRESS, timeout=5)
    time.sleep(0.1)
    child.sendintr()
    at_press = len(cli.trace())
    started = time.monotonic()
    child.expect(pexpect.EOF, timeout=10)
    child.close()
    stopped_in = time.monotonic() - started
    check(child.exitstatus == 130, "exit 130", f"{child.exitstatus} / signal {child.signalstatus}")
    check(child.before.count(FIRST_PRESS) == 0, "the first press warned once")
    check(stopped_in < 2.5, "it stops within one exchange", f"{stopped_in:.1f} s")

    trace = cli.trace()
    start = next(i for i, t in enumerate(trace) if t["dir"] == "W" and t["regsize"] == 0)
    run = trace[start:]
    pairs = [(run[i], run[i + 1] if i + 1 < len(run) else None) for i in range(0, len(run), 2)]
    check(all(w["dir"] == "W" and r is not None and r["dir"] == "R" and r["addr"] == w["addr"]
              for w, r in pairs), "every write is followed by the read of its acknowledgement, the last one too")
    last_write = pairs[-1][0]
    check(last_write["len"] in FRAME_LENS + (BLOCK_LEN,), "the last write is a whole frame or block",
          str(last_write["len"]))
    after = trace[at_press:]
    check(sum(1 for t in after if t["dir"] == "W") <= 1 and len(after) <= 2,
          "after the second press at most the exchange under way ends", str(after))
    blocks = [w for w, _ in pairs if w["len"] == BLOCK_LEN]
    check(0 < len(blocks) < 64, "stopped inside the programming pass", f"{len(blocks)} blocks")
    short = []
    for w, r in pairs:
        need = (COMMAND_WAIT if w["len"] in FRAME_LENS else BLOCK_WAIT) + (TRANSFER_PAUSE if w["status"] == 0 else 0)
        if (r["us"] - w["us"]) / 1000 < need:
            short.append(f"{(r['us'] - w['us']) / 1000:.3f} ms < {need} ms")
    check(not short, "no wait was cut short by the presses", "; ".join(short[:3]))
    check(cli.flash.read_bytes()[:4] == b"\xff" * 4, "the start record is not written")

    doc = cli.document((cli.work / "interrupted.json").read_text(), 130)
    check(doc["error"]["code"] == "interrupted", "error code interrupted", str(doc["error"]))
    check(doc["phases"][-1]["name"] == "program", "the last phase is the programming pass")

    run = cli.run("update", path.name, "--yes", "--json")
    check(run.returncode == 0, "the next update succeeds", f"{run.returncode}: {run.stderr[-300:]}")
    doc = cli.document(run.stdout, 0)
    check(doc["device"]["before"]["answered_by"] == "bootloader", "the next update finds the bootloader")
    cli.check_flash(data)


def t_schema(cli):
    """Every kind of document validates; documents with a key missing or mistyped do not."""
    image, _ = cli.image("fw.bin", 2000, seed=9)
    big, _ = cli.image("big.bin", APP_AREA + 1, seed=9)
    hex_text = "".join(hex_record(0x1000 + at, bytes(range(at % 256, at % 256 + 16))) for at in range(0, 64, 16))
    (cli.work / "fw.hex").write_text(hex_text + ":00000001FF\n")
    (cli.work / "nonvapi.txt").write_text("nvapi=0\n")
    cases = [
        (0, ["list"]),
        (3, ["--sim-state", "absent", "list"]),
        (5, ["--sim-scenario", "nonvapi.txt", "list"]),
        (0, ["info"]),
        (3, ["--sim-state", "absent", "--device", "sim0", "info"]),
        (3, ["--device", "gpu7", "info"]),
        (0, ["update", "fw.bin", "--yes"]),
        (0, ["update", "fw.hex", "--yes"]),
        (0, ["update", "fw.bin", "--dry-run"]),
        (1, ["--sim-fault", "refuse-block:2", "update", "fw.bin", "--yes"]),
        (1, ["--sim-fault", "bus-error:40", "update", "fw.bin", "--yes"]),
        (2, ["update", "fw.bin"]),
        (2, ["--gpu", "0", "update", "fw.bin"]),
        (3, ["--sim-state", "absent", "update", "fw.bin", "--yes"]),
        (4, ["update", "big.bin", "--yes"]),
        (4, ["update", "missing.bin", "--yes"]),
        (5, ["--sim-scenario", "nonvapi.txt", "update", "fw.bin", "--yes"]),
        (0, ["doctor"]),
        (3, ["--sim-state", "absent", "doctor"]),
        (5, ["--sim-scenario", "nonvapi.txt", "doctor"]),
        (0, ["--trace", "t.jsonl", "list"]),
        # Last of the runs on the simulator: it erases the start record of the flash the runs share.
        (0, ["--sim-state", "bootloader", "info", "--log", "log.txt"]),
        # Errors of the command line itself.
        (2, ["list", "--nope"]),
        (2, ["update"]),
        (2, ["frob"]),
        (2, []),
    ]
    docs = {}
    for code, args in cases:
        run = cli.run(*args, "--json")
        what = " ".join(args) or "(no arguments)"
        check(run.returncode == code, f"{what}: exit {code}", f"{run.returncode}: {run.stderr[-200:]}")
        try:
            docs[what] = cli.document(run.stdout, code)
        except Failed as e:
            raise Failed(f"{what}: {e}")
    check({d["command"] for d in docs.values()} == {"list", "info", "update", "doctor", ""}, "every verb was seen")

    update = docs["update fw.bin --yes"]
    listing = docs["list"]
    failed = docs["--sim-fault refuse-block:2 update fw.bin --yes"]
    doctor = docs["doctor"]
    sick = docs["--sim-state absent doctor"]
    mutations = [
        (update, "exit_code missing", lambda d: d.pop("exit_code")),
        (update, "result mistyped", lambda d: d.update(result="ok")),
        (update, "exit code disagrees with the result", lambda d: d.update(exit_code=1)),
        (update, "error on a success", lambda d: d.update(error={"code": "usage", "message": "x"})),
        (update, "upper-case SHA-256", lambda d: d["image"].update(sha256=d["image"]["sha256"].upper())),
        (update, "short SHA-256", lambda d: d["image"].update(sha256=d["image"]["sha256"][:63])),
        (update, "image key mistyped", lambda d: d["image"].update(sha=d["image"].pop("sha256"))),
        (update, "device missing", lambda d: d.pop("device")),
        (update, "device.after missing", lambda d: d["device"].pop("after")),
        (update, "before.address mistyped", lambda d: d["device"]["before"].update(adress="0x92")),
        (update, "bootloader at 0x92", lambda d: d["device"]["before"].update(answered_by="bootloader")),
        (update, "duration as a string", lambda d: d["phases"][0].update(duration_ms="12")),
        (update, "unknown phase", lambda d: d["phases"][0].update(name="reboot")),
        (update, "phases missing", lambda d: d.pop("phases")),
        (update, "plan missing", lambda d: d.pop("plan")),
        (update, "unknown key", lambda d: d.update(extra=1)),
        (failed, "failed without error", lambda d: d.pop("error")),
        (failed, "error code of another exit", lambda d: d["error"].update(code="too-large")),
        (listing, "devices missing", lambda d: d.pop("devices")),
        (listing, "identification missing", lambda d: d["devices"][0].pop("identification")),
        (listing, "list with an image", lambda d: d.update(image={"path": "x"})),
        (listing, "list with checks", lambda d: d.update(checks=doctor["checks"])),
        (doctor, "checks missing", lambda d: d.pop("checks")),
        (doctor, "unknown check status", lambda d: d["checks"][0].update(status="fine")),
        (doctor, "a fix on an ok check", lambda d: d["checks"][0].update(status="ok", fix="do this")),
        (doctor, "success with nothing updatable", lambda d: d.update(updatable=[])),
        (sick, "a failure without a failed check", lambda d: [c.update(status="warn") for c in d["checks"]]),
        (sick, "busy with exit 3", lambda d: d["error"].update(code="busy")),
    ]
    accepted = []
    for doc, name, change in mutations:
        broken = json.loads(json.dumps(doc))
        change(broken)
        if not cli.problems(broken):
            accepted.append(name)
    check(not accepted, "the schema refuses every broken document", ", ".join(accepted))


def t_busy(cli):
    """Two real drevik programs on one simulated card: the one that came second exits 7 at once and sends
    nothing; list shows the card busy; with --all a busy card fails alone."""
    path, data = cli.image("fw.bin", 4096, seed=11)
    first = subprocess.Popen(cli.argv(["update", path.name, "--yes", "-q"], clock="real"), cwd=cli.work,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The first program is past its identification once its trace shows the bootloader's start.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not any(t["addr"] == 0x90 for t in cli.trace()):
            time.sleep(0.05)
        check(any(t["addr"] == 0x90 for t in cli.trace()), "the first program is updating")
        sent = len(cli.trace())
        # Its own trace file, so that what the second program sends could be seen apart.
        second = subprocess.run([cli.drevik, "--transport", "sim", "--sim-time", "virtual", "--sim-flash",
                                 str(cli.flash), "--sim-trace", str(cli.work / "second.txt"), "--history",
                                 str(cli.history), "update", path.name,
                                 "--yes", "--json"], cwd=cli.work, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=30)
        check(second.returncode == 7, "the second program exits 7", f"{second.returncode}: {second.stderr[-300:]}")
        # Had it waited for the lock it would end after the first; a time limit would only measure the load.
        check(first.poll() is None, "at once: it ends while the first still updates")
        doc = cli.document(second.stdout, 7)
        check(doc["error"]["code"] == "busy", "error code busy", str(doc["error"]))
        check(f"(process {first.pid})" in second.stderr, "the message names the process that holds it",
              second.stderr[-300:])
        check(not (cli.work / "second.txt").exists(), "the second program sent nothing")
        listing = subprocess.run(cli.argv(["list", "--json"]), cwd=cli.work, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=30)
        listed = cli.document(listing.stdout, 0)["devices"]
        check(listed[0].get("busy") is True and listed[0]["identification"] is None,
              "list shows the card busy, unasked", str(listed))
        check(len(cli.trace()) >= sent, "the first program's trace goes on")
    finally:
        out, err = first.communicate(timeout=60)
    check(first.returncode == 0, "the first program's update succeeds", f"{first.returncode}: {err[-300:]}")
    cli.check_flash(data)


def several_argv(cli, cards, args, clock="virtual"):
    return [cli.drevik, "--transport", "sim", "--sim-time", clock, "--sim-devices", str(cards), "--sim-flash",
            str(cli.flash), "--sim-trace", str(cli.trace_file), "--history", str(cli.history), *args]


def card_flash(cli, card):
    return (cli.work / f"flash-sim{card}.bin").read_bytes()


def t_several(cli):
    """Three simulated cards with --all: on a pseudo-terminal a row per card redrawn in place, then the summary;
    on a pipe lines that each begin with their card; every document valid; one card failing gives exit 6."""
    path, data = cli.image("fw.bin", 2048, seed=12)
    # A pseudo-terminal on standard error; the rows are redrawn in real time.
    child = pexpect.spawn("/bin/sh", ["-c", 'exec "$@" > "$OUT"', "sh",
                                      *several_argv(cli, 3, ["--sim-fault", "sim1:refuse-block:3", "update",
                                                             path.name, "--all", "--yes"], clock="real")],
                          cwd=str(cli.work), env={"OUT": str(cli.work / "board.txt"), "PATH": "/usr/bin:/bin",
                                                  "TERM": "xterm"},
                          encoding="utf-8", codec_errors="replace", timeout=60)
    child.expect(pexpect.EOF)
    child.close()
    check(child.exitstatus == 6, "exit 6: one of three failed", str(child.exitstatus))
    screen = child.before
    for card in ("sim0", "sim1", "sim2"):
        check(re.search(card + r"  (boot|erase|program|verify) +\d+%  ", screen), f"{card} has a row of its own",
              screen[-400:])
    check(re.search(r"sim[02]  (program|verify) +\d+%  block \d+ of 16 +\d+:\d\d left", screen),
          "a row shows its block and the time left", screen[-400:])
    check("\x1b[3A" in screen, "the three rows are redrawn in place")
    check("drevik: sim1: block 3 of 16 (0x1104) was refused by the controller in the program pass" in screen,
          "the failure is printed above the rows", screen[-600:])
    summary = (cli.work / "board.txt").read_text()
    check(summary.splitlines()[-1].startswith("2 updated, 1 failed in 0:"), "the summary's last line", summary)
    check(re.search(r"^sim1 .* failed ", summary, re.M), "the summary's row of the failed card", summary)
    for card in (0, 2):
        check(card_flash(cli, card)[:len(data)] == data, f"sim{card} holds the image")
    check(card_flash(cli, 1)[:4] == b"\xff" * 4, "sim1 is left in its bootloader")

    # On a pipe: plain lines, each with its card in front, never cut by another's.
    run = subprocess.run(several_argv(cli, 3, ["update", path.name, "--all", "--yes"]), cwd=cli.work,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    check(run.returncode == 0, "exit 0: all three updated", f"{run.returncode}: {run.stderr[-300:]}")
    lines = run.stderr.splitlines()
    check(all(re.match(r"sim[012]: \[ *\d+%\] ", line) for line in lines), "every line begins with its card",
          str([line for line in lines if not re.match(r"sim[012]: ", line)][:3]))
    for card in ("sim0", "sim1", "sim2"):
        check(f"{card}: [100%] app         Update Success!" in lines, f"{card} ends with Update Success!")
    check(run.stdout.splitlines()[-1].startswith("3 updated in 0:"), "the summary", run.stdout[-200:])

    # The documents of several devices.
    for code, args in [(0, ["update", path.name, "--all", "--yes"]),
                       (6, ["--sim-fault", "sim2:refuse-block:1", "update", path.name, "--all", "--yes"]),
                       (1, ["--sim-fault", "sim0:refuse-block:1", "--sim-fault", "sim1:refuse-block:1", "update",
                            path.name, "--device", "sim0", "--device", "sim1", "--yes"]),
                       (0, ["update", path.name, "--all", "--dry-run"]),
                       (0, ["list"])]:
        run = subprocess.run(several_argv(cli, 3, args + ["--json"]), cwd=cli.work, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
        doc = cli.document(run.stdout, code)
        if "--all" in args or "--device" in args:
            check(doc["summary"]["total"] == len(doc["devices"]), "the summary counts every device", str(doc["summary"]))


def hex_record(address, data):
    fields = bytes([len(data), address >> 8, address & 0xFF, 0]) + data
    return ":" + (fields + bytes([-sum(fields) & 0xFF])).hex().upper() + "\n"


def t_replay(cli):
    """A trace of the real drevik runs again in it: the recorded outcome, a changed image that diverges, a
    recording that waited too little, and a file that is not a trace; every document against the schema, and
    nothing sent to any card."""
    path, data = cli.image("fw.bin", 2048, seed=21)
    done = cli.run("--sim-devices", "2", "--sim-fault", "sim1:refuse-block:2", "--trace", "t.jsonl", "update",
                   path.name, "--all", "--yes", "--json")
    recorded = cli.document(done.stdout, done.returncode)
    check(done.returncode == 6, "the recorded run: one card updated, one refused", done.stderr[-300:])

    def replay(trace, *args):
        return cli.run("--replay", trace, "--json", *args, bare=True)

    done = replay("t.jsonl", "update", path.name, "--all", "--yes")
    doc = cli.document(done.stdout, 6)
    check([d["exit_code"] for d in doc["devices"]] == [d["exit_code"] for d in recorded["devices"]]
          and doc["replay"] == "t.jsonl", "the replay ends as the run did, device by device", str(doc.get("error")))
    check(doc["summary"]["duration_ms"] == recorded["summary"]["duration_ms"], "with the recorded duration",
          f"{doc['summary']} / {recorded['summary']}")

    (cli.work / "changed.bin").write_bytes(data[:1000] + bytes([data[1000] ^ 1]) + data[1001:])
    done = replay("t.jsonl", "update", "changed.bin", "--device", "sim0", "--yes")
    doc = cli.document(done.stdout, 5)
    check(doc["error"]["code"] == "replay-diverged" and "(block " in doc["error"]["message"]
          and "drevik: " + doc["error"]["message"] in done.stderr, "a changed image diverges at its block",
          doc["error"]["message"])

    lines = (cli.work / "t.jsonl").read_text().splitlines()
    fast = [lines[0]] + [json.dumps(dict(json.loads(line), t_us=json.loads(line)["t_us"] // 3)) for line in lines[1:]]
    (cli.work / "fast.jsonl").write_text("\n".join(fast) + "\n")
    done = replay("fast.jsonl", "update", path.name, "--device", "sim0", "--yes")
    doc = cli.document(done.stdout, 0)
    check(len(doc.get("warnings", [])) == 1 and "drevik: warning: " + doc["warnings"][0] in done.stderr,
          "a recording under the floor is warned of", str(doc.get("warnings")))

    (cli.work / "bad.jsonl").write_text(lines[0] + "\n" + lines[1].replace('"dir": "write"', '"dir": "sideways"') + "\n")
    done = replay("bad.jsonl", "list")
    cli.document(done.stdout, 2)
    check("line 2: \"dir\" is not read or write" in done.stderr, "a file that is not a trace: exit 2 and its line",
          done.stderr)
    check(not cli.trace_file.exists(), "no simulated card was ever started by a replay")


def history_lines(cli):
    """The history's lines, each parsed and valid against the schema's history_line."""
    lines = [json.loads(line) for line in cli.history.read_text().splitlines()]
    for line in lines:
        problems = [e.message for e in cli.line_validator.iter_errors(line)]
        check(not problems, "a history line follows the schema", "; ".join(problems[:3]))
    return lines


def t_history(cli):
    """A real drevik killed with SIGKILL in the programming pass leaves a start without an end, and the next
    list names the interrupted update and its image; --all on four cards, one refusing a block, leaves eight
    lines that history shows as three updated and one failed; a default place that cannot be written is a
    warning and the update goes on. Every document and every line against the schema."""
    path, data = cli.image("fw.bin", 3000, seed=12)
    sha256 = hashlib.sha256(data).hexdigest()
    killed = subprocess.Popen(cli.argv(["update", path.name, "--yes", "-q"], clock="real"), cwd=cli.work,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline and not any(t["len"] == BLOCK_LEN for t in cli.trace()):
        time.sleep(0.05)
    check(any(t["len"] == BLOCK_LEN for t in cli.trace()), "the update reached the programming pass")
    killed.kill()
    killed.wait(timeout=10)
    check(killed.returncode == -signal.SIGKILL, "killed", str(killed.returncode))
    lines = history_lines(cli)
    check([line["event"] for line in lines] == ["start"], "a start without an end", str(lines))

    listed = cli.run("list")
    check(listed.returncode == 0 and "0x90 bootloader" in listed.stdout, "list finds the card in its bootloader",
          listed.stdout + listed.stderr)
    image = str(cli.work / path.name)
    check(f"drevik: sim0: an update of this card to {image} (sha256 {sha256}) started on " in listed.stderr
          and f" did not end; run `drevik update {image}` to finish it" in listed.stderr,
          "list names the interrupted update and its image", listed.stderr)
    doc = cli.document(cli.run("list", "--json").stdout, 0)
    interrupted = doc["devices"][0].get("interrupted_update", {})
    check(interrupted.get("image", {}).get("sha256") == sha256 and interrupted.get("run_id") == lines[0]["run_id"],
          "list --json names it", str(doc["devices"][0]))
    shown = cli.run("history")
    print(shown.stdout, end="")
    check("-> -  interrupted" in shown.stdout, "history shows it interrupted", shown.stdout)
    doc = cli.document(cli.run("history", "--json").stdout, 0)
    check(doc["runs"][0]["outcome"] == "interrupted" and doc["runs"][0]["end"] is None, "--json too")
    done = cli.run("update", path.name, "--yes", "--json")
    check(cli.document(done.stdout, 0)["changed"] is True, "the update that finishes it changed the flash")
    check("did not end" not in cli.run("list").stderr, "after it list names nothing")

    cli.history.unlink()
    run = subprocess.run(several_argv(cli, 4, ["--sim-fault", "sim2:refuse-block:3", "update", path.name, "--all",
                                               "--yes", "--json"]),
                         cwd=cli.work, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    doc = cli.document(run.stdout, 6)
    check(doc["changed"] is True and all(d["changed"] for d in doc["devices"]), "every card changed")
    check(len(history_lines(cli)) == 8, "eight lines: a start and an end per card")
    shown = cli.run("history")
    print(shown.stdout, end="")
    check("4 runs: 3 updated, 1 failed" in shown.stdout, "three updated and one failed", shown.stdout)
    cli.document(cli.run("history", "--json").stdout, 0)
    cli.document(cli.run("history", "--last", "1", "--device", "sim2", "--json").stdout, 0)

    # The default place, for a user whose ~/.local is a file: a warning, and the update goes on. Root's place
    # is /var/lib/drevik, which a test must not touch: the run is made as nobody.
    # The program and its image are copied to a folder of its own under /tmp: nobody may not be able to
    # reach the build tree (a clone inside a folder only its owner may enter).
    scratch = Path(tempfile.mkdtemp(prefix="drevik-nobody-"))
    home = scratch / "home"
    home.mkdir()
    (home / ".local").write_text("a file where a folder belongs\n")
    shutil.copy2(cli.drevik, scratch / "drevik")
    shutil.copy2(path, scratch / path.name)
    for entry in [scratch, *scratch.iterdir()]:
        entry.chmod(0o777 if entry.is_dir() else 0o755 if entry.name == "drevik" else 0o666)
    user = 65534 if os.geteuid() == 0 else None
    run = subprocess.run([str(scratch / "drevik"), "--transport", "sim", "--sim-time", "virtual", "--sim-flash",
                          str(scratch / "nobody.bin"), "update", path.name, "--yes", "--json"],
                         cwd=scratch, env={"PATH": "/usr/bin:/bin", "HOME": str(home)}, user=user,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    cli.document(run.stdout, 0)
    place = home / ".local" / "state" / "drevik" / "history.jsonl"
    check(f"drevik: warning: the history {place} cannot be written (" in run.stderr
          and "this update is not recorded" in run.stderr, "a warning naming the file", run.stderr)
    shutil.rmtree(scratch, ignore_errors=True)


TESTS = {
    "update": t_update,
    "refused-block": t_refused_block,
    "oversized": t_oversized,
    "dry-run": t_dry_run,
    "no-terminal": t_no_terminal,
    "confirm": t_confirm,
    "progress": t_progress,
    "interrupt": t_interrupt,
    "schema": t_schema,
    "busy": t_busy,
    "several": t_several,
    "replay": t_replay,
    "history": t_history,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--drevik", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("test", choices=sorted(TESTS))
    args = parser.parse_args()
    cli = Cli(args.drevik, args.schema, args.work)
    started = time.monotonic()
    try:
        TESTS[args.test](cli)
    except (Failed, pexpect.ExceptionPexpect) as e:
        print(f"FAIL {args.test}: {e}  [{cli.work}]")
        return 1
    print(f"ok   {args.test} ({time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
