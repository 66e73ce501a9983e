// How the console program reaches controllers: one Transport per kind of bus (nvapi, i2c, usb, sim).
//
// Contract
// - Discover() lists where a controller may sit, sending nothing: each a DeviceRecord with the id that
//   `list` prints and --device takes. `looked` says where it looked and what it found; `problem` why it
//   found nothing at all (a transport or permission error: exit 5), empty when it could look. Devices that
//   another program holds so that the transport cannot even look at them (a USB device opened
//   exclusively) come in `busy` instead.
// - Lock(device) tries the device's lock (link/device_lock.h), which every Drevik program takes before it
//   identifies or updates the device; it never waits. Taken with no lock where nothing can be shared (a
//   simulated card that lives in this process alone).
// - Open(device) makes the device usable: the core's RegisterIo for the controller, and the one on which
//   its bootloader answers the identification. It sends nothing. Null with `error` set when it cannot.
// - PauseMs is the pause the transport makes after every successful transfer (for the wait floor).
// - What an open bus learns by being used comes as its News at a moment of the run (BusMoment): after the
//   identification a sentence to show once (the i2c bus that moved to I2C_SLAVE) and its transport's part
//   of the record as the open bus knows it (an i2c bus's access and register reads); after each read how it
//   went on the wire; at the run's end how a replayed bus left its trace. Problem() says why the bus
//   stopped answering when that is not the controller's silence (a GPU that is not initialised).
// - A transport lives as long as the buses it opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/device.h"
#include "cli/report_code.h"
#include "core/register_io.h"
#include "link/device_lock.h"

struct CliOptions;
class ReplaySession;

// Why a transport found nothing, or a bus cannot be opened or stopped answering: its code, which alone gives
// the exit code (exit_codes.h), and what the user reads.
struct TransportProblem {
    TransportProblem() = default;
    TransportProblem(ReportCode errorCode, std::string text, std::optional<I2cPart> part = std::nullopt)
        : code(errorCode), message(std::move(text)), i2c(std::move(part)) {}

    // None: no problem. Else one of those Carries() admits.
    std::optional<ReportCode> code;
    std::string message;
    std::optional<I2cPart>
        i2c;  // the i2c transport's facts where it met the problem (the driver), for reports
    bool Empty() const { return !code; }
    // The transport itself could not be used (a driver, a permission, a replay that left its trace), rather
    // than finding nothing where it looked.
    bool Unusable() const { return code && *code != ReportCode::NoDevice; }
    // The codes a transport's problem has: transport, permission, no-device, replay-diverged.
    static bool Carries(ReportCode code) {
        return code == ReportCode::Transport || code == ReportCode::Permission ||
               code == ReportCode::NoDevice || code == ReportCode::ReplayDiverged;
    }
};

// A replayed bus that stopped following its trace (--replay): what differs, in two halves, so that an
// update can name its block between them ("drevik wrote 130 bytes" " (block 17 of 32)" ", the trace has
// 130 bytes with bytes 5..130 different"). `atRequest`: it was a request, not the end of the run.
struct Divergence {
    std::string head;
    std::string tail;
    bool atRequest = false;
    std::size_t length = 0;  // the request's length, where it was one
    bool Empty() const { return head.empty(); }
    std::string Text(const std::string& place = {}) const { return head + place + tail; }
};

// When a bus is asked what it learnt.
enum class BusMoment {
    Identified,  // discovery identified the controller on it
    Read,        // a read returned (asked on every read: its answer allocates nothing)
    RunEnded,    // the verb is done with it
};

// What an open bus learnt, each where the moment has it and the transport knows it.
struct BusNews {
    std::string notice;             // Identified: a sentence to show once
    std::optional<I2cPart> i2c;     // Identified: the i2c part of the record, as the open bus knows it
    const char* readVia = nullptr;  // Read: how the read went on the wire, where there is more than one
                                    // way ("smbus-i2c-block", "i2c-rdwr", "i2c-slave")
    // Only a replayed bus diverges: its first difference from the trace, and at RunEnded also the requests
    // of its bus that the run left in the trace.
    Divergence divergence;
};

class OpenBus {
  public:
    virtual ~OpenBus() = default;
    virtual RegisterIo& Io() = 0;
    virtual RegisterIo& BootBus() = 0;
    virtual std::uint32_t PauseMs() const = 0;
    virtual TransportProblem Problem() const { return {}; }
    virtual BusNews News(BusMoment) { return {}; }
};

struct BusyDevice {
    DeviceRecord device;
    std::string message;  // who holds it, as far as the system tells
};

struct Survey {
    std::vector<DeviceRecord> devices;
    std::vector<BusyDevice> busy;
    std::vector<std::string> looked;
    TransportProblem problem;
};

class Transport {
  public:
    virtual ~Transport() = default;
    virtual TransportKind Kind() const = 0;
    virtual Survey Discover() = 0;
    virtual LockAttempt Lock(const DeviceRecord& device) = 0;
    virtual std::unique_ptr<OpenBus> Open(const DeviceRecord& device, TransportProblem& error) = 0;
};

// A transport of this platform: its kind (TransportName names it), whether it reaches real hardware (those
// are used when --transport is not given), and how it is made.
struct TransportDefinition {
    TransportKind kind;
    bool real;
    std::unique_ptr<Transport> (*make)(const CliOptions& options, std::string& usageError);
};
// This platform's transports, in the order they are searched and reported.
const std::vector<TransportDefinition>& Transports();

// The transports the options name (or the platform's real ones; with a replay those the trace searched), in a
// fixed order, less those of `notAsked`. A transport that cannot take its options answers an empty list and
// `usageError`.
std::vector<std::unique_ptr<Transport>> MakeTransports(const CliOptions& options, ReplaySession* replay,
                                                       std::string& usageError,
                                                       const std::vector<TransportKind>& notAsked = {});

// The transports the options name (or the platform's real ones; with a replay those the trace searched), in
// the same order, less those of `except`.
std::vector<TransportKind> ChosenTransports(const CliOptions& options, const ReplaySession* replay,
                                            const std::vector<TransportKind>& except = {});
// Whether the options name `transport` (or it is one of the platform's real ones, when they name none). A
// replay is not asked: the options of the real transports do not go with one (option_rules.h).
bool IsChosen(const CliOptions& options, TransportKind transport);

// "04D9:8008": a USB device's vendor and product id as people read them; without arguments the USB
// controller's (LINK_USB_VID, LINK_USB_PID).
std::string UsbIds(std::uint16_t vendorId, std::uint16_t productId);
std::string UsbIds();

// Each transport's own maker; each lives in its own file.
std::unique_ptr<Transport> MakeSimTransport(const CliOptions& options, std::string& usageError);
std::unique_ptr<Transport> MakeUsbTransport(const CliOptions& options, std::string& usageError);
// --replay: one transport for each the trace searched, playing the machine it recorded (replay.h).
std::vector<std::unique_ptr<Transport>> MakeReplayTransports(ReplaySession& replay);
#ifdef _WIN32
std::unique_ptr<Transport> MakeNvapiTransport(const CliOptions& options, std::string& usageError);
#else
std::unique_ptr<Transport> MakeI2cTransport(const CliOptions& options, std::string& usageError);
#endif
