// The Windows machine as drevik-cli.exe needs it: NVIDIA's NVAPI DLL in the system folder and the GPUs it
// enumerates, then the USB controller's HID device. The controller on each GPU is the verb's check.
#include <windows.h>

#include <string>

#include "cli/doctor.h"
#include "cli/options.h"
#include "cli/transport.h"
#include "framework/text.h"
#include "hid/win32/tarvo_usb_dev.h"
#include "link/device_link.h"
#include "link/transport_errors.h"

namespace {

// The folder the driver's DLL for this program lives in, as a person finds it in Explorer. On 64-bit
// Windows a 32-bit program asking for the system folder is told System32 while Windows redirects every
// access there to SysWOW64, where NVIDIA's driver puts nvapi.dll; naming System32 would send the person to
// the 64-bit nvapi64.dll. On 32-bit Windows GetSystemWow64DirectoryW fails and System32 is the folder.
std::wstring SystemFolder() {
    wchar_t folder[MAX_PATH];
#ifndef _WIN64
    const UINT wow64 = GetSystemWow64DirectoryW(folder, MAX_PATH);
    if (wow64 > 0 && wow64 < MAX_PATH) return std::wstring(folder, wow64);
#endif
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

DoctorCheck NvapiCheck(DeviceLink& link) {
    const char* name = "nvapi";
    const std::wstring folder = SystemFolder();
    const std::wstring path = folder + L"\\" + NVAPI_DLL_NAME;
    const bool present = !folder.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    const std::string where = fw::WideToUtf8(path);
    if (!present)
        return CheckFail(name,
                         "no " + fw::WideToUtf8(NVAPI_DLL_NAME) + " in the system folder (" +
                             fw::WideToUtf8(folder) + "): no NVIDIA driver is installed",
                         "install NVIDIA's driver for the card", ReportCode::Transport);
    const NvAPI_Status status = link.GetInitializeStatus();
    if (status != NVAPI_OK)
        return CheckFail(name,
                         where + " is there, but NVAPI did not initialise (" + NvapiStatusName(status) + ")",
                         "install or repair NVIDIA's driver, and check that the GPU shows in Device Manager",
                         ReportCode::Transport);
    return CheckOk(name, where + ", initialised");
}

DoctorCheck GpusCheck(DeviceLink& link) {
    const unsigned count = link.GetGpuCount();
    if (count == 0)
        return CheckFail("gpus", "NVAPI enumerates no NVIDIA GPU",
                         "check that the card shows in Device Manager with NVIDIA's driver",
                         ReportCode::NoDevice);
    const std::string found = "NVAPI enumerates " + std::to_string(count) + (count == 1 ? " GPU" : " GPUs") +
                              " (gpu0" + (count > 1 ? " to gpu" + std::to_string(count - 1) : std::string()) +
                              "); the controller is looked for on port 1 of each";
    std::string unknown;
    for (unsigned i = 0; i < count; ++i)
        if (!link.GpuPciOf(i)) unknown += (unknown.empty() ? "gpu" : ", gpu") + std::to_string(i);
    // Without a PCI place the lock falls back to NVAPI's order, which two programs may not share.
    if (!unknown.empty())
        return CheckWarn(
            "gpus",
            found + "; NVAPI does not tell the PCI bus and slot of " + unknown +
                " (NvAPI_GPU_GetBusId or NvAPI_GPU_GetBusSlotId failed or is missing), so their "
                "locks are keyed on NVAPI's order and two programs may disagree about which card "
                "is which",
            "update NVIDIA's driver; until then, update one card at a time and run one Drevik "
            "program at a time");
    return CheckOk("gpus", found);
}

DoctorCheck HidCheck() {
    UsbDeviceId ids[1] = {UsbDeviceId(LINK_USB_VID, LINK_USB_PID)};
    TarvoUsbDev usb;
    usb.Init(ids, 1);
    if (usb.FindDevices() == 0 || usb.Open(0) == 0)
        return CheckOk("usb",
                       "no USB controller " + UsbIds() +
                           " is connected (cards whose controller sits on the GPU's I2C bus have none)");
    usb.Close();
    return CheckOk("usb", "USB controller " + UsbIds() + " connected, opened");
}

}  // namespace

MachineChecks CheckMachine(const CliOptions& options) {
    MachineChecks machine;
    if (IsChosen(options, TransportKind::Nvapi)) {
        DeviceLink& link = *DeviceLink::Instance();
        machine.before.push_back(NvapiCheck(link));
        if (link.GetInitializeStatus() == NVAPI_OK) machine.before.push_back(GpusCheck(link));
    }
    if (IsChosen(options, TransportKind::Usb)) machine.after.push_back(HidCheck());
    return machine;
}
