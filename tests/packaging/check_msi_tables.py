#!/usr/bin/env python3
"""The tables of the Windows Installer packages of a release, read with msiinfo: what Windows Installer
will do with them, for the 32-bit package too (this machine runs 64-bit Windows programs only, under wine).

  check_msi_tables.py --version V WIN64.msi WIN32.msi

Prints one line per check; exits 1 when any fails.
"""
import argparse
import subprocess
import sys

from checks import check_equal as check, failures  # noqa: E402


def table(msi, name):
    """The rows of a table as dicts of column name to text."""
    text = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True, check=True).stdout
    lines = text.split("\r\n") if "\r\n" in text else text.splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("win64")
    parser.add_argument("win32")
    args = parser.parse_args()
    codes = {}
    for msi, arch in ((args.win64, "x64"), (args.win32, "x86")):
        name = msi.rsplit("/", 1)[-1]
        props = {r["Property"]: r["Value"] for r in table(msi, "Property")}
        for key, want in (("ProductName", "Drevik"), ("ProductVersion", args.version),
                          ("Manufacturer", "The Drevik developers"), ("ALLUSERS", "1"),
                          ("ARPPRODUCTICON", "drevik.ico"), ("ARPNOMODIFY", "1")):
            check("%s %s" % (name, key), props.get(key), want)
        codes[arch] = (props.get("ProductCode"), props.get("UpgradeCode"))
        summary = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True, check=True).stdout
        template = [line.split(": ", 1)[1] for line in summary.splitlines() if line.startswith("Template:")]
        check("%s platform" % name, template, ["x64;1033" if arch == "x64" else "Intel;1033"])
        dirs = {r["Directory"]: (r["Directory_Parent"], r["DefaultDir"]) for r in table(msi, "Directory")}
        program_files = "ProgramFiles64Folder" if arch == "x64" else "ProgramFilesFolder"
        check("%s installs into Program Files\\Drevik" % name, dirs.get("INSTALLDIR"), (program_files, "Drevik"))
        check("%s data folder ProgramData\\Drevik" % name, dirs.get("DREVIKDATA"), ("CommonAppDataFolder", "Drevik"))
        files = sorted((r["FileName"], r["Component_"]) for r in table(msi, "File"))
        check("%s files" % name, files, [("Drevik.exe", "Dialog"), ("LICENSE", "Docs"), ("README.md", "Docs"),
                                         ("drevik-cli.exe", "Cli")])
        bits = {r["Component"]: int(r["Attributes"]) & 256 for r in table(msi, "Component")}
        check("%s components 64-bit" % name, set(bits.values()), {256 if arch == "x64" else 0})
        shortcuts = [(r["Directory_"], r["Name"], r["Target"], r["WkDir"]) for r in table(msi, "Shortcut")]
        check("%s Start menu shortcut, started in the data folder" % name, shortcuts,
              [("ProgramMenuFolder", "Drevik", "[#Drevik.exe]", "DREVIKDATA")])
        env = [(r["Name"], r["Value"], r["Component_"]) for r in table(msi, "Environment")]
        check("%s PATH entry" % name, env, [("=-*PATH", "[~];[INSTALLDIR]", "Cli")])
        sequence = {r["Action"] for r in table(msi, "InstallExecuteSequence")}
        for action in ("WriteEnvironmentStrings", "RemoveEnvironmentStrings", "FindRelatedProducts",
                       "RemoveExistingProducts", "CreateShortcuts"):
            check("%s runs %s" % (name, action), action in sequence, True)
        upgrade = sorted((r["VersionMin"], r["VersionMax"], r["Attributes"], r["ActionProperty"])
                         for r in table(msi, "Upgrade"))
        # Older versions and this version's other package are removed (max inclusive, 0x200); newer
        # ones are only detected, and refused.
        check("%s upgrade rows" % name, upgrade, [("", args.version, "513", "WIX_UPGRADE_DETECTED"),
                                                  (args.version, "", "2", "WIX_DOWNGRADE_DETECTED")])
    check("one upgrade code for both", codes["x64"][1] == codes["x86"][1], True)
    check("a product code of each", codes["x64"][0] != codes["x86"][0], True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
