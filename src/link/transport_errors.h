// The link's failures as the core's TransportError: an NVAPI status, a HID layer status or the errno of a
// USB transfer, with its name and what it means on that transport.
#pragma once

#include <cstdint>

#include "core/transport_error.h"
#include "link/nvapi.h"

// NVAPI_OK gives space None.
TransportError NvapiTransportError(NvAPI_Status status);
// HIDSTAT_OK gives space None.
TransportError HidTransportError(std::uint8_t status);
// A USB transfer that the system failed with an errno (hidraw), with the errno's name and what it means
// for the controller; 0 gives space None.
TransportError UsbErrnoTransportError(int errnoValue);

// "EIO", "ENXIO", ...: the C library's name where it has one (glibc 2.32 and later), else "errno".
const char* ErrnoName(int errnoValue);

// "NVAPI_ERROR", "NVAPI_LIBRARY_NOT_FOUND", ...; "NVAPI_STATUS_UNKNOWN" for a value this build does not
// know.
const char* NvapiStatusName(NvAPI_Status status);
