// Linux: the GPU's I2C bus through i2c-dev. The controller sits on port 1 of each NVIDIA GPU; adapters of
// other drivers are never opened unless named with --bus. Every problem and device carries the nvidia
// module's version, which a report of a real card needs first.
#include <cstdio>
#include <set>
#include <utility>

#include "cli/options.h"
#include "cli/transport.h"
#include "link/device_lock.h"
#include "link/gpu_i2c_bus.h"
#include "link/linux/i2c_discovery.h"
#include "link/linux/i2cdev_bus.h"
#include "link/linux/i2cdev_errors.h"

namespace {

// A problem of this transport, with the driver it met.
TransportProblem ProblemOf(const I2cError& error, const std::string& driverVersion) {
    // Goes into each problem below, so that a report has the driver's version whatever failed;
    // only None answers an empty problem, without it.
    const I2cPart met = I2cPart::Driver(driverVersion);
    switch (error.kind) {
        case I2cErrorKind::None:
            return {};
        case I2cErrorKind::Permission:
            return {ReportCode::Permission, error.message, met};
        case I2cErrorKind::NoSuchDevice:
            return {ReportCode::NoDevice, error.message, met};
        // These kinds share one code, and so one exit code; what tells them apart for the user is
        // the message.
        case I2cErrorKind::ModuleNotLoaded:
        case I2cErrorKind::NotPlainI2c:
        case I2cErrorKind::Io:
        case I2cErrorKind::GpuDown:
        case I2cErrorKind::AddressBusy:
        case I2cErrorKind::Other:
            return {ReportCode::Transport, error.message, met};
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return {ReportCode::Transport, error.message, met};
}

// With a PCI address the text reads like "/dev/i2c-4 (0000:01:00.0 port 1)"; without one the port
// means nothing and the path stands alone.
std::string Where(const std::string& devPath, const std::string& pci, unsigned port) {
    if (pci.empty()) return devPath;
    return devPath + " (" + pci + " port " + std::to_string(port) + ")";
}

// Builds the record for both ways through Discover. Its i2c part must be set with the node in it,
// because Lock and Open reach the device through that part without checking it. An empty `pci`
// leaves the record's port unset rather than 0.
DeviceRecord Record(unsigned busNumber, const std::string& devPath, const std::string& pci, unsigned port,
                    const std::string& driverVersion) {
    DeviceRecord device;
    device.id = "i2c-" + std::to_string(busNumber);
    device.transport = TransportKind::I2c;
    device.where = Where(devPath, pci, port);
    device.pci = pci;
    if (!pci.empty()) device.port = port;
    device.i2c = I2cPart::Driver(driverVersion);
    device.i2c->node = devPath;
    return device;
}

// Owns the opened adapter. Normal requests and the bootloader's go through the same I2cDevBus, so
// Problem and News speak of whichever used it last.
class I2cBus final : public OpenBus {
  public:
    I2cBus(std::unique_ptr<I2cDevBus> bus, I2cPart part) : m_bus(std::move(bus)), m_part(std::move(part)) {}
    RegisterIo& Io() override { return *m_bus; }
    RegisterIo& BootBus() override { return *m_bus; }
    std::uint32_t PauseMs() const override { return LINK_I2C_SETTLE_MS; }
    TransportProblem Problem() const override {
        const I2cErrorKind kind = m_bus->LastError().kind;
        // A GPU that is down and an address a kernel driver holds are the machine's problems; any other
        // failure leaves it to the identification to say that nothing answered.
        if (kind != I2cErrorKind::GpuDown && kind != I2cErrorKind::AddressBusy) return {};
        return ProblemOf(m_bus->LastError(), m_part.driverVersion);
    }
    BusNews News(BusMoment moment) override {
        BusNews news;
        if (moment == BusMoment::Read) news.readVia = I2cReadViaName(m_bus->LastReadVia());
        // RunEnded has nothing to tell here, and a read only its way on the wire; the strings
        // below are built for Identified alone, since a read's answer must not allocate.
        if (moment != BusMoment::Identified) return news;
        news.notice = m_bus->TakeNotice();
        // Starts from the part Discover recorded, which keeps the driver version and the node, and
        // then adds the two facts that only the open bus has.
        news.i2c = m_part;
        news.i2c->access = I2cAccessName(m_bus->Access());
        news.i2c->registerReads = I2cRegisterReadsName(m_bus->RegisterReads());
        return news;
    }

  private:
    std::unique_ptr<I2cDevBus> m_bus;
    I2cPart m_part;
};

// Discover has to run before Open on the same object: it fills m_driverVersion and m_nvidiaNodes.
// Without it Open would take an NVIDIA adapter for another driver's, and its errors would carry an
// empty version.
class I2cTransport final : public Transport {
  public:
    I2cTransport(const I2cSelector& selector, bool selected, I2cReadsChoice reads, I2cDiscoveryOptions roots)
        : m_selector(selector), m_selected(selected), m_reads(reads), m_roots(std::move(roots)) {}

    TransportKind Kind() const override { return TransportKind::I2c; }

    Survey Discover() override {
        Survey survey;
        const I2cDiscovery discovery = DiscoverI2cAdapters(m_roots);
        m_driverVersion = discovery.nvidia.version;
        survey.looked.push_back("i2c: " + DescribeNvidiaModule(discovery.nvidia));
        // Every candidate goes in, whatever its port, so that an adapter chosen with --bus is also
        // opened as NVIDIA's.
        for (const I2cCandidate& c : discovery.candidates) m_nvidiaNodes.insert(c.devPath);
        for (const SkippedAdapter& s : discovery.skipped)
            survey.looked.push_back("i2c: skipped " + s.devPath +
                                    (s.name.empty() ? "" : " (" + s.name + ")") + ": " + s.reason);

        // A named adapter is listed without the checks made further down: neither discovery's own
        // problem nor the per-GPU port and access tests stop it, only a failed selection does.
        if (m_selected) {
            const I2cSelection selection = SelectI2cAdapter(discovery, m_selector);
            if (selection.error.Failed()) {
                survey.problem = ProblemOf(selection.error, m_driverVersion);
                return survey;
            }
            // A bus named by its path is NVIDIA's when its name says so, whatever its parent.
            if (ParseNvidiaAdapterName(selection.name)) m_nvidiaNodes.insert(selection.devPath);
            // These stay empty and 0 when the chosen path is none of the candidates; the record
            // then has no PCI address and no port.
            std::string pci;
            unsigned port = 0;
            for (const I2cCandidate& c : discovery.candidates)
                if (c.devPath == selection.devPath) {
                    pci = c.pciAddress;
                    port = c.port;
                }
            survey.looked.push_back("i2c: " + Where(selection.devPath, pci, port) + ", as chosen");
            survey.devices.push_back(
                Record(selection.busNumber, selection.devPath, pci, port, m_driverVersion));
            return survey;
        }

        if (discovery.problem != DiscoveryProblem::None) {
            const TransportProblem problem = ProblemOf(discovery.error, m_driverVersion);
            // Finding no device is an ordinary outcome and becomes only a line of what was looked
            // at. A missing permission or a transport error becomes the survey's problem.
            if (!problem.Unusable())
                survey.looked.push_back("i2c: " + discovery.error.message);
            else
                survey.problem = problem;
            return survey;
        }
        // Each GPU gives at most one device, its controller adapter; a GPU that fails a test is
        // noted in `looked` and the next one is still tried.
        for (const NvidiaGpu& gpu : GroupByGpu(discovery)) {
            const I2cCandidate* adapter = gpu.ControllerAdapter();
            if (adapter == nullptr) {
                survey.looked.push_back("i2c: GPU " + gpu.pciAddress + " has no adapter on port " +
                                        std::to_string(I2C_CONTROLLER_PORT));
                continue;
            }
            if (adapter->access.Failed()) {
                survey.looked.push_back("i2c: " + adapter->access.message);
                // The first failure is kept as the problem, while each is told in `looked`. A
                // later GPU may still be listed, so a survey can hold both a problem and devices.
                if (survey.problem.Empty()) survey.problem = ProblemOf(adapter->access, m_driverVersion);
                continue;
            }
            survey.looked.push_back(
                "i2c: GPU " + gpu.pciAddress + ", " + adapter->devPath + " (port " +
                std::to_string(adapter->port) + ", I2C_FUNCS " + I2cFunctionsText(adapter->functionality) +
                ", register reads " +
                I2cRegisterReadsName(ChooseRegisterReads(adapter->functionality, m_reads)) + ")");
            // Compares the whole mask, not one bit: an adapter that reports anything more does not
            // match. The device is listed all the same, and the line only explains a silence that
            // may follow.
            if (adapter->functionality == I2C_FUNCS_PLAIN_ONLY)
                survey.looked.push_back("i2c: " + adapter->devPath +
                                        " reports only plain I2C: the GPU is not initialised, or the port is "
                                        "DisplayPort-only");
            survey.devices.push_back(Record(adapter->busNumber, adapter->devPath, adapter->pciAddress,
                                            adapter->port, m_driverVersion));
        }
        return survey;
    }

    // The node itself: every program that opens this adapter meets the same lock, whatever number the
    // adapter has today.
    LockAttempt Lock(const DeviceRecord& device) override { return LockDeviceNode(Node(device)); }

    std::unique_ptr<OpenBus> Open(const DeviceRecord& device, TransportProblem& error) override {
        const std::string& node = Node(device);
        // Decided by the set Discover filled, since the record itself does not say whose driver
        // the adapter belongs to.
        const I2cAdapterKind kind =
            m_nvidiaNodes.count(node) != 0 ? I2cAdapterKind::Nvidia : I2cAdapterKind::Other;
        I2cDevOpenResult opened = OpenI2cDevBus(node, LibcI2cDevSys(), kind, m_reads);
        if (!opened.bus) {
            error = ProblemOf(opened.error, m_driverVersion);
            return nullptr;
        }
        // The bus gets its own copy of the record's part, so it does not depend on how long
        // `device` lives.
        return std::make_unique<I2cBus>(std::move(opened.bus), *device.i2c);
    }

  private:
    // Every record this transport lists has its part (Record above).
    static const std::string& Node(const DeviceRecord& device) { return device.i2c->node; }

    I2cSelector m_selector;
    // False leaves m_selector at its default, and Discover does not read it then.
    bool m_selected;
    I2cReadsChoice m_reads;
    I2cDiscoveryOptions m_roots;
    // Empty until Discover has run; copied into each record and problem made after that.
    std::string m_driverVersion;
    std::set<std::string> m_nvidiaNodes;  // the nodes whose adapter is NVIDIA's driver's
};

}  // namespace

std::unique_ptr<Transport> MakeI2cTransport(const CliOptions& options, std::string& usageError) {
    I2cSelector selector;
    // Either option selects one adapter; with neither, Discover searches every NVIDIA GPU.
    const bool selected = !options.bus.empty() || !options.pci.empty();
    if (selected) {
        std::string message;
        // --bus wins when both are given, and --pci is then not read here.
        const std::string& text = options.bus.empty() ? options.pci : options.bus;
        // The port falls back to the controller's when --port is not given. Text that does not
        // parse is a usage error, found before any adapter is looked at.
        if (!ParseI2cSelector(text, options.port.value_or(I2C_CONTROLLER_PORT), selector, message)) {
            usageError = message;
            return nullptr;
        }
    }
    return std::make_unique<I2cTransport>(selector, selected, I2cReadsChoiceNamed(options.i2cReads),
                                          I2cDiscoveryOptions{options.sysRoot, options.devRoot});
}
