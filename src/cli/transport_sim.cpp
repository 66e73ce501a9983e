// The built-in simulated controller, behind the same NVAPI table and device link as a real card, so every
// verb runs the program's real code paths with no card.
#include <algorithm>
#include <fstream>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/transport.h"
#include "framework/clock.h"
#include "link/device_link.h"
#include "sim/host.h"

namespace {

// The application's start record, at 0x1000.
constexpr std::size_t kStartRecordSize = 4;

constexpr sim::FaultKind kFaultKinds[] = {sim::FaultKind::RefuseCommand, sim::FaultKind::RefuseBlock,
                                          sim::FaultKind::BusError, sim::FaultKind::CorruptByte,
                                          sim::FaultKind::PowerLoss};

// KIND:N, with KIND as the scenario file names it.
bool ParseFault(const std::string& text, sim::Fault& fault) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return false;
    const std::string kind = text.substr(0, colon);
    const std::string at = text.substr(colon + 1);
    if (at.find_first_not_of("0123456789") != std::string::npos || at.size() > 9) return false;
    for (sim::FaultKind k : kFaultKinds) {
        if (kind == sim::FaultName(k)) {
            fault.kind = k;
            fault.at = std::stoi(at);
            return fault.at > 0;
        }
    }
    return false;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

class SimBus final : public OpenBus {
  public:
    explicit SimBus(DeviceLink& link) : m_link(link) {}
    RegisterIo& Io() override { return m_link.Io(); }
    RegisterIo& BootBus() override { return m_link.GpuBus(); }
    std::uint32_t PauseMs() const override { return LINK_I2C_SETTLE_MS; }

  private:
    DeviceLink& m_link;
};

class SimTransport final : public Transport {
  public:
    SimTransport(sim::Scenario scenario, std::vector<std::string> problems)
        : m_host(std::move(scenario), std::move(problems), [] { return fw::NowMicros(); }) {}

    TransportKind Kind() const override { return TransportKind::Sim; }

    Survey Discover() override {
        Survey survey;
        if (!m_link) m_link = std::make_unique<DeviceLink>(m_host.Table());
        if (m_link->GetInitializeStatus() != NVAPI_OK) {
            survey.problem = {
                EXIT_TRANSPORT, "transport",
                "sim: the simulated NVAPI did not initialise (nvapi=0 in the scenario): no NVIDIA "
                "GPU"};
            return survey;
        }
        survey.looked.push_back("sim: the simulated controller, behind a simulated NVAPI (GPU 0, port 1)");
        DeviceRecord device;
        device.id = "sim0";
        device.transport = TransportKind::Sim;
        device.where = "simulated controller, GPU 0 port 1";
        device.gpuIndex = 0;
        survey.devices.push_back(device);
        return survey;
    }

    std::unique_ptr<OpenBus> Open(const DeviceRecord&, TransportProblem&) override {
        if (!m_link) m_link = std::make_unique<DeviceLink>(m_host.Table());
        return std::make_unique<SimBus>(*m_link);
    }

  private:
    sim::Host m_host;
    std::unique_ptr<DeviceLink> m_link;
};

}  // namespace

std::unique_ptr<Transport> MakeSimTransport(const CliOptions& options, std::string& usageError) {
    const SimOptions& o = options.sim;
    sim::Scenario scenario;
    std::vector<std::string> problems;
    if (!o.scenario.empty()) {
        std::ifstream in(o.scenario);
        if (!in) {
            usageError = "cannot read the scenario file " + o.scenario;
            return nullptr;
        }
        scenario = sim::ParseScenario(in, DirectoryOf(o.scenario), problems);
    }
    if (!o.fault.empty() && !ParseFault(o.fault, scenario.config.fault)) {
        usageError =
            "--sim-fault takes KIND:N with N from 1 and KIND one of refuse-command, refuse-block, "
            "bus-error, corrupt-byte, power-loss; not '" +
            o.fault + "'";
        return nullptr;
    }
    if (o.state == "absent") scenario.config.present = false;
    if (!o.flash.empty()) {
        scenario.flashPath = o.flash;
        scenario.flashResume = true;
    }
    if (!o.trace.empty()) scenario.tracePath = o.trace;
    if (o.time == "virtual") fw::UseVirtualTime();
    sim::LoadScenarioFlash(scenario, problems);
    // The power-up rule: a start record of 0xFF bytes keeps the controller in its bootloader. Applied to
    // the flash as loaded, so that it holds over a flash file left by an earlier run too.
    if (o.state == "bootloader") {
        std::vector<std::uint8_t>& flash = scenario.config.initialFlash;
        if (flash.size() < kStartRecordSize) flash.resize(kStartRecordSize, 0xFF);
        std::fill(flash.begin(), flash.begin() + kStartRecordSize, 0xFF);
    }
    return std::make_unique<SimTransport>(std::move(scenario), std::move(problems));
}
