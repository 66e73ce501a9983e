#!/usr/bin/env python3
"""The winget manifests of a release's MSIs: the three files of this folder with the version, the download
address and, from the MSIs themselves, their SHA-256 and product codes filled in.

  make_manifests.py --version V --source SRC --url URL --dist DIST OUT_DIR

URL is the https address of the folder the release's files are published in; DIST holds the MSIs (the
signed ones, for a signed release: the sum is that of the file users download).
"""
import argparse
import hashlib
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from make_msi import UPGRADE_CODE  # noqa: E402

NAMES = ["Drevik.Drevik.yaml", "Drevik.Drevik.installer.yaml", "Drevik.Drevik.locale.en-US.yaml"]


def msi_property(msi, name):
    table = subprocess.run(["msiinfo", "export", str(msi), "Property"], capture_output=True, text=True,
                           check=True).stdout
    for line in table.splitlines():
        key, _, value = line.partition("\t")
        if key == name:
            return value
    sys.exit("make_manifests.py: %s has no %s" % (msi, name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--url", required=True)
    parser.add_argument("--dist", required=True, type=Path)
    parser.add_argument("out", type=Path)
    args = parser.parse_args()
    if not args.url.startswith("https://"):
        sys.exit("make_manifests.py: the download address %r is not an https address; winget fetches "
                 "installers over https only" % args.url)
    values = {"@VERSION@": args.version, "@URL@": args.url.rstrip("/"), "@UPGRADE_CODE@": "{%s}" % UPGRADE_CODE}
    for arch in ("win32", "win64"):
        msi = args.dist / ("Drevik-%s-%s.msi" % (args.version, arch))
        values["@SHA256_%s@" % arch.upper()] = hashlib.sha256(msi.read_bytes()).hexdigest().upper()
        values["@PRODUCT_CODE_%s@" % arch.upper()] = msi_property(msi, "ProductCode")
    args.out.mkdir(parents=True, exist_ok=True)
    for name in NAMES:
        text = (args.source / "packaging" / "windows" / "winget" / name).read_text()
        for key, value in values.items():
            text = text.replace(key, value)
        (args.out / name).write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
