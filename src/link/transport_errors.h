// The link's failures as the core's TransportError: an NVAPI status or a HID layer status, with its name
// and what it means on that transport.
#pragma once

#include <cstdint>

#include "core/transport_error.h"
#include "link/nvapi.h"

// NVAPI_OK gives space None.
TransportError NvapiTransportError(NvAPI_Status status);
// HIDSTAT_OK gives space None.
TransportError HidTransportError(std::uint8_t status);

// "NVAPI_ERROR", "NVAPI_LIBRARY_NOT_FOUND", ...; "NVAPI_STATUS_UNKNOWN" for a value this build does not
// know.
const char* NvapiStatusName(NvAPI_Status status);
