#include "link/device_link.h"

#include <cstring>

#include "framework/app.h"
#include "framework/clock.h"

namespace {
DeviceLink* g_pDeviceLink = nullptr;
}

DeviceLink* DeviceLink::Instance() {
    if (g_pDeviceLink == nullptr) g_pDeviceLink = new DeviceLink(NvapiSystemTable());
    return g_pDeviceLink;
}

#ifndef _WIN32
void DeviceLink::DiscardInstanceForTests() {
    delete g_pDeviceLink;
    g_pDeviceLink = nullptr;
}
#endif

DeviceLink::DeviceLink(const NvapiTable& nvapi) : m_nvapi(nvapi), m_nTransport(LINK_GPU_I2C) {
    // The link exists whether NVAPI started or not; the user has been told in the box.
    InitNvapi();
}

int DeviceLink::InitNvapi() {
    m_nvStatus = m_nvapi.Initialize();
    if (m_nvStatus != NVAPI_OK) {
        AfxMessageBox(L"NVAPI Initialize Error!", MB_ICONERROR | MB_OK);
        return 0;
    }
    m_nvStatus = m_nvapi.EnumPhysicalGPUs(m_hPhysicalGpu, &m_nGpuCount);
    return m_nvStatus == NVAPI_OK ? 1 : 0;
}

void DeviceLink::FillRecord(NV_I2C_INFO_V3& record, std::uint8_t devAddress, std::uint8_t* regByte,
                            std::uint8_t regSize, std::uint8_t* data, std::uint32_t length) const {
    std::memset(&record, 0, sizeof record);
    record.version = NV_I2C_INFO_VER3;
    record.displayMask = LINK_I2C_DISPLAY_MASK;
    record.bIsDDCPort = 1;
    record.i2cDevAddress = devAddress;
    record.pbI2cRegAddress = regByte;
    record.regAddrSize = regSize;
    record.pbData = data;
    record.cbSize = length;
    record.i2cSpeed = NVAPI_I2C_SPEED_DEPRECATED;
    record.i2cSpeedKhz = NVAPI_I2C_SPEED_100KHZ;
    record.portId = LINK_I2C_PORT;
    record.bIsPortIdSet = 1;
}

int DeviceLink::I2cWrite(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                         std::uint8_t* data, std::uint32_t length) {
    NV_I2C_INFO_V3 nvI2CWrite;
    FillRecord(nvI2CWrite, devAddress, &regByte, regSize, data, length);
    m_nvStatus = m_nvapi.I2CWrite(m_hPhysicalGpu[0], &nvI2CWrite);
    if (m_nvStatus != NVAPI_OK) return 0;
    fw::SleepMs(LINK_I2C_SETTLE_MS);
    return 1;
}

int DeviceLink::I2cRead(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                        std::uint8_t* buffer, std::uint32_t length) {
    NV_I2C_INFO_V3 nvI2CRead;
    FillRecord(nvI2CRead, devAddress, &regByte, regSize, buffer, length);
    m_nvStatus = m_nvapi.I2CRead(m_hPhysicalGpu[0], &nvI2CRead);
    if (m_nvStatus != NVAPI_OK) return 0;
    fw::SleepMs(LINK_I2C_SETTLE_MS);
    return 1;
}

int DeviceLink::Write(std::uint8_t* data, std::uint8_t length, std::uint8_t devAddress, std::uint8_t regByte,
                      std::uint8_t regSize) {
    switch (m_nTransport) {
        case LINK_GPU_I2C:
            return I2cWrite(devAddress, regByte, regSize, data, length);
        case LINK_USB_HID:
            return UsbWrite(data, length, regByte, regSize);
        default:
            return 0;
    }
}

int DeviceLink::Read(std::uint8_t* buffer, std::uint8_t length, std::uint8_t devAddress, std::uint8_t regByte,
                     std::uint8_t regSize) {
    switch (m_nTransport) {
        case LINK_GPU_I2C:
            return I2cRead(devAddress, regByte, regSize, buffer, length);
        case LINK_USB_HID:
            return UsbRead(buffer, length);
        default:
            return 0;
    }
}

int DeviceLink::UsbWrite(std::uint8_t* data, std::uint8_t length, std::uint8_t regByte,
                         std::uint8_t regSize) {
    if (m_UsbDev.IsOpen() == 0) return 0;
    if (regSize == 0) return m_UsbDev.Write(data, length);
    // The register is one byte: a larger register size would send bytes that are not ours to send.
    if (regSize > 1) return 0;
    // Room for the register byte and any length a request can have, so no write is turned away for size.
    std::uint8_t tmpBuf[1 + UINT8_MAX];
    tmpBuf[0] = regByte;
    if (length > 0) std::memcpy(tmpBuf + 1, data, length);
    return m_UsbDev.Write(tmpBuf, 1u + length);
}

int DeviceLink::UsbRead(std::uint8_t* buffer, std::uint8_t length) {
    if (m_UsbDev.IsOpen() == 0) return 0;
    return m_UsbDev.Read(buffer, length);
}

int DeviceLink::ToggleUsbLink() {
    if (m_nTransport == LINK_USB_HID) {
        if (m_UsbDev.IsOpen() != 0) m_UsbDev.Close();
        m_nTransport = LINK_GPU_I2C;
        return 1;
    }
    m_UsbDeviceIds[0] = UsbDeviceId(LINK_USB_VID, LINK_USB_PID);
    m_UsbDev.Init(m_UsbDeviceIds, 1);
    if (m_UsbDev.FindDevices() != 0 && m_UsbDev.Open(0) != 0) {
        m_nTransport = LINK_USB_HID;
        return 1;
    }
    // No icon of our own: the framework gives the box its exclamation icon.
    AfxMessageBox(L"USB连接失败。", MB_OK);
    m_nTransport = LINK_GPU_I2C;
    return 0;
}
