#!/usr/bin/env python3
"""The end-to-end suite: the real Drevik.exe, its real dialog and file dialog, under wine on an Xvfb
display, with the simulated controller behind the NVAPI DLL in the prefix's system folder, driven by our UI
driver. Each scenario checks what a person or the controller would see. The last line reads
`N passed, N failed`; the exit code is non-zero when anything failed.

    tests/e2e/run.py [--bits 64|32] [--build DIR] [--out DIR] [--only 1,3] [--skip 3] [--max-ratio 1.10] [--jobs 2]

--bits 64 (the default) runs the 64-bit programs of build/win64 under wine64 on this host, screenshots and
logs in build/e2e. --bits 32 runs the 32-bit programs of build/win32 (nvapi.dll in the 32-bit system
folder, SysWOW64 of a win64 prefix), screenshots and logs in build/e2e32: this host's kernel cannot run
32-bit code, so the suite runs itself again inside tests/vm32's virtual machine, where the waits of the
suite (never the protocol's) are scaled by the machine's measured slowness. There the programs of the other
width (build/win64) are at hand too, for the lock between a 32-bit and a 64-bit program on one card.

Every scenario has a prefix (so a wineserver, and its named objects) and a simulated card of its own, so
scenarios run side by side, each worker on an X display of its own; they mostly wait for wine and for the
protocol's waits. The scenario that measures wall time runs alone after the others.

Scenario 3 prints its wall time against the protocol's floor (fixed waits, 10 ms a block, 5 ms a
successful transfer) and whether the 1.02 target is met. It fails when the run is shorter than the floor
(a wait was cut) or longer than --max-ratio times it: the default only catches gross regressions, such as
waits that round up to the system's 15.6 ms tick, because on a shared two-core machine the ratio moves
with the load by several hundredths.
"""

import argparse
import json
import queue
import shlex
import sys
import threading
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import win_path  # noqa: E402

CAPTION = "Drevik"
DEVICE_TYPE = "N3070-LED-CTRL E2E V2.4"
NVAPI_ERROR_TEXT = "NVAPI Initialize Error!"
READ_ERROR_TEXT = "read device type error!"
SHARING_TEXT = "访问 FwVersionLog.txt 时遇到共享冲突。"
LOG_NAME = "FwVersionLog.txt"
CLI_EXE = "drevik-cli.exe"
BUSY_TEXT = ("Another program is updating this card's lighting controller. Wait until it has finished, then press "
             "Update again.")
# The lock of NVAPI's first GPU, the card the dialog updates, and the mutex every Drevik program names it by.
# Keyed on the card's PCI bus and slot, as NVAPI tells them; the simulated card k sits on bus k + 1.
GPU0_LOCK = "GPU-PCI-01-00"
GPU0_MUTEX = "Global\\Drevik-" + GPU0_LOCK

# Protocol timings that the floor of an update is made of (milliseconds).
COMMAND_WAIT = 1000
BLOCK_WAIT = 10
TRANSFER_PAUSE = 5
BOOT_WAIT = 200
ERASE_STEPS, ERASE_STEP = 99, 50
RATIO_TARGET = 1.02

START_FRAME = bytes.fromhex("0181FE7E")
CLOSING_WRITE_FRAME = bytes.fromhex("0481FB7E0C00FFF4001000007F100000")
BLOCK_LEN = 130


def log_record(text):
    return b"\xff\xfe" + text.encode("utf-16-le") + "\r\n".encode("utf-16-le")


