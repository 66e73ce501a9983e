// The USB HID controller 04D9:8008, through the device link's USB mode and the HID layer: on Windows over
// the HID class driver, on Linux over hidraw.
#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/transport.h"
#include "link/device_link.h"

#ifndef _WIN32
#include <cstdlib>

#include "hid/linux/hidraw_devices.h"
#include "hid/linux/hidraw_primitives.h"
#endif

namespace {

class UsbBus final : public OpenBus {
  public:
    explicit UsbBus(DeviceLink& link) : m_link(link) {}
    RegisterIo& Io() override { return m_link.Io(); }
    // Both firmwares answer on the one USB device.
    RegisterIo& BootBus() override { return m_link.Io(); }
    std::uint32_t PauseMs() const override { return 0; }

  private:
    DeviceLink& m_link;
};

class UsbTransport final : public Transport {
  public:
    TransportKind Kind() const override { return TransportKind::Usb; }

    Survey Discover() override {
        Survey survey;
#ifndef _WIN32
        std::string problem;
        if (!PrepareHidraw(survey, problem)) return survey;
#endif
        // A link of its own, on no GPU: the USB transport must not start NVAPI.
        m_link = std::make_unique<DeviceLink>(NvapiFailingTable());
        if (m_link->ToggleUsbLink() == 0) {
            survey.looked.push_back("usb: no USB controller 04D9:8008 could be opened");
            m_link.reset();
            return survey;
        }
        survey.looked.push_back("usb: USB controller 04D9:8008");
        DeviceRecord device;
        device.id = "usb0";
        device.transport = TransportKind::Usb;
        device.where = "USB HID 04D9:8008";
        survey.devices.push_back(device);
        return survey;
    }

    // The HID layer opens the device for this process alone (on Linux with an exclusive flock on its
    // node), so the open itself is the lock: a program that holds it shows up as busy in Discover.
    LockAttempt Lock(const DeviceRecord&) override {
        return LockAttempt{LockState::Taken, nullptr, std::nullopt, std::string()};
    }

    std::unique_ptr<OpenBus> Open(const DeviceRecord&, TransportProblem& error) override {
        if (!m_link) {
            error = {EXIT_NO_DEVICE, "no-device", "usb: the USB controller is not connected"};
            return nullptr;
        }
        return std::make_unique<UsbBus>(*m_link);
    }

  private:
#ifndef _WIN32
    bool PrepareHidraw(Survey& survey, std::string& problem);
#endif
    std::unique_ptr<DeviceLink> m_link;
};

#ifndef _WIN32
// hidraw nodes are found through sysfs; the HID layer then reaches them through the hidraw primitives.
bool UsbTransport::PrepareHidraw(Survey& survey, std::string&) {
    const char* root = std::getenv("DREVIK_SYS_ROOT");
    const std::string sysRoot = root != nullptr && *root != '\0' ? root : "/";
    const HidrawScan scan = HidrawListDevices(LINK_USB_VID, LINK_USB_PID, sysRoot);
    switch (scan.problem) {
        case HidrawProblem::None:
            HidUseHidraw(sysRoot);
            return true;
        case HidrawProblem::NoHidraw:
        case HidrawProblem::NoDevice:
            survey.looked.push_back("usb: " + HidrawScanMessage(scan));
            return false;
        case HidrawProblem::PermissionDenied:
            survey.problem = {EXIT_TRANSPORT, "permission", "usb: " + HidrawScanMessage(scan)};
            return false;
        case HidrawProblem::InUse: {
            BusyDevice busy;
            busy.device.id = "usb0";
            busy.device.transport = TransportKind::Usb;
            busy.device.where = "USB HID 04D9:8008";
            busy.message = HidrawScanMessage(scan);
            survey.busy.push_back(busy);
            return false;
        }
        case HidrawProblem::Failed:
            survey.problem = {EXIT_TRANSPORT, "transport", "usb: " + HidrawScanMessage(scan)};
            return false;
    }
    return false;
}
#endif

}  // namespace

std::unique_ptr<Transport> MakeUsbTransport(const CliOptions&, std::string&) {
    return std::make_unique<UsbTransport>();
}
