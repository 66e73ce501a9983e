/*
 * Looks for a USB controller among the kernel's hidraw nodes and tells whether this user can open
 * it. The listed numbers are read one by one, and each device with the wanted ids is opened under
 * a shared lock and closed again. The errno of that attempt becomes an access value, and the best
 * value among the devices becomes the scan's one problem. The message is made later from the
 * finished scan alone, so its path, error and count must be set to suit the problem.
 */
#include "cli/posix/hidraw_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/transport.h"

namespace {

// The udev rule that gives the logged-in user access to the controller's node.
constexpr const char* kUdevRule = "70-drevik.rules";

HidrawAccess AccessOf(int error) {
    switch (error) {
        case 0:
            return HidrawAccess::Ok;
        case EACCES:
        case EPERM:
            return HidrawAccess::PermissionDenied;
        case EWOULDBLOCK:
            return HidrawAccess::InUse;
        // All three mean that the node or its device has gone.
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return HidrawAccess::Missing;
        default:
            return HidrawAccess::Failed;
    }
}

// Opens the node as HidrawUsbDev does, with a shared lock, and lets it go again: the errno of the step
// that failed.
int ProbeNode(HidrawSyscalls& sys, const std::string& sysRoot, const std::string& node) {
    int fd = -1;
    const int opened = HidrawOpenLocked(sys, HidrawUnderRoot(sysRoot, node), HidrawLock::Shared, fd);
    // The helper answers a negative errno. The sign is turned here because AccessOf and strerror
    // take positive ones.
    if (opened < 0) return -opened;
    sys.Close(fd);
    return 0;
}

}  // namespace

HidrawScan HidrawListDevices(std::uint16_t vendorId, std::uint16_t productId, const std::string& sysRoot,
                             HidrawSyscalls& sys) {
    HidrawScan scan;
    scan.vendorId = vendorId;
    scan.productId = productId;
    std::vector<int> numbers;
    const int listed = HidrawListNumbers(sys, sysRoot, numbers);
    // A missing folder and an empty one mean the same. This must come before the general error
    // test, which would report -ENOENT as a failure.
    if (listed == -ENOENT || (listed == 0 && numbers.empty())) {
        scan.problem = HidrawProblem::NoHidraw;
        scan.where = HIDRAW_CLASS_FOLDER;
        return scan;
    }
    if (listed < 0) {
        scan.problem = HidrawProblem::Failed;
        scan.where = HIDRAW_CLASS_FOLDER;
        scan.error = -listed;
        return scan;
    }
    scan.hidrawCount = static_cast<int>(numbers.size());
    for (int number : numbers) {
        HidrawDevice device;
        // A node that went away since the listing is not there any more.
        if (HidrawReadEntry(sys, sysRoot, number, device.entry) != 0) continue;
        // Compared before the probe, so that no other device's node is opened.
        if (device.entry.vendorId != vendorId || device.entry.productId != productId) continue;
        device.error = ProbeNode(sys, sysRoot, device.entry.node);
        device.access = AccessOf(device.error);
        scan.devices.push_back(device);
    }

    // The most hopeful finding decides (HidrawAccess is in that order): one usable node is enough.
    const auto best =
        std::min_element(scan.devices.begin(), scan.devices.end(),
                         [](const HidrawDevice& a, const HidrawDevice& b) { return a.access < b.access; });
    // An empty list makes min_element answer end(), which must not be dereferenced below. On a tie
    // it keeps the device listed first.
    if (best == scan.devices.end()) {
        scan.problem = HidrawProblem::NoDevice;
        return scan;
    }
    scan.where = best->entry.node;
    scan.error = best->error;
    // Indexed by the value of HidrawAccess, so a change to that enum's order or length must be
    // made here too. Its last two values share Failed.
    const HidrawProblem problems[] = {HidrawProblem::None, HidrawProblem::PermissionDenied,
                                      HidrawProblem::InUse, HidrawProblem::Failed, HidrawProblem::Failed};
    scan.problem = problems[static_cast<int>(best->access)];
    return scan;
}

std::string HidrawScanMessage(const HidrawScan& scan) {
    const std::string ids = UsbIds(scan.vendorId, scan.productId);
    switch (scan.problem) {
        case HidrawProblem::None:
            return {};
        case HidrawProblem::NoHidraw:
            return "no hidraw device at all (" + scan.where +
                   " lists none): plug the controller in, and check that the kernel has hidraw support";
        case HidrawProblem::NoDevice:
            return "no USB controller " + ids + " among the " + std::to_string(scan.hidrawCount) +
                   " hidraw devices: check the cable, or use the GPU's I2C bus";
        case HidrawProblem::PermissionDenied:
            return "permission denied on " + scan.where + ": install the udev rule " + kUdevRule +
                   " into /etc/udev/rules.d/, run 'udevadm control --reload-rules && udevadm trigger', "
                   "and replug the controller (or run as root)";
        case HidrawProblem::InUse:
            return scan.where + " is held by another program: close it and try again";
        case HidrawProblem::Failed:
            return "cannot use " + scan.where + ": " + std::strerror(scan.error);
    }
    return {};
}
