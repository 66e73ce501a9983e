// A model of the kernel's hidraw driver behind the hidraw backend's system calls (HidrawSyscalls), for
// native tests with no kernel device: a sysfs tree written into a folder (the system root), /dev/hidrawN
// nodes that open, lock, read, write, poll and answer the hidraw ioctls as the kernel does, and the USB
// devices behind the nodes.
//
// Contract
// - Sysfs is real: AddNode writes a node's entries under the root as the kernel lays them out (the class
//   link, the HID device's folder with its uevent), ListDirectory and ReadTextFile read them with the C
//   library, and an unplug removes them.
// - Device nodes are the model's own descriptors (from kFakeFirstFd); no real descriptor is
//   touched. Opening a path that is not a present node under the root answers -ENOENT; a node marked
//   accessDenied answers -EACCES, as a node without a udev rule does.
// - Each open file has its own queue of input reports, filled only while it is open, of at most
//   kFakeQueueReports (the newest is dropped when it is full); a read takes one whole report, cut to the
//   read's length. flock locks are per open file: LOCK_EX excludes every other lock, LOCK_SH an exclusive
//   one.
// - A write must be 2 to HID_REPORT_MAX_BYTES bytes (-EINVAL otherwise). The device takes it only when its
//   first byte is the id of an output report it declares (outputReports; 0 for a device without ids) and
//   it is no longer than that report; otherwise it stalls the transfer (-EPIPE) and the model notes it.
// - After an unplug: poll answers POLLHUP | POLLERR (and POLLIN while reports are still queued), reads
//   give the queued reports and then -EIO, writes and ioctls -ENODEV.
// - The model notes in Violations() what would hang or harm on a real system, and answers with an error:
//   a blocking read with nothing queued, a blocking lock that another file holds, a poll without limit
//   that nothing can end, closing a descriptor that is not open, a refused write, and any path outside
//   the root's /dev and /sys.
// - Time is the framework's clock. A poll that finds nothing ready waits through fw::SleepMs: to the next
//   report's arrival or the next unplug, or by its whole time-out. When a polled node has a device
//   (FakeHidrawDevice), the device does that waiting and may bring a report before it ends.
// Thread rules: one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hid/linux/hidraw_syscalls.h"

namespace sim {

// The USB device behind a node.
class FakeHidrawDevice {
  public:
    virtual ~FakeHidrawDevice() = default;
    // A report the device took from the host, report id first.
    virtual void OnOutputReport(const std::vector<std::uint8_t>& report) = 0;
    // The next input report the device has sent by now; none when nothing more has been sent.
    virtual std::optional<std::vector<std::uint8_t>> TakeInput() = 0;
    // Waits at most `timeoutMs` on the framework's clock for the next input report: to its arrival, or the
    // whole time-out when none comes.
    virtual std::optional<std::vector<std::uint8_t>> WaitInput(std::uint32_t timeoutMs) = 0;
};

constexpr int kFakeNotUsb = -1;
constexpr int kFakeFirstFd = 100;
// hidraw's ring per open file keeps one slot free.
constexpr std::size_t kFakeQueueReports = 63;

struct FakeHidrawNode {
    std::uint16_t bus = 0x0003;
    std::uint16_t vendorId = 0x04D9;
    std::uint16_t productId = 0x8008;
    std::string name = "USB HID 04d9:8008";
    std::string uniq;         // HID_UNIQ: the USB serial number string
    int interfaceNumber = 0;  // kFakeNotUsb: a device on another bus (no "/inputN" in HID_PHYS)
    int port = 0;             // the USB port; 0: one of its own. Interfaces of one device share it.
    std::vector<std::uint8_t> descriptor;
    // The output reports the device takes: report id -> bytes, id included.
    std::map<std::uint8_t, std::size_t> outputReports;
    bool accessDenied = false;
    FakeHidrawDevice* device = nullptr;
};

// A vendor-defined report descriptor of one input and one output report with `reportId`, of the given
// lengths (id byte included), 8-bit fields, as small USB HID bridges declare them.
std::vector<std::uint8_t> FakeVendorReportDescriptor(std::uint8_t reportId, std::uint16_t inputLength,
                                                     std::uint16_t outputLength);

class FakeHidrawKernel final : public LibcHidrawSyscalls {
  public:
    // `sysRoot`: an existing, empty folder.
    explicit FakeHidrawKernel(std::string sysRoot);

    // --- the scene ------------------------------------------------------------------------------------
    // Creates hidrawN (`number`, or the lowest free one when -1) and answers N.
    int AddNode(FakeHidrawNode node, int number = -1);
    // The report arrives at the node `delayMs` from now.
    void QueueInput(int number, std::vector<std::uint8_t> report, std::uint32_t delayMs = 0);
    // The device is unplugged `afterMs` from now.
    void Unplug(int number, std::uint32_t afterMs = 0);
    // Another program opens the node and takes an exclusive or shared lock on it; Release lets go.
    void Hold(int number, bool exclusive);
    void Release(int number);

    // --- what happened ---------------------------------------------------------------------------------
    // Every write the device took, as written.
    const std::vector<std::vector<std::uint8_t>>& Writes(int number) const;
    // Descriptors the backend holds open.
    int OpenDescriptors() const;
    const std::vector<std::string>& Violations() const { return m_violations; }

    // --- the system calls ------------------------------------------------------------------------------
    int Open(const std::string& path, int flags) override;
    int Close(int fd) override;
    ssize_t Read(int fd, void* buffer, std::size_t length) override;
    ssize_t Write(int fd, const void* data, std::size_t length) override;
    int Poll(pollfd* fds, std::size_t count, int timeoutMs) override;
    int Ioctl(int fd, unsigned long request, void* argument) override;
    int Flock(int fd, int operation) override;
    int ListDirectory(const std::string& path, std::vector<std::string>& names) override;
    int ReadTextFile(const std::string& path, std::string& text) override;

  private:
    struct Arrival {
        std::vector<std::uint8_t> report;
        std::uint64_t atMicros;
    };
    struct Node {
        FakeHidrawNode config;
        std::string deviceFolder;  // the HID device's sysfs folder
        std::string classLink;
        bool present = true;
        std::optional<std::uint64_t> unplugAt;
        std::deque<Arrival> arrivals;
        std::vector<std::vector<std::uint8_t>> writes;
    };
    struct File {
        int node;
        int flags;
        int lock = 0;  // 0, LOCK_SH or LOCK_EX
        std::deque<std::vector<std::uint8_t>> queue;
    };

    File* FileOf(int fd);
    Node& NodeOf(const File& file) { return m_nodes.at(file.node); }
    void Pump();
    void Deliver(int number, const std::vector<std::uint8_t>& report);
    void Remove(Node& node);
    short Events(int fd);
    bool UnderRoot(const std::string& path, const char* folder) const;
    void Violation(std::string what) { m_violations.push_back(std::move(what)); }

    std::string m_root;
    std::map<int, Node> m_nodes;
    std::map<int, File> m_files;  // negative descriptors: files other programs hold
    int m_nextFd = kFakeFirstFd;
    int m_nextHolder = -1;
    std::vector<std::string> m_violations;
};

}  // namespace sim
