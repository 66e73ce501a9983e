// Who is on the bus: the application firmware's device type or region code at 0x92, else the bootloader's
// device type at 0x90.
//
// Contract
// - Sends the 0xF1 request to the application and reads its 32-byte reply over `device`. Only when that
//   reply is neither idle, a device type nor a region code does it ask the bootloader, over `bootBus` (the
//   GPU's I2C bus in the dialog program, whatever transport `device` is: the bootloader answers only there).
// - Waits ID_REPLY_WAIT_MS between each request and its reply, through the framework's clock.
// - Sends nothing else: no command that changes the controller's state.
#pragma once

#include <cstdint>
#include <string>

#include "core/register_io.h"

enum class IdSource {
    Idle,        // the application's reply read 0xFF: an idle bus; no text, the status line keeps its own
    DeviceType,  // the application's device type text
    Region,      // the application's region code ("CN1010", ..., or "Error.")
    Bootloader,  // "IAP mode,Device type:" and the bootloader's device type text
    NoAnswer,    // "read device type error!"
};

struct Identification {
    IdSource source = IdSource::NoAnswer;
    // The status text; empty for Idle.
    std::wstring text;
    // The identity behind the text, for reports: the device type (DeviceType, Bootloader), or the region
    // code ("CN1010"; Region with a selector of 1 to 3). Empty where the answer has none.
    std::wstring deviceType;
    std::wstring region;

    // The 8-bit address that answered: 0x92, 0x90, or 0 when none did.
    std::uint8_t Address() const;
    // True when a controller answered with its identity, at either address.
    bool Answered() const { return source != IdSource::Idle && source != IdSource::NoAnswer; }
};

// The controller needs a moment between the request and the reply being ready.
constexpr std::uint32_t ID_REPLY_WAIT_MS = 1;

Identification IdentifyController(RegisterIo& device, RegisterIo& bootBus);
