// Finding the controllers a verb works on: every chosen transport is surveyed, every device found is
// opened and identified, and one (or none) is chosen.
//
// Contract
// - Survey(onlyId) asks each transport for its devices and identifies each (only the one whose id is
//   `onlyId`, when that is not empty). It sends nothing but the identification exchange. It answers false
//   on a usage error (a bad combination of options), with the message in `usageError`.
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
#include "cli/transport.h"
#include "core/identify.h"

struct CliOptions;

struct FoundDevice {
    DeviceRecord record;
    Transport* transport = nullptr;
    std::unique_ptr<OpenBus> bus;
    Identification id;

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
    // The transports that were searched, by name.
    std::vector<std::string> Searched() const;

    // Why nothing was found, reported: a transport problem when there is one (exit 5), else no device (3).
    int ReportNothingFound(Report& report) const;
    // The device a verb works on (see the contract above).
    FoundDevice* Choose(Report& report, int& exitCode);

  private:
    const CliOptions& m_options;
    std::vector<std::unique_ptr<Transport>> m_transports;
    std::vector<FoundDevice> m_found;
    std::vector<std::string> m_looked;
    std::vector<TransportProblem> m_problems;
};

// The table `list` prints: one line per controller, its id first (what --device takes).
void PrintDevices(const std::vector<FoundDevice*>& found, std::ostream& to, const char* indent);
Json DevicesJson(const std::vector<FoundDevice*>& controllers);
