#!/usr/bin/env python3
"""The Windows zip of a release: the two programs, the README, the licence and the quick start.

  make_zip.py --version V --source SRC --build BUILD_DIR OUT.zip

BUILD_DIR holds Drevik.exe and drevik-cli.exe. LICENSE in the zip is Drevik's licence followed by
packaging/windows/THIRD-PARTY.txt (the notices of what the static programs contain); QUICKSTART.txt gets
the version filled in. Text files get Windows line ends, for Notepad on Windows 7.

The zip is reproducible: members in a fixed order, every time stamp SOURCE_DATE_EPOCH (which must be
set), fixed permissions and no owner, the same compression; nothing of the machine, the folder or the
clock that made it.
"""
import argparse
import os
import sys
import time
import zipfile
from pathlib import Path


def windows_text(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def documents(source, version):
    """The text files shipped beside the programs on Windows (the MSI takes README.md and LICENSE)."""
    windows = source / "packaging" / "windows"
    quickstart = (windows / "QUICKSTART.txt").read_bytes().replace(b"@VERSION@", version.encode())
    return [
        ("README.md", windows_text((source / "README.md").read_bytes())),
        ("LICENSE", windows_text((source / "LICENSE").read_bytes() + b"\n\n" +
                                 (windows / "THIRD-PARTY.txt").read_bytes())),
        ("QUICKSTART.txt", windows_text(quickstart)),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("out", type=Path)
    args = parser.parse_args()
    if "SOURCE_DATE_EPOCH" not in os.environ:
        sys.exit("make_zip.py: SOURCE_DATE_EPOCH is not set")
    # Zip times are local times of day with no zone and 2-second steps, from 1980 on; UTC is the one
    # reading that does not depend on the machine.
    stamp = max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800)
    date_time = time.gmtime(stamp)[:6]

    members = [
        ("Drevik.exe", (args.build / "Drevik.exe").read_bytes(), 0o755),
        ("drevik-cli.exe", (args.build / "drevik-cli.exe").read_bytes(), 0o755),
    ] + [(name, data, 0o644) for name, data in documents(args.source, args.version)]

    args.out.unlink(missing_ok=True)
    with zipfile.ZipFile(args.out, "w") as archive:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, date_time)
            info.create_system = 3  # Unix, so that the modes below mean what they say when unpacked on Linux
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    return 0


if __name__ == "__main__":
    sys.exit(main())
