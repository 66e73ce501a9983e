// A place where a controller may sit, as a record: which transport reaches it, its id (what `list` prints
// and --device takes), and what the transport needs to open it again. Nothing is ever parsed back out of
// the id or the text for people.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/i2c_part.h"

enum class TransportKind { Nvapi, I2c, Usb, Sim };

// "nvapi", "i2c", "usb", "sim": the names --transport takes and reports carry.
const char* TransportName(TransportKind kind);

struct DeviceRecord {
    std::string id;  // "gpu0", "i2c-3", "usb0", "sim0"
    TransportKind transport = TransportKind::Sim;
    std::string where;                 // for people: "/dev/i2c-3 (0000:01:00.0 port 1)"
    std::optional<unsigned> gpuIndex;  // nvapi, sim: the GPU's index in NVAPI's enumeration
    std::string pci;                   // the GPU's PCI address, where known
    std::optional<unsigned> port;      // the GPU's I2C port, where known
    std::optional<I2cPart> i2c;        // an i2c device's own facts (i2c_part.h)
    // --replay: the recorded device's fields this build does not know, name and JSON value as text, so
    // that they reach the report as they were recorded.
    std::vector<std::pair<std::string, std::string>> recordedFields;
};
