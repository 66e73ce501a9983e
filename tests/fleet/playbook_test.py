#!/usr/bin/env python3
"""The fleet playbook (docs/fleet/update.yml) run with ansible-playbook against two hosts on this machine,
each with three of drevik's simulated cards: every card of one host updates, one card of the other refuses
a block. The run must fail for that host alone; both reports land on the controlling machine; the fleet's
table shows all six cards and how many changed; the image copied to each host is gone afterwards; each
host's history of updates holds every card's run. Before it, the same play in check mode: drevik's dry
run, nothing written, nothing changed, no history."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PLAYBOOK = ROOT / "docs" / "fleet" / "update.yml"
SIZE = 3000


def main(drevik):
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix="drevik-fleet-") as tmp:
        tmp = Path(tmp)
        image = tmp / "fw.bin"
        image.write_bytes(bytes((i * 31 + 7) & 0xFF for i in range(SIZE)))
        sim = "--transport sim --sim-time virtual --sim-devices 3"
        inventory = tmp / "inventory.ini"
        inventory.write_text(
            "[cards]\n"
            f'host-ok drevik_extra_args="{sim} --sim-flash {tmp}/ok.flash --history {tmp}/host-ok.history.jsonl"\n'
            f'host-refusing drevik_extra_args="{sim} --sim-flash {tmp}/refusing.flash '
            f'--history {tmp}/host-refusing.history.jsonl --sim-fault sim1:refuse-block:3"\n'
            "[cards:vars]\n"
            "ansible_connection=local\n"
            f"ansible_python_interpreter={sys.executable}\n"
            f"drevik={drevik}\n")
        reports = tmp / "reports"
        env = dict(os.environ, ANSIBLE_NOCOLOR="1", ANSIBLE_HOST_KEY_CHECKING="False",
                   ANSIBLE_LOCAL_TEMP=str(tmp / "ansible-local"), ANSIBLE_REMOTE_TEMP=str(tmp / "ansible-remote"))
        def play(*extra):
            return subprocess.run(["ansible-playbook", "-i", str(inventory), str(PLAYBOOK), "-e", f"image={image}",
                                   "-e", f"reports_dir={reports}", *extra], env=env, capture_output=True, text=True,
                                  timeout=300)

        # Check mode: drevik's dry run on every card, which writes nothing.
        checked = play("--check")
        check(checked.returncode == 0, "check mode succeeds on both hosts")
        for host in ("host-ok", "host-refusing"):
            path = reports / f"{host}.json"
            report = json.loads(path.read_text()) if path.is_file() else {}
            check(report.get("dry_run") is True and report.get("changed") is False,
                  f"{host}: check mode runs drevik's dry run, which changes nothing")
            check(len(report.get("devices", [])) == 3, f"{host}: the dry run found three cards")
            check(not (tmp / f"{host}.history.jsonl").exists() or not (tmp / f"{host}.history.jsonl").read_text(),
                  f"{host}: a dry run writes no history")
        check(any("0 of 6 cards changed" in line for line in checked.stdout.splitlines()),
              "check mode: the table says no card changed")
        for card in range(3):
            flash = tmp / f"ok-sim{card}.flash"
            check(not flash.exists() or flash.read_bytes()[:SIZE] != image.read_bytes(),
                  f"check mode: host-ok sim{card} does not hold the image")

        run = play()

        check(run.returncode != 0, "the play must fail: one card of one host failed")
        recap = {line.split()[0]: line for line in run.stdout.splitlines() if " ok=" in line and ":" in line}
        check("failed=0" in recap.get("host-ok", ""), "host-ok must not fail")
        check("failed=1" in recap.get("host-refusing", ""), "host-refusing must fail")
        for host, result, code, cards in (("host-ok", "success", 0, ["success"] * 3),
                                          ("host-refusing", "error", 6, ["success", "failed", "success"])):
            path = reports / f"{host}.json"
            if not path.is_file():
                failures.append(f"no report for {host}")
                continue
            try:
                report = json.loads(path.read_text())
            except ValueError:
                failures.append(f"{host}: the report is not JSON: {path.read_text()[:300]!r}")
                continue
            check(report.get("result") == result, f"{host}: result {report.get('result')}, expected {result}")
            check(report.get("exit_code") == code, f"{host}: exit code {report.get('exit_code')}, expected {code}")
            check([d.get("result") for d in report.get("devices", [])] == cards, f"{host}: each card's result")
            check(report.get("image", {}).get("size") == SIZE, f"{host}: the report names the image")
            remote = Path(report.get("image", {}).get("path", "/"))
            check(remote.name == "fw.bin" and remote.parent.name.startswith("drevik-"),
                  f"{host}: the image was in a folder of its own: {remote}")
            check(not remote.parent.exists(), f"{host}: the image and its folder are removed from the host")
        for card in range(3):
            flash = tmp / f"ok-sim{card}.flash"
            check(flash.exists() and flash.read_bytes()[:SIZE] == image.read_bytes(),
                  f"host-ok sim{card}: the simulated flash equals the image")
        # The table: one row per card of each host, before -> after and the result.
        table = [line for line in run.stdout.splitlines() if "sim" in line and " -> " in line]
        for host in ("host-ok", "host-refusing"):
            for card in range(3):
                check(any(f"{host}  sim{card}  " in line for line in table), f"the table has {host} sim{card}")
        check(any("host-refusing  sim1  N3070-LED-CTRL V2.4 -> IAP mode,Device type:N3070-LED-BOOT V1.0  failed"
                  in line for line in table), "the table shows the failed card and where it was left")
        # Every card's flash was written, the failed one's too (it was erased): the task is changed.
        check(any("6 of 6 cards changed" in line for line in run.stdout.splitlines()),
              "the table counts the cards that changed")
        check("changed=0" not in recap.get("host-ok", "changed=0"), "host-ok: changed")

        # Each host's history: a start and an end line per card, and drevik history reads it back.
        for host, results in (("host-ok", ["success"] * 3), ("host-refusing", ["success", "failed", "success"])):
            history = tmp / f"{host}.history.jsonl"
            lines = [json.loads(line) for line in history.read_text().splitlines()] if history.exists() else []
            check(len(lines) == 6, f"{host}: six lines in the history, got {len(lines)}")
            ends = {line["device"]["id"]: line for line in lines if line.get("event") == "end"}
            check([ends.get(f"sim{card}", {}).get("result") for card in range(3)] == results,
                  f"{host}: each card's end in the history")
            check(all(line["image"]["size"] == SIZE for line in lines), f"{host}: the history names the image")
            shown = subprocess.run([drevik, "--history", str(history), "history", "--json"], capture_output=True,
                                   text=True, timeout=60)
            runs = json.loads(shown.stdout).get("runs", []) if shown.returncode == 0 else []
            check(sorted(r["outcome"] for r in runs) == sorted("updated" if r == "success" else "failed"
                                                              for r in results),
                  f"{host}: drevik history shows each card's run: {shown.stdout[-300:]}")
        if failures:
            print(run.stdout[-6000:])
            print(run.stderr[-2000:])

    for f in failures:
        print("FAIL:", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
