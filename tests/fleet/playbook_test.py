#!/usr/bin/env python3
"""The fleet playbook (docs/fleet/update.yml) run with ansible-playbook against two hosts on this machine,
each with three of drevik's simulated cards: every card of one host updates, one card of the other refuses
a block. The run must fail for that host alone; both reports land on the controlling machine; the fleet's
table shows all six cards; the image copied to each host is gone afterwards."""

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
            f'host-ok drevik_extra_args="{sim} --sim-flash {tmp}/ok.flash"\n'
            f'host-refusing drevik_extra_args="{sim} --sim-flash {tmp}/refusing.flash '
            '--sim-fault sim1:refuse-block:3"\n'
            "[cards:vars]\n"
            "ansible_connection=local\n"
            f"ansible_python_interpreter={sys.executable}\n"
            f"drevik={drevik}\n")
        reports = tmp / "reports"
        env = dict(os.environ, ANSIBLE_NOCOLOR="1", ANSIBLE_HOST_KEY_CHECKING="False",
                   ANSIBLE_LOCAL_TEMP=str(tmp / "ansible-local"), ANSIBLE_REMOTE_TEMP=str(tmp / "ansible-remote"))
        run = subprocess.run(["ansible-playbook", "-i", str(inventory), str(PLAYBOOK), "-e", f"image={image}",
                              "-e", f"reports_dir={reports}"], env=env, capture_output=True, text=True,
                             timeout=300)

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
            check(not Path(f"/tmp/drevik-{host}-fw.bin").exists(), f"{host}: the image is removed from the host")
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
        if failures:
            print(run.stdout[-6000:])
            print(run.stderr[-2000:])

    for f in failures:
        print("FAIL:", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
