// The HID primitives: everything the Windows HID path asks of the operating system, and nothing more.
//
// The path above (hid.h) owns the logic: serial table, matching, framing, pending bytes. This seam only
// reaches devices. One Windows implementation (hid_primitives_win32.cpp: SetupAPI and the HID class driver
// through hid.dll, both loaded at run time from the system folder only) and one fake for native tests
// (tests/fakes/hid/, installed through hid_primitives_installed.cpp) stand behind it.
//
// Contract, for every implementation
// - Handles are HANDLE values. A device handle is valid when it is neither INVALID_HANDLE_VALUE nor null;
//   an event handle is valid when it is not null. Only handles these calls returned are passed back.
// - Strings are UTF-16 (char16_t), as the HID class driver speaks them.
// - Times are milliseconds. Nothing here sleeps or waits except WaitEvent and CancelAndWait. No call
//   takes a lock; the HID layer serialises its calls itself (g_HidLock). All calls come from one thread at
//   a time; the Windows implementation relies on the thread that started an operation being the one that
//   waits for it or cancels it.
// - A HidOverlapped record belongs to the system from the moment StartRead or StartWrite answers Pending
//   until the operation has completed (WaitEvent answered Signalled and GetOverlappedResult collected it)
//   or CancelAndWait returned. During that time neither the record nor the operation's buffer may be
//   moved, reused or freed, and no other operation may be started with the same record.
//
// The calls
// - GetInterfacePath(member index, path): the device path of the present HID interface at that member
//   index, counting every present HID interface of the system whatever its vendor, in the system's
//   enumeration order (SetupAPI's). Found: `path` holds the whole path, however long (the caller decides
//   what fits its buffers). NoInterface: no interface at that index (the index is past the end).
//   Failed: the interface list or the interface's details could not be had. Never blocks on a device.
// - OpenPath(path, exclusive, last error): opens the interface for reading and writing, overlapped.
//   exclusive: no sharing at all; otherwise read and write sharing. Returns a device handle, or
//   INVALID_HANDLE_VALUE. `lastError` receives the system's error of this attempt, 0 when it succeeded;
//   ERROR_SHARING_VIOLATION exactly when another open handle excludes this one (an exclusive request
//   while any handle is open, or any request while an exclusive handle is open).
// - GetAttributes(device, vendor id, product id): the interface's USB ids; false when they cannot be read.
// - GetSerialNumberString(device, buffer, buffer bytes): the serial number string into `buffer`, at most
//   `bufferBytes` bytes. The string is NUL-terminated only when it is shorter than the buffer. false when
//   the device has no serial number or it cannot be read (the buffer's content is then undefined).
// - GetCaps(device, input, output): the input and output report lengths in bytes, report id included.
//   NoPreparsedData: the device's report descriptor could not be had; CapsFailed: it was had but yields no
//   capabilities; Ok: both lengths written (either may be 0 when the device has no such report).
// - GetOsVersion(version): the operating system's platform id and major and minor version.
// - SetNumInputBuffers(device, count): the size of the driver's ring of queued input reports.
// - FlushQueue(device, last error): drops every input report the driver holds for this handle. false
//   with the system's error on failure (ERROR_INVALID_HANDLE for a handle that is not open).
// - CreateAutoEvent(): an auto-reset event, not signalled; null on failure. ResetEvent, CloseHandle: true on
//   success; CloseHandle closes device handles and events alike.
// - StartRead(device, buffer, length, record, bytes, last error) and StartWrite(...): start one read of
//   an input report into `buffer` (length: the input report length) or one write of an output report
//   (length: exactly the output report length). Each start resets the record's event. Done: finished at
//   once, `bytes` says how many bytes moved and the record is free again (its event may be left signalled,
//   as Windows signals it for a request that completes at once; nobody waits on it then). Pending: under
//   way; the record's event is signalled when it finishes. Failed: nothing is under way, `lastError` says
//   why. Never blocks.
// - WaitEvent(event, timeout): waits at most `timeout` ms for the event. Signalled (the event is reset
//   again, being auto-reset), TimedOut, or Failed.
// - GetOverlappedResult(device, record, bytes): collects a finished operation without waiting: true with
//   the bytes moved, false when it failed or has not finished.
// - CancelAndWait(device, record): cancels the operation under way with this record and returns only when
//   the system no longer touches the record or the buffer. The operation may have finished meanwhile;
//   either way its result is dropped and the record's event is left not signalled. A record with nothing
//   under way is left as it is.
// - CharToAnsi(units, count, out, out size): converts one character (1 UTF-16 unit, or 2 for a surrogate
//   pair) to the system's ANSI code page; returns the number of bytes written to `out` (1 or more; a
//   character the code page lacks becomes the code page's default character). 0 only when `out` is too
//   small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/types.h"

