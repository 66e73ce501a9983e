/*
 * Drives one hidraw node: Open finds it by its ids, locks it and stores its report layout, and the
 * transfers then take their report lengths from that layout. WriteBlock cuts a block into reports
 * and sends them through HidrawWriteReport; ReadBlock alternates Poll and ReadReport and lets
 * HidBlockRead gather the bytes and keep the time. An m_fd of -1 means closed, and the transfers
 * test it before touching the node. Results of system calls arrive as -errno and are stored with
 * the sign turned in m_openErrno and m_blockErrno.
 */
#include "hid/linux/hidraw_usb_dev.h"

#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/clock.h"
#include "hid/linux/hidraw_devices.h"

HidrawLayoutResult HidrawReadLayout(HidrawSyscalls& sys, int fd, HidReportLayout& layout) {
    int size = 0;
    if (sys.Ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) return HidrawLayoutResult::Unreadable;
    // The bound keeps the kernel's copy within the descriptor's value array.
    if (size < 0 || size >= HID_MAX_DESCRIPTOR_SIZE) return HidrawLayoutResult::Malformed;
    auto descriptor = std::make_unique<hidraw_report_descriptor>();
    // The kernel copies as many bytes as `size` asks for, so it must be set before the call.
    descriptor->size = static_cast<std::uint32_t>(size);
    if (sys.Ioctl(fd, HIDIOCGRDESC, descriptor.get()) < 0) return HidrawLayoutResult::Unreadable;
    // Counted into a local, so the caller's layout changes only when the whole descriptor was
    // understood.
    HidReportLayout counted;
    if (!HidParseReportDescriptor(descriptor->value, static_cast<std::size_t>(size), counted))
        return HidrawLayoutResult::Malformed;
    layout = counted;
    return HidrawLayoutResult::Ok;
}

int HidrawWriteReport(HidrawSyscalls& sys, int fd, const HidReportLayout& layout, const std::uint8_t* report,
                      std::uint32_t length) {
    // Read before the length is checked, so the report must hold at least one byte.
    const std::uint8_t id = report[0];
    // Without numbered reports only id 0 has a length: a first byte of 5 then gives 0 and ends in
    // -EINVAL.
    const std::uint32_t reportLength = layout.numbered || id == 0 ? layout.OutputLength(id) : 0;
    if (reportLength == 0 || length < reportLength) return -EINVAL;
    ssize_t n = 0;
    do {
        n = sys.Write(fd, report, reportLength);
    } while (n == -EINTR);
    if (n < 0) return static_cast<int>(n);
    // hidraw hands the device the whole report or nothing.
    return static_cast<std::uint32_t>(n) == reportLength ? 0 : -EIO;
}

HidrawUsbDev::HidrawUsbDev(HidrawSyscalls& sys, std::string sysRoot, std::uint32_t readTimeoutMs)
    : m_sys(sys), m_sysRoot(std::move(sysRoot)), m_readTimeoutMs(readTimeoutMs) {}

// Any earlier node is closed first, even if this open then fails. A node that cannot be opened or
// confirmed is passed over for the next one, while a held lock or an unusable descriptor ends the
// search at once.
std::uint8_t HidrawUsbDev::Open(std::uint16_t vendorId, std::uint16_t productId) {
    Close();
    m_failedNode.clear();
    std::vector<int> numbers;
    HidrawListNumbers(m_sys, m_sysRoot, numbers);
    for (int number : numbers) {
        HidrawEntry entry;
        if (HidrawReadEntry(m_sys, m_sysRoot, number, entry) != 0 || entry.vendorId != vendorId ||
            entry.productId != productId)
            continue;
        // Set before the attempt, so that each failing way out leaves the name of the last
        // matching node tried.
        m_failedNode = entry.node;
        int fd = -1;
        int error =
            -HidrawOpenLocked(m_sys, HidrawUnderRoot(m_sysRoot, entry.node), HidrawLock::Exclusive, fd);
        if (error == EWOULDBLOCK) {
            m_openErrno = error;
            return HIDSTAT_IN_USE;
        }
        if (error != 0) {
            m_openErrno = error;
            continue;
        }
        // The ids matched so far came from HidrawReadEntry; the opened node is now asked itself,
        // and a mismatch counts as ENODEV.
        hidraw_devinfo info{};
        const int asked = m_sys.Ioctl(fd, HIDIOCGRAWINFO, &info);
        error = asked < 0 ? -asked : 0;
        // hidraw_devinfo holds the ids as signed 16-bit values. Without the cast an id of 0xF000
        // would read as -4096 and never equal 61440.
        if (error == 0 && (static_cast<std::uint16_t>(info.vendor) != vendorId ||
                           static_cast<std::uint16_t>(info.product) != productId))
            error = ENODEV;
        if (error != 0) {
            m_sys.Close(fd);
            m_openErrno = error;
            continue;
        }
        if (HidrawReadLayout(m_sys, fd, m_layout) != HidrawLayoutResult::Ok ||
            !HidReportLengthsUsable(m_layout.InputReportLength(), m_layout.OutputReportLength())) {
            m_sys.Close(fd);
            // The layout may already be filled in when its lengths are refused; the reset keeps
            // the length getters from reporting them.
            m_layout = HidReportLayout();
            return HIDSTAT_OTHER;
        }
        m_fd = fd;
        m_node = entry.node;
        m_failedNode.clear();
        return HIDSTAT_OK;
    }
    return HIDSTAT_NO_DEVICE;
}

