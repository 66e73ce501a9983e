/*
 * Plays the kernel's side of hidraw for tests: device nodes under a private root, with a real
 * sysfs tree on disk, and open files, locks and report queues in memory. AddNode writes the tree,
 * which the directory and text reads then serve through the libc implementation. Input waits in a
 * node's arrivals, or in its device, until Pump copies it into the queue of each file open on that
 * node; Read and Poll see only those queues. Time is the framework's clock, moved on by Poll when
 * nothing is ready. Failures come back as negative errno values, and misuse by the caller is also
 * noted as a violation.
 */
#include "fakes/hidraw/fake_hidraw.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "framework/clock.h"
#include "hid/hid_report_descriptor.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMicrosPerMilli = 1000;
constexpr int kHidrawMajor = 236;

// The arguments a format does not use are ignored by snprintf, which lets one signature serve up
// to four numbers. Text beyond 159 characters is cut, so strings of free length, such as names,
// are joined on outside.
std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Rounds up, so 1 and 1000 microseconds both give 1 ms and 1001 gives 2. Rounding down would turn
// a remainder below a millisecond into a step of 0, and Poll would loop without time moving.
std::uint32_t CeilMs(std::uint64_t micros) {
    return static_cast<std::uint32_t>((micros + kMicrosPerMilli - 1) / kMicrosPerMilli);
}

}  // namespace

std::vector<std::uint8_t> FakeVendorReportDescriptor(std::uint8_t reportId, std::uint16_t inputLength,
                                                     std::uint16_t outputLength) {
    // Appends the Report Count item. The length includes the report id byte, which is not a field,
    // hence the minus one; a length of 0 would wrap to 65535. A length of 64 gives 95 3F; a length
    // of 301 has 300 fields, too many for one byte, and gives 96 2C 01, low byte first.
    auto count = [](std::vector<std::uint8_t>& d, std::uint16_t bytes) {
        const auto fields = static_cast<std::uint16_t>(bytes - 1);
        if (fields <= 0xFF) {
            d.insert(d.end(), {0x95, static_cast<std::uint8_t>(fields)});
        } else {
            d.insert(d.end(),
                     {0x96, static_cast<std::uint8_t>(fields), static_cast<std::uint8_t>(fields >> 8)});
        }
    };
    std::vector<std::uint8_t> d = {
        0x06, 0x00,     0xFF,  // Usage Page (vendor defined 0xFF00)
        0x09, 0x01,            // Usage (1)
        0xA1, 0x01,            // Collection (Application)
        0x85, reportId,        //   Report ID
        0x15, 0x00,            //   Logical Minimum (0)
        0x26, 0xFF,     0x00,  //   Logical Maximum (255)
        0x75, 0x08,            //   Report Size (8)
    };
    count(d, inputLength);
    d.insert(d.end(), {0x09, 0x01, 0x81, 0x02});  // Usage (1), Input (Data, Variable, Absolute)
    count(d, outputLength);
    d.insert(d.end(), {0x09, 0x01, 0x91, 0x02});  // Usage (1), Output (Data, Variable, Absolute)
    d.push_back(0xC0);                            // End Collection
    return d;
}

FakeHidrawKernel::FakeHidrawKernel(std::string sysRoot) : m_root(std::move(sysRoot)) {
    while (!m_root.empty() && m_root.back() == '/') m_root.pop_back();
}

