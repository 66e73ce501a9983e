#!/usr/bin/env python3
"""Why an update failed, through the i2c-dev transport: the real drevik, with the shim playing /dev/i2c-3
and the simulated controller behind it, for each fault the controller can inject. For each: the line on
standard error and the JSON error's phase, block, address, cause and transport error (EIO, as NVIDIA's
driver answers every failed transfer). The shim plays NVIDIA's driver, so each message is a transfer of
its own, and the faults' transfer numbers come from the clean run's trace.

Faults that strike a transfer are placed by a clean run's trace. The runs wait in real time, as the
program does (about 15 s each), so they run side by side.

Usage: shim_failures.py DREVIK SHIM
"""
import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes" / "i2cdev"))
from shim_env import environment, nvidia_gpu, start, trace, write  # noqa: E402

IMAGE_SIZE = 300  # three blocks in each pass
EIO_TEXT = ("nothing answered at that address, or the GPU is not initialised (a desktop session, "
            "nvidia-persistenced, or NVreg_GpuInitOnProbe=1 with driver 595 or later initialises it)")
EIO = {"space": "errno", "code": 5, "name": "EIO", "meaning": EIO_TEXT}

failures = []


def check(condition, what, got=""):
    if not condition:
        failures.append(what)
        print("FAIL: %s%s" % (what, ": %s" % got if got != "" else ""), file=sys.stderr)


def system(base, name, fault):
    root = base / name
    nvidia_gpu(root)
    write(root / "scenario.txt", "flash=flash.bin\ntrace=trace.txt\n" + fault)
    image = bytes((i * 37 + 11) & 0xFF for i in range(IMAGE_SIZE))
    (root / "fw.bin").write_bytes(image)
    return root


def transfer_number(transfers, wanted, nth=1):
    """The number (from 1) of the `nth` transfer for which wanted(fields) holds."""
    seen = 0
    for number, fields in enumerate(transfers, 1):
        if wanted(fields):
            seen += 1
            if seen == nth:
                return number
    raise SystemExit("the clean run has no such transfer")


def is_block(fields):
    return fields[1] == "W" and fields[5] == "130"


def main():
    drevik, shim = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="drevik-shim-failures-") as tmp:
        base = Path(tmp)
        clean = system(base, "clean", "")
        done = start(drevik, environment(clean, shim), "update", str(clean / "fw.bin"), "--yes", "-q")
        _, err = done.communicate(timeout=120)
        check(done.returncode == 0, "a clean update succeeds", err)
        transfers = trace(clean / "trace.txt")
        block_write = transfer_number(transfers, is_block, 2)  # the program pass's second block
        ack_read = transfer_number(transfers, is_block, 3) + 1  # the read after the third

        cases = [
            ("refused block, program pass", "fault=refuse-block\nfault_at=2\n",
             "block 2 of 3 (0x1084) was refused by the controller in the program pass (acknowledgement 03 5A 00 00)",
             {"cause": "refused", "phase": "program", "block": 2, "address": "0x1084",
              "acknowledgement": "03 5A 00 00", "transport_error": None}),
            ("refused block, verify pass", "fault=refuse-block\nfault_at=6\n",
             "block 3 of 3 (0x1128) was refused by the controller in the verify pass (acknowledgement 03 5A 00 00)",
             {"cause": "refused", "phase": "verify", "block": 3, "address": "0x1128", "transport_error": None}),
            ("refused command", "fault=refuse-command\nfault_at=3\n",
             "the erase command (0x1FF00000..0x1FF001FF) was refused by the controller in the erase phase "
             "(acknowledgement 03 5A 00 00)",
             {"cause": "refused", "phase": "erase", "command": "IAP_CMD_ERASE", "block": None,
              "address": "0x1FF00000"}),
            ("bus error at an acknowledgement", "fault=bus-error\nfault_at=%d\n" % ack_read,
             "the bus answered EIO when the acknowledgement of block 3 of 3 (0x1104) was read in the program "
             "pass: " + EIO_TEXT,
             {"cause": "no-answer", "phase": "program", "block": 3, "address": "0x1104",
              "transport_error": EIO}),
            ("lost write", "fault=bus-error\nfault_at=%d\n" % block_write,
             "the bus answered EIO when block 2 of 3 (0x1084) was sent in the program pass: " + EIO_TEXT,
             {"cause": "not-delivered", "phase": "program", "block": 2, "address": "0x1084",
              "acknowledgement": None, "transport_error": EIO}),
            ("power loss", "fault=power-loss\nfault_at=%d\n" % block_write,
             "the bus answered EIO when block 2 of 3 (0x1084) was sent in the program pass: " + EIO_TEXT,
             {"cause": "not-delivered", "phase": "program", "block": 2, "transport_error": EIO}),
        ]
        runs = []
        for number, (name, fault, line, fields) in enumerate(cases):
            root = system(base, "case%d" % number, fault)
            runs.append((name, line, fields,
                         start(drevik, environment(root, shim), "update", str(root / "fw.bin"), "--yes", "--json")))
        for name, line, fields, run in runs:
            out, err = run.communicate(timeout=120)
            check(run.returncode == 1, "%s: exit 1" % name, run.returncode)
            check(("drevik: " + line) in err, "%s: the line on standard error" % name, err[-600:])
            try:
                error = json.loads(out).get("error", {})
            except ValueError:
                error = {}
                check(False, "%s: one JSON document" % name, out)
            check(error.get("message", "").startswith(line), "%s: the error's message" % name, error.get("message"))
            for key, value in fields.items():
                check(error.get(key) == value, "%s: error.%s" % (name, key), error.get(key))

    print("%d failed" % len(failures) if failures else "update failures through the i2c-dev shim: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
