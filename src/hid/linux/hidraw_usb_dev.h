// The USB controller through one hidraw node, in hidraw's own terms: open, flock, poll, read and write on
// a file descriptor, through HidrawSyscalls (so the tests put a model of the kernel there).
//
// Contract
// - Open takes the first node of the vendor and product id (in node order, as hidraw_devices.h lists
//   them) that opens for reading and writing and is the device HIDIOCGRAWINFO says. The node is locked with
//   an exclusive flock, never waiting: a node whose lock another open file holds answers HIDSTAT_IN_USE (a
//   lock binds only programs that take it: another Drevik). HIDSTAT_OTHER: the report descriptor cannot
//   be had or counted, or its report lengths do not fit the buffers (HidReportLengthsUsable); the node is
//   then closed again. HIDSTAT_NO_DEVICE: no such node opened (OpenErrno() tells why the last one did not).
// - Report lengths are counted from the descriptor as hid_report_descriptor.h says. A write sends
//   HID_REPORT_ID's own output report length; a device whose descriptor has no such report refuses every
//   write. A read takes one report of the input report length (a 0 byte stands in front of the reports of
//   a descriptor without ids), padded with zeros to that length.
// - ReadBlock, WriteBlock and FlushInput move blocks as hid_report.h says, and answer HIDSTAT_ codes:
//   HIDSTAT_NOT_OPEN when closed; HIDSTAT_IO_ERROR when a read or write fails or the device hangs up
//   (POLLHUP, POLLERR: unplugged). A write is as long as the USB core lets it take, not the read time-out.
//   FlushInput reads the node empty (at most HIDRAW_BUFFER_SIZE reports, so a device that keeps sending
//   cannot hold it). Read and Write are HidBlockDevice's: the block, then the flush.
// - Waits go through Poll only, against the framework's clock.
// Thread rules: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "hid/hid_report.h"
#include "hid/linux/hid_report_descriptor.h"
#include "hid/linux/hidraw_syscalls.h"

enum class HidrawLayoutResult { Ok, Unreadable, Malformed };

// Reads the open node's report descriptor (HIDIOCGRDESCSIZE, HIDIOCGRDESC) and counts its reports.
HidrawLayoutResult HidrawReadLayout(HidrawSyscalls& sys, int fd, HidReportLayout& layout);

// Writes one output report: as many bytes as the report its first byte names is long (so a short report
// is not padded to the longest). 0, -EINVAL for an id the descriptor declares no output report for or a
// report shorter than that (nothing is written), -EIO for a write the device did not take whole, or the
// write's -errno.
int HidrawWriteReport(HidrawSyscalls& sys, int fd, const HidReportLayout& layout, const std::uint8_t* report,
                      std::uint32_t length);

class HidrawUsbDev final : public HidBlockDevice {
  public:
    HidrawUsbDev(HidrawSyscalls& sys, std::string sysRoot, std::uint32_t readTimeoutMs);
    ~HidrawUsbDev() override { Close(); }
    HidrawUsbDev(const HidrawUsbDev&) = delete;
    HidrawUsbDev& operator=(const HidrawUsbDev&) = delete;

    std::uint8_t Open(std::uint16_t vendorId, std::uint16_t productId);
    void Close();
    // The node open ("/dev/hidraw3"), empty when closed; the errno of the last open that failed.
    const std::string& Node() const { return m_node; }
    int OpenErrno() const { return m_openErrno; }
    std::uint32_t InputReportLength() const { return m_layout.InputReportLength(); }
    std::uint32_t OutputReportLength() const { return m_layout.OutputReportLength(); }

    std::uint8_t WriteBlock(const std::uint8_t* data, std::uint32_t length);
    std::uint8_t ReadBlock(std::uint8_t* data, std::uint32_t length, std::uint32_t& delivered);
    std::uint8_t FlushInput();

    int IsOpen() override { return m_fd >= 0 ? 1 : 0; }
    int Read(std::uint8_t* buffer, std::uint32_t length) override;
    int Write(const std::uint8_t* buffer, std::uint32_t length) override;
    std::uint8_t LastStatus() const override { return m_lastStatus; }

  private:
    // One input report into m_report: 0 with its length, -EAGAIN when none is queued, or -errno.
    int ReadReport(std::uint32_t& bytes);

    HidrawSyscalls& m_sys;
    std::string m_sysRoot;
    std::uint32_t m_readTimeoutMs;
    int m_fd = -1;
    std::string m_node;
    int m_openErrno = 0;
    HidReportLayout m_layout;
    std::uint8_t m_lastStatus = HIDSTAT_OK;
    std::uint8_t m_report[HID_READ_BUFFER] = {};
};
