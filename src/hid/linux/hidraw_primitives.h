// The HID primitives on Linux, through the kernel's hidraw driver: the HID layer (hid.h), its framing and
// TarvoUsbDev run above them unchanged. Every system call goes through HidrawSyscalls, so the tests put a
// model of the kernel there (tests/fakes/hidraw/).
//
// How the primitives' contract (hid_primitives.h) maps onto hidraw
// - Interfaces and paths: the hidraw nodes in the order of their number, every vendor's counted; each path
//   is of Windows' shape and carries its node (see hidraw_devices.h). OpenPath opens <root> + that node;
//   any other path answers ERROR_FILE_NOT_FOUND. GetInterfacePath answers NoInterface past the last node
//   (and at 0 on a system with no hidraw folder), Failed when the folder or a node's uevent cannot be read.
// - Sharing: hidraw has no exclusive open, so every open takes a flock on its file, never waiting: LOCK_EX
//   for an exclusive open, LOCK_SH for a shared one. A lock that another open file holds makes the open
//   fail with ERROR_SHARING_VIOLATION, as the contract has it. flock binds only programs that take it
//   (another Drevik); a program that opens the node without it is not kept out.
// - Errors of open: ENOENT, ENODEV, ENXIO -> ERROR_FILE_NOT_FOUND; EACCES, EPERM -> ERROR_ACCESS_DENIED
//   (no udev rule: see HidrawListDevices for the user's message); others -> ERROR_GEN_FAILURE.
// - GetAttributes: HIDIOCGRAWINFO. GetSerialNumberString: HID_UNIQ from sysfs, which the USB HID driver
//   fills with the device's serial number string; a device without one reads as the empty string (true),
//   as the layer expects of such devices; false when sysfs no longer has the node.
// - GetCaps: the report descriptor (HIDIOCGRDESCSIZE, HIDIOCGRDESC) counted as hid_report_descriptor.h
//   says: NoPreparsedData when it cannot be read, CapsFailed when it is malformed.
// - GetOsVersion answers false (no Windows version: the layer then leaves the input queue alone), and
//   SetNumInputBuffers false: hidraw's queue is fixed at HIDRAW_BUFFER_SIZE reports per open file.
// - Reads: the node is open non-blocking. StartRead reads at once: Done with a report, or Pending when none
//   is queued. WaitEvent polls the node (and the record's event) with the time-out; a report that comes is
//   read into the caller's buffer then, and GetOverlappedResult collects it. A report comes in as the
//   layer sees reports on Windows: id first (a 0 byte in front for a descriptor without ids), padded with
//   zeros to the input report length, which is the byte count given. POLLHUP or POLLERR (the device was
//   unplugged) end the read as failed (Signalled, then GetOverlappedResult false); the read after it fails
//   at once. CancelAndWait has nothing to cancel in the kernel: it drops the pending read (the buffer is no
//   longer touched) and leaves the event not signalled.
// - Writes: hidraw takes the report id as the first byte, which is the layer's report as it stands; the
//   write sends that report's own length (id and its bytes), so a shorter report is not padded to the
//   longest. An id the descriptor declares no output report for, or a buffer shorter than the report, is
//   refused (ERROR_INVALID_PARAMETER, ERROR_INVALID_USER_BUFFER). hidraw writes synchronously: StartWrite
//   answers Done or Failed, never Pending, and a write the device does not take is bounded by the USB
//   core's own time-out, not by the layer's write time-out.
// - Events are eventfds: CreateAutoEvent makes one, a finished operation adds to it, WaitEvent and
//   ResetEvent take its count. FlushQueue reads the node empty (at most HIDRAW_BUFFER_SIZE reports: a
//   device that keeps sending cannot hold it).
// - CharToAnsi: the console's code page is UTF-8.
// - Time: WaitEvent waits only in Poll, against a deadline on the framework's clock.
// Thread rules: one thread at a time, as the contract says; the object holds its handles' state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hid/hid_primitives.h"
#include "hid/linux/hid_report_descriptor.h"
#include "hid/linux/hidraw_syscalls.h"

