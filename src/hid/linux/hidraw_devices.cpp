/*
 * Finds the hidraw nodes by listing a sysfs folder, describes them by parsing their uevent text,
 * and opens a node with a lock on it. The listing yields sorted numbers; a number then goes to the
 * entry reader, which passes the uevent's values through the small parsers of the unnamed
 * namespace. System access goes through the HidrawSyscalls handed in, and its negative results are
 * returned unchanged. No state is kept between calls, so a node can vanish between its listing and
 * its reading.
 */
#include "hid/linux/hidraw_devices.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kNodePrefix = "hidraw";
constexpr const char* kDevFolder = "/dev/";
constexpr const char* kPhysInterfaceMark = "/input";
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;

// A number of at most a few digits, as sysfs writes them; -1 when it is not one.
int SmallNumber(const std::string& digits) {
    // Six digits at most keep the value well inside int, so strtol cannot overflow: "12" gives 12,
    // while "1234567" and "3a" give -1.
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return static_cast<int>(std::strtol(digits.c_str(), nullptr, kDecimalBase));
}

// Compares the key only at the start of a line, so the same text inside another value does not
// match. The first match wins. `found` tells an absent key from one with an empty value, since
// both return an empty string.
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
        // The last field runs to the end of the text, so a third colon stays inside it, stops
        // strtoul early and gets the text refused.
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
    // The outputs are written only once the three fields have passed: "0003:000004D9:00008008"
    // gives 3, 0x04D9 and 0x8008.
    bus = static_cast<std::uint16_t>(fields[0]);
    vendor = static_cast<std::uint16_t>(fields[1]);
    product = static_cast<std::uint16_t>(fields[2]);
    return true;
}

int InterfaceOfPhys(const std::string& phys) {
    // The last mark counts, and digits must follow it to the end: "usb-1/input2" gives 2,
    // "usb-1/input2/x" gives HIDRAW_NO_INTERFACE.
    const std::size_t mark = phys.rfind(kPhysInterfaceMark);
    if (mark == std::string::npos) return HIDRAW_NO_INTERFACE;
    const int number = SmallNumber(phys.substr(mark + std::strlen(kPhysInterfaceMark)));
    return number < 0 ? HIDRAW_NO_INTERFACE : number;
}

}  // namespace

std::string HidrawUnderRoot(const std::string& sysRoot, const std::string& path) {
    // `path` brings its own leading slash, so the root's trailing ones go: "/tmp/t/" gives
    // "/tmp/t/dev/hidraw3", and "/" shrinks to nothing.
    std::string root = sysRoot;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + path;
}

int HidrawListNumbers(HidrawSyscalls& sys, const std::string& sysRoot, std::vector<int>& numbers) {
    std::vector<std::string> names;
    numbers.clear();
    const int listed = sys.ListDirectory(HidrawUnderRoot(sysRoot, HIDRAW_CLASS_FOLDER), names);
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
        HidrawUnderRoot(sysRoot, std::string(HIDRAW_CLASS_FOLDER) + "/" + name + "/device/uevent"), uevent);
    if (read < 0) return read;
    bool found = false;
    // Filled as a local and copied at the end, so a failure leaves the caller's `entry` as it was.
    HidrawEntry parsed;
    if (!ParseHidId(UeventValue(uevent, "HID_ID", found), parsed.bus, parsed.vendorId, parsed.productId) ||
        !found) {
        return -EINVAL;
    }
    parsed.number = number;
    parsed.node = kDevFolder + name;
    // From here on a missing key is no error: it leaves an empty string, or HIDRAW_NO_INTERFACE
    // for HID_PHYS.
    parsed.name = UeventValue(uevent, "HID_NAME", found);
    parsed.uniq = UeventValue(uevent, "HID_UNIQ", found);
    parsed.interfaceNumber = InterfaceOfPhys(UeventValue(uevent, "HID_PHYS", found));
    entry = parsed;
    return 0;
}

int HidrawOpenLocked(HidrawSyscalls& sys, const std::string& path, HidrawLock lock, int& fd) {
    const int opened = sys.Open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) return opened;
    const int locked = sys.Flock(opened, (lock == HidrawLock::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    if (locked < 0) {
        // The caller gets no descriptor on this path, so it must be closed here or it would leak.
        sys.Close(opened);
        return locked;
    }
    fd = opened;
    return 0;
}