// A negative number picks the lowest one never used: unplugged nodes stay in m_nodes, so their
// numbers are not handed out again. An explicit number must not belong to a node still present,
// because creating its links a second time throws.
int FakeHidrawKernel::AddNode(FakeHidrawNode config, int number) {
    if (number < 0) {
        number = 0;
        while (m_nodes.count(number) != 0) ++number;
    }
    const unsigned n = static_cast<unsigned>(number);
    const unsigned port = config.port != 0 ? static_cast<unsigned>(config.port) : n + 1;
    // For node 0 on bus 3 with ids 04D9 and 8008 this gives 0003:04D9:8008.0001. The suffix is the
    // node number plus one, which keeps two devices with equal ids apart.
    const std::string hidName =
        Format("%04X:%04X:%04X.%04X", config.bus, config.vendorId, config.productId, n + 1);
    std::string parent;
    std::string phys;
    if (config.interfaceNumber == kFakeNotUsb) {
        parent = Format("devices/platform/i2c_designware.%u/i2c-%u/i2c-FAKE%04u:00", n, n, n);
        phys = Format("i2c-FAKE%04u:00", n);
    } else {
        const auto mi = static_cast<unsigned>(config.interfaceNumber);
        parent = Format("devices/pci0000:00/0000:00:14.0/usb1/1-%u/1-%u:1.%u", port, port, mi);
        phys = Format("usb-0000:00:14.0-%u/input%u", port, mi);
    }
    const std::string nodeName = "hidraw" + std::to_string(number);
    const fs::path sys = fs::path(m_root) / "sys";
    const fs::path deviceFolder = sys / parent / hidName;
    fs::create_directories(deviceFolder / "hidraw" / nodeName);
    WriteText(
        deviceFolder / "uevent",
        "DRIVER=hid-generic\n" +
            Format("HID_ID=%04X:%08X:%08X\n", config.bus, config.vendorId, config.productId) +
            "HID_NAME=" + config.name + "\nHID_PHYS=" + phys + "\nHID_UNIQ=" + config.uniq + "\n" +
            Format("MODALIAS=hid:b%04Xg0001v%08Xp%08X\n", config.bus, config.vendorId, config.productId));
    WriteText(deviceFolder / "hidraw" / nodeName / "uevent",
              Format("MAJOR=%u\nMINOR=%u\n", kHidrawMajor, n) + "DEVNAME=" + nodeName + "\n");
    // Link targets are resolved from the folder that holds the link: three steps up from
    // hidraw/hidrawN lead to the parent of the device folder. Relative targets keep the tree valid
    // under whatever root the test chose.
    fs::create_directory_symlink("../../../" + hidName, deviceFolder / "hidraw" / nodeName / "device");
    fs::create_directories(sys / "class" / "hidraw");
    const fs::path classLink = sys / "class" / "hidraw" / nodeName;
    fs::create_directory_symlink("../../" + parent + "/" + hidName + "/hidraw/" + nodeName, classLink);

    // The configuration is moved only here, after the names and files above have been built from
    // it.
    Node node;
    node.config = std::move(config);
    node.deviceFolder = deviceFolder.string();
    node.classLink = classLink.string();
    m_nodes[number] = std::move(node);
    return number;
}

void FakeHidrawKernel::QueueInput(int number, std::vector<std::uint8_t> report, std::uint32_t delayMs) {
    const std::uint64_t at = fw::NowMicros() + std::uint64_t{delayMs} * kMicrosPerMilli;
    std::deque<Arrival>& arrivals = m_nodes.at(number).arrivals;
    // Keeps arrivals sorted by time, as Pump looks only at the front. upper_bound puts a report
    // behind those due at the same moment: with 5, 5 and 9 ms queued, a new one at 5 ms becomes
    // the third, so equal times keep the order of the calls.
    auto place = std::upper_bound(arrivals.begin(), arrivals.end(), at,
                                  [](std::uint64_t t, const Arrival& a) { return t < a.atMicros; });
    arrivals.insert(place, Arrival{std::move(report), at});
}

void FakeHidrawKernel::Unplug(int number, std::uint32_t afterMs) {
    m_nodes.at(number).unplugAt = fw::NowMicros() + std::uint64_t{afterMs} * kMicrosPerMilli;
    // Pumping at once makes a delay of 0 take the node away before this returns.
    Pump();
}

// Stands for another program with the node open. Its file gets a negative key, which FileOf
// refuses and OpenDescriptors leaves out, while Flock still meets its lock.
void FakeHidrawKernel::Hold(int number, bool exclusive) {
    m_files[m_nextHolder--] = File{number, O_RDWR, exclusive ? LOCK_EX : LOCK_SH, {}};
}

// Drops all the holders of the node, shared and exclusive alike; descriptors opened through Open
// stay.
void FakeHidrawKernel::Release(int number) {
    for (auto it = m_files.begin(); it != m_files.end();) {
        it = it->first < 0 && it->second.node == number ? m_files.erase(it) : std::next(it);
    }
}