class HidrawPrimitives final : public HidPrimitives {
  public:
    HidrawPrimitives(HidrawSyscalls& sys, std::string sysRoot);
    ~HidrawPrimitives() override;
    HidrawPrimitives(const HidrawPrimitives&) = delete;
    HidrawPrimitives& operator=(const HidrawPrimitives&) = delete;

    HidEnumResult GetInterfacePath(std::uint32_t memberIndex, std::u16string& path) override;
    HANDLE OpenPath(const char16_t* path, bool exclusive, std::uint32_t& lastError) override;
    bool GetAttributes(HANDLE device, std::uint16_t& vendorId, std::uint16_t& productId) override;
    bool GetSerialNumberString(HANDLE device, char16_t* buffer, std::uint32_t bufferBytes) override;
    HidCapsResult GetCaps(HANDLE device, std::uint16_t& inputReportLength,
                          std::uint16_t& outputReportLength) override;
    bool GetOsVersion(HidOsVersion& version) override;
    bool SetNumInputBuffers(HANDLE device, std::uint32_t count) override;
    bool FlushQueue(HANDLE device, std::uint32_t& lastError) override;
    HANDLE CreateAutoEvent() override;
    bool ResetEvent(HANDLE event) override;
    bool CloseHandle(HANDLE handle) override;
    HidIoStart StartRead(HANDLE device, std::uint8_t* buffer, std::uint32_t length, HidOverlapped& record,
                         std::uint32_t& bytes, std::uint32_t& lastError) override;
    HidIoStart StartWrite(HANDLE device, const std::uint8_t* report, std::uint32_t length,
                          HidOverlapped& record, std::uint32_t& bytes, std::uint32_t& lastError) override;
    HidWaitResult WaitEvent(HANDLE event, std::uint32_t timeoutMs) override;
    bool GetOverlappedResult(HANDLE device, HidOverlapped& record, std::uint32_t& bytes) override;
    void CancelAndWait(HANDLE device, HidOverlapped& record) override;
    std::size_t CharToAnsi(const char16_t* units, std::size_t count, char* out, std::size_t outSize) override;

  private:
    struct Device {
        int fd = -1;
        int number = -1;
        std::optional<HidCapsResult> caps;  // the descriptor's verdict, once it was read
        HidReportLayout layout;
    };
    struct Event {
        int fd = -1;
    };
    struct PendingRead {
        HANDLE device;
        HidOverlapped* record;
        std::uint8_t* buffer;
        std::uint32_t length;
    };

    Device* DeviceOf(HANDLE handle);
    Event* EventOf(HANDLE handle);
    PendingRead* PendingOf(const HidOverlapped& record);
    void DropPending(const HidOverlapped& record);
    // Reads and counts the device's report descriptor, once per open handle.
    HidCapsResult Layout(Device& device);
    std::uint32_t InputLength(Device& device, std::uint32_t bufferLength);
    // One report into `buffer` in the layer's form: 0 with `bytes`, or -errno.
    int ReadReport(Device& device, std::uint8_t* buffer, std::uint32_t bufferLength, std::uint32_t& bytes);
    void Signal(HANDLE event);
    bool Drain(HANDLE event);
    void Complete(HidOverlapped& record, std::uintptr_t status, std::uint32_t bytes);

    HidrawSyscalls& m_sys;
    std::string m_sysRoot;
    std::map<HANDLE, std::unique_ptr<Device>> m_devices;
    std::map<HANDLE, std::unique_ptr<Event>> m_events;
    std::vector<PendingRead> m_pending;
};

// Installs process-wide hidraw primitives over the C library's system calls, with the system root
// `sysRoot` ("/" on a real system), and answers them. The console program calls it once before it
// connects a link over USB; a later call replaces the root.
HidrawPrimitives& HidUseHidraw(const std::string& sysRoot = "/");
