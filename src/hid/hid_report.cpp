/*
 * Carries blocks of bytes over HID reports in both directions. For output, the caller asks for one
 * report at a time and advances its offset by the returned count until the block is used up. For
 * input, HidBlockRead collects reports into the caller's buffer: any kept bytes go in first, then
 * the caller waits for WaitMs at most and hands each report to Take, until the block is full or
 * Take answers true. HidBlockDevice puts a lock, a recorded status and an input flush around a
 * whole transfer.
 */
#include "hid/hid_report.h"

#include <cstring>

namespace {

constexpr std::uint8_t HID_CONTINUES = 1;
constexpr std::uint8_t HID_LAST_REPORT = 0;
constexpr std::uint32_t HID_INPUT_HEADER = 2;
constexpr std::uint32_t HID_OUTPUT_HEADER = 3;
constexpr std::uint64_t kMicrosPerMilli = 1000;

}  // namespace

bool HidReportLengthsUsable(std::uint32_t input, std::uint32_t output) {
    return output >= HID_MIN_OUTPUT_REPORT && output <= HID_REPORT_BUFFER && input >= HID_MIN_INPUT_REPORT &&
           input <= HID_READ_BUFFER;
}

std::uint32_t HidOutputReport(const std::uint8_t* block, std::uint32_t length, std::uint32_t offset,
                              std::uint8_t* report) {
    // `offset` must not exceed `length`, or the subtraction wraps. A block of 130 bytes goes out
    // as 61, 61 and 8 bytes, with continuation bytes 1, 1 and 0.
    const std::uint32_t remaining = length - offset;
    const std::uint32_t n = remaining < HID_OUTPUT_DATA_MAX ? remaining : HID_OUTPUT_DATA_MAX;
    // Bytes past the data carry no meaning; zeros keep earlier reports' bytes off the wire.
    std::memset(report, 0, HID_REPORT_BUFFER);
    report[0] = HID_REPORT_ID;
    report[1] = static_cast<std::uint8_t>(n);
    report[2] = remaining > n ? HID_CONTINUES : HID_LAST_REPORT;
    std::memcpy(report + HID_OUTPUT_HEADER, block + offset, n);
    return n;
}

HidBlockRead::HidBlockRead(std::uint8_t* block, std::uint32_t length, std::uint32_t timeoutMs,
                           std::uint64_t nowMicros)
    : m_block(block),
      m_length(length),
      m_timeoutMicros(std::uint64_t{timeoutMs} * kMicrosPerMilli),
      m_deadline(nowMicros + m_timeoutMicros) {}

void HidBlockRead::Prefill(const std::uint8_t* bytes, std::uint32_t count) {
    const std::uint32_t n = count < m_length - m_filled ? count : m_length - m_filled;
    std::memcpy(m_block + m_filled, bytes, n);
    m_filled += n;
}

std::uint32_t HidBlockRead::WaitMs(std::uint64_t nowMicros) const {
    const std::uint64_t left = m_deadline > nowMicros ? m_deadline - nowMicros : 0;
    // Adding 999 first turns 1 microsecond left into 1 ms and 1001 into 2. Plain division would
    // give 0 within the last millisecond and make the caller poll without waiting.
    return static_cast<std::uint32_t>((left + kMicrosPerMilli - 1) / kMicrosPerMilli);
}

bool HidBlockRead::Take(const std::uint8_t* report, std::uint32_t bytes, std::uint64_t nowMicros) {
    m_rest = nullptr;
    m_restBytes = 0;
    // Only the bytes this report brought are data, whatever the length byte claims.
    std::uint32_t n = 0;
    if (bytes >= HID_INPUT_HEADER && report[0] == HID_REPORT_ID) {
        n = report[1];
        if (n > bytes - HID_INPUT_HEADER) n = bytes - HID_INPUT_HEADER;
        m_heard += n;
        const std::uint32_t room = m_length - m_filled;
        const std::uint32_t placed = n < room ? n : room;
        std::memcpy(m_block + m_filled, report + HID_INPUT_HEADER, placed);
        m_filled += placed;
        // Points into the caller's report buffer, so it must be used before that buffer is filled
        // again. With 10 data bytes and room for 4, the rest is the last 6.
        m_rest = report + HID_INPUT_HEADER + placed;
        m_restBytes = n - placed;
    }
    // Only a report that brought data moves the deadline: a device streaming foreign reports, or our own
    // reports with a length byte of 0, cannot hold the read past its time-out.
    if (n > 0) {
        m_deadline = nowMicros + m_timeoutMicros;
        return false;
    }
    return nowMicros >= m_deadline;
}

int HidBlockDevice::Read(std::uint8_t* buffer, std::uint32_t length) {
    FwLockGuard<CMutex> lock(m_transferLock);
    m_lastSystemError = 0;
    if (IsOpen() == 0) {
        m_lastStatus = HIDSTAT_NOT_OPEN;
        return 0;
    }
    std::uint32_t delivered = 0;
    m_lastStatus = ReadBlockOnce(buffer, length, delivered, m_lastSystemError);
    // Runs after a failed transfer too, so late reports of that one do not reach the next read.
    DropInput();
    return m_lastStatus == HIDSTAT_OK ? static_cast<int>(delivered) : 0;
}

int HidBlockDevice::Write(const std::uint8_t* buffer, std::uint32_t length) {
    FwLockGuard<CMutex> lock(m_transferLock);
    m_lastSystemError = 0;
    if (IsOpen() == 0) {
        m_lastStatus = HIDSTAT_NOT_OPEN;
        return 0;
    }
    m_lastStatus = WriteBlockOnce(buffer, length, m_lastSystemError);
    DropInput();
    return m_lastStatus == HIDSTAT_OK ? 1 : 0;
}
