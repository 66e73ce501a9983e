#!/usr/bin/env python3
"""Whom packaging/70-drevik.rules gives which /dev/i2c-N node, on sysfs trees laid out as the kernel lays
them out (tests/fakes/i2cdev/shim_env.py).

udev's own matcher is not available here (no udevd, no udevadm test on a tree in a folder), so this test
reads the rule file and applies its keys itself, the way udev(7) describes them: KERNEL, SUBSYSTEM and
ATTR{file} on the event device (the i2c-dev node); KERNELS, SUBSYSTEMS and ATTRS{file} all on one device
of the chain from the event device up; trailing whitespace of an attribute ignored unless the pattern ends
in whitespace; shell glob patterns. A key it does not know fails the test instead of being skipped.

  check_udev_rule.py RULES
"""
import fnmatch
import re
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes" / "i2cdev"))
from shim_env import adapter, nvidia_gpu, pci_device  # noqa: E402

from checks import check, failures  # noqa: E402

KEY = re.compile(r'\s*([A-Z_]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(?:,|$)')
MATCH_KEYS = {"ACTION", "KERNEL", "SUBSYSTEM", "ATTR", "KERNELS", "SUBSYSTEMS", "ATTRS"}
PARENT_KEYS = {"KERNELS", "SUBSYSTEMS", "ATTRS"}

def parse(path):
    """The rule lines as lists of (key, attribute, operator, value); GOTO and LABEL kept as keys."""
    rules = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        keys, at = [], 0
        while at < len(line):
            found = KEY.match(line, at)
            if not found:
                sys.exit("%s:%d: cannot read the rule from column %d: %r" % (path, number, at + 1, line))
            keys.append(found.groups())
            at = found.end()
        rules.append((number, keys))
    return rules


def subsystem_of(folder):
    link = folder / "subsystem"
    return link.resolve().name if link.is_symlink() else None


def attribute(folder, name, pattern):
    try:
        value = (folder / name).read_text()
    except OSError:
        return None
    return value if pattern[-1:].isspace() else value.rstrip(" \t\n\r")


def matches(pattern, value):
    return value is not None and any(fnmatch.fnmatchcase(value, p) for p in pattern.split("|"))


def key_holds(key, attr, pattern, device):
    if key in ("KERNEL", "KERNELS"):
        return matches(pattern, device.name)
    if key in ("SUBSYSTEM", "SUBSYSTEMS"):
        return matches(pattern, subsystem_of(device))
    return matches(pattern, attribute(device, attr, pattern))


def apply_rules(rules, node):
    """The add event of the i2c-dev device `node` (its sysfs folder) through the rules: its tags, group
    and mode."""
    result = {"tags": set(), "group": None, "mode": None}
    root = node
    while root.name != "devices":
        root = root.parent
    chain = [node] + [p for p in node.parents if p.is_relative_to(root) and p != root]
    skipping = None
    for number, keys in rules:
        labels = [value for key, _, _, value in keys if key == "LABEL"]
        if skipping is not None:
            if skipping in labels:
                skipping = None
            continue
        holds = True
        parent_keys = []
        for key, attr, op, value in keys:
            if key not in MATCH_KEYS or op not in ("==", "!="):
                continue
            if key in PARENT_KEYS:
                parent_keys.append((key, attr, op, value))
                continue
            truth = matches(value, "add") if key == "ACTION" else key_holds(key, attr, value, node)
            holds = holds and truth == (op == "==")
        if parent_keys:
            holds = holds and any(all(key_holds(k, a, v, device) == (op == "==") for k, a, op, v in parent_keys)
                                  for device in chain)
        for key, attr, op, value in keys:
            if key in MATCH_KEYS and op in ("==", "!="):
                continue
            if key == "LABEL":
                continue
            if key not in ("TAG", "GROUP", "MODE", "GOTO"):
                sys.exit("rule line %d: the key %s is not modelled by this test" % (number, key))
            if not holds:
                continue
            if key == "TAG":
                result["tags"].add(value)
            elif key == "GROUP":
                result["group"] = value
            elif key == "MODE":
                result["mode"] = value
            elif key == "GOTO":
                skipping = value
    return result


def main():
    rules = parse(Path(sys.argv[1]))
    cases = []
    with tempfile.TemporaryDirectory(prefix="drevik-udev-") as tmp:
        root = Path(tmp)
        # An NVIDIA GPU with its four ports, as NVIDIA's driver since 580.65.06 names them (two newlines),
        # and a second one with one newline (older drivers). Port 1 is the controller's bus; the others
        # are the display connectors' DDC buses.
        first = nvidia_gpu(root, bus=3, address="0000:01:00.0", port=0)
        for port, bus in ((1, 4), (2, 5), (3, 6)):
            adapter(root, first, bus, "NVIDIA i2c adapter %d at 1:00.0" % port, "\n\n")
        cases += [(3, "port 0"), (4, "port 1"), (5, "port 2"), (6, "port 3")]
        second = pci_device(root, "0000:00:03.0", "0000:02:00.0", 0x10de, 0x2204, 0x030200)
        adapter(root, second, 7, "NVIDIA i2c adapter 1 at 2:00.0", "\n")
        adapter(root, second, 8, "NVIDIA i2c adapter 2 at 2:00.0", "\n")
        cases += [(7, "the second GPU's port 1"), (8, "the second GPU's port 2")]
        # nouveau on an NVIDIA GPU, another vendor's GPU and the chipset's SMBus.
        third = pci_device(root, "0000:00:04.0", "0000:03:00.0", 0x10de, 0x1b80, 0x030000)
        adapter(root, third, 9, "nvkm-0000:03:00.0-bus-0005")
        amd = pci_device(root, "0000:00:05.0", "0000:04:00.0", 0x1002, 0x73bf, 0x030000)
        adapter(root, amd, 10, "AMDGPU DM i2c hw bus 1")
        smbus = pci_device(root, "", "0000:00:1f.4", 0x8086, 0x7a23, 0x0c0500)
        adapter(root, smbus, 11, "SMBus I801 adapter at efa0")
        cases += [(9, "nouveau's bus"), (10, "an AMD GPU's bus"), (11, "the chipset's SMBus")]

        expected = {
            # bus: (uaccess, group i2c with mode 0660)
            3: (False, True), 4: (True, True), 5: (False, True), 6: (False, True),
            7: (True, True), 8: (False, True),
            9: (False, True), 10: (False, False), 11: (False, False),
        }
        for bus, what in cases:
            node = (root / "sys/class/i2c-dev" / ("i2c-%d" % bus)).resolve()
            got = apply_rules(rules, node)
            seat, group = expected[bus]
            check(("uaccess" in got["tags"]) == seat,
                  "%s (i2c-%d): uaccess %s, got tags %s" % (what, bus, "expected" if seat else "not expected",
                                                            sorted(got["tags"])))
            check((got["group"], got["mode"]) == (("i2c", "0660") if group else (None, None)),
                  "%s (i2c-%d): group and mode %r" % (what, bus, (got["group"], got["mode"])))
            print("i2c-%d %-26s uaccess=%-5s group=%s" % (bus, what, "uaccess" in got["tags"], got["group"]))

    print("udev's own matcher is not available here: the rule's keys were applied by this test (udev(7))")
    print("70-drevik.rules: %s" % ("%d failed" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
