// Finding the controllers a verb works on: every chosen transport is surveyed, every device found is
// opened and identified, and one (or none) is chosen.
//
// Contract
// - Survey(onlyId) asks each transport for its devices and identifies each (only the one whose id is
//   `onlyId`, when that is not empty). It sends nothing but the identification exchange. It answers false
//   on a usage error (a bad combination of options, a trace file that cannot be written), with the message
//   in `usageError`. With --trace every opened bus is traced (trace.h). After a device's identification,
//   what its bus learnt is kept: its record says how the bus reaches it, its notice goes to Notices(), and
//   why it stopped answering, when that is a transport problem, to its `problem` and Problems().
// - Looked() says where the transports looked and what they found, for people and the report; Problems()
//   holds each transport's failure (permission, missing module, NVAPI missing).
// - Choose() picks the device a verb works on: the one --device named, or the only one that answered. When
//   it cannot, it has reported why (exit code in `exitCode`) and answers null.
// - The transports and the opened buses live as long as the Discovery.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/report.h"
#include "cli/trace.h"
#include "cli/transport.h"
#include "core/identify.h"

struct CliOptions;

struct FoundDevice {
    DeviceRecord record;
    Transport* transport = nullptr;
    std::unique_ptr<OpenBus> bus;
    Identification id;
    TransportProblem problem;  // why the bus stopped answering, when it was not the controller's silence

    bool Answered() const { return id.Answered(); }
};

class Discovery {
  public:
    explicit Discovery(const CliOptions& options) : m_options(options) {}

    bool Survey(const std::string& onlyId, std::string& usageError);

    std::vector<FoundDevice>& Found() { return m_found; }
    // The devices whose controller answered the identification.
    std::vector<FoundDevice*> Controllers();
    const std::vector<std::string>& Looked() const { return m_looked; }
    const std::vector<TransportProblem>& Problems() const { return m_problems; }
    // What the buses had to say once (an i2c adapter that moved to I2C_SLAVE), for the error stream.
    const std::vector<std::string>& Notices() const { return m_notices; }
    // The transports that were searched, by name.
    std::vector<std::string> Searched() const;

    // Why nothing was found, reported: a transport problem when there is one (exit 5), else no device (3).
    int ReportNothingFound(Report& report) const;
    // The device a verb works on (see the contract above).
    FoundDevice* Choose(Report& report, int& exitCode);

  private:
    const CliOptions& m_options;
    // Before the transports and buses, so that it outlives them.
    std::unique_ptr<TraceFile> m_trace;
    std::vector<std::unique_ptr<Transport>> m_transports;
    std::vector<FoundDevice> m_found;
    std::vector<std::string> m_looked;
    std::vector<TransportProblem> m_problems;
    std::vector<std::string> m_notices;
};

// The table `list` prints: one line per controller, its id first (what --device takes).
void PrintDevices(const std::vector<FoundDevice*>& found, std::ostream& to, const char* indent);
Json DevicesJson(const std::vector<FoundDevice*>& controllers);