const std::vector<std::vector<std::uint8_t>>& FakeHidrawKernel::Writes(int number) const {
    return m_nodes.at(number).writes;
}

int FakeHidrawKernel::OpenDescriptors() const {
    const auto files =
        std::count_if(m_files.begin(), m_files.end(), [](const auto& f) { return f.first >= 0; });
    return static_cast<int>(files);
}

FakeHidrawKernel::File* FakeHidrawKernel::FileOf(int fd) {
    if (fd < 0) return nullptr;
    auto it = m_files.find(fd);
    return it == m_files.end() ? nullptr : &it->second;
}

// Takes the node out of sysfs but keeps its entry in m_nodes, because open files still refer to it
// and must get their errors, and tests may still ask for its writes. Errors of the removal are
// ignored.
void FakeHidrawKernel::Remove(Node& node) {
    node.present = false;
    std::error_code ignored;
    fs::remove(node.classLink, ignored);
    fs::remove_all(node.deviceFolder, ignored);
}

// Each open file has a queue of its own, so a report read through one descriptor is still there
// for the others. A full queue loses the new report, not the oldest.
void FakeHidrawKernel::Deliver(int number, const std::vector<std::uint8_t>& report) {
    for (auto& [fd, file] : m_files) {
        if (file.node == number && file.queue.size() < kFakeQueueReports) file.queue.push_back(report);
    }
}

// Brings the nodes up to the present time. Nothing runs in the background, so Open, Read and Poll
// call this before they look at any state. A due unplug is handled first, and reports still
// waiting in that node's arrivals are then not delivered.
void FakeHidrawKernel::Pump() {
    const std::uint64_t now = fw::NowMicros();
    for (auto& [number, node] : m_nodes) {
        if (!node.present) continue;
        if (node.unplugAt && *node.unplugAt <= now) {
            Remove(node);
            continue;
        }
        while (!node.arrivals.empty() && node.arrivals.front().atMicros <= now) {
            Deliver(number, node.arrivals.front().report);
            node.arrivals.pop_front();
        }
        if (node.config.device != nullptr) {
            // A device may have several reports ready, so it is drained until it has none.
            while (std::optional<std::vector<std::uint8_t>> report = node.config.device->TakeInput())
                Deliver(number, *report);
        }
    }
}

bool FakeHidrawKernel::UnderRoot(const std::string& path, const char* folder) const {
    const std::string prefix = m_root + folder;
    return path.compare(0, prefix.size(), prefix) == 0;
}

int FakeHidrawKernel::Open(const std::string& path, int flags) {
    Pump();
    if (!UnderRoot(path, "/dev/")) {
        Violation("open outside the root's /dev: " + path);
        return -ENOENT;
    }
    const std::string name = path.substr(m_root.size() + std::strlen("/dev/"));
    int number = -1;
    for (const auto& [n, node] : m_nodes) {
        // The whole name is compared, so hidraw1 does not match hidraw10, and an unplugged node is
        // no longer found.
        if (node.present && name == "hidraw" + std::to_string(n)) number = n;
    }
    if (number < 0) return -ENOENT;
    if (m_nodes.at(number).config.accessDenied) return -EACCES;
    const int fd = m_nextFd++;
    m_files[fd] = File{number, flags, 0, {}};
    return fd;
}

int FakeHidrawKernel::Close(int fd) {
    if (FileOf(fd) != nullptr) {
        m_files.erase(fd);
        return 0;
    }
    Violation("close of descriptor " + std::to_string(fd) + ", which is not open");
    return -EBADF;
}