def block_count(size, skip):
    length = size - skip
    return max(1, -(-length // 128))


def expected_update_texts(size):
    """Every distinct status text of an update that the controller accepts throughout, in order."""
    texts = ["Update start...", "Boot Mode...", "Erase Flash Suceess!", "Erase Flash OP Success!"]
    texts += [f"Waiting ... {n}" for n in range(1, ERASE_STEPS + 1)]
    for opening, label, skip in (("Program...", "Program...", 4), ("Verify ...", "Verify...", 40)):
        texts.append(opening)
        for k in range(block_count(size, skip)):
            texts.append(f"{label} {(128 * k * 100 // size) & 0xFF}")
    texts.append("Update Success!")
    return [t for i, t in enumerate(texts) if i == 0 or t != texts[i - 1]]


class Failed(Exception):
    pass


class Scenario:
    """One scenario's folder, prefix, simulated card, program copy and driver."""

    def __init__(self, suite, display, number, name):
        self.suite = suite
        self.display = display
        self.number = number
        self.name = name
        self.dir = suite.out / f"s{number}-{name}"
        self.problems = []
        self.driver = None
        self.prefix = None
        self.pid = None
        self.bin = None

    # ---- checks ----
    def check(self, condition, what, detail=""):
        if not condition:
            self.problems.append(what + (f": {detail}" if detail else ""))
        return condition

    def require(self, condition, what, detail=""):
        if not self.check(condition, what, detail):
            raise Failed(what)

    def ok(self, reply, what):
        """A driver reply that must have succeeded for the scenario to go on."""
        self.require(reply.get("ok"), what, reply.get("error", str(reply)))
        return reply

    # ---- set-up ----
    def make_folders(self):
        """The scenario's folders: the program's copy (bin), its working folder and the simulated card's."""
        for folder in (self.dir, self.suite.program_folder(self)):
            if folder.exists():
                harness.shutil.rmtree(folder)
        self.bin = self.suite.program_folder(self)
        self.work = self.dir / "work"
        self.sim_dir = self.dir / "sim"
        for d in (self.bin, self.work, self.sim_dir):
            d.mkdir(parents=True)

    def prepare(self, system_dll=True, sim=None, planted=False):
        self.make_folders()
        # A copy of the program in a folder of the scenario's own, so nothing is ever planted beside the
        # build's Drevik.exe.
        self.exe = self.bin / "Drevik.exe"
        harness.shutil.copyfile(self.suite.art.exe, self.exe)
        self.make_prefix(system_dll, planted)
        lines = {"device_type": DEVICE_TYPE, "trace": "trace.txt", "flash": "flash.bin", "trace_append": "1",
                 "flash_resume": "1"}
        lines.update(sim or {})
        self.scenario_file = self.sim_dir / "scenario.txt"
        self.scenario_file.write_text("".join(f"{k}={v}\n" for k, v in lines.items()))
        self.trace_file = self.sim_dir / "trace.txt"
        self.flash_file = self.sim_dir / "flash.bin"
        self.driver = harness.Driver(self.suite.art.driver, self.prefix, self.display, self.dir,
                                     self.dir / "driver.log",
                                     {"DREVIK_SIM_SCENARIO": win_path(self.scenario_file)})

    def prepare_cli(self, system_dll=True, planted=False, cards=1):
        """The console program instead of the dialog and its driver: the same folders, prefix and card."""
        self.make_folders()
        cli = self.suite.art.cli
        self.require(cli.is_file(), f"{cli} is built")
        self.exe = self.bin / CLI_EXE
        harness.shutil.copyfile(cli, self.exe)
        self.make_prefix(system_dll, planted)
        lines = {"device_type": DEVICE_TYPE, "trace": "trace.txt", "flash": "flash.bin", "trace_append": "1",
                 "flash_resume": "1", "cards": str(cards)}
        self.scenario_file = self.sim_dir / "scenario.txt"
        self.scenario_file.write_text("".join(f"{k}={v}\n" for k, v in lines.items()))
        self.trace_file = self.sim_dir / "trace.txt"
        self.flash_file = self.sim_dir / "flash.bin"

    def make_prefix(self, system_dll, planted):
        """The scenario's prefix; with `system_dll` the driver's NVAPI DLL of every width the suite runs, each in
        its system folder, as NVIDIA's driver installs them; with `planted` copies of the program's own NVAPI
        DLL, under the name it asks for, beside it and in the working folder, where no DLL may be taken from."""
        if self.prefix:
            # A scenario's second part gets a prefix of its own: the first one's wine ends first (its server
            # and services hold the prefix, an overlay in the machine, which could not be unmounted).
            harness.stop_wine(self.prefix, self.display)
        self.prefix = self.suite.new_prefix(self)
        if system_dll:
            for art in self.suite.widths:
                harness.install_system_dll(self.prefix, art.nvapi, art.nvapi_name, art.system_folder)
        if planted:
            art = self.suite.art
            harness.shutil.copyfile(art.nvapi, self.bin / art.nvapi_name)
            harness.shutil.copyfile(art.nvapi, self.work / art.nvapi_name)

    def peer_cli(self):
        """drevik-cli.exe of the other width where the suite has one (the 64-bit one beside the 32-bit programs),
        else of this width: the second program on a card."""
        cli = self.bin / ("peer-" + CLI_EXE)
        harness.shutil.copyfile(self.suite.peer.cli, cli)
        return cli

    def cli(self, *args, timeout=120):
        """One run of the console program in the prefix: its exit code, stdout and stderr (text, CR LF
        turned into LF as the Windows C runtime writes them)."""
        env = harness.wine_env(self.prefix, self.display, {"DREVIK_SIM_SCENARIO": win_path(self.scenario_file)})
        run = harness.subprocess.run([harness.WINE, str(self.exe), *map(str, args)], cwd=str(self.work), env=env,
                                     capture_output=True, timeout=harness.scaled(timeout))
        out = run.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        err = run.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        return run.returncode, out, err

    def report(self, text, exit_code):
        """Standard output as exactly one JSON document that follows docs/drevik-report.schema.json."""
        import json
        import jsonschema  # only the console scenarios need it
        try:
            doc = json.loads(text)
        except ValueError as e:
            raise Failed(f"stdout is not one JSON document ({e}): {text[:200]!r}")
        schema = json.loads((harness.ROOT / "docs" / "drevik-report.schema.json").read_text())
        problems = [e.message for e in jsonschema.Draft202012Validator(schema).iter_errors(doc)]
        self.check(not problems, "the report follows the schema", "; ".join(problems[:3]))
        self.check(doc.get("exit_code") == exit_code, "the report's exit code is the process's",
                   str(doc.get("exit_code")))
        return doc

    def image(self, size, seed):
        path = self.work / f"image-{size}.bin"
        return harness.make_image(path, size, seed)

    def launch(self):
        reply = self.ok(self.driver.cmd("launch", win_path(self.exe), win_path(self.work)), "program starts")
        self.pid = reply.get("pid")
        return reply

    def lock_probe(self, name, mode=""):
        """drevik_lock_probe.exe takes the lock `name` as the Drevik programs do (modes in its source): its
        JSON lines; with "hold" the first line and the process, which holds a lock it took until its standard
        input is closed; with "cue" the process, started and ready, which tries the lock when told
        (probe_now)."""
        env = harness.wine_env(self.prefix, self.display)
        cmd = [harness.WINE, str(self.suite.art.lock_probe), name] + ([mode] if mode else [])
        if mode == "cue":
            proc = harness.subprocess.Popen(cmd, env=env, stdin=harness.subprocess.PIPE,
                                            stdout=harness.subprocess.PIPE, stderr=harness.subprocess.DEVNULL)
            ready = json.loads(proc.stdout.readline().decode("utf-8", "replace").strip() or "{}")
            self.require(ready.get("state") == "ready", "the lock probe starts", str(ready))
            return proc
        if mode != "hold":
            # Its standard error goes nowhere, as in the other modes: wine hands a prefix's first program's
            # standard error on to the services it starts, which can outlive the probe and keep a pipe open.
            run = harness.subprocess.run(cmd, env=env, stdout=harness.subprocess.PIPE,
                                         stderr=harness.subprocess.DEVNULL, timeout=harness.scaled(60))
            lines = [json.loads(line) for line in run.stdout.decode("utf-8", "replace").splitlines() if line.strip()]
            return lines if mode else (lines or [{}])[0]
        proc = harness.subprocess.Popen(cmd, env=env, stdin=harness.subprocess.PIPE, stdout=harness.subprocess.PIPE,
                                        stderr=harness.subprocess.DEVNULL)
        return json.loads(proc.stdout.readline().decode("utf-8", "replace").strip() or "{}"), proc

    def probe_now(self, proc):
        """Tells a probe started with "cue" to try its lock now: what it got."""
        try:
            proc.stdin.write(b"\n")
            proc.stdin.flush()
            line = proc.stdout.readline().decode("utf-8", "replace").strip()
        finally:
            proc.stdin.close()
            proc.wait(harness.scaled(60))
        return json.loads(line or "{}")

    def shot(self, name, crop=None):
        return harness.screenshot(self.display, self.dir / f"{name}.png", crop)

    def close_program(self):
        self.ok(self.driver.cmd("close"), "close box pressed")
        if self.driver.cmd("wait-exit", 10000, wait=30).get("ok"):
            return
        # The status line shows a run's last text just before the run lets go of the thread, and input that
        # reaches the dialog while a run holds it is dropped by design: on a loaded machine the click can
        # fall into that moment. A person would click again; so does the test, once.
        self.ok(self.driver.cmd("close"), "close box pressed again")
        self.ok(self.driver.cmd("wait-exit", 10000, wait=30), "process ends after the close box")

    def trace(self):
        return harness.read_trace(self.trace_file) if self.trace_file.exists() else []

    def finish(self):
        if self.driver:
            self.driver.close()
        if self.prefix:
            harness.stop_wine(self.prefix, self.display)
            # The prefix is hard links and two registry files (or an overlay); drop it, keep the evidence.
            harness.drop_prefix(self.prefix)
        if self.bin and not self.bin.is_relative_to(self.dir):
            harness.shutil.rmtree(self.bin, ignore_errors=True)

    # ---- shared steps ----
    def start_and_wait_dialog(self):
        self.launch()
        return self.ok(self.driver.cmd("wait-dialog", 30000, wait=60), "main dialog shown")

    def check_centred(self, dialog):
        left, top, right, bottom = dialog["rect"]
        dx = (left + right) - dialog["screen_w"]
        dy = (top + bottom) - dialog["screen_h"]
        self.check(abs(dx) <= 2 and abs(dy) <= 2, "dialog centred on the screen",
                   f"rect {dialog['rect']} on {dialog['screen_w']}x{dialog['screen_h']}")

    def check_box(self, box, text, icon="error"):
        self.check(box.get("caption") == CAPTION, f"box caption is {CAPTION!r}", repr(box.get("caption")))
        self.check(box.get("text") == text, f"box text is {text!r}", repr(box.get("text")))
        self.check(box.get("icon") == icon, f"box shows the {icon} icon",
                   f"{box.get('icon')} ({box.get('icon_detail')})")
        self.check([b["id"] for b in box.get("buttons", [])] == [1], "box has one OK button",
                   str(box.get("buttons")))

    def run_update(self, image):
        """Presses Update and answers the file dialog with `image`; returns the index of the first status
        event after the click, and the file dialog's reply."""
        before = len(self.driver.status_events())
        self.ok(self.driver.cmd("click"), "Update pressed")
        reply = self.ok(self.driver.cmd("file-open", win_path(image), 30000, wait=60), "file dialog answered")
        return before, reply

    def texts_since(self, index):
        return [e["text"] for e in self.driver.status_events()[index:]]


# ---------------------------------------------------------------------------------------------------------
# The scenarios


def s1_normal_start(sc):
    sc.prepare()
    dialog = sc.start_and_wait_dialog()
    sc.check(dialog["status"] == DEVICE_TYPE, "status line shows the device type", repr(dialog["status"]))
    sc.check(dialog["button"] == "Update", "button reads Update", repr(dialog["button"]))
    sc.check_centred(dialog)
    windows = sc.ok(sc.driver.cmd("windows"), "windows listed")["windows"]
    boxes = [w for w in windows if w["visible"] and any(c["id"] == 0xFFFF for c in w["children"])]
    sc.check(not boxes, "no message box at a normal start", str(boxes))
    sc.shot("dialog")
    sc.close_program()
    log = sc.work / LOG_NAME
    record = log_record(DEVICE_TYPE)
    sc.require(log.exists(), "FwVersionLog.txt written in the working folder")
    sc.check(log.read_bytes() == record, "log holds FF FE, the text in UTF-16LE, 0D 00 0A 00",
             log.read_bytes().hex(" "))
    # A second start appends a record of its own, which again begins with the byte-order mark.
    dialog = sc.start_and_wait_dialog()
    sc.check(dialog["status"] == DEVICE_TYPE, "second start shows the device type", repr(dialog["status"]))
    sc.close_program()
    sc.check(log.read_bytes() == record + record, "second start appends a second record with FF FE",
             log.read_bytes().hex(" "))


def s2_no_nvapi(sc):
    sc.prepare(system_dll=False)
    sc.launch()
    box = sc.ok(sc.driver.cmd("box", 30000, wait=60), "message box shown")
    sc.shot("nvapi-error-box")
    sc.check_box(box, NVAPI_ERROR_TEXT)
    sc.check(not box["dialog_visible"], "the box comes before the dialog shows")
    sc.ok(sc.driver.cmd("box-ok", 5000), "box closed with OK")
    dialog = sc.ok(sc.driver.cmd("wait-dialog", 30000, wait=60), "main dialog shown after the box")
    sc.check(dialog["status"] == READ_ERROR_TEXT, f"status line shows {READ_ERROR_TEXT!r}", repr(dialog["status"]))
    sc.shot("read-error")
    sc.close_program()
    sc.check((sc.work / LOG_NAME).read_bytes() == log_record(READ_ERROR_TEXT), "the error text is logged")


def s3_full_update(sc):
    sc.prepare()
    size = 20 * 1024 + 37
    image = sc.image(size, seed=3)
    dialog = sc.start_and_wait_dialog()
    crop = dialog["status_rect"]
    sc.ok(sc.driver.cmd("watch"), "status watcher started")
    start_index, _ = sc.run_update(image)
    # Two looks at the status line a second apart while the blocks go out: the progress must move on screen.
    sc.ok(sc.driver.cmd("wait-prefix", "Program... ", 30000, wait=60), "programming pass starts")
    # Whole screens only while the update runs (each grab costs the X server a moment); cut them after.
    first = sc.shot("mid-update-1")
    time.sleep(1.0)
    second = sc.shot("mid-update-2")
    done = sc.driver.cmd("wait-status", "Update Success!", 90000, wait=120)
    sc.shot("update-success")
    sc.require(done.get("ok"), "update ends with 'Update Success!'", repr(done.get("text")))
    lines = [harness.crop(shot, crop, sc.dir / f"status-line-{n}.png") for n, shot in ((1, first), (2, second))]
    sc.check(harness.pixels(lines[0]) != harness.pixels(lines[1]), "status line visibly moves during programming")
    sc.check(all(harness.ink(line) > 20 for line in lines), "status line shows text while programming")
    harness.crop(second, dialog["rect"], sc.suite.out / "dialog-mid-update.png")

    events = sc.driver.status_events()[start_index:]
    seen = [e["text"] for e in events]
    if seen and seen[0] == DEVICE_TYPE:
        seen = seen[1:]
    expected = expected_update_texts(size)
    if not sc.check(seen == expected, "status texts in order"):
        diff = next((i for i, (a, b) in enumerate(zip(seen, expected)) if a != b), min(len(seen), len(expected)))
        sc.problems.append(f"  first difference at {diff}: seen {seen[diff:diff + 3]} expected "
                           f"{expected[diff:diff + 3]} ({len(seen)} seen, {len(expected)} expected)")

    flash = sc.flash_file.read_bytes()
    sc.check(flash[:size] == image.read_bytes(), "simulated flash equals the image")
    sc.check(flash[size:harness.APP_FLASH_SIZE] == b"\xff" * (harness.APP_FLASH_SIZE - size),
             "flash beyond the image stays erased")

    # The floor: fixed waits, 10 ms a block, 5 ms a successful transfer, all counted on the bus.
    trace = sc.trace()
    first_run = next(i for i, t in enumerate(trace) if t["dir"] == "W" and t["data"] == START_FRAME)
    run = trace[first_run:]
    frames = [t for t in run if t["dir"] == "W" and t["len"] in (4, 16)]
    blocks = [t for t in run if t["dir"] == "W" and t["len"] == BLOCK_LEN]
    good = [t for t in run if t["status"] == 0]
    want_blocks = block_count(size, 4) + block_count(size, 40) + 1
    sc.check(len(frames) == 9, "nine command frames", str(len(frames)))
    sc.check(len(blocks) == want_blocks, f"{want_blocks} data blocks", str(len(blocks)))
    sc.check(len(run) == 2 * (len(frames) + len(blocks)), "every frame and block is followed by one read",
             str(len(run)))
    floor_ms = (BOOT_WAIT + ERASE_STEPS * ERASE_STEP + COMMAND_WAIT * len(frames) + BLOCK_WAIT * len(blocks) +
                TRANSFER_PAUSE * len(good))
    check_waits(sc, run)
    t_start = next(e["t"] for e in events if e["text"] == "Update start...")
    t_end = next(e["t"] for e in events if e["text"] == "Update Success!")
    wall_ms = t_end - t_start
    ratio = wall_ms / floor_ms
    sc.suite.notes.append(f"scenario 3: {size}-byte image, {len(frames)} frames, {len(blocks)} blocks, "
                          f"{len(good)} successful transfers: wall {wall_ms / 1000:.3f} s, floor "
                          f"{floor_ms / 1000:.3f} s, ratio {ratio:.4f} "
                          f"(target {RATIO_TARGET}: {'met' if ratio <= RATIO_TARGET else 'not met'})")
    sc.check(ratio >= 1.0, "the run takes at least its floor", f"{ratio:.4f}")
    sc.check(ratio <= sc.suite.max_ratio, f"wall time at most {sc.suite.max_ratio} x the floor", f"{ratio:.4f}")
    sc.close_program()


def check_waits(sc, run):
    """No wait may be shorter than the protocol asks: judged on the bus, between a write and its reply."""
    short = []
    for i in range(len(run) - 1):
        w, r = run[i], run[i + 1]
        if w["dir"] != "W" or r["dir"] != "R":
            continue
        pause = TRANSFER_PAUSE if w["status"] == 0 else 0
        need = (COMMAND_WAIT if w["len"] in (4, 16) else BLOCK_WAIT if w["len"] == BLOCK_LEN else 0) + pause
        gap = (r["us"] - w["us"]) / 1000
        if gap < need:
            short.append(f"#{i} {gap:.3f} ms < {need} ms")
    sc.check(not short, "every wait on the bus at least as long as the protocol asks", "; ".join(short[:5]))


def s4_refused_block(sc):
    refused = 5
    sc.prepare(sim={"fault": "refuse-block", "fault_at": str(refused)})
    size = 2048 + 100
    image = sc.image(size, seed=4)
    sc.start_and_wait_dialog()
    sc.ok(sc.driver.cmd("watch"), "status watcher started")
    start_index, _ = sc.run_update(image)
    done = sc.driver.cmd("wait-status", "Update Fail!", 90000, wait=120)
    sc.shot("update-fail")
    sc.require(done.get("ok"), "update ends with 'Update Fail!'", repr(done.get("text")))
    seen = [t for t in sc.texts_since(start_index) if t != DEVICE_TYPE]
    # The pass stops at the refused block: its progress shows the blocks before it only.
    progress = [t for t in seen if t.startswith("Program... ")]
    accepted = [f"Program... {128 * k * 100 // size}" for k in range(refused - 1)]
    sc.check(progress == [t for i, t in enumerate(accepted) if i == 0 or t != accepted[i - 1]],
             "programming progress stops at the refused block", str(progress))
    sc.check("Verify ..." in seen, "the verify pass still runs", str(seen[-5:]))
    trace = sc.trace()
    sc.check(not any(t["dir"] == "W" and t["data"] == CLOSING_WRITE_FRAME for t in trace),
             "no closing write of the first block")
    head = image.read_bytes()[:4]
    sc.check(not any(t["dir"] == "W" and t["len"] == BLOCK_LEN and t["data"][:4] == head for t in trace),
             "no block carrying the image's first four bytes")
    sc.check(sc.flash_file.read_bytes()[:4] == b"\xff" * 4, "flash 0x1000-0x1003 never written",
             sc.flash_file.read_bytes()[:4].hex(" "))
    sc.close_program()


def s5_keys_and_close(sc):
    sc.prepare()
    dialog = sc.start_and_wait_dialog()
    sc.ok(sc.driver.cmd("watch"), "status watcher started")
    traffic = len(sc.trace())
    for key in ("enter", "escape"):
        sc.ok(sc.driver.cmd("key", key, "input"), f"{key} typed")
        quiet = sc.driver.cmd("no-window", 1000)
        sc.check(quiet.get("ok"), f"{key}: no other window opens", quiet.get("caption", ""))
        alive = sc.ok(sc.driver.cmd("alive"), "state read")
        sc.check(alive["running"] and alive["dialog_visible"], f"{key} leaves the dialog open")
        sc.check(alive["status"] == dialog["status"], f"{key} leaves the status line alone", alive["status"])
    sc.check(len(sc.trace()) == traffic, "no bus traffic from the keys")
    # The same keyboard path does reach the focused button: Space presses Update.
    sc.ok(sc.driver.cmd("key", "space", "input"), "space typed")
    opened = sc.driver.cmd("file-cancel", 10000, wait=30)
    sc.check(opened.get("ok"), "typed keys reach the dialog (Space opens the file dialog)", opened.get("error", ""))
    sc.ok(sc.driver.cmd("close", "box"), "close box clicked")
    ended = sc.driver.cmd("wait-exit", 10000, wait=30)
    sc.check(ended.get("ok"), "the close box ends the process", ended.get("error", ""))


def s6_log_held(sc):
    sc.prepare()
    log = sc.work / LOG_NAME
    sc.ok(sc.driver.cmd("hold", win_path(log)), "another process holds the log open")
    sc.launch()
    box = sc.ok(sc.driver.cmd("box", 30000, wait=60), "file error box shown")
    sc.shot("sharing-violation-box")
    sc.check_box(box, SHARING_TEXT)
    sc.check(not box["dialog_visible"], "the box comes before the dialog shows")
    sc.ok(sc.driver.cmd("box-ok", 5000), "box closed with OK")
    dialog = sc.ok(sc.driver.cmd("wait-dialog", 30000, wait=60), "main dialog shown after the box")
    sc.check_centred(dialog)
    sc.check(dialog["status"] == DEVICE_TYPE, "status line shows the device type", repr(dialog["status"]))
    sc.shot("dialog-after-box")
    size = 1000
    image = sc.image(size, seed=6)
    sc.ok(sc.driver.cmd("watch"), "status watcher started")
    sc.run_update(image)
    done = sc.driver.cmd("wait-status", "Update Success!", 90000, wait=120)
    sc.require(done.get("ok"), "Update still works: 'Update Success!'", repr(done.get("text")))
    sc.check(sc.flash_file.read_bytes()[:size] == image.read_bytes(), "simulated flash equals the image")
    sc.ok(sc.driver.cmd("release"), "log released")
    sc.check(log.read_bytes() == b"", "the held log file is unchanged", log.read_bytes()[:16].hex(" "))
    sc.close_program()


def s7_cancel_file_dialog(sc):
    sc.prepare()
    dialog = sc.start_and_wait_dialog()
    sc.ok(sc.driver.cmd("watch"), "status watcher started")
    traffic = len(sc.trace())
    sc.check(traffic > 0, "start-up identification is on the bus")
    sc.ok(sc.driver.cmd("click"), "Update pressed")
    cancelled = sc.ok(sc.driver.cmd("file-cancel", 30000, wait=60), "file dialog cancelled")
    sc.shot("after-cancel")
    sc.ok(sc.driver.cmd("sleep", 1500), "waited")
    alive = sc.ok(sc.driver.cmd("alive"), "state read")
    sc.check(alive["dialog_visible"], "dialog still open", cancelled.get("title", ""))
    sc.check(alive["status"] == dialog["status"], "status unchanged", repr(alive["status"]))
    sc.check([e["text"] for e in sc.driver.status_events()] == [dialog["status"]], "no status text came and went",
             str(sc.driver.status_events()))
    sc.check(len(sc.trace()) == traffic, "no bus traffic after start-up", f"{len(sc.trace())} vs {traffic}")
    sc.close_program()


def s8_planted_dll(sc):
    sc.prepare(system_dll=False, planted=True)
    sc.launch()
    box = sc.ok(sc.driver.cmd("box", 30000, wait=60), "message box shown")
    sc.shot("planted-dll-box")
    sc.check_box(box, NVAPI_ERROR_TEXT)
    sc.ok(sc.driver.cmd("box-ok", 5000), "box closed with OK")
    dialog = sc.ok(sc.driver.cmd("wait-dialog", 30000, wait=60), "main dialog shown after the box")
    sc.check(dialog["status"] == READ_ERROR_TEXT, f"status line shows {READ_ERROR_TEXT!r}", repr(dialog["status"]))
    sc.close_program()
    # Had either planted copy been loaded, the simulator in it would have written its trace.
    sc.check(not sc.trace_file.exists(), "neither planted DLL was loaded")


def s9_cli_list_update(sc):
    sc.prepare_cli()
    code, out, err = sc.cli("list")
    sc.check(code == 0, "list: exit 0", f"{code}: {err}")
    row = next((line for line in out.splitlines() if line.startswith("gpu0 ")), "")
    sc.check("nvapi" in row and "0x92 application" in row and DEVICE_TYPE in row,
             "list shows gpu0 on nvapi with the device type at 0x92", repr(out))
    sc.check(sc.trace() and all(t["reg"] == 0xA0 and t["regsize"] == 1 for t in sc.trace()),
             "list sends nothing but the identification", str(sc.trace()[:2]))

    size = 1000
    image = sc.image(size, seed=9)
    sent = len(sc.trace())
    code, out, err = sc.cli("update", win_path(image), "--yes", "--json", timeout=180)
    sc.require(code == 0, "update: exit 0", f"{code}: {err[-300:]}")
    doc = sc.report(out, 0)
    sc.check(doc.get("transport") == "nvapi" and doc.get("device", {}).get("id") == "gpu0",
             "the update went over NVAPI to gpu0", str(doc.get("device")))
    sc.check(doc.get("final_status") == "Update Success!", "the report ends 'Update Success!'")
    sc.check(doc.get("tool_version") == "drevik " + harness.project_version(),
             "the report's tool_version is the project version", repr(doc.get("tool_version")))
    sc.check("[100%] app" in err, "stderr (a pipe) carries the progress lines", err[-200:])
    flash = sc.flash_file.read_bytes()
    sc.check(flash[:size] == image.read_bytes(), "simulated flash equals the image")
    sc.check(flash[size:harness.APP_FLASH_SIZE] == b"\xff" * (harness.APP_FLASH_SIZE - size),
             "flash beyond the image stays erased")
    blocks = [t for t in sc.trace()[sent:] if t["dir"] == "W" and t["len"] == BLOCK_LEN]
    want = block_count(size, 4) + block_count(size, 40) + 1
    sc.check(len(blocks) == want, f"{want} data blocks on the bus", str(len(blocks)))


def s10_cli_no_nvapi(sc):
    # No driver's DLL in the system folder, only planted copies beside the program and in the working folder.
    sc.prepare_cli(system_dll=False, planted=True)
    code, out, err = sc.cli("list", "--json")
    sc.check(code == 5, "list without NVAPI: exit 5", f"{code}: {err}")
    doc = sc.report(out, 5)
    sc.check(doc.get("error", {}).get("code") == "transport", "the report's error is the transport's",
             str(doc.get("error")))
    sc.check("NVAPI is missing" in err, "stderr says NVAPI is missing", err)
    image = sc.image(1000, seed=10)
    code, out, err = sc.cli("update", win_path(image), "--yes")
    sc.check(code == 5, "update without NVAPI: exit 5", f"{code}: {err}")
    sc.check(not sc.trace_file.exists(), "neither planted DLL was loaded")


def s11_card_busy(sc):
    sc.prepare()
    dialog = sc.start_and_wait_dialog()
    sc.ok(sc.driver.cmd("watch"), "status watcher started")
    traffic = len(sc.trace())
    # Another program updates the card: the driver holds its mutex, made under the name alone.
    sc.ok(sc.driver.cmd("lock", GPU0_MUTEX), "another program holds the card's lock")
    image = sc.image(1000, seed=11)
    sc.run_update(image)
    box = sc.ok(sc.driver.cmd("box", 30000, wait=60), "busy box shown")
    sc.shot("card-busy-box")
    sc.check_box(box, BUSY_TEXT, icon="warning")
    sc.check(box["status"] == dialog["status"], "the status line keeps its text under the box", repr(box["status"]))
    sc.ok(sc.driver.cmd("box-ok", 5000), "box closed with OK")
    sc.ok(sc.driver.cmd("sleep", 1500), "waited")
    alive = sc.ok(sc.driver.cmd("alive"), "state read")
    sc.check(alive["dialog_visible"], "dialog still open")
    sc.check(alive["status"] == dialog["status"], "status unchanged after the box", repr(alive["status"]))
    sc.check([e["text"] for e in sc.driver.status_events()] == [dialog["status"]], "no status text came and went",
             str(sc.driver.status_events()))
    sc.check(len(sc.trace()) == traffic, "nothing sent to the card", f"{len(sc.trace())} vs {traffic}")

    # Once the other program lets go, Update works; meanwhile the dialog holds the lock, and a program that
    # tries it learns the dialog's process id.
    sc.ok(sc.driver.cmd("unlock"), "the other program lets go")
    # The probe starts before the update, so that its attempt falls in the programming pass however long
    # a program takes to start.
    probe = sc.lock_probe(GPU0_LOCK, "cue")
    start_index, _ = sc.run_update(image)
    sc.ok(sc.driver.cmd("wait-prefix", "Program... ", 30000, wait=60), "programming pass starts")
    during = sc.probe_now(probe)
    sc.check(during.get("state") == "busy" and during.get("holder") == sc.pid,
             "during the update the lock is busy, held by the dialog's process", f"{during} vs pid {sc.pid}")
    done = sc.driver.cmd("wait-status", "Update Success!", 90000, wait=120)
    sc.require(done.get("ok"), "update ends with 'Update Success!'", repr(done.get("text")))
    sc.check(sc.texts_since(start_index)[:2] == ["Update start...", "Boot Mode..."], "the update runs from its start",
             str(sc.texts_since(start_index)[:3]))
    sc.check(sc.flash_file.read_bytes()[:1000] == image.read_bytes(), "simulated flash equals the image")
    after = sc.lock_probe(GPU0_LOCK)
    sc.check(after.get("state") == "taken", "the dialog lets go of the card after its run", str(after))
    sc.close_program()


def s12_lock_across_processes(sc):
    sc.prepare()
    first, again = (sc.lock_probe(GPU0_LOCK, "twice") + [{}, {}])[:2]
    sc.check(first.get("state") == "taken" and again.get("state") == "busy" and
             again.get("holder") == first.get("self"),
             "a second lock in the holding process is busy too, as on Linux", f"{first} {again}")
    held, holder = sc.lock_probe(GPU0_LOCK, "hold")
    try:
        sc.require(held.get("state") == "taken", "a first program takes the lock", str(held))
        busy = sc.lock_probe(GPU0_LOCK)
        sc.check(busy.get("state") == "busy" and busy.get("holder") == held.get("self"),
                 "a second program finds it busy, with the holder's process id", f"{busy} vs {held}")
        sc.check(busy.get("message") == f"another program is updating it (process {held.get('self')})",
                 "the busy message names the holder", str(busy.get("message")))
        other = sc.lock_probe("GPU-PCI-02-00")
        sc.check(other.get("state") == "taken", "another GPU's lock is its own", str(other))
        sc.check(sc.driver.cmd("lock", GPU0_MUTEX).get("wait") == 0x102,
                 "the mutex of that name is the one the lock holds")
        sc.ok(sc.driver.cmd("unlock"), "mutex closed")
    finally:
        holder.kill()  # as a crash ends it, without releasing anything
        holder.wait(30)
    after = sc.lock_probe(GPU0_LOCK)
    sc.check(after.get("state") == "taken" and "holder" not in after, "a crashed holder leaves the lock free",
             str(after))
    # A holder whose thread ended without releasing the mutex, while the mutex lives on: abandoned, free.
    sc.ok(sc.driver.cmd("lock", GPU0_MUTEX, "abandon"), "a holder abandons the mutex")
    abandoned = sc.lock_probe(GPU0_LOCK)
    sc.check(abandoned.get("state") == "taken", "an abandoned lock counts as taken", str(abandoned))
    sc.ok(sc.driver.cmd("unlock"), "mutex closed")


def s13_cli_update_all(sc):
    sc.prepare_cli(cards=3)
    size = 2000
    image = sc.image(size, seed=13)
    code, out, err = sc.cli("update", win_path(image), "--all", "--yes", "--json", timeout=180)
    sc.require(code == 0, "update --all: exit 0", f"{code}: {err[-400:]}")
    doc = sc.report(out, 0)
    sc.check([d["device"]["id"] for d in doc.get("devices", [])] == ["gpu0", "gpu1", "gpu2"],
             "every GPU NVAPI enumerates was updated", str([d.get("device") for d in doc.get("devices", [])]))
    sc.check(doc.get("summary", {}).get("succeeded") == 3, "the summary counts three", str(doc.get("summary")))
    for card in range(3):
        flash = (sc.sim_dir / f"flash-sim{card}.bin").read_bytes()
        sc.check(flash[:size] == image.read_bytes(), f"card {card}: simulated flash equals the image")
    sc.check(all(f"gpu{k}: [100%] app" in err for k in range(3)), "each GPU's lines carry its id", err[-300:])


def s14_dialog_while_cli_updates(sc):
    sc.prepare()
    dialog = sc.start_and_wait_dialog()
    sc.ok(sc.driver.cmd("watch"), "status watcher started")
    traffic = len(sc.trace())
    # drevik-cli.exe updates the card in a process of its own, with a trace of its own (beside the 32-bit
    # dialog, the 64-bit drevik-cli.exe: the lock holds across widths).
    cli = sc.peer_cli()
    # Its NVAPI enumerates two cards, last first: the dialog's card (bus 1) is its gpu1. The lock follows
    # the card, not the index.
    cli_scenario = sc.sim_dir / "cli-scenario.txt"
    cli_scenario.write_text(f"device_type={DEVICE_TYPE}\ntrace=cli-trace.txt\nflash=cli-flash.bin\ncards=2\n"
                            "gpu_order=reverse\n")
    cli_trace = sc.sim_dir / "cli-trace-sim0.txt"
    image = sc.image(2000, seed=14)
    env = harness.wine_env(sc.prefix, sc.display, {"DREVIK_SIM_SCENARIO": win_path(cli_scenario)})
    other = harness.subprocess.Popen([harness.WINE, str(cli), "update", win_path(image), "--yes", "-q",
                                      "--device", "gpu1"],
                                     cwd=str(sc.work), env=env, stdout=harness.subprocess.DEVNULL,
                                     stderr=harness.subprocess.PIPE)
    try:
        deadline = harness.time.monotonic() + harness.scaled(60)
        frames = []
        while harness.time.monotonic() < deadline and not frames:
            harness.time.sleep(0.2)
            frames = [t for t in harness.read_trace(cli_trace) if t["dir"] == "W" and t["addr"] == 0x90
                      and t["regsize"] == 0] if cli_trace.exists() else []
        sc.require(frames, "drevik-cli.exe is updating the card")
        sc.run_update(image)
        box = sc.ok(sc.driver.cmd("box", 30000, wait=60), "busy box shown")
        sc.shot("card-busy-cli")
        sc.check_box(box, BUSY_TEXT, icon="warning")
        sc.check(box["status"] == dialog["status"], "the status line keeps its text", repr(box["status"]))
        sc.ok(sc.driver.cmd("box-ok", 5000), "box closed with OK")
        sc.check(len(sc.trace()) == traffic, "the dialog sent nothing", f"{len(sc.trace())} vs {traffic}")
    finally:
        _, err = other.communicate(timeout=harness.scaled(120))
    sc.check(other.returncode == 0, "drevik-cli.exe's update succeeded", err.decode("utf-8", "replace")[-300:])
    sc.close_program()


def s15_cli_doctor_trace(sc):
    sc.prepare_cli()
    code, out, err = sc.cli("doctor", "--json")
    sc.check(code == 0, "doctor: exit 0", f"{code}: {err}")
    doc = sc.report(out, 0)
    checks = [(c["name"], c["status"]) for c in doc.get("checks", [])]
    sc.check(checks[:3] == [("nvapi", "ok"), ("gpus", "ok"), ("controller", "ok")],
             "doctor checks NVAPI in the system folder, its GPUs and the controller on gpu0", str(checks))
    # The folder a person would look in: on 64-bit Windows a 32-bit program's system folder is SysWOW64.
    art = sc.suite.art
    nvapi_path = f"c:\\windows\\{art.system_folder}\\{art.nvapi_name}"
    found = next((c.get("found", "") for c in doc.get("checks", []) if c.get("name") == "nvapi"), "")
    sc.check(found.lower().startswith(nvapi_path), f"doctor names {nvapi_path}", found)
    sc.check(doc.get("updatable") == ["gpu0"], "gpu0 can be updated", str(doc.get("updatable")))
    sc.check(all(t["reg"] == 0xA0 and t["regsize"] == 1 for t in sc.trace()),
             "doctor sends nothing but the identification", str(sc.trace()[:2]))

    sent = len(sc.trace())
    code, out, err = sc.cli("--trace", "t.jsonl", "list")
    sc.check(code == 0, "list --trace: exit 0", f"{code}: {err}")
    import json
    header, *lines = [json.loads(line) for line in (sc.work / "t.jsonl").read_text().splitlines()]
    sc.check(header.get("trace_version") == 1 and header.get("platform") == "windows"
             and header["transports"][0]["devices"][0]["id"] == "gpu0",
             "the trace's header records the machine", str(header)[:300])
    seen = sc.trace()[sent:]
    mine = [(l["dir"][0].upper(), int(l["address"], 16), l["register"], l["length"], l["bytes"], l["result"])
            for l in lines]
    theirs = [(t["dir"], t["addr"], "0x%02X" % t["reg"] if t["regsize"] else None, t["len"], t["data"].hex().upper(),
               "ok" if t["status"] == 0 else "failed") for t in seen]
    sc.check(mine == theirs and all(l["transport"] == "nvapi" and l["bus"] == "gpu0" for l in lines),
             "the trace has the simulated card's transfers, line for transfer", f"{mine[:2]} / {theirs[:2]}")
    # The trace runs again in drevik-cli.exe, with no NVAPI asked: the card it recorded, and nothing sent.
    sent = len(sc.trace())
    code, out, err = sc.cli("--replay", "t.jsonl", "list", "--json")
    sc.check(code == 0, "list --replay: exit 0", f"{code}: {err}")
    doc = sc.report(out, 0)
    sc.check([d.get("id") for d in doc.get("devices", [])] == ["gpu0"] and doc.get("replay") == "t.jsonl",
             "list --replay: the recorded gpu0", str(doc)[:300])
    sc.check(len(sc.trace()) == sent, "list --replay: nothing reaches the card")

    sc.prepare_cli(system_dll=False)
    code, out, err = sc.cli("doctor", "--json")
    sc.check(code == 5, "doctor without NVAPI: exit 5", f"{code}: {err}")
    doc = sc.report(out, 5)
    first = doc.get("checks", [{}])[0]
    missing_where = f"no {art.nvapi_name} in the system folder (c:\\windows\\{art.system_folder})"
    sc.check(first.get("name") == "nvapi" and first.get("status") == "fail"
             and missing_where in first.get("found", "").lower(),
             f"the first check names the missing {art.nvapi_name} and where it was looked for", str(first))


def s16_cli_orders_differ(sc):
    """Two drevik-cli.exe processes whose NVAPI enumerates the two cards in opposite orders: the lock is keyed
    on the card's PCI place, so the second cannot take the first's card under its own index, and the other
    card updates alongside."""
    sc.prepare_cli(cards=2)
    reverse = sc.sim_dir / "reverse.txt"
    reverse.write_text(f"device_type={DEVICE_TYPE}\ntrace=rtrace.txt\nflash=flash.bin\nflash_resume=1\ncards=2\n"
                       "gpu_order=reverse\n")
    code, out, err = sc.cli("list", "--json")
    doc = sc.report(out, 0)
    sc.check([(d["id"], d["pci"]) for d in doc.get("devices", [])] == [("gpu0", "01:00"), ("gpu1", "02:00")],
             "list names each GPU's PCI bus and slot", str(doc.get("devices")))
    image = sc.image(3000, seed=16)
    cli = sc.exe
    # The second process is of the other width where the suite has one: the lock holds across widths.
    second = sc.peer_cli()
    first = harness.subprocess.Popen(
        [harness.WINE, str(cli), "update", win_path(image), "--yes", "-q", "--pci", "01:00"], cwd=str(sc.work),
        env=harness.wine_env(sc.prefix, sc.display, {"DREVIK_SIM_SCENARIO": win_path(sc.scenario_file)}),
        stdout=harness.subprocess.DEVNULL, stderr=harness.subprocess.PIPE)
    try:
        card0 = sc.sim_dir / "trace-sim0.txt"
        deadline = harness.time.monotonic() + harness.scaled(60)
        frames = []
        while harness.time.monotonic() < deadline and not frames:
            harness.time.sleep(0.2)
            frames = [t for t in harness.read_trace(card0) if t["dir"] == "W" and t["addr"] == 0x90] \
                if card0.exists() else []
        sc.require(frames, "the first process is updating the card on bus 1 (its gpu0)")
        env = harness.wine_env(sc.prefix, sc.display, {"DREVIK_SIM_SCENARIO": win_path(reverse)})
        run = harness.subprocess.run([harness.WINE, str(second), "update", win_path(image), "--yes", "--json",
                                      "--device", "gpu1"], cwd=str(sc.work), env=env, capture_output=True,
                                     timeout=harness.scaled(120))
        busy = sc.report(run.stdout.decode("utf-8", "replace"), 7)
        sc.check(run.returncode == 7, "the same card under the other process's gpu1: exit 7",
                 f"{run.returncode}: {run.stderr[-300:]!r}")
        sc.check(not (sc.sim_dir / "rtrace-sim0.txt").exists()
                 or not [t for t in harness.read_trace(sc.sim_dir / "rtrace-sim0.txt")],
                 "nothing was sent to it from the second process")
        sc.check(busy.get("error", {}).get("code") == "busy", "the report says busy", str(busy.get("error")))
        run = harness.subprocess.run([harness.WINE, str(second), "update", win_path(image), "--yes", "-q",
                                      "--device", "gpu0"], cwd=str(sc.work), env=env, capture_output=True,
                                     timeout=harness.scaled(180))
        sc.check(run.returncode == 0, "the other card (bus 2, its gpu0) updates alongside",
                 f"{run.returncode}: {run.stderr[-300:]!r}")
    finally:
        _, err = first.communicate(timeout=harness.scaled(180))
    sc.check(first.returncode == 0, "the first process's update succeeded", err.decode("utf-8", "replace")[-300:])
    for card in range(2):
        flash = (sc.sim_dir / f"flash-sim{card}.bin").read_bytes()
        sc.check(flash[:3000] == image.read_bytes(), f"card {card}: simulated flash equals the image")


SCENARIOS = [
    (1, "normal-start", s1_normal_start),
    (2, "no-nvapi", s2_no_nvapi),
    (3, "full-update", s3_full_update),
    (4, "refused-block", s4_refused_block),
    (5, "keys-and-close", s5_keys_and_close),
    (6, "log-held-open", s6_log_held),
    (7, "cancel-file-dialog", s7_cancel_file_dialog),
    (8, "planted-dll", s8_planted_dll),
    (9, "cli-list-update", s9_cli_list_update),
    (10, "cli-no-nvapi", s10_cli_no_nvapi),
    (11, "dialog-card-busy", s11_card_busy),
    (12, "lock-across-processes", s12_lock_across_processes),
    (13, "cli-update-all", s13_cli_update_all),
    (14, "dialog-while-cli-updates", s14_dialog_while_cli_updates),
    (15, "cli-doctor-trace", s15_cli_doctor_trace),
    (16, "cli-gpu-orders-differ", s16_cli_orders_differ),
]


# Scenarios whose result depends on the wall time they take: run after the others, with nothing beside them.
ALONE = {3}


# The scenarios of the 32-bit run: every one whose programs have a 32-bit build. Those that only repeat,
# through the 32-bit driver, what the 64-bit run shows of wine's own windows (keys, the file dialog's Cancel,
# the held log) are left to the 64-bit run, to keep the emulated run within its time.
BITS32 = [1, 2, 3, 4, 8, 9, 10, 11, 12, 13, 14, 15, 16]


class Suite:
    def __init__(self, args):
        self.out = Path(args.out).resolve()
        self.out.mkdir(parents=True, exist_ok=True)
        self.art = harness.Artefacts(Path(args.build).resolve(), args.bits)
        # The programs of the other width, for the scenarios with a second program on one card: the 64-bit
        # ones beside a 32-bit run (64-bit Windows has both); a 64-bit run has no other.
        self.peer = harness.Artefacts(Path(args.peer_build).resolve(), 64) if args.bits == 32 else self.art
        self.widths = [self.art] + ([self.peer] if self.peer is not self.art else [])
        self.max_ratio = args.max_ratio
        self.notes = []
        self.base_prefix = None
        # In the virtual machine the base prefix is its read-only cache: each scenario gets an overlay on it.
        self.prefix_cache = harness.os.environ.get("DREVIK_VM32_PREFIX_CACHE")
        self.scratch = Path("/tmp/drevik-e2e-prefixes")

    def missing(self):
        missing = self.art.missing() + (self.peer.missing() if self.peer is not self.art else [])
        return missing + [str(a.cli) for a in self.widths if not a.cli.is_file()]

    def new_prefix(self, sc):
        if self.prefix_cache:
            name = sc.dir.name
            prefix = harness.overlay_prefix(self.prefix_cache, self.scratch / name / "prefix", self.scratch / name / "layer")
            harness.start_wine(prefix, sc.display)
            return prefix
        return harness.copy_prefix(self.base_prefix, sc.dir / "prefix")

    def program_folder(self, sc):
        """Where a scenario's copies of the programs lie: beside its other folders, but in the virtual machine
        on its tmpfs. There the output folder is a writable 9p share (uncached, so that the host sees each
        write), and a program wine maps from such a share faults in its own code as it starts: drevik-cli.exe
        died in a page fault inside its .text, Drevik.exe ended before its dialog."""
        return self.scratch / sc.dir.name / "bin" if self.prefix_cache else sc.dir / "bin"


def run_scenario(suite, display, number, name, body):
    """One scenario on `display`: whether it passed, and the lines that say so."""
    sc = Scenario(suite, display, number, name)
    t0 = time.monotonic()
    try:
        body(sc)
    except Failed:
        pass
    except Exception as e:  # a broken step fails its scenario, not the suite
        sc.problems.append(f"{type(e).__name__}: {e}")
        sc.problems.append(traceback.format_exc().rstrip())
    finally:
        try:
            sc.finish()
        except Exception as e:
            sc.problems.append(f"clean-up: {e}")
    took = time.monotonic() - t0
    if sc.problems:
        return False, [f"FAIL {number} {name} ({took:.1f} s)  [{sc.dir}]"] + [f"     - {p}" for p in sc.problems]
    return True, [f"ok   {number} {name} ({took:.1f} s)"]


def run_all(suite, chosen, jobs):
    """Runs the chosen scenarios, `jobs` at a time, then the ones in ALONE by themselves; prints each
    result as it comes. Answers (passed, failed)."""
    pending = queue.Queue()
    for item in chosen:
        if item[0] not in ALONE:
            pending.put(item)
    counts = {"passed": 0, "failed": 0}
    printing = threading.Lock()

    def worker():
        xvfb = harness.Xvfb(suite.out / "xvfb.log")
        try:
            while True:
                try:
                    number, name, body = pending.get_nowait()
                except queue.Empty:
                    return
                ok, lines = run_scenario(suite, xvfb.display, number, name, body)
                with printing:
                    counts["passed" if ok else "failed"] += 1
                    print("\n".join(lines), flush=True)
        finally:
            xvfb.close()

    workers = [threading.Thread(target=worker) for _ in range(max(1, min(jobs, pending.qsize())))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for item in chosen:
        if item[0] in ALONE:
            pending.put(item)
    worker()
    return counts["passed"], counts["failed"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bits", type=int, choices=(64, 32), default=64)
    parser.add_argument("--build", help="the Windows build folder (build/win64, or build/win32 with --bits 32)")
    parser.add_argument("--peer-build", default=str(harness.ROOT / "build" / "win64"),
                        help="with --bits 32: the 64-bit build, the second program of the lock scenarios")
    parser.add_argument("--out", help="screenshots and logs (build/e2e, or build/e2e32 with --bits 32)")
    parser.add_argument("--only", default="", help="comma-separated scenario numbers")
    parser.add_argument("--skip", default="", help="comma-separated scenario numbers not to run")
    parser.add_argument("--max-ratio", type=float, default=1.10)
    parser.add_argument("--jobs", type=int, default=2, help="scenarios side by side")
    parser.add_argument("--timeout", type=float, default=900,
                        help="with --bits 32: the virtual machine's time-out in seconds")
    args = parser.parse_args()
    preset = "win32" if args.bits == 32 else "win64"
    args.build = args.build or str(harness.ROOT / "build" / preset)
    args.out = args.out or str(harness.ROOT / "build" / ("e2e32" if args.bits == 32 else "e2e"))

    suite = Suite(args)
    missing = suite.missing()
    if missing:
        print(f"end-to-end: missing build outputs (cmake --preset {preset} && cmake --build build/{preset}):")
        for m in missing:
            print("  " + m)
        print("0 passed, 1 failed")
        return 1
    if args.bits == 32 and not harness.os.environ.get("DREVIK_VM32"):
        return in_virtual_machine(args)
    chosen = [s for s in SCENARIOS if (not args.only or str(s[0]) in args.only.split(","))
              and str(s[0]) not in args.skip.split(",") and (args.bits == 64 or s[0] in BITS32)]

    started = time.monotonic()
    host_loop = harness.os.environ.get("DREVIK_VM32_HOST_LOOP")
    if host_loop and not harness.os.environ.get("DREVIK_E2E_TIME_SCALE"):
        # The same loop here and on the host that started the machine: how much slower everything runs.
        harness.os.environ["DREVIK_E2E_TIME_SCALE"] = "%.2f" % (harness.speed_loop() / float(host_loop))
    if suite.prefix_cache:
        suite.base_prefix = Path(suite.prefix_cache)
        print(f"in the virtual machine: the suite's waits scaled by {harness.time_scale():.1f} (measured)",
              flush=True)
    else:
        suite.base_prefix = harness.ensure_base_prefix(suite.out / "prefix-base", suite.out / "prefix.log")
    passed, failed = run_all(suite, chosen, args.jobs)
    for note in suite.notes:
        print(note)
    print(f"screenshots and logs: {suite.out}  (total {time.monotonic() - started:.0f} s)")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def in_virtual_machine(args):
    """The same command, run again inside tests/vm32's machine (where 32-bit programs run), with the output
    folder writable there and the suite's waits scaled by how much slower the machine is than this host."""
    sys.path.insert(0, str(harness.ROOT / "tests" / "vm32"))
    import vm32
    try:
        prefix = vm32.ensure_prefix()
        command = ["python3", str(Path(__file__).resolve())] + sys.argv[1:]
        Path(args.out).mkdir(parents=True, exist_ok=True)
        result = vm32.boot(shlex.join(command) + "\n", shares=[args.out], prefix=prefix, timeout=args.timeout,
                           cwd=harness.ROOT, env={"DREVIK_VM32_HOST_LOOP": "%.6f" % harness.speed_loop()})
    except vm32.VmError as error:
        print(f"end-to-end (32-bit): {error}")
        print("0 passed, 1 failed")
        return 1
    if result["exit"] is None:
        why = f"timed out after {args.timeout:.0f} s" if result["timed_out"] else "ended without the suite's exit code"
        print(f"end-to-end (32-bit): the virtual machine {why} (its files: {result['run_dir']}); its console:\n"
              + result["console"][-3000:])
        print("0 passed, 1 failed")
        return 1
    print(f"virtual machine: {result['seconds']:.0f} s from boot to power-off")
    return result["exit"]


if __name__ == "__main__":
    sys.exit(main())
