#!/usr/bin/env python3
"""The Windows Installer package of a release: both programs, README.md and LICENSE, per machine.

  make_msi.py --version V --source SRC --build BUILD_DIR --arch x64|x86 OUT.msi

BUILD_DIR holds Drevik.exe and drevik-cli.exe (the signed copies, for a signed release). The package
(packaging/windows/drevik.wxs, built with wixl) installs into Program Files\\Drevik, puts drevik-cli.exe's
folder on the system PATH, adds a Start menu shortcut that starts the dialog in C:\\ProgramData\\Drevik (a
folder every user may write to) and an uninstall entry; a newer version replaces an older one.

Reproducible: wixl writes the clock into the summary information and a random package code, so it runs
with the clock stopped at SOURCE_DATE_EPOCH (which must be set) and the package code is derived from the
version, the architecture and the bytes of what the package holds. The product code is derived from the
version and the architecture alone: the same version of the same architecture cannot be installed twice.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_zip import documents  # noqa: E402  (the same README.md and LICENSE as in the zip)

# The namespace of every GUID derived here; changing it would make every later package a stranger to
# the ones installed before.
NAMESPACE = uuid.UUID("9A1C4E07-5D2B-4B8E-A6F3-0E7D2C915B64")

# One for both architectures and every version: a newer package of either replaces whatever Drevik is
# installed, so a PC holds one installation. Never to change.
UPGRADE_CODE = "6E0C1D7B-3A2F-4C47-9F0E-5B1D2A8C7E41"

# The components of a 32-bit and a 64-bit package live in different folders and need different ids.
ARCHES = {
    "x64": {"ProgramFiles": "ProgramFiles64Folder", "Win64": "yes", "Platform": "x64"},
    "x86": {"ProgramFiles": "ProgramFilesFolder", "Win64": "no", "Platform": "Intel"},
}

# What wixl 0.101 cannot say in the .wxs, done on its output with msibuild's SQL:
#  - wixl makes every shortcut an advertised one (its target a feature), which needs the installer to
#    resolve at each start; a plain shortcut names the file.
#  - The Upgrade row that finds older versions is made inclusive of this version (WiX's
#    AllowSameVersionUpgrades), so the other architecture's package of the same version is replaced too;
#    the same package is still refused, by its product code.
#  - wixl has no Environment element: drevik-cli.exe's folder goes at the end of the system PATH on
#    install ('=' set, '*' system) and comes out of it on removal ('-'); [~] keeps what PATH holds.
def fixups(version):
    return [
        "UPDATE `Shortcut` SET `Target` = '[#Drevik.exe]' WHERE `Shortcut` = 'DialogShortcut'",
        # A key column cannot be updated: the row goes and comes back with VersionMaxInclusive (0x200)
        # beside MigrateFeatures (1).
        "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'",
        "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) "
        "VALUES ('{%s}', '%s', 513, 'WIX_UPGRADE_DETECTED')" % (UPGRADE_CODE, version),
        "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, "
        "`Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)",
        "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) "
        "VALUES ('DrevikPath', '=-*PATH', '[~];[INSTALLDIR]', 'Cli')",
        "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)",
        "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)",
    ]


def run(cmd, cwd, epoch):
    """cmd under a clock stopped at epoch, in UTC: what it writes of the time is SOURCE_DATE_EPOCH."""
    stopped = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(epoch))
    env = dict(os.environ, TZ="UTC")
    result = subprocess.run(["faketime", "-f", stopped] + cmd, cwd=cwd, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("make_msi.py: %s failed (exit %d):\n%s%s" % (cmd[0], result.returncode, result.stdout,
                                                               result.stderr))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--arch", required=True, choices=sorted(ARCHES))
    parser.add_argument("out", type=Path)
    args = parser.parse_args()
    if "SOURCE_DATE_EPOCH" not in os.environ:
        sys.exit("make_msi.py: SOURCE_DATE_EPOCH is not set")
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    windows = args.source.resolve() / "packaging" / "windows"
    out = args.out.resolve()

    payload = [(name, (args.build / name).read_bytes()) for name in ("Drevik.exe", "drevik-cli.exe")]
    payload += [(name, data) for name, data in documents(args.source, args.version) if name != "QUICKSTART.txt"]
    digest = hashlib.sha256()
    for name, data in payload:
        digest.update(name.encode() + b"\0" + hashlib.sha256(data).digest())
    product_code = uuid.uuid5(NAMESPACE, "product %s %s" % (args.version, args.arch))
    package_code = uuid.uuid5(NAMESPACE, "package %s %s %s" % (args.version, args.arch, digest.hexdigest()))
    # The data folder holds no file of the package, so wixl cannot derive its component's id from one.
    data_folder = uuid.uuid5(NAMESPACE, "component %s DataFolder" % args.arch)

    with tempfile.TemporaryDirectory(prefix="drevik-msi-") as stage:
        stage = Path(stage)
        for name, data in payload:
            (stage / name).write_bytes(data)
        shutil.copyfile(args.source / "res" / "drevik.ico", stage / "drevik.ico")
        shutil.copyfile(windows / "drevik.wxs", stage / "drevik.wxs")
        for f in stage.iterdir():
            os.utime(f, (epoch, epoch))
        defines = {"Version": args.version, "ProductCode": str(product_code).upper(),
                   "PackageCode": str(package_code).upper(),
                   "UpgradeCode": UPGRADE_CODE, "DataFolderGuid": str(data_folder).upper()}
        defines.update({k: v for k, v in ARCHES[args.arch].items() if k != "Platform"})
        cmd = ["wixl", "--arch", args.arch]
        for key, value in defines.items():
            cmd += ["-D", "%s=%s" % (key, value)]
        out.unlink(missing_ok=True)
        run(cmd + ["-o", str(out), "drevik.wxs"], stage, epoch)
        fix = ["msibuild", str(out)]
        for query in fixups(args.version):
            fix += ["-q", query]
        # wixl ignores the Package's Id; the summary's revision number is the package code.
        fix += ["-s", "Drevik %s" % args.version, "The Drevik developers", "%s;1033" % ARCHES[args.arch]["Platform"],
                "{%s}" % str(package_code).upper()]
        run(fix, stage, epoch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
