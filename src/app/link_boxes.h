// The dialog program's side of the device link: the boxes it shows for what the link reports. The link
// itself shows nothing, so that a console program can use it too.
#pragma once

class DeviceLink;

// DeviceLink::Instance(); when this call created the link and NVAPI did not initialise, shows
// "NVAPI Initialize Error!" (stop icon). The link lives on either way.
DeviceLink* ConnectDeviceLink();

// DeviceLink::ToggleUsbLink(); when connecting fails, shows "USB连接失败。". Answers what the link answered.
int ToggleUsbLinkWithBox(DeviceLink& link);
