#include "hid/linux/hidraw_devices.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kClassFolder = "/sys/class/hidraw";
constexpr const char* kNodePrefix = "hidraw";
constexpr const char* kDevFolder = "/dev/";
constexpr const char* kPhysInterfaceMark = "/input";
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;

// A number of at most a few digits, as sysfs writes them; -1 when it is not one.
int SmallNumber(const std::string& digits) {
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return static_cast<int>(std::strtol(digits.c_str(), nullptr, kDecimalBase));
}

std::string UeventValue(const std::string& uevent, const std::string& key, bool& found) {
    const std::string mark = key + "=";
    std::size_t at = 0;
    while (at < uevent.size()) {
        std::size_t end = uevent.find('\n', at);
        if (end == std::string::npos) end = uevent.size();
        if (uevent.compare(at, mark.size(), mark) == 0) {
            found = true;
            return uevent.substr(at + mark.size(), end - at - mark.size());
        }
        at = end + 1;
    }
    found = false;
    return {};
}

// "0003:000004D9:00008008": three hexadecimal fields, each fully read.
bool ParseHidId(const std::string& text, std::uint16_t& bus, std::uint16_t& vendor, std::uint16_t& product) {
    unsigned long fields[3] = {};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? text.find(':', at) : text.size();
        if (end == std::string::npos || end == at) return false;
        const std::string field = text.substr(at, end - at);
        char* stop = nullptr;
        fields[i] = std::strtoul(field.c_str(), &stop, kHexBase);
        if (*stop != '\0' || fields[i] > 0xFFFFFFFFUL) return false;
        at = end + 1;
    }
    // The kernel writes vendor and product in eight digits; USB ids have four.
    if (fields[0] > 0xFFFF || fields[1] > 0xFFFF || fields[2] > 0xFFFF) return false;
    bus = static_cast<std::uint16_t>(fields[0]);
    vendor = static_cast<std::uint16_t>(fields[1]);
    product = static_cast<std::uint16_t>(fields[2]);
    return true;
}

int InterfaceOfPhys(const std::string& phys) {
    const std::size_t mark = phys.rfind(kPhysInterfaceMark);
    if (mark == std::string::npos) return HIDRAW_NO_INTERFACE;
    const int number = SmallNumber(phys.substr(mark + std::strlen(kPhysInterfaceMark)));
    return number < 0 ? HIDRAW_NO_INTERFACE : number;
}

HidrawAccess AccessOf(int error) {
    switch (error) {
        case 0:
            return HidrawAccess::Ok;
        case EACCES:
        case EPERM:
            return HidrawAccess::PermissionDenied;
        case EWOULDBLOCK:
            return HidrawAccess::InUse;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return HidrawAccess::Missing;
        default:
            return HidrawAccess::Failed;
    }
}

// Opens the node as HidrawUsbDev does and lets it go again: the error of the first step that failed.
int ProbeNode(HidrawSyscalls& sys, const std::string& sysRoot, const std::string& node) {
    const int fd = sys.Open(HidrawUnderRoot(sysRoot, node), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -fd;
    const int lock = sys.Flock(fd, LOCK_SH | LOCK_NB);
    sys.Close(fd);
    return lock < 0 ? -lock : 0;
}

}  // namespace

std::string HidrawUnderRoot(const std::string& sysRoot, const std::string& path) {
    std::string root = sysRoot;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + path;
}

int HidrawListNumbers(HidrawSyscalls& sys, const std::string& sysRoot, std::vector<int>& numbers) {
    std::vector<std::string> names;
    numbers.clear();
    const int listed = sys.ListDirectory(HidrawUnderRoot(sysRoot, kClassFolder), names);
    if (listed < 0) return listed;
    const std::size_t prefix = std::strlen(kNodePrefix);
    for (const std::string& name : names) {
        if (name.compare(0, prefix, kNodePrefix) != 0) continue;
        const int number = SmallNumber(name.substr(prefix));
        if (number >= 0) numbers.push_back(number);
    }
    // Directory order is the file system's; the node number is the order the kernel created them in.
    std::sort(numbers.begin(), numbers.end());
    return 0;
}

