// The Windows HID path, in Windows' terms: finds the HID interfaces of a USB device by vendor and product
// id, lists their serial numbers, opens one into a HidContext (a handle, overlapped records with their
// events) and moves byte blocks through it in framed reports (hid_report.h, shared with every system).
//
// Contract
// - Free functions; the caller owns every HidContext and table, the layer allocates nothing of its own.
//   Results are one-byte HIDSTAT_ codes (0 success), or a count or handle where said. Nothing throws.
// - Discovery (HidGetDevicePath, HidOpenPath, HidCountDevices, HidGetSerialList) takes no lock and touches
//   no context. HidOpenDevice, HidWriteData, HidReadData, HidFlushInput and HidCloseDevice each hold
//   g_HidLock from start to end, waits included; a caller with a lock of its own takes it before g_HidLock.
// - Reports are framed, and reads end in silence, as hid_report.h says; output reports are zero-padded to
//   the output report length. Time-outs are in milliseconds: dwReadTimeout is the read's silence,
//   dwWriteTimeout bounds each pending write.
// - Device paths are held in buffers of HID_PATH_UNITS UTF-16 units; a path that does not fit is skipped.
// - A device whose output reports are not HID_MIN_OUTPUT_REPORT to HID_REPORT_BUFFER bytes long, or whose
//   input reports do not fit the read buffer, is refused at open (HIDSTAT_OTHER) and left closed.
#pragma once

#include <cstdint>

#include "framework/sync.h"
#include "framework/types.h"
#include "hid/win32/hid_primitives.h"
#include "hid/hid_report.h"

// MAX_PATH, terminator included.
constexpr std::uint32_t HID_PATH_UNITS = 260;
constexpr std::uint32_t HID_VIDPID_UNITS = 40;
constexpr std::uint32_t HID_SERIAL_UNITS = 40;
constexpr std::uint32_t HID_SERIAL_BYTES = 40;
// Member indexes scanned: the layer looks at no more HID interfaces than these.
constexpr std::uint32_t HID_MAX_MEMBER_INDEX = 128;
// Serials that HidGetSerialList stores before it stops looking for new ones.
constexpr std::uint32_t HID_MAX_SERIALS = 6;

// Time-outs a fresh context gets when none was set before.
constexpr std::uint32_t HID_DEFAULT_READ_TIMEOUT_MS = 600;
constexpr std::uint32_t HID_DEFAULT_WRITE_TIMEOUT_MS = 500;

// Windows 2000 queues 200 input reports at most, XP and Server 2003 512; later systems keep their default.
constexpr std::uint32_t HID_INPUT_BUFFERS_WIN2000 = 200;
constexpr std::uint32_t HID_INPUT_BUFFERS_XP = 512;

struct HidContext {
    HANDLE hDevice;
    BOOL bOpened;
    std::uint32_t dwReadTimeout;
    std::uint32_t dwWriteTimeout;
    HidOverlapped olRead;
    HidOverlapped olWrite;
    std::uint16_t wInputReportLength;
    std::uint16_t wOutputReportLength;
    std::uint8_t byReadBuffer[HID_READ_BUFFER];
    std::uint16_t wPendingBytes;
};

struct HidSerialEntry {
    std::uint32_t dwNumber;
    char szSerial[HID_SERIAL_BYTES];
};

extern CCriticalSection g_HidLock;

// Closes nothing: handle 0, not open, no pending bytes, report lengths 0, records zeroed. Time-outs that
// are 0 get the defaults; others are kept.
void HidResetContext(HidContext& context);

// The path of the HID interface at `memberIndex` (below HID_MAX_MEMBER_INDEX) when its path names the
// vendor and product id ("vid_04d9&pid_8008", lowercase); `path` holds HID_PATH_UNITS units.
std::uint8_t HidGetDevicePath(std::uint16_t vendorId, std::uint16_t productId, std::uint32_t memberIndex,
                              char16_t* path);

// Opens `path` (exclusively first when `exclusive` is 1, shared again after a sharing violation) and keeps
// the handle only when the interface has the given ids. `error`: the system's error of the last attempt.
HANDLE HidOpenPath(const char16_t* path, std::uint16_t vendorId, std::uint16_t productId,
                   std::uint32_t& error, std::uint32_t exclusive);

// Interfaces of the device that are present, one held by another program included, divided by `divisor`
// (0 when the divisor is 0).
std::uint32_t HidCountDevices(std::uint16_t vendorId, std::uint16_t productId, std::uint32_t divisor);

// Fills `table` (room for `capacity` records, from the first) with the serial numbers of the device's
// interfaces and returns how many devices they make; never writes past `capacity` records.
std::uint32_t HidGetSerialList(std::uint16_t vendorId, std::uint16_t productId, HidSerialEntry* table,
                               std::uint32_t capacity);

// Opens into `context` the interface that the device number and serial choose (see the source for the
// walk). HIDSTAT_OK, HIDSTAT_IN_USE (context already open, or the interface is held by another handle),
// HIDSTAT_NO_DEVICE, or HIDSTAT_OTHER (the device's reports do not fit our buffers, or the context's
// events could not be made; the context is then left closed).
std::uint8_t HidOpenDevice(HidContext& context, std::uint16_t vendorId, std::uint16_t productId,
                           std::uint32_t deviceNumber, const char* serial, std::uint32_t deviceCount,
                           std::uint32_t indexCycle);

// Sends `length` bytes in output reports. HIDSTAT_OK, HIDSTAT_NOT_OPEN (also for 0 bytes on a closed
// context), HIDSTAT_TIMEOUT, HIDSTAT_IO_ERROR; after a failure the rest of the block is not sent.
std::uint8_t HidWriteData(HidContext& context, const std::uint8_t* data, std::uint16_t length);

// Fills `data` with up to `length` bytes: pending bytes first, then input reports. `delivered` says how
// many bytes were placed, on success and failure alike. A time-out is success when input reports brought
// data during this read. Bytes served from pending data do not count: a read served partly from pending
// bytes and then met by silence answers HIDSTAT_TIMEOUT with those bytes delivered.
std::uint8_t HidReadData(HidContext& context, std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& delivered);

// Drops the pending bytes and the input reports that the driver holds. HIDSTAT_OK, HIDSTAT_BAD_HANDLE or
// HIDSTAT_OTHER.
std::uint8_t HidFlushInput(HidContext& context);

// Closes the device and its events. HIDSTAT_OK, HIDSTAT_NOT_OPEN or HIDSTAT_BAD_HANDLE.
std::uint8_t HidCloseDevice(HidContext& context);
