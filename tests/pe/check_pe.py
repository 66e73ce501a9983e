#!/usr/bin/env python3
"""Checks a built Drevik.exe: machine and bitness, GUI subsystem, imported DLLs, and its resources; or, with
--console, a built drevik-cli.exe: machine and bitness, console subsystem, imported DLLs.

Usage: python3 tests/pe/check_pe.py <path to Drevik.exe> <32|64>
       python3 tests/pe/check_pe.py <path to drevik-cli.exe> <32|64> --console

Prints one line per check and exits with status 1 at the first run that found any mismatch (all checks
are still run and printed), 2 when the file cannot be read as a PE image at all. Python's standard library
only.
"""

import re
import struct
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def project_version():
    """The one version of Drevik: project(Drevik VERSION ...) in the top-level CMakeLists.txt."""
    text = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    return re.search(r"^project\(Drevik VERSION ([0-9.]+)", text, re.M).group(1)


# The dialog's form of the version, in its caption and its version strings.
DIALOG_VERSION = "V" + project_version()

RT_ICON, RT_DIALOG, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 5, 14, 16, 24
LANG_ZH_CN = 0x0804

# Windows' known DLLs (loaded only from the system folder, whatever the search order) plus common controls,
# which the manifest binds to version 6 in the side-by-side store. Anything else would be looked for
# beside the program first.
ALLOWED_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll", "gdi32.dll",
    "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll",
    "nsi.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll",
    "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll",
    "comctl32.dll",
}

EXPECTED_DIALOG = {
    "dlgVer": 1, "signature": 0xFFFF, "helpID": 0, "exStyle": 0x00040000, "style": 0x90C800C8,
    "cDlgItems": 2, "x": 0, "y": 0, "cx": 171, "cy": 69, "menu": None, "windowClass": None,
    "title": "Drevik " + DIALOG_VERSION, "pointsize": 9, "weight": 0, "italic": 0, "charset": 1, "typeface": "MS Shell Dlg",
}
EXPECTED_CONTROLS = [
    {"helpID": 0, "exStyle": 0x00020000, "style": 0x50020001, "x": 7, "y": 7, "cx": 159, "cy": 17, "id": 1054,
     "windowClass": "static", "title": "\u9759\u6001"},
    {"helpID": 0, "exStyle": 0, "style": 0x50010000, "x": 34, "y": 34, "cx": 102, "cy": 14, "id": 1053,
     "windowClass": "button", "title": "Update"},
]
# (pixels, bits per pixel) of icon group 128, in the order the group lists them.
EXPECTED_ICONS = [(48, 4), (32, 4), (24, 4), (16, 4), (48, 8), (32, 8), (24, 8), (16, 8),
                  (256, 32), (48, 32), (32, 32), (24, 32), (16, 32)]
EXPECTED_STRINGS = {
    "FileDescription": "Drevik", "InternalName": "Drevik", "OriginalFilename": "Drevik",
    "ProductName": "Drevik", "FileVersion": DIALOG_VERSION, "ProductVersion": DIALOG_VERSION,
}
VS_FF_DEBUG, VOS__WINDOWS32, VFT_APP = 0x1, 0x4, 0x1

# Predefined window classes stored as ordinals in a dialog template.
CLASS_ATOMS = {0x80: "button", 0x81: "edit", 0x82: "static", 0x83: "listbox", 0x84: "scrollbar", 0x85: "combobox"}


class PeError(Exception):
    pass


