/*
 * Turns a raw failure code into a TransportError that carries its space, the code itself, a
 * symbolic name and a sentence on what it means for the device. There is one builder each for
 * NVAPI statuses, HID statuses and errno values. Each builder answers an empty error for its
 * success code and otherwise looks up the name and the meaning separately, so an unlisted code
 * still yields usable text. The functions share no state.
 */
#include "link/transport_errors.h"

#include <cerrno>
#include <cstring>

#include "hid/hid_report.h"

// A status without a case, such as -7, gets the default name; NvapiTransportError still passes the
// number on, so it is not lost.
const char* NvapiStatusName(NvAPI_Status status) {
    switch (status) {
        case NVAPI_OK:
            return "NVAPI_OK";
        case NVAPI_ERROR:
            return "NVAPI_ERROR";
        case NVAPI_LIBRARY_NOT_FOUND:
            return "NVAPI_LIBRARY_NOT_FOUND";
        case NVAPI_NO_IMPLEMENTATION:
            return "NVAPI_NO_IMPLEMENTATION";
        case NVAPI_API_NOT_INITIALIZED:
            return "NVAPI_API_NOT_INITIALIZED";
        case NVAPI_INVALID_ARGUMENT:
            return "NVAPI_INVALID_ARGUMENT";
        case NVAPI_NVIDIA_DEVICE_NOT_FOUND:
            return "NVAPI_NVIDIA_DEVICE_NOT_FOUND";
        case NVAPI_INVALID_HANDLE:
            return "NVAPI_INVALID_HANDLE";
        case NVAPI_INCOMPATIBLE_STRUCT_VERSION:
            return "NVAPI_INCOMPATIBLE_STRUCT_VERSION";
        default:
            return "NVAPI_STATUS_UNKNOWN";
    }
}

namespace {
// What a failed I2C call means for the controller on the GPU's bus.
const char* NvapiMeaning(NvAPI_Status status) {
    // NVAPI_OK has no case because NvapiTransportError returns before asking; here it would fall
    // to the default text.
    switch (status) {
        case NVAPI_ERROR:
            return "nothing acknowledged on the GPU's I2C bus, or the driver refused the transfer";
        case NVAPI_LIBRARY_NOT_FOUND:
        case NVAPI_API_NOT_INITIALIZED:
            return "NVAPI is not running: no NVIDIA driver, or it did not initialise";
        case NVAPI_NO_IMPLEMENTATION:
            return "this driver does not implement the I2C calls";
        case NVAPI_NVIDIA_DEVICE_NOT_FOUND:
        case NVAPI_INVALID_HANDLE:
            return "the GPU is gone: the card was removed or the driver restarted";
        case NVAPI_INVALID_ARGUMENT:
        case NVAPI_INCOMPATIBLE_STRUCT_VERSION:
            return "the driver refused the request as made: report it with the driver's version";
        default:
            return "the driver answered with a status this program does not know";
    }
}

const char* HidName(std::uint8_t status) {
    switch (status) {
        case HIDSTAT_NO_DEVICE:
            return "HIDSTAT_NO_DEVICE";
        case HIDSTAT_NOT_OPEN:
            return "HIDSTAT_NOT_OPEN";
        case HIDSTAT_IN_USE:
            return "HIDSTAT_IN_USE";
        case HIDSTAT_TIMEOUT:
            return "HIDSTAT_TIMEOUT";
        case HIDSTAT_IO_ERROR:
            return "HIDSTAT_IO_ERROR";
        case HIDSTAT_BAD_HANDLE:
            return "HIDSTAT_BAD_HANDLE";
        // HIDSTAT_OTHER lands here along with any unlisted status.
        default:
            return "HIDSTAT_OTHER";
    }
}

const char* HidMeaning(std::uint8_t status) {
    switch (status) {
        case HIDSTAT_NO_DEVICE:
        case HIDSTAT_BAD_HANDLE:
        // UsbIo sets this status before it checks the device, so it is what remains when a
        // transfer finds it closed.
        case HIDSTAT_NOT_OPEN:
            return "the USB controller is not connected: it was unplugged or never opened";
        case HIDSTAT_IN_USE:
            return "another program holds the USB controller";
        // UsbIo also reports this for a read that brought no bytes although the HID layer said OK.
        case HIDSTAT_TIMEOUT:
            return "the USB controller did not take or send a report in time";
        case HIDSTAT_IO_ERROR:
            return "the USB transfer failed: the device was unplugged or stalled the report";
        default:
            return "the USB transfer failed";
    }
}
}  // namespace

TransportError NvapiTransportError(NvAPI_Status status) {
    if (status == NVAPI_OK) return {};
    // Name and meaning are both const char*, so swapping them would still compile. NVAPI_ERROR
    // gives code -1 with the name "NVAPI_ERROR".
    return {TransportErrorSpace::Nvapi, status, NvapiStatusName(status), NvapiMeaning(status)};
}

TransportError HidTransportError(std::uint8_t status) {
    if (status == HIDSTAT_OK) return {};
    return {TransportErrorSpace::Hid, status, HidName(status), HidMeaning(status)};
}

const char* ErrnoName(int errnoValue) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // Null for a number the library does not know, which then falls through to "errno".
    if (const char* name = strerrorname_np(errnoValue)) return name;
#else
    // Without the library call the parameter would be unused and could raise a warning.
    static_cast<void>(errnoValue);
#endif
    return "errno";
}

// Takes the positive errno, not the -errno that I2cDevSys answers: a negative value would match no
// case.
TransportError UsbErrnoTransportError(int errnoValue) {
    if (errnoValue == 0) return {};
    // Stays in place when the default case finds no library text.
    const char* meaning = "the USB transfer failed";
    switch (errnoValue) {
        case EIO:
            // hidraw answers EIO to a read once the device is gone; a write meets it when the host
            // controller could not reach the device.
            meaning = "the USB transfer failed: the controller was unplugged, or its USB port reset it";
            break;
        case ENODEV:
            meaning = "the USB controller is gone: it was unplugged";
            break;
        // Has its own text because the library's description, "Broken pipe", says nothing of a
        // stalled USB report.
        case EPIPE:
            meaning = "the USB controller stalled the report: it refused it as sent";
            break;
        case ETIMEDOUT:
            meaning = "the USB controller did not take the report in time";
            break;
        case EPROTO:
        case EILSEQ:
            meaning = "the USB transfer was garbled on the wire: check the cable and the port";
            break;
        case EACCES:
        case EPERM:
            meaning = "no permission for the transfer";
            break;
        default:
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
            // The C library's own description: a text of its table, not a buffer that the next call
            // overwrites.
            if (const char* text = strerrordesc_np(errnoValue)) meaning = text;
#endif
            break;
    }
    return {TransportErrorSpace::Errno, errnoValue, ErrnoName(errnoValue), meaning};
}
