// Windows: the I2C bus of every GPU that NVAPI enumerates, port 1, through the driver's DLL from the
// system folder.
#include <memory>

#include "cli/gpu_bus.h"
#include "cli/options.h"
#include "cli/transport.h"
#include "link/device_link.h"
#include "link/device_lock.h"
#include "link/transport_errors.h"

namespace {

// Keeps only the two filters; the GPUs themselves belong to the one DeviceLink instance that
// Discover, Lock and Open share. The gpuIndex that Discover puts in a record is what leads the
// other two back to the same GPU.
class NvapiTransport final : public Transport {
  public:
    NvapiTransport(std::optional<unsigned> gpu, std::optional<GpuPciPlace> pci) : m_gpu(gpu), m_pci(pci) {}

    TransportKind Kind() const override { return TransportKind::Nvapi; }

    Survey Discover() override {
        Survey survey;
        DeviceLink* link = DeviceLink::Instance();
        const NvAPI_Status init = link->GetInitializeStatus();
        // A failed start is the survey's problem, whereas a working NVAPI with no GPU gives only a
        // `looked` line and leaves the problem empty.
        if (init != NVAPI_OK) {
            const std::string why =
                init == NVAPI_LIBRARY_NOT_FOUND
                    ? "NVAPI is missing: no NVIDIA driver's nvapi DLL in the system folder"
                    : std::string("NVAPI did not initialise (") + NvapiStatusName(init) +
                          "): no NVIDIA GPU or driver";
            survey.problem = {ReportCode::Transport, "nvapi: " + why};
            return survey;
        }
        if (link->GetGpuCount() == 0) {
            survey.looked.push_back("nvapi: NVAPI enumerated no NVIDIA GPU");
            return survey;
        }
        survey.looked.push_back("nvapi: " + std::to_string(link->GetGpuCount()) + " GPU(s), port 1 of each");
        bool pciFound = false;
        for (unsigned i = 0; i < link->GetGpuCount(); ++i) {
            // Both filters must pass when both are given. The skipped GPUs keep their numbers, so
            // --gpu 1 lists "gpu1" even when it is the only device.
            if (m_gpu && *m_gpu != i) continue;
            const std::optional<GpuPciPlace> place = link->GpuPciOf(i);
            // A GPU whose PCI place is unknown never matches --pci, since nothing shows that it is
            // the one asked for.
            if (m_pci && (!place || place->bus != m_pci->bus || place->slot != m_pci->slot)) continue;
            pciFound = true;
            DeviceRecord device;
            device.id = "gpu" + std::to_string(i);
            device.transport = TransportKind::Nvapi;
            device.where = "GPU " + std::to_string(i) + ", port 1" +
                           (place ? ", PCI bus " + GpuPciText(*place) : std::string(", PCI place unknown"));
            device.gpuIndex = i;
            // Left empty when the place is unknown; `where` says so in words.
            if (place) device.pci = GpuPciText(*place);
            survey.devices.push_back(device);
        }
        // Indexes count from 0: with two GPUs, --gpu 2 is the first to get this line.
        if (m_gpu && *m_gpu >= link->GetGpuCount())
            survey.looked.push_back("nvapi: there is no GPU " + std::to_string(*m_gpu));
        if (m_pci && !pciFound)
            survey.looked.push_back("nvapi: no GPU at PCI bus and slot " + GpuPciText(*m_pci));
        return survey;
    }

    LockAttempt Lock(const DeviceRecord& device) override {
        // Keyed on the card's PCI place, so that a program to which NVAPI enumerates the GPUs in another
        // order still meets this lock for this card.
        const unsigned gpu = device.gpuIndex.value_or(0);
        return LockNamedDevice(GpuLockName(DeviceLink::Instance()->GpuPciOf(gpu), gpu));
    }

    // Leaves the error parameter unnamed because it sets none: it answers a bus for each record,
    // and trouble with the GPU shows only once the bus is used.
    std::unique_ptr<OpenBus> Open(const DeviceRecord& device, TransportProblem&) override {
        return std::make_unique<GpuOpenBus>(DeviceLink::Instance()->GpuBusOf(device.gpuIndex.value_or(0)));
    }

  private:
    std::optional<unsigned> m_gpu;
    std::optional<GpuPciPlace> m_pci;
};

}  // namespace

std::unique_ptr<Transport> MakeNvapiTransport(const CliOptions& options, std::string& usageError) {
    std::optional<GpuPciPlace> pci;
    // Without --pci the filter stays unset and every place passes.
    if (!options.pci.empty()) {
        GpuPciPlace place;
        if (!ParseGpuPci(options.pci, place)) {
            usageError =
                "--pci takes the GPU's PCI bus and slot as 'drevik list' shows them, BB:SS (01:00); not '" +
                options.pci + "'";
            return nullptr;
        }
        pci = place;
    }
    // The GPU index goes in unchecked, because only Discover knows how many GPUs there are.
    return std::make_unique<NvapiTransport>(options.gpu, pci);
}
