// The USB HID controller (04D9:8008): on Windows through the HID layer over the HID class driver
// (TarvoUsbDev), on Linux through its hidraw node (HidrawUsbDev); either way the core reaches it as a UsbIo.
#include <cstdio>
#include <utility>

#include "cli/options.h"
#include "cli/transport.h"
#include "link/device_link.h"
#include "link/usb_io.h"

#ifdef _WIN32
#include "hid/win32/tarvo_usb_dev.h"
#else
#include <cstdlib>

#include "cli/posix/hidraw_scan.h"
#include "hid/linux/hidraw_usb_dev.h"
#endif

namespace {

class UsbBus final : public OpenBus {
  public:
    explicit UsbBus(UsbIo& io) : m_io(io) {}
    RegisterIo& Io() override { return m_io; }
    // Both firmwares answer on the one USB device.
    RegisterIo& BootBus() override { return m_io; }
    std::uint32_t PauseMs() const override { return 0; }

  private:
    UsbIo& m_io;
};

class UsbTransport final : public Transport {
  public:
    explicit UsbTransport(std::string sysRoot) : m_sysRoot(std::move(sysRoot)) {}

    TransportKind Kind() const override { return TransportKind::Usb; }

    Survey Discover() override {
        Survey survey;
#ifndef _WIN32
        if (!PrepareHidraw(survey)) return survey;
#endif
        if (!OpenDevice(survey)) {
            m_io.reset();
            m_device.reset();
            if (survey.busy.empty())
                survey.looked.push_back("usb: no USB controller " + UsbIds() + " could be opened");
            return survey;
        }
        survey.looked.push_back("usb: USB controller " + UsbIds());
        DeviceRecord device;
        device.id = "usb0";
        device.transport = TransportKind::Usb;
        device.where = "USB HID " + UsbIds();
        survey.devices.push_back(device);
        return survey;
    }

    // The device is opened for this process alone (on Linux with an exclusive flock on its node), so the
    // open itself is the lock: a program that holds it shows up as busy in Discover.
    LockAttempt Lock(const DeviceRecord&) override {
        return LockAttempt{LockState::Taken, nullptr, std::nullopt, std::string()};
    }

    std::unique_ptr<OpenBus> Open(const DeviceRecord&, TransportProblem& error) override {
        if (!m_io) {
            error = {ReportCode::NoDevice, "usb: the USB controller is not connected"};
            return nullptr;
        }
        return std::make_unique<UsbBus>(*m_io);
    }

  private:
    // True when the device is open. On Windows also when another handle holds it (its transfers then fail
    // as not open); on Linux a node that another program holds is put in the survey as busy instead.
    bool OpenDevice(Survey& survey);

#ifdef _WIN32
    UsbDeviceId m_ids[1];
    std::unique_ptr<TarvoUsbDev> m_device;
#else
    bool PrepareHidraw(Survey& survey);
    std::unique_ptr<HidrawUsbDev> m_device;
#endif
    std::string m_sysRoot;  // Linux: where sysfs is looked for
    std::unique_ptr<UsbIo> m_io;
};

#ifdef _WIN32
bool UsbTransport::OpenDevice(Survey&) {
    m_ids[0] = UsbDeviceId(LINK_USB_VID, LINK_USB_PID);
    m_device = std::make_unique<TarvoUsbDev>();
    m_device->Init(m_ids, 1);
    if (m_device->FindDevices() == 0 || m_device->Open(0) == 0) return false;
    m_io = std::make_unique<UsbIo>(*m_device);
    return true;
}
#else
BusyDevice UsbBusy(const std::string& message) {
    BusyDevice busy;
    busy.device.id = "usb0";
    busy.device.transport = TransportKind::Usb;
    busy.device.where = "USB HID " + UsbIds();
    busy.message = message;
    return busy;
}

bool UsbTransport::OpenDevice(Survey& survey) {
    m_device = std::make_unique<HidrawUsbDev>(HidrawLibcSyscalls(), m_sysRoot, TARVO_READ_TIMEOUT_MS);
    const std::uint8_t status = m_device->Open(LINK_USB_VID, LINK_USB_PID);
    if (status == HIDSTAT_IN_USE) {
        // Held since the listing looked, or by a holder the listing's shared lock does not meet (a shared
        // lock of another program): busy, as the listing would have said, and nothing is sent.
        HidrawScan held;
        held.problem = HidrawProblem::InUse;
        held.where = m_device->FailedNode();
        survey.busy.push_back(UsbBusy(HidrawScanMessage(held)));
    }
    if (status != HIDSTAT_OK) return false;
    m_io = std::make_unique<UsbIo>(*m_device);
    return true;
}

// hidraw nodes are found through sysfs, and why none can be used is told from there.
bool UsbTransport::PrepareHidraw(Survey& survey) {
    const HidrawScan scan = HidrawListDevices(LINK_USB_VID, LINK_USB_PID, m_sysRoot);
    switch (scan.problem) {
        case HidrawProblem::None:
            return true;
        case HidrawProblem::NoHidraw:
        case HidrawProblem::NoDevice:
            survey.looked.push_back("usb: " + HidrawScanMessage(scan));
            return false;
        case HidrawProblem::PermissionDenied:
            survey.problem = {ReportCode::Permission, "usb: " + HidrawScanMessage(scan)};
            return false;
        case HidrawProblem::InUse:
            survey.busy.push_back(UsbBusy(HidrawScanMessage(scan)));
            return false;
        case HidrawProblem::Failed:
            survey.problem = {ReportCode::Transport, "usb: " + HidrawScanMessage(scan)};
            return false;
    }
    return false;
}
#endif

}  // namespace

std::string UsbIds(std::uint16_t vendorId, std::uint16_t productId) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(vendorId),
                  static_cast<unsigned>(productId));
    return text;
}

std::string UsbIds() {
    return UsbIds(LINK_USB_VID, LINK_USB_PID);
}

std::unique_ptr<Transport> MakeUsbTransport(const CliOptions& options, std::string&) {
    return std::make_unique<UsbTransport>(options.sysRoot);
}
