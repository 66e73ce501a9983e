// Finding the controllers a verb works on, and choosing one or several of them. Discovery tells what it
// found and why it cannot go on; the verbs report it.
//
// Contract
// - Survey(onlyIds) takes the lock of each device the chosen transports list (only `onlyIds`, when not
//   empty; never those of `notAsked`), then opens and identifies those whose lock it got; a device another
//   Drevik program holds is marked busy and sent nothing. Nothing but the identification exchange is sent.
//   It fails (exit 2) on a bad combination of options or a trace file that cannot be written. With --trace
//   every opened bus is traced, and the trace's header records what the survey found (trace.h).
// - ChooseOne() and ChooseSeveral(), after the survey, pick the devices a verb works on and let go of the
//   other devices' locks. ChooseOne: the one --device named, or the only one that answered (or, with none
//   answering, the only busy one: the verb then says so). ChooseSeveral: those of several --device, or of
//   `update --all` every one that answered and every busy one.
// - Locks are taken on the calling thread. The transports, the opened buses and the locks live as long as
//   the Discovery.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/device.h"
#include "cli/report.h"
#include "cli/trace.h"
#include "cli/trace_format.h"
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

// The devices a verb works on, in the order the transports found them; or why there are none.
struct Choice {
    std::vector<FoundDevice*> devices;
    std::optional<VerbFailure> failure;
    // Several controllers answered and none was named: those the user may choose from.
    std::vector<FoundDevice*> offered;
};

class Discovery {
  public:
    // `replay`: the trace that stands in for the transports (null without --replay).
    Discovery(const CliOptions& options, ReplaySession* replay, std::vector<TransportKind> notAsked = {})
        : m_options(options), m_replay(replay), m_notAsked(std::move(notAsked)) {}

    std::optional<VerbFailure> Survey(const std::vector<std::string>& onlyIds);

    std::vector<FoundDevice>& Found() { return m_found; }
    // The devices whose controller answered the identification.
    std::vector<FoundDevice*> Controllers();
    // The devices another program holds.
    std::vector<FoundDevice*> Busy();
    // Where the transports looked and what they found, a line each.
    const std::vector<std::string>& Looked() const { return m_looked; }
    // Each transport's failure (permission, missing module, NVAPI missing).
    const std::vector<TransportProblem>& Problems() const { return m_problems; }
    // What the buses had to say once (an i2c adapter that moved to I2C_SLAVE), for the error stream.
    const std::vector<std::string>& Notices() const { return m_notices; }
    // The transports that were searched.
    std::vector<TransportKind> Searched() const;

    // Why nothing was found: a transport problem when there is one (exit 5), else no device (3).
    VerbFailure NothingFound() const;
    // See the contract above: ChooseOne after Survey(options.devices), ChooseSeveral after
    // Survey(NamedDevices(options)).
    Choice ChooseOne();
    Choice ChooseSeveral();

  private:
    // The steps of Survey: a transport's devices, each held one, each one it may reach (locked, opened and
    // identified), and what the trace's header records of each.
    TraceTransport SurveyTransport(Transport& transport, const std::vector<std::string>& onlyIds);
    TraceDevice Held(Transport& transport, const BusyDevice& held);
    TraceDevice Reach(Transport& transport, const DeviceRecord& device);
    void Identify(FoundDevice& f, TraceDevice& found);
    void MarkBusy(Transport& transport, const DeviceRecord& device, const std::string& message);
    void KeepOnly(const std::vector<FoundDevice*>& chosen);

    const CliOptions& m_options;
    ReplaySession* const m_replay;
    const std::vector<TransportKind> m_notAsked;
    // Before the transports and buses, so that it outlives them.
    std::unique_ptr<TraceFile> m_trace;
    std::vector<std::unique_ptr<Transport>> m_transports;
    std::vector<FoundDevice> m_found;
    std::vector<std::string> m_looked;
    std::vector<TransportProblem> m_problems;
    std::vector<std::string> m_notices;
};

// The --device names, each once, in the order given.
std::vector<std::string> NamedDevices(const CliOptions& options);

// --replay: a device the verb used that diverged from its trace (or left requests of its bus in it) is a
// failure (exit 5, replay-diverged).
std::optional<VerbFailure> DivergenceFailure(const std::vector<FoundDevice*>& used);

// "sim0: another program is updating it (process 4242); nothing was sent to it"
std::string BusyText(const FoundDevice& device);
// "sim0: nothing answered at 0x92 or 0x90": a device whose controller did not answer the identification.
std::string NoAnswerText(const FoundDevice& device);
// The same with where it is and the transport's last error, as discovery and doctor tell what they found.
std::string NoAnswerFound(const FoundDevice& device);

// The table `list` prints: one line per device, its id first (what --device takes).
void PrintDevices(const std::vector<FoundDevice*>& found, std::ostream& to, const char* indent);