// May be called repeatedly, as Open and the destructor do: with m_fd at -1 nothing is closed
// twice. The layout and the stored errno values stay.
void HidrawUsbDev::Close() {
    if (m_fd >= 0) m_sys.Close(m_fd);
    m_fd = -1;
    m_node.clear();
}

std::uint8_t HidrawUsbDev::WriteBlock(const std::uint8_t* data, std::uint32_t length) {
    m_blockErrno = 0;
    if (m_fd < 0) return HIDSTAT_NOT_OPEN;
    for (std::uint32_t offset = 0; offset < length;) {
        std::uint8_t report[HID_REPORT_BUFFER];
        // HidOutputReport fills one report from the block at this offset and returns how far to
        // advance.
        offset += HidOutputReport(data, length, offset, report);
        const int written = HidrawWriteReport(m_sys, m_fd, m_layout, report, OutputReportLength());
        if (written != 0) {
            // The block stops at the first failing report; those before it have already been sent.
            m_blockErrno = -written;
            return HIDSTAT_IO_ERROR;
        }
    }
    return HIDSTAT_OK;
}

int HidrawUsbDev::ReadReport(std::uint32_t& bytes) {
    const std::uint32_t length = InputReportLength();
    // hidraw hands a report of a descriptor without ids over without an id byte: a 0 stands there instead.
    const std::uint32_t skip = m_layout.numbered ? 0 : 1;
    ssize_t n = 0;
    do {
        n = m_sys.Read(m_fd, m_report + skip, length - skip);
    } while (n == -EINTR);
    if (n < 0) return static_cast<int>(n);
    if (skip != 0) m_report[0] = 0;
    // Clears what a short report left of the previous one. With a length of 65, skip 1 and n 10,
    // bytes 0 to 10 are set and the remaining 54 from index 11 become 0.
    std::memset(m_report + skip + n, 0, length - skip - static_cast<std::uint32_t>(n));
    bytes = length;
    return 0;
}

// Each turn waits for the time HidBlockRead still allows, then takes at most one report. What
// arrived before a time-out or an error is still counted in `delivered`.
std::uint8_t HidrawUsbDev::ReadBlock(std::uint8_t* data, std::uint32_t length, std::uint32_t& delivered) {
    HidBlockRead read(data, length, m_readTimeoutMs, fw::NowMicros());
    m_blockErrno = 0;
    std::uint8_t result = HIDSTAT_OK;
    bool over = false;
    while (!read.Full() && !over) {
        // Each turn is taken as the last unless a branch below clears this: a signal, a report
        // after which Take wants more, or an empty read despite POLLIN.
        over = true;
        if (m_fd < 0) {
            result = HIDSTAT_NOT_OPEN;
            break;
        }
        pollfd node = {m_fd, POLLIN, 0};
        // The wait is unsigned; a value above INT_MAX would turn negative as an int, which poll
        // takes as waiting without limit.
        const int ready = m_sys.Poll(
            &node, 1, static_cast<int>(std::min<std::uint32_t>(read.WaitMs(fw::NowMicros()), INT_MAX)));
        std::uint32_t bytes = 0;
        // `got` is also 0 when nothing was read, so the tests of `ready` must come before the test
        // of `got`.
        const int got = ready > 0 ? ReadReport(bytes) : 0;
        if (ready == -EINTR) {
            over = false;
        } else if (ready < 0) {
            m_blockErrno = -ready;
            result = HIDSTAT_IO_ERROR;
        } else if (ready == 0) {
            result = read.SilenceStatus();
        } else if (got == 0) {
            over = read.Take(m_report, bytes, fw::NowMicros());
            if (over) result = read.SilenceStatus();
        } else if (got == -EAGAIN && (node.revents & POLLIN) != 0) {
            over = false;
        } else {
            // Hung up (unplugged) with nothing left to read: hidraw then answers a read with EIO, and a
            // read that would wait on a node that polled without input is taken for the same.
            m_blockErrno = got == -EAGAIN ? EIO : -got;
            result = HIDSTAT_IO_ERROR;
        }
    }
    delivered = read.Delivered();
    return result;
}

std::uint8_t HidrawUsbDev::FlushInput() {
    if (m_fd < 0) return HIDSTAT_BAD_HANDLE;
    std::vector<std::uint8_t> scratch(HID_REPORT_MAX_BYTES + 1);
    // The bound ends the loop even if the device keeps sending; an interrupted read uses up a turn
    // too.
    for (int report = 0; report < HIDRAW_BUFFER_SIZE; ++report) {
        const ssize_t n = m_sys.Read(m_fd, scratch.data(), scratch.size());
        // The node is non-blocking, so EAGAIN means that the queue is empty.
        if (n == -EAGAIN) break;
        if (n == -EINTR) continue;
        if (n < 0) return HIDSTAT_OTHER;
    }
    return HIDSTAT_OK;
}

std::uint8_t HidrawUsbDev::ReadBlockOnce(std::uint8_t* data, std::uint32_t length, std::uint32_t& delivered,
                                         int& systemError) {
    const std::uint8_t status = ReadBlock(data, length, delivered);
    // ReadBlock resets m_blockErrno at its start, so this value belongs to this transfer and is 0
    // after a time-out.
    systemError = m_blockErrno;
    return status;
}

std::uint8_t HidrawUsbDev::WriteBlockOnce(const std::uint8_t* data, std::uint32_t length, int& systemError) {
    const std::uint8_t status = WriteBlock(data, length);
    systemError = m_blockErrno;
    return status;
}
