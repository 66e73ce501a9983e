// How the console program reaches controllers: one Transport per kind of bus (nvapi, i2c, usb, sim).
//
// Contract
// - Survey() finds the buses where a controller may sit, opening nothing beyond what is needed to list
//   them and sending nothing on them. Each bus gets the id that `list` prints and --device takes. `looked`
//   says where the transport looked and what it found there; `problem` says why it found no bus at all
//   (a transport or permission error: exit 5), and is empty when it could look.
// - Open(bus) makes the bus usable: the core's RegisterIo for the controller, and the one on which its
//   bootloader answers the identification. It sends nothing. Null with `error` set when it cannot.
// - PauseMs is the pause the transport makes after every successful transfer (for the wait floor).
// - A transport lives as long as the buses it opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/register_io.h"

struct CliOptions;

struct BusInfo {
    std::string id;         // "gpu0", "i2c-3", "usb0", "sim0"
    std::string transport;  // "nvapi", "i2c", "usb", "sim"
    std::string where;      // for people: "/dev/i2c-3 (0000:01:00.0 port 1)"
    std::string pci;        // the GPU's PCI address where it is known
    std::string node;       // the transport's own name of the bus: a device node ("/dev/i2c-3"), or empty
};

struct TransportProblem {
    int exitCode = 0;  // 0: none; else EXIT_TRANSPORT or EXIT_NO_DEVICE
    std::string code;  // for reports: "transport", "permission", "no-device"
    std::string message;
    bool Empty() const { return exitCode == 0; }
};

class OpenBus {
  public:
    virtual ~OpenBus() = default;
    virtual RegisterIo& Io() = 0;
    virtual RegisterIo& BootBus() = 0;
    virtual std::uint32_t PauseMs() const = 0;
};

struct Survey {
    std::vector<BusInfo> buses;
    std::vector<std::string> looked;
    TransportProblem problem;
};

class Transport {
  public:
    virtual ~Transport() = default;
    virtual const char* Name() const = 0;
    virtual Survey Discover() = 0;
    virtual std::unique_ptr<OpenBus> Open(const BusInfo& bus, TransportProblem& error) = 0;
};

// The transports the options name (or the platform's real ones). A bad combination of options answers an
// empty list and `usageError`.
std::vector<std::unique_ptr<Transport>> MakeTransports(const CliOptions& options, std::string& usageError);

// Each transport's own maker; each lives in its own file.
std::unique_ptr<Transport> MakeSimTransport(const CliOptions& options, std::string& usageError);
std::unique_ptr<Transport> MakeUsbTransport(const CliOptions& options, std::string& usageError);
#ifdef _WIN32
std::unique_ptr<Transport> MakeNvapiTransport(const CliOptions& options, std::string& usageError);
#else
std::unique_ptr<Transport> MakeI2cTransport(const CliOptions& options, std::string& usageError);
#endif
