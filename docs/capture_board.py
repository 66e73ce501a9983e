#!/usr/bin/env python3
"""Captures docs/several-cards-mid-update.png: the real drevik updating four simulated cards at once in an
xterm on Xvfb, in real time, while one card's controller refuses a block.

    docs/capture_board.py [DREVIK]      (default build/native/drevik; needs Xvfb, xterm, ImageMagick)
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
OUT = ROOT / "docs" / "several-cards-mid-update.png"
DISPLAY = ":91"
# The moment of the picture: the card that refused a block has ended and said why; the others verify.
SHOT_AT_S = 18.5


def main():
    drevik = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "native" / "drevik").resolve()
    with tempfile.TemporaryDirectory(prefix="drevik-board-") as tmp:
        tmp = Path(tmp)
        (tmp / "firmware.bin").write_bytes(bytes((i * 31 + 7) & 0xFF for i in range(20480)))
        command = (f"cd {tmp} && {drevik} --transport sim --sim-devices 4 --sim-flash flash.bin "
                   f"--sim-fault sim2:refuse-block:40 update firmware.bin --all --yes; sleep 60")
        xvfb = subprocess.Popen(["Xvfb", DISPLAY, "-screen", "0", "1000x260x24", "-nolisten", "tcp"])
        try:
            time.sleep(1)
            env = dict(os.environ, DISPLAY=DISPLAY, ASAN_OPTIONS="detect_leaks=0")
            term = subprocess.Popen(["xterm", "-geometry", "120x14+0+0", "-fa", "DejaVu Sans Mono", "-fs", "10",
                                     "-bg", "#1e1e1e", "-fg", "#d8d8d8", "-title", "drevik", "-e", "sh", "-c",
                                     command], env=env)
            time.sleep(SHOT_AT_S)
            subprocess.run(["import", "-display", DISPLAY, "-window", "root", "-crop", "850x215+0+0",
                            str(OUT)], check=True)
            term.kill()
        finally:
            xvfb.kill()
    print(OUT)


if __name__ == "__main__":
    main()