class Report:
    def __init__(self):
        self.failures = 0

    def check(self, ok, what, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {what}" + (f": {detail}" if detail else ""))
        if not ok:
            self.failures += 1
        return ok


class Image:
    """The parts of a PE image this check reads."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise PeError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        (self.machine, nsections, _, _, _, opt_size, self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        if self.magic == 0x10B:
            dirs_at, count_at = opt + 96, opt + 92
        elif self.magic == 0x20B:
            dirs_at, count_at = opt + 112, opt + 108
        else:
            raise PeError(f"unknown optional header magic 0x{self.magic:X}")
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        count = struct.unpack_from("<I", data, count_at)[0]
        self.dirs = [struct.unpack_from("<II", data, dirs_at + 8 * i) for i in range(min(count, 16))]
        self.sections = []
        at = opt + opt_size
        for i in range(nsections):
            name, vsize, va, rsize, raw = struct.unpack_from("<8sIIII", data, at + 40 * i)
            self.sections.append((va, max(vsize, rsize), raw, rsize))

    def offset(self, rva):
        for va, size, raw, rsize in self.sections:
            if va <= rva < va + size:
                if rva - va >= rsize:
                    raise PeError(f"RVA 0x{rva:X} lies in uninitialised data")
                return raw + rva - va
        raise PeError(f"RVA 0x{rva:X} outside every section")

    def cstring(self, rva):
        at = self.offset(rva)
        end = self.data.index(b"\0", at)
        return self.data[at:end].decode("ascii", "replace")

    def directory(self, index):
        return self.dirs[index] if index < len(self.dirs) else (0, 0)

    def imports(self):
        names = []
        rva, size = self.directory(1)
        if rva:
            at = self.offset(rva)
            while True:
                desc = struct.unpack_from("<IIIII", self.data, at)
                if not any(desc):
                    break
                names.append(self.cstring(desc[3]))
                at += 20
        rva, size = self.directory(13)  # delay-load imports
        if rva:
            at = self.offset(rva)
            while True:
                desc = struct.unpack_from("<IIIIIIII", self.data, at)
                if not any(desc):
                    break
                names.append(self.cstring(desc[1]) + " (delay-loaded)")
                at += 32
        return names

    def resources(self):
        """{(type, name, lang): bytes}; names are ints or strings."""
        rva, size = self.directory(2)
        if not rva:
            return {}
        base = self.offset(rva)
        found = {}

        def entry_name(value):
            if value & 0x80000000:
                at = base + (value & 0x7FFFFFFF)
                length = struct.unpack_from("<H", self.data, at)[0]
                return self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            return value

        def walk(dir_offset, path):
            named, ids = struct.unpack_from("<HH", self.data, base + dir_offset + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + dir_offset + 16 + 8 * i)
                key = path + (entry_name(name),)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, key)
                else:
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
                    at = self.offset(data_rva)
                    found[key] = self.data[at:at + data_size]

        walk(0, ())
        return found


def read_sz(data, at):
    """A NUL-terminated UTF-16 string; returns (text, offset after it)."""
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le"), end + 2


def read_sz_or_ord(data, at):
    first = struct.unpack_from("<H", data, at)[0]
    if first == 0:
        return None, at + 2
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, at + 2)[0], at + 4
    return read_sz(data, at)


def align4(at):
    return (at + 3) & ~3


def parse_dialog(data):
    d = {}
    (d["dlgVer"], d["signature"], d["helpID"], d["exStyle"], d["style"], d["cDlgItems"], d["x"], d["y"], d["cx"],
     d["cy"]) = struct.unpack_from("<HHIIIHhhhh", data, 0)
    if d["dlgVer"] != 1 or d["signature"] != 0xFFFF:
        raise PeError("dialog 102 is not an extended template")
    at = 26
    d["menu"], at = read_sz_or_ord(data, at)
    d["windowClass"], at = read_sz_or_ord(data, at)
    d["title"], at = read_sz(data, at)
    if d["style"] & 0x40:  # DS_SETFONT
        d["pointsize"], d["weight"], d["italic"], d["charset"] = struct.unpack_from("<HHBB", data, at)
        d["typeface"], at = read_sz(data, at + 6)
    controls = []
    for _ in range(d["cDlgItems"]):
        at = align4(at)
        c = {}
        c["helpID"], c["exStyle"], c["style"], c["x"], c["y"], c["cx"], c["cy"], c["id"] = struct.unpack_from(
            "<IIIhhhhI", data, at)
        at += 24
        cls, at = read_sz_or_ord(data, at)
        c["windowClass"] = CLASS_ATOMS.get(cls, f"atom 0x{cls:X}") if isinstance(cls, int) else cls.lower()
        c["title"], at = read_sz_or_ord(data, at)
        extra = struct.unpack_from("<H", data, at)[0]
        at += 2 + extra
        controls.append(c)
    return d, controls


def icon_image_shape(blob):
    """(pixels, bits per pixel) of one RT_ICON image, PNG or DIB."""
    if blob[:8] == b"\x89PNG\r\n\x1a\n":
        width, height, depth, colour_type = struct.unpack_from(">IIBB", blob, 16)
        channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour_type, 0)
        if width != height:
            raise PeError(f"PNG icon image {width}x{height} is not square")
        return width, depth * channels, "PNG"
    size, width, height, planes, bpp = struct.unpack_from("<IiiHH", blob, 0)
    if size < 40 or height != 2 * width:
        raise PeError(f"icon image with a bad DIB header ({width}x{height})")
    return width, bpp, "DIB"


def parse_version_block(data, at):
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key, pos = read_sz(data, at + 6)
    pos = align4(pos)
    if kind == 1:  # text: the value length counts WORDs
        value = read_sz(data, pos)[0] if value_length else ""
        pos += 2 * value_length
    else:
        value = data[pos:pos + value_length]
        pos += value_length
    children = []
    pos = align4(pos)
    while pos < end:
        child, pos = parse_version_block(data, pos)
        children.append(child)
        pos = align4(pos)
    return {"key": key, "value": value, "children": children}, end


def check_dialog(report, resources):
    entries = {k: v for k, v in resources.items() if k[0] == RT_DIALOG and k[1] == 102}
    if not report.check(list(entries) == [(RT_DIALOG, 102, LANG_ZH_CN)], "dialog 102, Chinese (Simplified, PRC)",
                        ", ".join(f"language 0x{k[2]:04X}" for k in entries) or "missing"):
        if not entries:
            return
    dialog, controls = parse_dialog(next(iter(entries.values())))
    for field, want in EXPECTED_DIALOG.items():
        got = dialog.get(field)
        report.check(got == want, f"dialog 102 {field}", show(got) + ("" if got == want else f", expected {show(want)}"))
    report.check(len(controls) == len(EXPECTED_CONTROLS), "dialog 102 control count", str(len(controls)))
    for n, (got, want) in enumerate(zip(controls, EXPECTED_CONTROLS)):
        for field, value in want.items():
            report.check(got[field] == value, f"dialog 102 control {n + 1} {field}",
                         show(got[field]) + ("" if got[field] == value else f", expected {show(value)}"))


def show(value):
    if isinstance(value, str):
        return '"' + value.encode("unicode_escape").decode("ascii") + '"' if not value.isascii() else f'"{value}"'
    if isinstance(value, int) and value > 255:
        return f"0x{value:X} ({value})"
    return str(value)


def check_icons(report, resources):
    groups = {k: v for k, v in resources.items() if k[0] == RT_GROUP_ICON}
    key = (RT_GROUP_ICON, 128, LANG_ZH_CN)
    if not report.check(key in groups, "icon group 128, Chinese (Simplified, PRC)",
                        ", ".join(f"{k[1]}/0x{k[2]:04X}" for k in groups) or "missing"):
        return
    data = groups[key]
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    report.check(reserved == 0 and kind == 1, "icon group 128 header")
    listed = []
    for i in range(count):
        width, height, colours, _, planes, bpp, size, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        pixels = width or 256
        image = next((v for k, v in resources.items() if k[0] == RT_ICON and k[1] == icon_id), None)
        if image is None:
            report.check(False, f"icon image {icon_id}", "listed in the group but missing")
            continue
        real_pixels, real_bpp, form = icon_image_shape(image)
        consistent = real_pixels == pixels and (height or 256) == pixels and real_bpp == bpp and len(image) == size
        report.check(consistent, f"icon image {icon_id}",
                     f"{pixels}x{pixels} {bpp} bpp {form}" + ("" if consistent else
                                                               f" (image holds {real_pixels} px {real_bpp} bpp)"))
        listed.append((pixels, bpp))
    report.check(listed == EXPECTED_ICONS, f"icon group 128 holds {len(EXPECTED_ICONS)} images in order",
                 " ".join(f"{p}/{b}" for p, b in listed))


def check_manifest(report, resources, bits):
    manifests = {k: v for k, v in resources.items() if k[0] == RT_MANIFEST}
    if not report.check([k[1] for k in manifests] == [1], "manifest resource 1",
                        ", ".join(f"{k[1]}/0x{k[2]:04X}" for k in manifests) or "missing"):
        return
    text = next(iter(manifests.values()))
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        report.check(False, "manifest is well-formed XML", str(e))
        return
    want_arch = "x86" if bits == 32 else "amd64"
    deps = [e.attrib for e in root.iter() if e.tag.endswith("assemblyIdentity")
            and e.attrib.get("name") == "Microsoft.Windows.Common-Controls"]
    ok = len(deps) == 1 and deps[0].get("version") == "6.0.0.0" and deps[0].get("processorArchitecture") == want_arch \
        and deps[0].get("type") == "win32" and deps[0].get("publicKeyToken") == "6595b64144ccf1df"
    report.check(ok, f"manifest: Common-Controls 6.0.0.0 for {want_arch}",
                 "; ".join(f"version {d.get('version')} processor {d.get('processorArchitecture')}" for d in deps)
                 or "no dependency")
    levels = [e.attrib for e in root.iter() if e.tag.endswith("requestedExecutionLevel")]
    ok = len(levels) == 1 and levels[0].get("level") == "asInvoker" and levels[0].get("uiAccess") == "false"
    report.check(ok, "manifest: asInvoker, no UI access", "; ".join(str(level) for level in levels) or "none")


def check_version(report, resources):
    entries = {k: v for k, v in resources.items() if k[0] == RT_VERSION}
    if not report.check(list(entries) == [(RT_VERSION, 1, LANG_ZH_CN)], "version resource 1, Chinese (Simplified, PRC)",
                        ", ".join(f"{k[1]}/0x{k[2]:04X}" for k in entries) or "missing"):
        if not entries:
            return
    root, _ = parse_version_block(next(iter(entries.values())), 0)
    fixed = root["value"]
    if not report.check(root["key"] == "VS_VERSION_INFO" and len(fixed) >= 52, "version: VS_FIXEDFILEINFO present"):
        return
    (signature, _, file_ms, file_ls, prod_ms, prod_ls, mask, flags, os_, ftype, subtype) = struct.unpack_from(
        "<11I", fixed, 0)
    report.check(signature == 0xFEEF04BD, "version: signature")
    report.check((file_ms, file_ls, prod_ms, prod_ls) == (0, 0, 0, 0), "version: file and product version 0.0.0.0")
    report.check(flags & mask == VS_FF_DEBUG, "version: flags VS_FF_DEBUG", f"0x{flags & mask:X}")
    report.check(os_ == VOS__WINDOWS32, "version: VOS__WINDOWS32", f"0x{os_:X}")
    report.check(ftype == VFT_APP and subtype == 0, "version: VFT_APP", f"type 0x{ftype:X} subtype 0x{subtype:X}")
    children = {c["key"]: c for c in root["children"]}
    tables = children.get("StringFileInfo", {}).get("children", [])
    report.check([t["key"].lower() for t in tables] == ["080403a8"], "version: string table 080403a8",
                 ", ".join(t["key"] for t in tables) or "none")
    strings = {s["key"]: s["value"] for t in tables for s in t["children"]}
    for key, want in EXPECTED_STRINGS.items():
        got = strings.get(key)
        report.check(got == want, f'version: "{key}"', show(got) if got is not None else "missing")
    report.check(set(strings) == set(EXPECTED_STRINGS), "version: no other strings",
                 ", ".join(sorted(set(strings) - set(EXPECTED_STRINGS))))
    translations = [v["value"] for v in children.get("VarFileInfo", {}).get("children", [])
                    if v["key"] == "Translation"]
    pairs = [struct.unpack_from("<HH", t, i) for t in translations for i in range(0, len(t) - 3, 4)]
    report.check(pairs == [(0x0804, 936)], "version: translation 0x0804, code page 936",
                 ", ".join(f"0x{lang:04X}/{cp}" for lang, cp in pairs) or "none")


def main(argv):
    console = len(argv) == 4 and argv[3] == "--console"
    if len(argv) not in (3, 4) or argv[2] not in ("32", "64") or (len(argv) == 4 and not console):
        print("\n".join(__doc__.strip().splitlines()[3:5]), file=sys.stderr)
        return 2
    path, bits = argv[1], int(argv[2])
    try:
        with open(path, "rb") as f:
            image = Image(f.read())
    except (OSError, PeError, struct.error) as e:
        print(f"FAIL {path}: cannot read as a PE image: {e}")
        return 2

    print(f"{path} (expected {bits}-bit)")
    report = Report()
    want = (0x14C, 0x10B, "PE32 i386") if bits == 32 else (0x8664, 0x20B, "PE32+ x86-64")
    report.check((image.machine, image.magic) == want[:2], want[2],
                 f"machine 0x{image.machine:X}, optional header 0x{image.magic:X}")
    if console:
        report.check(image.subsystem == 3, "console subsystem", f"subsystem {image.subsystem}")
    else:
        report.check(image.subsystem == 2, "GUI subsystem", f"subsystem {image.subsystem}")
    report.check(not image.characteristics & 0x2000, "an executable, not a DLL")

    try:
        imports = image.imports()
        bad = [n for n in imports if n.lower() not in ALLOWED_DLLS]
        report.check(bool(imports) and not bad, "imports only Windows system DLLs",
                     ", ".join(imports) + (f"; not allowed: {', '.join(bad)}" if bad else ""))
        if console:
            return report_result(path, report)

        resources = image.resources()
        others = sorted(f"{k[0]}/{k[1]}/0x{k[2]:04X}" for k in resources
                        if k[0] != RT_MANIFEST and k[2] != LANG_ZH_CN)
        report.check(not others, "every resource but the manifest in Chinese (Simplified, PRC)", ", ".join(others))
        check_dialog(report, resources)
        check_icons(report, resources)
        check_manifest(report, resources, bits)
        check_version(report, resources)
    except (PeError, struct.error, ValueError, IndexError) as e:
        report.check(False, "resources readable", str(e))

    return report_result(path, report)


def report_result(path, report):
    if report.failures:
        print(f"{path}: {report.failures} check(s) failed")
        return 1
    print(f"{path}: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
