// What a transport says about a request it could not carry: the error space it comes from, the code, its
// symbolic name and what it means on that transport, for people.
//
// The texts are static: a transport fills them from its own switch over its codes, so that reporting a
// failure allocates nothing and the record can be copied freely between threads.
#pragma once

#include <cstdint>

enum class TransportErrorSpace : std::uint8_t {
    None,   // no failure, or the transport cannot tell
    Errno,  // a system call's errno (i2c-dev, hidraw)
    Nvapi,  // an NVAPI status
    Hid,    // a HID layer status (HIDSTAT_*)
};

struct TransportError {
    TransportErrorSpace space = TransportErrorSpace::None;
    std::int32_t code = 0;
    const char* name = "";     // "EIO", "NVAPI_ERROR", "HIDSTAT_TIMEOUT"
    const char* meaning = "";  // "nothing acknowledged, or the GPU is not initialised"

    bool Failed() const { return space != TransportErrorSpace::None; }
};

// "errno", "nvapi", "hid" ("none" for None): names for reports.
const char* TransportErrorSpaceName(TransportErrorSpace space);
