// The USB controller through one hidraw node, in hidraw's own terms: open, flock, poll, read and write,
// through HidrawSyscalls (the tests put a model of the kernel there).
//
// Contract
// - Open takes the first node of the ids, in node order, that opens for reading and writing and that
//   HIDIOCGRAWINFO confirms, with an exclusive flock that never waits (HidrawOpenLocked). HIDSTAT_IN_USE:
//   another open file holds a lock on that node (FailedNode() names it); nothing was sent. HIDSTAT_OTHER:
//   the report descriptor cannot be had or counted, or its lengths do not fit the buffers; the node is let
//   go. HIDSTAT_NO_DEVICE: no node opened (OpenErrno() says why the last one did not).
// - Reports are as long as the descriptor says (hid_report_descriptor.h): a write sends HID_REPORT_ID's
//   output report length; a read takes one report, padded with zeros to the input report length.
// - ReadBlock, WriteBlock and FlushInput answer HIDSTAT_ codes, as the HID layer's transfers do; a read or
//   write that fails, or a hang-up (unplugged), is HIDSTAT_IO_ERROR, and BlockErrno() is the errno the
//   kernel gave (EIO for a read after an unplug, ENODEV for a write; 0 after a success or a time-out).
//   LastSystemError() of Read and Write is that errno. Writes are bounded by the USB core,
//   not by a time-out of ours. FlushInput reads at most HIDRAW_BUFFER_SIZE reports. Read and Write are
//   HidBlockDevice's (hid_report.h). Waits go through Poll only, on the framework's clock.
// Thread rules: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "hid/hid_report.h"
#include "hid/hid_report_descriptor.h"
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
    // The node open ("/dev/hidraw3"), empty when closed; the node where the last open stopped, and the
    // errno of the last node that did not open.
    const std::string& Node() const { return m_node; }
    const std::string& FailedNode() const { return m_failedNode; }
    int OpenErrno() const { return m_openErrno; }
    std::uint32_t InputReportLength() const { return m_layout.InputReportLength(); }
    std::uint32_t OutputReportLength() const { return m_layout.OutputReportLength(); }

    std::uint8_t WriteBlock(const std::uint8_t* data, std::uint32_t length);
    std::uint8_t ReadBlock(std::uint8_t* data, std::uint32_t length, std::uint32_t& delivered);
    std::uint8_t FlushInput();
    int BlockErrno() const { return m_blockErrno; }

    int IsOpen() override { return m_fd >= 0 ? 1 : 0; }

  protected:
    std::uint8_t ReadBlockOnce(std::uint8_t* data, std::uint32_t length, std::uint32_t& delivered,
                               int& systemError) override;
    std::uint8_t WriteBlockOnce(const std::uint8_t* data, std::uint32_t length, int& systemError) override;
    void DropInput() override { FlushInput(); }

  private:
    // One input report into m_report: 0 with its length, -EAGAIN when none is queued, or -errno.
    int ReadReport(std::uint32_t& bytes);

    HidrawSyscalls& m_sys;
    std::string m_sysRoot;
    std::uint32_t m_readTimeoutMs;
    int m_fd = -1;
    std::string m_node;
    std::string m_failedNode;
    int m_openErrno = 0;
    int m_blockErrno = 0;
    HidReportLayout m_layout;
    std::uint8_t m_report[HID_READ_BUFFER] = {};
};
