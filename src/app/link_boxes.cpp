#include "app/link_boxes.h"

#include "framework/app.h"
#include "link/device_link.h"

DeviceLink* ConnectDeviceLink() {
    bool created = false;
    DeviceLink* link = DeviceLink::Instance(&created);
    if (created && link->GetInitializeStatus() != NVAPI_OK)
        AfxMessageBox(L"NVAPI Initialize Error!", MB_ICONERROR | MB_OK);
    return link;
}

int ToggleUsbLinkWithBox(DeviceLink& link) {
    const int connected = link.ToggleUsbLink();
    // No icon of our own: the framework gives the box its exclamation icon.
    if (connected == 0) AfxMessageBox(L"USB连接失败。", MB_OK);
    return connected;
}
