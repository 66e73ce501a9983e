// The hidraw nodes of a Linux system as sysfs describes them: which there are, and what each one is; and
// how a node is opened and locked, the one way for every program part that opens one.
//
// Where things come from (all under a system root, "/" on a real system, a folder in tests)
// - <root>/sys/class/hidraw/hidrawN: one entry per hidraw node; its node is /dev/hidrawN.
// - <root>/sys/class/hidraw/hidrawN/device/uevent: HID_ID=BBBB:VVVVVVVV:PPPPPPPP (bus, vendor and product
//   id, hexadecimal), HID_NAME, HID_PHYS (for USB "usb-<controller>-<port>/inputN", N the interface
//   number) and HID_UNIQ (the USB serial number string; empty when the device has none).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hid/linux/hidraw_syscalls.h"

constexpr int HIDRAW_NO_INTERFACE = -1;
// hidraw's own name for the USB bus in HID_ID.
constexpr std::uint16_t HIDRAW_BUS_USB = 0x0003;
// Where sysfs lists the nodes, under the system root.
constexpr const char* HIDRAW_CLASS_FOLDER = "/sys/class/hidraw";

struct HidrawEntry {
    int number = -1;   // N of hidrawN
    std::string node;  // "/dev/hidrawN", as the system names it (without the root)
    std::uint16_t bus = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string name;  // HID_NAME
    std::string uniq;  // HID_UNIQ, UTF-8
    int interfaceNumber = HIDRAW_NO_INTERFACE;
};

// `path` under the system root: "/" + "/dev/hidraw3" is "/dev/hidraw3".
std::string HidrawUnderRoot(const std::string& sysRoot, const std::string& path);

// The numbers of the system's hidraw nodes, ascending. 0, or -errno: -ENOENT when there is no
// <root>/sys/class/hidraw at all (no hidraw node has ever been created).
int HidrawListNumbers(HidrawSyscalls& sys, const std::string& sysRoot, std::vector<int>& numbers);

// What sysfs says of hidrawN. 0, -errno when its uevent cannot be read (the node went away), or -EINVAL when
// the uevent has no readable HID_ID.
int HidrawReadEntry(HidrawSyscalls& sys, const std::string& sysRoot, int number, HidrawEntry& entry);

// How a node is locked once open. flock binds only programs that take it: another Drevik, or a tool that
// locks as we do; Linux's hidraw has no exclusive open of its own, so a lock is all that says "held".
enum class HidrawLock {
    Exclusive,  // to talk to the device: keeps out every other lock, and is refused while any is held
    Shared,     // to look only (a listing): keeps out no other look, and still meets an exclusive holder
};

// Opens `path` for reading and writing, non-blocking, and takes `lock` without waiting. 0 with the
// descriptor in `fd`; otherwise -errno of the step that failed, the node closed again: the open's
// (-ENOENT, -EACCES, ...), or -EWOULDBLOCK when another open file holds a lock that excludes ours.
int HidrawOpenLocked(HidrawSyscalls& sys, const std::string& path, HidrawLock lock, int& fd);
