// Finding the controllers a verb works on, and choosing one or several of them.
//
// Contract
// - Survey(onlyIds) takes the lock of each device the chosen transports list (only `onlyIds`, when not
//   empty), then opens and identifies those whose lock it got; a device another Drevik program holds is
//   marked busy and sent nothing. Nothing but the identification exchange is sent. false on a usage error
//   (a bad combination of options, a trace file that cannot be written), with the message in
//   `usageError`. With --trace every opened bus is traced (trace.h). What a bus learnt while identifying
//   is kept: in its record, in Notices(), and, when it stopped answering for a transport's reason, in its
//   `problem` and Problems(). With --trace, the trace's header records what the survey found (trace.h).
// - Looked() says where the transports looked and what they found; Problems() holds each transport's
//   failure (permission, missing module, NVAPI missing).
// - Choose() picks the device a verb works on: the one --device named, or the only one that answered (or,
//   with none answering, the only busy one: the verb then says so). ChooseSeveral() picks those of several
//   --device or of `update --all` (every one that answered, and every busy one). When they cannot, they
//   have reported why (exit code in `exitCode`) and answer none. Both let go of the other devices' locks.
// - Locks are taken on the calling thread. The transports, the opened buses and the locks live as long as
//   the Discovery.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/report.h"
#include "cli/trace.h"
#include "cli/transport.h"
#include "core/identify.h"
#include "link/device_lock.h"

struct CliOptions;

struct FoundDevice {
    DeviceRecord record;
    Transport* transport = nullptr;
    std::unique_ptr<DeviceLock> lock;
    std::unique_ptr<OpenBus> bus;
    Identification id;
    TransportProblem problem;  // why the bus stopped answering, when it was not the controller's silence
    bool busy = false;
    std::string busyMessage;  // busy: who holds it, as far as the system tells

    bool Answered() const { return !busy && id.Answered(); }
};

class Discovery {
  public:
    explicit Discovery(const CliOptions& options) : m_options(options) {}

    bool Survey(const std::vector<std::string>& onlyIds, std::string& usageError);

    std::vector<FoundDevice>& Found() { return m_found; }
    // The devices whose controller answered the identification.
    std::vector<FoundDevice*> Controllers();
    // The devices another program holds.
    std::vector<FoundDevice*> Busy();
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
    std::vector<FoundDevice*> ChooseSeveral(Report& report, int& exitCode);

  private:
    bool SurveyAndNote(const std::vector<std::string>& onlyIds, Report& report, int& exitCode);
    void KeepOnly(const std::vector<FoundDevice*>& chosen);

    const CliOptions& m_options;
    // Before the transports and buses, so that it outlives them.
    std::unique_ptr<TraceFile> m_trace;
    std::vector<std::unique_ptr<Transport>> m_transports;
    std::vector<FoundDevice> m_found;
    std::vector<std::string> m_looked;
    std::vector<TransportProblem> m_problems;
    std::vector<std::string> m_notices;
};

// --replay: when a device the verb used diverged from its trace (or left requests of its bus in it), that
// is reported (exit 5, replay-diverged) and the answer is true.
bool ReportDivergence(const std::vector<FoundDevice*>& used, Report& report, int& exitCode);

// "sim0: another program is updating it (process 4242); nothing was sent to it"
std::string BusyText(const FoundDevice& device);
// The report's error for a busy device.
Json BusyErrorJson(const FoundDevice& device);

// A transport problem as the report's error: its code, `message`, and the driver it met.
Json ProblemErrorJson(const TransportProblem& problem, const std::string& message);
// "sim0: nothing answered at 0x92 or 0x90": a device whose controller did not answer the identification.
std::string NoAnswerText(const FoundDevice& device);
// The same with where it is and the transport's last error, as discovery and doctor tell what they found.
std::string NoAnswerFound(const FoundDevice& device);
// The report's error for a device whose controller did not answer.
Json NoAnswerErrorJson(const FoundDevice& device);

// The table `list` prints: one line per device, its id first (what --device takes).
void PrintDevices(const std::vector<FoundDevice*>& found, std::ostream& to, const char* indent);
Json DevicesJson(const std::vector<FoundDevice*>& devices);
