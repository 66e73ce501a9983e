// The controller's reports, the same on every system: the HID layer's status codes, how a block of bytes
// is cut into output reports, how input reports make a block again (read until silence), and the block
// device that both systems' USB paths offer to the link.
//
// Contract
// - Every report carries report id HID_REPORT_ID and a length byte. Output reports: id, n (1 to 61), a
//   continuation byte (1: more of the block follows), n data bytes, zeros to the end of the report.
//   Input reports: id, n, n data bytes; reports with another id bring no data.
// - A block read ends when the block is full, or once its read time-out has passed since it began or since
//   the last report that brought data, however many reports of another id or with a length byte of 0
//   arrive meanwhile. Ended by silence it is HIDSTAT_OK when reports brought data, else HIDSTAT_TIMEOUT.
// - Nothing here waits or touches a device: the caller brings the reports and the time.
#pragma once

#include <cstdint>

#include "framework/sync.h"

constexpr std::uint8_t HIDSTAT_OK = 0;
constexpr std::uint8_t HIDSTAT_NO_DEVICE = 1;
constexpr std::uint8_t HIDSTAT_NOT_OPEN = 2;
constexpr std::uint8_t HIDSTAT_IN_USE = 3;
constexpr std::uint8_t HIDSTAT_TIMEOUT = 4;
constexpr std::uint8_t HIDSTAT_IO_ERROR = 5;
constexpr std::uint8_t HIDSTAT_BAD_HANDLE = 6;
constexpr std::uint8_t HIDSTAT_OTHER = 0xFF;

constexpr std::uint8_t HID_REPORT_ID = 0x3F;
// Three header bytes (id, length, continuation) leave 61 data bytes in the smallest output report we use.
constexpr std::uint32_t HID_OUTPUT_DATA_MAX = 61;
constexpr std::uint32_t HID_MIN_OUTPUT_REPORT = 64;
constexpr std::uint32_t HID_REPORT_BUFFER = 256;
constexpr std::uint32_t HID_READ_BUFFER = 8192;
// Id, length byte and at least one data byte.
constexpr std::uint32_t HID_MIN_INPUT_REPORT = 3;

// The controller's time-outs: the silence that ends a read, and the wait for each report written.
constexpr std::uint32_t TARVO_READ_TIMEOUT_MS = 1000;
constexpr std::uint32_t TARVO_WRITE_TIMEOUT_MS = 50;

// Report lengths (id byte included) that the buffers above serve.
bool HidReportLengthsUsable(std::uint32_t input, std::uint32_t output);

// Writes into `report` (HID_REPORT_BUFFER bytes) the output report that carries the block's bytes from
// `offset` on, and answers how many of them it carries.
std::uint32_t HidOutputReport(const std::uint8_t* block, std::uint32_t length, std::uint32_t offset,
                              std::uint8_t* report);

// One block read from input reports.
class HidBlockRead {
  public:
    HidBlockRead(std::uint8_t* block, std::uint32_t length, std::uint32_t timeoutMs, std::uint64_t nowMicros);

    // Bytes kept from an earlier read go first; they are not data heard during this read.
    void Prefill(const std::uint8_t* bytes, std::uint32_t count);
    bool Full() const { return m_filled == m_length; }
    // Milliseconds left before silence ends the read, rounded up.
    std::uint32_t WaitMs(std::uint64_t nowMicros) const;
    // Takes one input report of `bytes` bytes that came at `nowMicros`; true when silence ends the read
    // (a report that brought no data, past the deadline). The data of the report that did not fit the block
    // is Rest().
    bool Take(const std::uint8_t* report, std::uint32_t bytes, std::uint64_t nowMicros);
    // The status of a read that silence ended.
    std::uint8_t SilenceStatus() const { return m_heard == 0 ? HIDSTAT_TIMEOUT : HIDSTAT_OK; }
    std::uint32_t Delivered() const { return m_filled; }
    const std::uint8_t* Rest() const { return m_rest; }
    std::uint32_t RestBytes() const { return m_restBytes; }

  private:
    std::uint8_t* m_block;
    std::uint32_t m_length;
    std::uint32_t m_filled = 0;
    std::uint32_t m_heard = 0;
    std::uint64_t m_timeoutMicros;
    std::uint64_t m_deadline;
    const std::uint8_t* m_rest = nullptr;
    std::uint32_t m_restBytes = 0;
};

// The USB controller as a device that moves byte blocks: TarvoUsbDev on Windows, HidrawUsbDev on Linux. Each
// system's device moves one block and flushes its input in its own terms; what a block transfer answers
// the link is the same on both and written here once.
// - Read answers the number of bytes placed in the buffer, 0 on any failure (a time-out with no data
//   included); what a device answers beyond `length` is dropped with the input queue. Write answers 1 when
//   the whole block went out, 0 when a report failed or the device is not open.
// - Every Read and Write ends by flushing the input: only reports that arrive after a write reach the
//   next read. A transfer and its flush hold the device's transfer lock (waiting without limit), so that to
//   other threads they are one step; a device takes the same lock to open and close.
// - LastStatus() is the HIDSTAT_ code of the last Read or Write (HIDSTAT_NOT_OPEN when the device was not
//   open). LastSystemError() is the system's own error behind a failed one, an errno on Linux, and 0 where
//   the status says everything there is (the Windows HID layer keeps no system error of its transfers).
class HidBlockDevice {
  public:
    virtual ~HidBlockDevice() = default;
    virtual int IsOpen() = 0;
    int Read(std::uint8_t* buffer, std::uint32_t length);
    int Write(const std::uint8_t* buffer, std::uint32_t length);
    std::uint8_t LastStatus() const { return m_lastStatus; }
    int LastSystemError() const { return m_lastSystemError; }

  protected:
    // One block, as the system's device moves it: a HIDSTAT_ code, with `systemError` set on a failure
    // that the system gave a code of its own.
    virtual std::uint8_t ReadBlockOnce(std::uint8_t* data, std::uint32_t length, std::uint32_t& delivered,
                                       int& systemError) = 0;
    virtual std::uint8_t WriteBlockOnce(const std::uint8_t* data, std::uint32_t length, int& systemError) = 0;
    virtual void DropInput() = 0;
    CMutex& TransferLock() { return m_transferLock; }

  private:
    CMutex m_transferLock;
    std::uint8_t m_lastStatus = HIDSTAT_OK;
    int m_lastSystemError = 0;
};