// Hands out one report per call; what does not fit in the buffer is lost with it. Reports queued
// before an unplug can still be read, and -EIO comes only once the queue is empty.
ssize_t FakeHidrawKernel::Read(int fd, void* buffer, std::size_t length) {
    File* file = FileOf(fd);
    if (file == nullptr || (file->flags & O_ACCMODE) == O_WRONLY) return -EBADF;
    Pump();
    if (file->queue.empty()) {
        if (!NodeOf(*file).present) return -EIO;
        if ((file->flags & O_NONBLOCK) == 0)
            Violation("a blocking read with nothing queued would wait for ever");
        return -EAGAIN;
    }
    const std::vector<std::uint8_t> report = std::move(file->queue.front());
    file->queue.pop_front();
    const std::size_t n = std::min(length, report.size());
    std::memcpy(buffer, report.data(), n);
    return static_cast<ssize_t>(n);
}

// The first byte is the report id, so a write needs at least two bytes. The declared length, which
// counts the id, is an upper limit: a shorter report is accepted and recorded as it was written,
// without padding.
ssize_t FakeHidrawKernel::Write(int fd, const void* data, std::size_t length) {
    File* file = FileOf(fd);
    if (file == nullptr || (file->flags & O_ACCMODE) == O_RDONLY) return -EBADF;
    Node& node = NodeOf(*file);
    if (!node.present) return -ENODEV;
    if (length < 2 || length > HID_REPORT_MAX_BYTES) return -EINVAL;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    auto declared = node.config.outputReports.find(bytes[0]);
    if (declared == node.config.outputReports.end()) {
        Violation(
            Format("write of report id 0x%02X, which the device declares no output report for", bytes[0]));
        return -EPIPE;
    }
    if (length > declared->second) {
        Violation(Format("write of %u bytes to report 0x%02X of %u bytes", static_cast<unsigned>(length),
                         bytes[0], static_cast<unsigned>(declared->second)));
        return -EPIPE;
    }
    std::vector<std::uint8_t> report(bytes, bytes + length);
    // Recorded before the device sees it, so the list is already complete when the device reacts.
    node.writes.push_back(report);
    if (node.config.device != nullptr) node.config.device->OnOutputReport(report);
    return static_cast<ssize_t>(length);
}

short FakeHidrawKernel::Events(int fd) {
    File* file = FileOf(fd);
    if (file == nullptr) return POLLNVAL;
    // hidraw is always writable; a write blocks in the USB core, not in poll.
    short events = POLLOUT | POLLWRNORM;
    if (!file->queue.empty()) events |= POLLIN | POLLRDNORM;
    if (!NodeOf(*file).present) events |= POLLERR | POLLHUP;
    return events;
}

// Returns the number of ready entries, or 0 at the time-out. A time-out of 0 checks once, and a
// negative one sets no deadline. Each round pumps, checks the entries, then moves time to the next
// event that could change the result.
int FakeHidrawKernel::Poll(pollfd* fds, std::size_t count, int timeoutMs) {
    std::optional<std::uint64_t> deadline;
    if (timeoutMs >= 0) deadline = fw::NowMicros() + static_cast<std::uint64_t>(timeoutMs) * kMicrosPerMilli;
    for (;;) {
        Pump();
        int ready = 0;
        for (std::size_t i = 0; i < count; ++i) {
            fds[i].revents = 0;
            if (fds[i].fd < 0) continue;
            // Error, hang-up and invalid descriptor are reported even when the caller did not ask
            // for them, as poll does.
            fds[i].revents =
                static_cast<short>(Events(fds[i].fd) & (fds[i].events | POLLERR | POLLHUP | POLLNVAL));
            if (fds[i].revents != 0) ++ready;
        }
        const std::uint64_t now = fw::NowMicros();
        if (ready > 0 || (deadline && now >= *deadline)) return ready;

        // Nothing is ready: wait until something can change.
        std::optional<std::uint64_t> next = deadline;
        // The step ends at the earliest of the deadline, the next arrival and the next unplug.
        // With a deadline in 100 ms and a report due in 30 ms it is 30 ms, and the next round's
        // Pump delivers the report.
        int waiter = -1;
        for (std::size_t i = 0; i < count; ++i) {
            File* file = FileOf(fds[i].fd);
            if (file == nullptr) continue;
            const Node& node = NodeOf(*file);
            if (!node.arrivals.empty() && (!next || node.arrivals.front().atMicros < *next))
                next = node.arrivals.front().atMicros;
            if (node.unplugAt && (!next || *node.unplugAt < *next)) next = node.unplugAt;
            if (node.config.device != nullptr && waiter < 0) waiter = file->node;
        }
        if (!next) {
            Violation("a poll without a time-out that nothing can end would wait for ever");
            return 0;
        }
        const std::uint32_t stepMs = CeilMs(*next - now);
        // Where a polled node has a device behind it, the wait is left to the first such device,
        // which can end it early with a report. If it returns none, the loop relies on the clock
        // having moved.
        if (waiter >= 0) {
            if (std::optional<std::vector<std::uint8_t>> report =
                    m_nodes.at(waiter).config.device->WaitInput(stepMs))
                Deliver(waiter, *report);
        } else {
            fw::SleepMs(stepMs);
        }
    }
}

