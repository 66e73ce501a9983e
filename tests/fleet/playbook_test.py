#!/usr/bin/env python3
"""The fleet playbook (docs/fleet/update.yml) run with ansible-playbook against two hosts on this machine,
both on drevik's simulated controller: one updates, the other's controller refuses a block. The run must
fail for that host alone, and both reports must land on the controlling machine."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PLAYBOOK = ROOT / "docs" / "fleet" / "update.yml"


def main(drevik):
    failures = []
    with tempfile.TemporaryDirectory(prefix="drevik-fleet-") as tmp:
        tmp = Path(tmp)
        image = tmp / "fw.bin"
        image.write_bytes(bytes((i * 31 + 7) & 0xFF for i in range(3000)))
        sim = "--transport sim --sim-time virtual"
        inventory = tmp / "inventory.ini"
        inventory.write_text(
            "[cards]\n"
            f'card-ok drevik_extra_args="{sim} --sim-flash {tmp}/ok.flash"\n'
            f'card-refusing drevik_extra_args="{sim} --sim-flash {tmp}/refusing.flash --sim-fault refuse-block:3"\n'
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

        def check(ok, what):
            if not ok:
                failures.append(what)

        check(run.returncode != 0, "the play must fail: one host's update failed")
        recap = {line.split()[0]: line for line in run.stdout.splitlines() if " ok=" in line and ":" in line}
        check("failed=0" in recap.get("card-ok", ""), "card-ok must not fail")
        check("failed=1" in recap.get("card-refusing", ""), "card-refusing must fail")
        for host, result, code in (("card-ok", "success", 0), ("card-refusing", "failed", 1)):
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
            check(report.get("image", {}).get("size") == 3000, f"{host}: the report names the image")
        flash = (tmp / "ok.flash").read_bytes() if (tmp / "ok.flash").exists() else b""
        check(flash[:3000] == image.read_bytes(), "card-ok: the simulated flash equals the image")
        if failures:
            print(run.stdout[-4000:])
            print(run.stderr[-2000:])

    for f in failures:
        print("FAIL:", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