int HidrawReadEntry(HidrawSyscalls& sys, const std::string& sysRoot, int number, HidrawEntry& entry) {
    const std::string name = kNodePrefix + std::to_string(number);
    std::string uevent;
    const int read = sys.ReadTextFile(
        HidrawUnderRoot(sysRoot, std::string(kClassFolder) + "/" + name + "/device/uevent"), uevent);
    if (read < 0) return read;
    bool found = false;
    HidrawEntry parsed;
    if (!ParseHidId(UeventValue(uevent, "HID_ID", found), parsed.bus, parsed.vendorId, parsed.productId) ||
        !found) {
        return -EINVAL;
    }
    parsed.number = number;
    parsed.node = kDevFolder + name;
    parsed.name = UeventValue(uevent, "HID_NAME", found);
    parsed.uniq = UeventValue(uevent, "HID_UNIQ", found);
    parsed.interfaceNumber = InterfaceOfPhys(UeventValue(uevent, "HID_PHYS", found));
    entry = parsed;
    return 0;
}

HidrawScan HidrawListDevices(std::uint16_t vendorId, std::uint16_t productId, const std::string& sysRoot,
                             HidrawSyscalls& sys) {
    HidrawScan scan;
    scan.vendorId = vendorId;
    scan.productId = productId;
    std::vector<int> numbers;
    const int listed = HidrawListNumbers(sys, sysRoot, numbers);
    if (listed == -ENOENT || (listed == 0 && numbers.empty())) {
        scan.problem = HidrawProblem::NoHidraw;
        scan.where = kClassFolder;
        return scan;
    }
    if (listed < 0) {
        scan.problem = HidrawProblem::Failed;
        scan.where = kClassFolder;
        scan.error = -listed;
        return scan;
    }
    scan.hidrawCount = static_cast<int>(numbers.size());
    for (int number : numbers) {
        HidrawDevice device;
        // A node that went away since the listing is not there any more.
        if (HidrawReadEntry(sys, sysRoot, number, device.entry) != 0) continue;
        if (device.entry.vendorId != vendorId || device.entry.productId != productId) continue;
        device.error = ProbeNode(sys, sysRoot, device.entry.node);
        device.access = AccessOf(device.error);
        scan.devices.push_back(device);
    }

    // The most hopeful finding decides (HidrawAccess is in that order): one usable node is enough.
    const auto best =
        std::min_element(scan.devices.begin(), scan.devices.end(),
                         [](const HidrawDevice& a, const HidrawDevice& b) { return a.access < b.access; });
    if (best == scan.devices.end()) {
        scan.problem = HidrawProblem::NoDevice;
        return scan;
    }
    scan.where = best->entry.node;
    scan.error = best->error;
    const HidrawProblem problems[] = {HidrawProblem::None, HidrawProblem::PermissionDenied,
                                      HidrawProblem::InUse, HidrawProblem::Failed, HidrawProblem::Failed};
    scan.problem = problems[static_cast<int>(best->access)];
    return scan;
}

std::string HidrawScanMessage(const HidrawScan& scan) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04X:%04X", static_cast<unsigned>(scan.vendorId),
                  static_cast<unsigned>(scan.productId));
    switch (scan.problem) {
        case HidrawProblem::None:
            return {};
        case HidrawProblem::NoHidraw:
            return "no hidraw device at all (" + scan.where +
                   " lists none): plug the controller in, and check that the kernel has hidraw support";
        case HidrawProblem::NoDevice:
            return "no USB controller " + std::string(ids) + " among the " +
                   std::to_string(scan.hidrawCount) +
                   " hidraw devices: check the cable, or use the GPU's I2C bus";
        case HidrawProblem::PermissionDenied:
            return "permission denied on " + scan.where + ": install the udev rule " + HIDRAW_UDEV_RULE +
                   " into /etc/udev/rules.d/, run 'udevadm control --reload-rules && udevadm trigger', "
                   "and replug the controller (or run as root)";
        case HidrawProblem::InUse:
            return scan.where + " is held by another program: close it and try again";
        case HidrawProblem::Failed:
            return "cannot use " + scan.where + ": " + std::strerror(scan.error);
    }
    return {};
}
