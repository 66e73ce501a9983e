// The hidraw nodes of a Linux system as sysfs describes them, and the listing and diagnosis the console
// program shows (`drevik list`, and why a USB connection failed).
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
// The udev rule that gives the logged-in user access to the controller's node.
constexpr const char* HIDRAW_UDEV_RULE = "70-drevik.rules";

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

// --- listing and diagnosis ------------------------------------------------------------------------------

// From the most hopeful to the least.
enum class HidrawAccess {
    Ok,                // opened for reading and writing
    PermissionDenied,  // the node's mode keeps this user out (no udev rule)
    InUse,             // another program holds it exclusively
    Missing,           // sysfs lists it but there is no node (no udev, or it went away)
    Failed,            // any other error: see `error`
};

struct HidrawDevice {
    HidrawEntry entry;
    HidrawAccess access = HidrawAccess::Failed;
    int error = 0;  // errno of the failed open or lock
};

enum class HidrawProblem {
    None,              // at least one wanted device can be opened
    NoHidraw,          // the system has no hidraw node at all
    NoDevice,          // hidraw nodes, but none of the wanted ids
    PermissionDenied,  // the wanted devices are there, and no node of them may be opened by this user
    InUse,             // the wanted devices are held by other programs
    Failed,            // sysfs could not be read, or the nodes fail to open for another reason
};

struct HidrawScan {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    HidrawProblem problem = HidrawProblem::Failed;
    int hidrawCount = 0;                // hidraw nodes of every vendor
    std::vector<HidrawDevice> devices;  // those with the wanted ids, in node order
    std::string where;                  // the node or folder the problem concerns
    int error = 0;                      // errno behind Failed
};

// Lists the nodes of vendor and product id and tries each as HidrawUsbDev will (open for reading and
// writing, then a lock: a shared one, so that the listing keeps out no other listing), closing it again at
// once. Touches no device beyond the open.
HidrawScan HidrawListDevices(std::uint16_t vendorId, std::uint16_t productId,
                             const std::string& sysRoot = "/", HidrawSyscalls& sys = HidrawLibcSyscalls());

// One line for the user: what is wrong and what to do next; empty for HidrawProblem::None.
std::string HidrawScanMessage(const HidrawScan& scan);
