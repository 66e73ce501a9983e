#!/usr/bin/env python3
"""The real Drevik.exe on a simulated card, for a person to try (scripts/demo runs this after building).

With a display ($DISPLAY set) the program opens on it: press Update, pick the sample image, and watch the
update run. Without one (or with --headless) it runs on a private Xvfb display and the UI driver does a
whole update by itself, taking screenshots on the way. Either way the end tells where the version log,
the bus trace, the simulated flash and the screenshots are.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import win_path  # noqa: E402

IMAGE_SIZE = 20 * 1024 + 37


def prepare(out, art):
    base = harness.ensure_base_prefix(harness.ROOT / "build" / "e2e" / "prefix-base", out / "prefix.log")
    prefix = harness.copy_prefix(base, out / "prefix")
    harness.install_system_dll(prefix, art.nvapi)
    work = out / "work"
    sim = out / "sim"
    work.mkdir(parents=True, exist_ok=True)
    sim.mkdir(parents=True, exist_ok=True)
    image = harness.make_image(work / "sample-firmware.bin", IMAGE_SIZE, seed=2024)
    for stale in (sim / "trace.txt", sim / "flash.bin"):
        stale.unlink(missing_ok=True)
    scenario = sim / "scenario.txt"
    scenario.write_text("# The simulated card of the demo; the keys are described in src/sim/README.md.\n"
                        "trace=trace.txt\nflash=flash.bin\n")
    return prefix, work, sim, image, scenario


def summary(out, work, sim, image, shots):
    log = work / "FwVersionLog.txt"
    print()
    print("What the run left behind:")
    if log.exists():
        lines = [line.lstrip("\ufeff") for line in log.read_bytes().decode("utf-16-le").splitlines()]
        print(f"  version log   {log}  ({len(lines)} line(s), last: {lines[-1] if lines else ''!r})")
    trace = sim / "trace.txt"
    if trace.exists():
        print(f"  bus trace     {trace}  ({len(harness.read_trace(trace))} transfers)")
    flash = sim / "flash.bin"
    if flash.exists():
        same = flash.read_bytes()[:IMAGE_SIZE] == image.read_bytes()
        print(f"  flash         {flash}  (holds the sample image: {'yes' if same else 'no'})")
    for shot in shots:
        print(f"  screenshot    {shot}")
    if (out / "driver.log").exists():
        print(f"  driver log    {out / 'driver.log'}")
    print(f"  everything    {out}")


def interactive(out, art, prefix, work, sim, image, scenario):
    display = os.environ["DISPLAY"]
    env = harness.wine_env(prefix, display, {"DREVIK_SIM_SCENARIO": win_path(scenario)})
    # On a desktop with a window manager the program's windows should be managed like any other.
    subprocess.run([harness.WINE, "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "Y",
                    "/f"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print(f"Drevik V{harness.project_version()} opens on {display}, talking to a simulated lighting controller.")
    print("  1. Press Update.")
    print(f"  2. Pick the sample image:  {win_path(image)}")
    print("  3. Watch the status line (about 21 s), then close the dialog.")
    subprocess.run([harness.WINE, str(art.exe)], cwd=str(work), env=env)
    harness.stop_wine(prefix, display)
    (out / "driver.log").unlink(missing_ok=True)
    summary(out, work, sim, image, [])


def headless(out, art, prefix, work, sim, image, scenario):
    xvfb = harness.Xvfb(out / "xvfb.log")
    shots = []
    try:
        print(f"No display: running on Xvfb {xvfb.display}, the UI driver doing the update.")
        driver = harness.Driver(art.driver, prefix, xvfb.display, out, out / "driver.log",
                                {"DREVIK_SIM_SCENARIO": win_path(scenario)})
        try:
            def step(*words, wait=120):
                reply = driver.cmd(*words, wait=wait)
                if not reply.get("ok"):
                    raise harness.DriverError(f"{words[0]}: {reply.get('error', reply)}")
                return reply

            step("launch", win_path(art.exe), win_path(work))
            dialog = step("wait-dialog", 30000)
            print(f"  started; status line: {dialog['status']!r}")
            shots.append(harness.screenshot(xvfb.display, out / "1-started.png"))
            step("watch")
            step("click")
            step("file-open", win_path(image), 30000)
            step("wait-prefix", "Program... ", 60000)
            shots.append(harness.screenshot(xvfb.display, out / "2-programming.png"))
            t0 = time.monotonic()
            done = step("wait-status", "Update Success!", 120000, wait=180)
            print(f"  status line: {done['text']!r} ({time.monotonic() - t0:.1f} s after programming began)")
            shots.append(harness.screenshot(xvfb.display, out / "3-done.png"))
            step("close")
            step("wait-exit", 10000)
        finally:
            driver.close()
            harness.stop_wine(prefix, xvfb.display)
    finally:
        xvfb.close()
    summary(out, work, sim, image, shots)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(harness.ROOT / "build" / "win64"))
    parser.add_argument("--out", default=str(harness.ROOT / "build" / "demo"))
    parser.add_argument("--headless", action="store_true", help="use Xvfb and the driver even with a display")
    args = parser.parse_args()
    art = harness.Artefacts(args.build)
    missing = art.missing()
    if missing:
        print("demo: missing build outputs: " + ", ".join(missing), file=sys.stderr)
        return 1
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    prefix, work, sim, image, scenario = prepare(out, art)
    if os.environ.get("DISPLAY") and not args.headless:
        interactive(out, art, prefix, work, sim, image, scenario)
    else:
        headless(out, art, prefix, work, sim, image, scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
