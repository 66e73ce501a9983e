// The USB controller's hidraw nodes as the console program shows them: which are there, whether this
// user may open each, and, when none can be used, one line that says why and what to do (`drevik list`,
// `drevik doctor`, and a USB connection that failed).
//
// Contract
// - HidrawListDevices reads sysfs under `sysRoot` as HidrawUsbDev does (hid/linux/hidraw_devices.h) and
//   tries each node of the ids as HidrawUsbDev will: open for reading and writing, then a shared lock that
//   never waits, so that a listing keeps out no other listing and sees another Drevik's exclusive one. Each
//   node is closed again at once; nothing is sent to a device.
// - The most hopeful node decides the problem: one usable node is enough for HidrawProblem::None.
// - HidrawScanMessage is the user's line for the problem; empty for HidrawProblem::None.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hid/linux/hidraw_devices.h"
#include "hid/linux/hidraw_syscalls.h"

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

HidrawScan HidrawListDevices(std::uint16_t vendorId, std::uint16_t productId,
                             const std::string& sysRoot = "/", HidrawSyscalls& sys = HidrawLibcSyscalls());

std::string HidrawScanMessage(const HidrawScan& scan);