int FakeHidrawKernel::Ioctl(int fd, unsigned long request, void* argument) {
    File* file = FileOf(fd);
    if (file == nullptr) return -EBADF;
    const Node& node = NodeOf(*file);
    if (!node.present) return -ENODEV;
    const std::vector<std::uint8_t>& descriptor = node.config.descriptor;
    switch (request) {
        case HIDIOCGRDESCSIZE:
            *static_cast<int*>(argument) = static_cast<int>(descriptor.size());
            return 0;
        case HIDIOCGRDESC: {
            auto* out = static_cast<hidraw_report_descriptor*>(argument);
            // The kernel copies as many bytes as the caller's size asks for, at most the descriptor.
            if (out->size > HID_MAX_DESCRIPTOR_SIZE - 1) return -EINVAL;
            // A caller that asks for fewer bytes gets the start of the descriptor; one that asks
            // for more finds the rest of its buffer untouched.
            std::memcpy(out->value, descriptor.data(), std::min<std::size_t>(out->size, descriptor.size()));
            return 0;
        }
        case HIDIOCGRAWINFO: {
            auto* info = static_cast<hidraw_devinfo*>(argument);
            info->bustype = node.config.bus;
            // The kernel's structure has signed 16-bit ids, so 0x8008 arrives as -32760 and the
            // caller must cast it back to unsigned before comparing.
            info->vendor = static_cast<std::int16_t>(node.config.vendorId);
            info->product = static_cast<std::int16_t>(node.config.productId);
            return 0;
        }
        default:
            return -ENOTTY;
    }
}

// Locks belong to the open file, not to the process, so two descriptors on one node can conflict.
// Shared locks coexist; an exclusive one on either side refuses the request. A refusal leaves the
// lock this file already had.
int FakeHidrawKernel::Flock(int fd, int operation) {
    File* file = FileOf(fd);
    if (file == nullptr) return -EBADF;
    const int kind = operation & ~LOCK_NB;
    if (kind == LOCK_UN) {
        file->lock = 0;
        return 0;
    }
    if (kind != LOCK_SH && kind != LOCK_EX) return -EINVAL;
    for (const auto& [other, held] : m_files) {
        // The file's own lock is skipped, which lets it change from shared to exclusive when no
        // other file holds one.
        if (other == fd || held.node != file->node || held.lock == 0) continue;
        if (kind == LOCK_EX || held.lock == LOCK_EX) {
            if ((operation & LOCK_NB) == 0) Violation("a blocking lock that another file holds would wait");
            return -EWOULDBLOCK;
        }
    }
    file->lock = kind;
    return 0;
}

// Only the path check is added here; the listing itself comes from the real folders AddNode made.
// The check keeps a test from reading the sysfs of the machine it runs on.
int FakeHidrawKernel::ListDirectory(const std::string& path, std::vector<std::string>& names) {
    if (!UnderRoot(path, "/sys/")) {
        Violation("sysfs read outside the root: " + path);
        return -ENOENT;
    }
    return LibcHidrawSyscalls::ListDirectory(path, names);
}

int FakeHidrawKernel::ReadTextFile(const std::string& path, std::string& text) {
    if (!UnderRoot(path, "/sys/")) {
        Violation("sysfs read outside the root: " + path);
        return -ENOENT;
    }
    return LibcHidrawSyscalls::ReadTextFile(path, text);
}

}  // namespace sim
