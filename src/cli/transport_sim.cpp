// The built-in simulated cards, behind the same NVAPI table and the same GPU bus code as real cards, so
// every verb runs the program's real code paths with no card. Card k is GPU k of the simulated NVAPI.
#include <algorithm>
#include <fstream>

#include "cli/gpu_bus.h"
#include "cli/options.h"
#include "cli/transport.h"
#include "framework/clock.h"
#include "link/device_link.h"
#include "link/device_lock.h"
#include "sim/host.h"

namespace {

constexpr sim::FaultKind kFaultKinds[] = {sim::FaultKind::RefuseCommand, sim::FaultKind::RefuseBlock,
                                          sim::FaultKind::BusError, sim::FaultKind::CorruptByte,
                                          sim::FaultKind::PowerLoss};

// [simK:]KIND:N, with KIND as the scenario file names it; the card is 0 when none is named.
bool ParseFault(const std::string& text, int& card, sim::Fault& fault) {
    std::string rest = text;
    card = 0;
    if (rest.compare(0, 3, "sim") == 0) {
        const std::size_t colon = rest.find(':');
        const std::string number = colon == std::string::npos ? std::string() : rest.substr(3, colon - 3);
        if (number.empty() || number.size() > 2 ||
            number.find_first_not_of("0123456789") != std::string::npos)
            return false;
        card = std::stoi(number);
        rest = rest.substr(colon + 1);
    }
    const std::size_t colon = rest.find(':');
    if (colon == std::string::npos || colon + 1 >= rest.size()) return false;
    const std::string kind = rest.substr(0, colon);
    const std::string at = rest.substr(colon + 1);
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

#ifdef _WIN32
// A mutex name cannot hold a backslash: the flash file's path is hashed (FNV-1a) into the name.
std::string FlashLockName(const std::string& path) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : path) hash = (hash ^ c) * 1099511628211ull;
    char name[40];
    std::snprintf(name, sizeof name, "SIM-%016llx", static_cast<unsigned long long>(hash));
    return name;
}
#endif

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
                ReportCode::Transport,
                "sim: the simulated NVAPI did not initialise (nvapi=0 in the scenario): no NVIDIA "
                "GPU"};
            return survey;
        }
        const unsigned cards = m_link->GetGpuCount();
        survey.looked.push_back(
            cards == 1
                ? std::string("sim: the simulated controller, behind a simulated NVAPI (GPU 0, port 1)")
                : "sim: " + std::to_string(cards) +
                      " simulated controllers, behind a simulated NVAPI (GPUs 0 to " +
                      std::to_string(cards - 1) + ", port 1 of each)");
        for (unsigned k = 0; k < cards; ++k) {
            DeviceRecord device;
            device.id = "sim" + std::to_string(k);
            device.transport = TransportKind::Sim;
            device.where = "simulated controller, GPU " + std::to_string(k) + " port 1";
            device.gpuIndex = k;
            if (const std::optional<GpuPciPlace> place = m_link->GpuPciOf(k)) device.pci = GpuPciText(*place);
            survey.devices.push_back(device);
        }
        return survey;
    }

    LockAttempt Lock(const DeviceRecord& device) override {
        // A card whose flash lives in a file can be met by another program; one without lives in this
        // process alone, and there is nothing to share.
        const int card = m_host.CardOfGpu(static_cast<int>(device.gpuIndex.value_or(0)));
        const std::string& flash = m_host.CardOf(card).flashPath;
        if (flash.empty()) return LockAttempt{LockState::Taken, nullptr, std::nullopt, std::string()};
#ifdef _WIN32
        return LockNamedDevice(FlashLockName(flash));
#else
        // The card is its flash file: made here when it is not there yet (never emptied), so that the
        // first program to use the card has something to lock.
        std::ofstream(flash, std::ios::binary | std::ios::app).close();
        return LockDeviceNode(flash);
#endif
    }

    std::unique_ptr<OpenBus> Open(const DeviceRecord& device, TransportProblem&) override {
        if (!m_link) m_link = std::make_unique<DeviceLink>(m_host.Table());
        return std::make_unique<GpuOpenBus>(m_link->GpuBusOf(device.gpuIndex.value_or(0)));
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
    if (o.devices != 1 || scenario.cards == 1) scenario.cards = static_cast<int>(o.devices);
    for (const std::string& text : o.faults) {
        int card = 0;
        sim::Fault fault;
        if (!ParseFault(text, card, fault)) {
            usageError =
                "--sim-fault takes [simK:]KIND:N with N from 1 and KIND one of refuse-command, refuse-block, "
                "bus-error, corrupt-byte, power-loss; not '" +
                text + "'";
            return nullptr;
        }
        if (card >= scenario.cards) {
            usageError = "--sim-fault names sim" + std::to_string(card) + ", but there are only " +
                         std::to_string(scenario.cards) + " simulated cards (--sim-devices)";
            return nullptr;
        }
        if (card == 0) {
            scenario.config.fault = fault;
        } else {
            scenario.cardFaults.emplace_back(card, fault);
        }
    }
    if (o.state == "absent") scenario.config.present = false;
    if (o.state == "bootloader") scenario.startInBootloader = true;
    if (!o.flash.empty()) {
        scenario.flashPath = o.flash;
        scenario.flashResume = true;
    }
    if (!o.trace.empty()) scenario.tracePath = o.trace;
    if (o.time == "virtual") fw::UseVirtualTime();
    return std::make_unique<SimTransport>(std::move(scenario), std::move(problems));
}
