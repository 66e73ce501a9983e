#include "hid/win32/hid.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/clock.h"

CCriticalSection g_HidLock;

namespace {

// Byte positions of the interface part "&mi_NN" in a path of the usual form
// \\?\hid#vid_XXXX&pid_XXXX&mi_NN#...: the 'm', and the second digit of the interface number.
constexpr std::size_t HID_PATH_MI_MARK = 26;
constexpr std::size_t HID_PATH_MI_DIGIT = 30;

bool IsValidDevice(HANDLE handle) {
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

std::size_t UnitLength(const char16_t* text, std::size_t max) {
    std::size_t n = 0;
    while (n < max && text[n] != u'\0') ++n;
    return n;
}

bool ContainsUnits(const char16_t* text, const char16_t* part) {
    const std::size_t textLength = UnitLength(text, HID_PATH_UNITS);
    const std::size_t partLength = UnitLength(part, HID_VIDPID_UNITS);
    if (partLength > textLength) return false;
    for (std::size_t at = 0; at + partLength <= textLength; ++at) {
        if (std::memcmp(text + at, part, partLength * sizeof(char16_t)) == 0) return true;
    }
    return false;
}

// The decimal number at `at`, read as the C library reads a long: blanks, a sign, digits up to the first
// other character, LONG_MAX (or LONG_MIN) when it is too large.
long DecimalAt(const char16_t* text, std::size_t at) {
    std::size_t i = at;
    while (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')) ++i;
    bool negative = false;
    if (text[i] == u'+' || text[i] == u'-') negative = text[i++] == u'-';
    long value = 0;
    for (; text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const long digit = text[i] - u'0';
        value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
    }
    return negative ? -value - (value == LONG_MAX ? 1 : 0) : value;
}

// Reads the interface's serial number and converts it to the ANSI code page, cut to fit `serNum` at a
// character boundary so that a double-byte character is never split.
bool ReadSerial(HidPrimitives& os, HANDLE device, char (&serNum)[HID_SERIAL_BYTES]) {
    char16_t HID_Serial_Number[HID_SERIAL_UNITS] = {};
    if (!os.GetSerialNumberString(device, HID_Serial_Number, sizeof HID_Serial_Number)) return false;
    const std::size_t units = UnitLength(HID_Serial_Number, HID_SERIAL_UNITS);
    std::size_t used = 0;
    for (std::size_t i = 0; i < units;) {
        const bool pair = i + 1 < units && HID_Serial_Number[i] >= 0xD800 && HID_Serial_Number[i] <= 0xDBFF &&
                          HID_Serial_Number[i + 1] >= 0xDC00 && HID_Serial_Number[i + 1] <= 0xDFFF;
        const std::size_t count = pair ? 2 : 1;
        char bytes[8];
        const std::size_t n = os.CharToAnsi(HID_Serial_Number + i, count, bytes, sizeof bytes);
        if (n == 0 || used + n > HID_SERIAL_BYTES - 1) break;
        std::memcpy(serNum + used, bytes, n);
        used += n;
        i += count;
    }
    serNum[used] = '\0';
    return true;
}

// One overlapped transfer, started by `start` (the primitives' StartRead or StartWrite with `record`) and
// waited out for at most `timeoutMs`. HIDSTAT_OK with the bytes moved (0 when the completion failed: a
// completed transfer counts whatever it reports, the device took or gave the report); HIDSTAT_TIMEOUT when
// the wait ran out, the operation then cancelled and waited out before the caller's buffer and record can
// be used again; HIDSTAT_IO_ERROR when it could not start or the wait failed.
template <class Start>
std::uint8_t Transfer(HidPrimitives& os, HANDLE device, HidOverlapped& record, std::uint32_t timeoutMs,
                      std::uint32_t& bytes, Start start) {
    bytes = 0;
    std::uint32_t error = 0;
    switch (start(bytes, error)) {
        case HidIoStart::Done:
            return HIDSTAT_OK;
        case HidIoStart::Failed:
            return HIDSTAT_IO_ERROR;
        case HidIoStart::Pending:
            break;
    }
    const HidWaitResult wait = os.WaitEvent(record.hEvent, timeoutMs);
    if (wait == HidWaitResult::Signalled) {
        if (!os.GetOverlappedResult(device, record, bytes)) bytes = 0;
        return HIDSTAT_OK;
    }
    os.CancelAndWait(device, record);
    bytes = 0;
    return wait == HidWaitResult::TimedOut ? HIDSTAT_TIMEOUT : HIDSTAT_IO_ERROR;
}

void CloseIfValid(HidPrimitives& os, HANDLE handle) {
    if (IsValidDevice(handle)) os.CloseHandle(handle);
}

// Takes `device` into the context. The report lengths are checked before anything is set, so a device
// that our buffers cannot serve leaves the context closed and its handle closed.
std::uint8_t OpenIntoContext(HidPrimitives& os, HidContext& context, HANDLE device) {
    std::uint16_t input = 0;
    std::uint16_t output = 0;
    const HidCapsResult caps = os.GetCaps(device, input, output);
    std::uint16_t inputLength = context.wInputReportLength;
    std::uint16_t outputLength = context.wOutputReportLength;
    if (caps == HidCapsResult::Ok) {
        if (input != 0) inputLength = input;
        if (output != 0) outputLength = output;
    }
    if (!HidReportLengthsUsable(inputLength, outputLength)) {
        os.CloseHandle(device);
        return HIDSTAT_OTHER;
    }

    // Without its events a context could start no transfer: the open fails rather than leaving a context
    // that looks open and fails every transfer.
    HANDLE readEvent = os.CreateAutoEvent();
    HANDLE writeEvent = readEvent != nullptr ? os.CreateAutoEvent() : nullptr;
    if (writeEvent == nullptr) {
        if (readEvent != nullptr) os.CloseHandle(readEvent);
        os.CloseHandle(device);
        return HIDSTAT_OTHER;
    }
    context.bOpened = 1;
    context.hDevice = device;
    context.olRead.hEvent = readEvent;
    context.olWrite.hEvent = writeEvent;
    context.wInputReportLength = inputLength;
    context.wOutputReportLength = outputLength;
    if (caps != HidCapsResult::NoPreparsedData) {
        // Windows 2000 and XP keep too few input reports by default for a device that answers in bursts.
        HidOsVersion version = {};
        if (os.GetOsVersion(version) && version.dwPlatformId == HID_OS_PLATFORM_NT &&
            version.dwMajorVersion == 5) {
            os.SetNumInputBuffers(
                device, version.dwMinorVersion >= 1 ? HID_INPUT_BUFFERS_XP : HID_INPUT_BUFFERS_WIN2000);
        }
    }
    return HIDSTAT_OK;
}

}  // namespace

void HidResetContext(HidContext& context) {
    context.hDevice = nullptr;
    context.bOpened = 0;
    context.wPendingBytes = 0;
    if (context.dwReadTimeout == 0) context.dwReadTimeout = HID_DEFAULT_READ_TIMEOUT_MS;
    if (context.dwWriteTimeout == 0) context.dwWriteTimeout = HID_DEFAULT_WRITE_TIMEOUT_MS;
    context.wInputReportLength = 0;
    context.wOutputReportLength = 0;
    std::memset(&context.olRead, 0, sizeof context.olRead);
    std::memset(&context.olWrite, 0, sizeof context.olWrite);
}

std::uint8_t HidGetDevicePath(std::uint16_t vendorId, std::uint16_t productId, std::uint32_t memberIndex,
                              char16_t* path) {
    if (memberIndex >= HID_MAX_MEMBER_INDEX) return HIDSTAT_OTHER;
    std::u16string found;
    if (HidSystemPrimitives().GetInterfacePath(memberIndex, found) != HidEnumResult::Found)
        return HIDSTAT_OTHER;

    char narrow[HID_VIDPID_UNITS];
    std::snprintf(narrow, sizeof narrow, "vid_%04x&pid_%04x", static_cast<unsigned>(vendorId),
                  static_cast<unsigned>(productId));
    char16_t strVidPid[HID_VIDPID_UNITS] = {};
    for (std::size_t i = 0; narrow[i] != '\0'; ++i) strVidPid[i] = static_cast<char16_t>(narrow[i]);

    // A path that does not fit the callers' buffers is passed over rather than cut: a cut path would name
    // another device or none.
    if (found.size() >= HID_PATH_UNITS) return HIDSTAT_OTHER;
    if (!ContainsUnits(found.c_str(), strVidPid)) return HIDSTAT_OTHER;
    std::memcpy(path, found.c_str(), (found.size() + 1) * sizeof(char16_t));
    return HIDSTAT_OK;
}

HANDLE HidOpenPath(const char16_t* path, std::uint16_t vendorId, std::uint16_t productId,
                   std::uint32_t& error, std::uint32_t exclusive) {
    HidPrimitives& os = HidSystemPrimitives();
    HANDLE device = os.OpenPath(path, exclusive == 1, error);
    // Another handle excludes ours: a shared open may still succeed when that one shares.
    if (error == ERROR_SHARING_VIOLATION) device = os.OpenPath(path, false, error);
    if (!IsValidDevice(device)) return INVALID_HANDLE_VALUE;

    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    if (!os.GetAttributes(device, vid, pid) || vid != vendorId || pid != productId) {
        os.CloseHandle(device);
        return INVALID_HANDLE_VALUE;
    }
    return device;
}

std::uint32_t HidCountDevices(std::uint16_t vendorId, std::uint16_t productId, std::uint32_t divisor) {
    std::uint32_t count = 0;
    for (std::uint32_t index = 0; index < HID_MAX_MEMBER_INDEX; ++index) {
        char16_t devicePath[HID_PATH_UNITS] = {};
        if (HidGetDevicePath(vendorId, productId, index, devicePath) != HIDSTAT_OK) continue;
        std::uint32_t error = 0;
        HANDLE device = HidOpenPath(devicePath, vendorId, productId, error, 0);
        // An interface that another program holds is present all the same.
        if (IsValidDevice(device) || error == ERROR_SHARING_VIOLATION) ++count;
        CloseIfValid(HidSystemPrimitives(), device);
    }
    return divisor == 0 ? 0 : count / divisor;
}

std::uint32_t HidGetSerialList(std::uint16_t vendorId, std::uint16_t productId, HidSerialEntry* table,
                               std::uint32_t capacity) {
    HidPrimitives& os = HidSystemPrimitives();
    // The serials found so far, kept here as well as in the table: the table may have room for fewer.
    char serials[HID_MAX_SERIALS][HID_SERIAL_BYTES] = {};
    std::uint32_t stored = 0;
    std::uint32_t duplicates = 1;
    long highestInterface = 0;
    char lastSerial[HID_SERIAL_BYTES] = {};

    for (std::uint32_t index = 0; index < HID_MAX_MEMBER_INDEX; ++index) {
        char16_t devicePath[HID_PATH_UNITS] = {};
        if (HidGetDevicePath(vendorId, productId, index, devicePath) != HIDSTAT_OK) continue;
        std::uint32_t error = 0;
        HANDLE device = HidOpenPath(devicePath, vendorId, productId, error, 0);
        if (!IsValidDevice(device)) continue;
        char SerNum[HID_SERIAL_BYTES] = {};
        if (!ReadSerial(os, device, SerNum)) {
            os.CloseHandle(device);
            continue;
        }
        std::memcpy(lastSerial, SerNum, sizeof lastSerial);

        bool seen = false;
        for (std::uint32_t i = 0; i < stored; ++i) {
            if (std::strcmp(serials[i], SerNum) == 0) seen = true;
        }
        // Devices without a serial number all read the same empty serial; each further interface of that
        // kind counts, and its interface number tells how many interfaces one device has.
        if (SerNum[0] == '\0' && seen) {
            if (devicePath[HID_PATH_MI_MARK] == u'm') {
                const long digit = DecimalAt(devicePath, HID_PATH_MI_DIGIT);
                if (digit > highestInterface) highestInterface = digit;
            }
            ++duplicates;
        }
        if (!seen && duplicates == 1 && stored < HID_MAX_SERIALS) {
            // A serial the table has no room for is left out of it but still counts as a device.
            std::memcpy(serials[stored], SerNum, sizeof SerNum);
            if (stored < capacity) std::memcpy(table[stored].szSerial, SerNum, sizeof SerNum);
            ++stored;
        }
        os.CloseHandle(device);
    }

    if (duplicates > 2 || (duplicates == 2 && stored != 2)) {
        // The highest interface number is never negative, and a path may claim any number there.
        const std::uint64_t interfaces = static_cast<std::uint64_t>(highestInterface) + 1;
        const auto count = static_cast<std::uint32_t>(duplicates / interfaces);
        for (std::uint32_t i = stored; i < count && i < capacity; ++i) {
            std::memcpy(table[i].szSerial, lastSerial, sizeof lastSerial);
        }
        return count;
    }
    return stored;
}

std::uint8_t HidOpenDevice(HidContext& context, std::uint16_t vendorId, std::uint16_t productId,
                           std::uint32_t deviceNumber, const char* serial, std::uint32_t deviceCount,
                           std::uint32_t indexCycle) {
    HidPrimitives& os = HidSystemPrimitives();
    char newSerNum[HID_SERIAL_BYTES] = {};
    std::strncpy(newSerNum, serial, sizeof newSerNum - 1);

    FwLockGuard<CCriticalSection> lock(g_HidLock);
    if (context.bOpened != 0) return HIDSTAT_IN_USE;

    std::uint32_t matches = 0;
    std::uint32_t hits = 0;
    std::uint32_t emptySerialIndex = 0;
    const bool oneCharacter = std::strlen(newSerNum) == 1;
    for (std::uint32_t index = 0; index < HID_MAX_MEMBER_INDEX; ++index) {
        char16_t devicePath[HID_PATH_UNITS] = {};
        if (HidGetDevicePath(vendorId, productId, index, devicePath) != HIDSTAT_OK) continue;
        std::uint32_t error = 0;
        // A single interface is asked for exclusively so that no other program talks to it meanwhile.
        HANDLE device = HidOpenPath(devicePath, vendorId, productId, error, deviceCount);
        if (error == ERROR_SHARING_VIOLATION) {
            if (matches == deviceNumber) {
                CloseIfValid(os, device);
                return HIDSTAT_IN_USE;
            }
            ++matches;
        }
        if (!IsValidDevice(device)) continue;

        char SerNum[HID_SERIAL_BYTES] = {};
        if (!ReadSerial(os, device, SerNum)) {
            os.CloseHandle(device);
            continue;
        }

        bool match = false;
        if (oneCharacter) {
            // A one-character serial picks, by its number, one of the devices that have no serial.
            if (SerNum[0] != '\0') {
                if (++hits == deviceCount) hits = deviceCount - 1;
            } else if (static_cast<long>(emptySerialIndex) == std::atoi(newSerNum)) {
                match = true;
                if (++hits == deviceCount) {
                    hits = 0;
                    emptySerialIndex = 0;
                } else if (++emptySerialIndex == indexCycle) {
                    emptySerialIndex = 0;
                }
            } else if (++emptySerialIndex == indexCycle) {
                emptySerialIndex = 0;
            }
        } else {
            match = std::strcmp(newSerNum, SerNum) == 0;
        }

        if (matches == deviceNumber && match) return OpenIntoContext(os, context, device);
        if (match) {
            if (matches == deviceCount - 1) matches = 0;
            ++matches;
        }
        os.CloseHandle(device);
    }
    return HIDSTAT_NO_DEVICE;
}

std::uint8_t HidWriteData(HidContext& context, const std::uint8_t* data, std::uint16_t length) {
    HidPrimitives& os = HidSystemPrimitives();
    FwLockGuard<CCriticalSection> lock(g_HidLock);
    if (context.bOpened == 0) return HIDSTAT_NOT_OPEN;
    std::uint8_t result = HIDSTAT_OK;
    for (std::uint32_t offset = 0; offset < length && result == HIDSTAT_OK;) {
        std::uint8_t report[HID_REPORT_BUFFER];
        offset += HidOutputReport(data, length, offset, report);
        std::uint32_t bytes = 0;
        result = Transfer(os, context.hDevice, context.olWrite, context.dwWriteTimeout, bytes,
                          [&](std::uint32_t& moved, std::uint32_t& error) {
                              return os.StartWrite(context.hDevice, report, context.wOutputReportLength,
                                                   context.olWrite, moved, error);
                          });
    }
    return result;
}

std::uint8_t HidReadData(HidContext& context, std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& delivered) {
    HidPrimitives& os = HidSystemPrimitives();
    FwLockGuard<CCriticalSection> lock(g_HidLock);
    HidBlockRead read(data, length, context.dwReadTimeout, fw::NowMicros());
    const std::uint32_t kept = context.wPendingBytes;
    read.Prefill(context.byReadBuffer, kept);
    context.wPendingBytes = static_cast<std::uint16_t>(kept - read.Delivered());
    std::memmove(context.byReadBuffer, context.byReadBuffer + read.Delivered(), context.wPendingBytes);

    std::uint8_t result = HIDSTAT_OK;
    while (!read.Full() && result == HIDSTAT_OK) {
        if (context.bOpened == 0) {
            result = HIDSTAT_NOT_OPEN;
            break;
        }
        std::uint32_t bytes = 0;
        const std::uint8_t moved =
            Transfer(os, context.hDevice, context.olRead, read.WaitMs(fw::NowMicros()), bytes,
                     [&](std::uint32_t& got, std::uint32_t& error) {
                         return os.StartRead(context.hDevice, context.byReadBuffer,
                                             context.wInputReportLength, context.olRead, got, error);
                     });
        if (moved == HIDSTAT_IO_ERROR) {
            result = moved;
            break;
        }
        // A wait that ran out is the silence that ends the read.
        if (moved == HIDSTAT_TIMEOUT || read.Take(context.byReadBuffer, bytes, fw::NowMicros())) {
            result = read.SilenceStatus();
            break;
        }
        // What did not fit the block waits in the buffer for the next read.
        context.wPendingBytes = static_cast<std::uint16_t>(read.RestBytes());
        if (read.RestBytes() > 0) std::memmove(context.byReadBuffer, read.Rest(), read.RestBytes());
    }
    delivered = read.Delivered();
    return result;
}

std::uint8_t HidFlushInput(HidContext& context) {
    FwLockGuard<CCriticalSection> lock(g_HidLock);
    context.wPendingBytes = 0;
    std::uint32_t error = 0;
    if (HidSystemPrimitives().FlushQueue(context.hDevice, error)) return HIDSTAT_OK;
    return error == ERROR_INVALID_HANDLE ? HIDSTAT_BAD_HANDLE : HIDSTAT_OTHER;
}

std::uint8_t HidCloseDevice(HidContext& context) {
    HidPrimitives& os = HidSystemPrimitives();
    FwLockGuard<CCriticalSection> lock(g_HidLock);
    if (context.bOpened != 1) return HIDSTAT_NOT_OPEN;
    if (!IsValidDevice(context.hDevice)) return HIDSTAT_BAD_HANDLE;
    os.ResetEvent(context.olRead.hEvent);
    os.ResetEvent(context.olWrite.hEvent);
    os.CloseHandle(context.hDevice);
    os.CloseHandle(context.olRead.hEvent);
    os.CloseHandle(context.olWrite.hEvent);
    context.hDevice = INVALID_HANDLE_VALUE;
    context.bOpened = 0;
    return HIDSTAT_OK;
}
