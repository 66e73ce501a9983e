#!/usr/bin/env python3
"""The winget manifests of a release against the manifest format's schemas (winget-schemas/, from
microsoft/winget-cli) and against the release itself: each installer's SHA-256 and product code are those of
the MSI of that name in the release folder.

  check_winget.py DIST      (DIST/winget holds the manifests)

Prints one line per check; exits 1 when any fails.
"""
import hashlib
import json
import subprocess
import sys
from pathlib import Path

import jsonschema
import yaml

SCHEMAS = Path(__file__).resolve().parent / "winget-schemas"
KINDS = {"Drevik.Drevik.yaml": "version", "Drevik.Drevik.installer.yaml": "installer",
         "Drevik.Drevik.locale.en-US.yaml": "defaultLocale"}
failures = []


def check(what, ok, detail=""):
    print("%s %s%s" % ("ok  " if ok else "FAIL", what, "" if ok else ": " + detail))
    if not ok:
        failures.append(what)


def main():
    dist = Path(sys.argv[1])
    docs = {}
    for name, kind in KINDS.items():
        path = dist / "winget" / name
        if not path.is_file():
            check("%s exists" % path, False, "missing")
            continue
        doc = yaml.safe_load(path.read_text())
        docs[kind] = doc
        version = doc.get("ManifestVersion")
        schema = json.loads((SCHEMAS / ("manifest.%s.%s.json" % (kind, version))).read_text())
        errors = [e.message for e in jsonschema.Draft7Validator(schema).iter_errors(doc)]
        check("%s follows the %s schema %s" % (name, kind, version), not errors, "; ".join(errors[:3]))
        check("%s is of type %s" % (name, kind), doc.get("ManifestType") == kind, str(doc.get("ManifestType")))
    ids = {(d.get("PackageIdentifier"), d.get("PackageVersion")) for d in docs.values()}
    check("the three agree on identifier and version", len(ids) == 1, str(ids))
    for installer in docs.get("installer", {}).get("Installers", []):
        msi = dist / installer["InstallerUrl"].rsplit("/", 1)[-1]
        if not msi.is_file():
            check("%s is in the release" % msi.name, False, "not in %s" % dist)
            continue
        digest = hashlib.sha256(msi.read_bytes()).hexdigest().upper()
        check("%s SHA-256" % msi.name, installer["InstallerSha256"] == digest,
              "%s, the file's is %s" % (installer["InstallerSha256"], digest))
        table = subprocess.run(["msiinfo", "export", str(msi), "Property"], capture_output=True, text=True,
                               check=True).stdout
        code = dict(line.split("\t", 1) for line in table.splitlines() if "\t" in line).get("ProductCode")
        check("%s product code" % msi.name, installer["ProductCode"] == code, "%s, the MSI's is %s" % (
            installer["ProductCode"], code))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