#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#endif
#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31L
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif
#ifndef ERROR_OPERATION_ABORTED
#define ERROR_OPERATION_ABORTED 995L
#endif
#ifndef ERROR_IO_INCOMPLETE
#define ERROR_IO_INCOMPLETE 996L
#endif
#ifndef ERROR_DEVICE_NOT_CONNECTED
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#endif
#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784L
#endif

// The operating system's record of one overlapped operation, laid out as Windows lays out its OVERLAPPED
// so that the Windows implementation can hand it to the system as it stands. Only hEvent is ours to set;
// the rest belongs to the system while an operation is under way.
struct HidOverlapped {
    std::uintptr_t Internal;
    std::uintptr_t InternalHigh;
    std::uint32_t Offset;
    std::uint32_t OffsetHigh;
    HANDLE hEvent;
};

// The platform id of the NT family of Windows.
constexpr std::uint32_t HID_OS_PLATFORM_NT = 2;

struct HidOsVersion {
    std::uint32_t dwPlatformId;
    std::uint32_t dwMajorVersion;
    std::uint32_t dwMinorVersion;
};

enum class HidEnumResult { Found, NoInterface, Failed };
enum class HidCapsResult { Ok, CapsFailed, NoPreparsedData };
enum class HidIoStart { Done, Pending, Failed };
enum class HidWaitResult { Signalled, TimedOut, Failed };

class HidPrimitives {
  public:
    virtual ~HidPrimitives() = default;

    virtual HidEnumResult GetInterfacePath(std::uint32_t memberIndex, std::u16string& path) = 0;
    virtual HANDLE OpenPath(const char16_t* path, bool exclusive, std::uint32_t& lastError) = 0;
    virtual bool GetAttributes(HANDLE device, std::uint16_t& vendorId, std::uint16_t& productId) = 0;
    virtual bool GetSerialNumberString(HANDLE device, char16_t* buffer, std::uint32_t bufferBytes) = 0;
    virtual HidCapsResult GetCaps(HANDLE device, std::uint16_t& inputReportLength,
                                  std::uint16_t& outputReportLength) = 0;
    virtual bool GetOsVersion(HidOsVersion& version) = 0;
    virtual bool SetNumInputBuffers(HANDLE device, std::uint32_t count) = 0;
    virtual bool FlushQueue(HANDLE device, std::uint32_t& lastError) = 0;

    virtual HANDLE CreateAutoEvent() = 0;
    virtual bool ResetEvent(HANDLE event) = 0;
    virtual bool CloseHandle(HANDLE handle) = 0;

    virtual HidIoStart StartRead(HANDLE device, std::uint8_t* buffer, std::uint32_t length,
                                 HidOverlapped& record, std::uint32_t& bytes, std::uint32_t& lastError) = 0;
    virtual HidIoStart StartWrite(HANDLE device, const std::uint8_t* report, std::uint32_t length,
                                  HidOverlapped& record, std::uint32_t& bytes, std::uint32_t& lastError) = 0;
    virtual HidWaitResult WaitEvent(HANDLE event, std::uint32_t timeoutMs) = 0;
    virtual bool GetOverlappedResult(HANDLE device, HidOverlapped& record, std::uint32_t& bytes) = 0;
    virtual void CancelAndWait(HANDLE device, HidOverlapped& record) = 0;

    virtual std::size_t CharToAnsi(const char16_t* units, std::size_t count, char* out,
                                   std::size_t outSize) = 0;
};

// The primitives of this process: on Windows the system's; in native builds those installed with
// HidInstallPrimitives, and until then a system with no HID interface at all.
HidPrimitives& HidSystemPrimitives();

#ifndef _WIN32
// Native builds only: the primitives that the HID layer uses from now on (null: no HID interface at all).
// The caller keeps them alive while installed.
void HidInstallPrimitives(HidPrimitives* primitives);
#endif
