#include "link/device_link.h"

#include <cstring>

#include "link/transport_errors.h"

namespace {
DeviceLink* g_pDeviceLink = nullptr;
}

DeviceLink* DeviceLink::Instance(bool* created) {
    if (created != nullptr) *created = g_pDeviceLink == nullptr;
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
    // The link exists whether NVAPI started or not; the front end tells the user.
    InitNvapi();
}

int DeviceLink::InitNvapi() {
    m_nvStatus = m_nvapi.Initialize();
    m_nvInitStatus = m_nvStatus;
    if (m_nvStatus != NVAPI_OK) return 0;
    m_nvStatus = m_nvapi.EnumPhysicalGPUs(m_hPhysicalGpu, &m_nGpuCount);
    // The table holds NVAPI_MAX_PHYSICAL_GPUS handles, whatever count a driver claims.
    if (m_nGpuCount > NVAPI_MAX_PHYSICAL_GPUS) m_nGpuCount = NVAPI_MAX_PHYSICAL_GPUS;
    return m_nvStatus == NVAPI_OK ? 1 : 0;
}

int DeviceLink::I2cWrite(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                         std::uint8_t* data, std::uint32_t length) {
    return NvapiI2cTransfer(m_nvapi, m_hPhysicalGpu[0], I2cDirection::Write, devAddress, regByte, regSize,
                            data, length, m_nvStatus);
}

int DeviceLink::I2cRead(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                        std::uint8_t* buffer, std::uint32_t length) {
    return NvapiI2cTransfer(m_nvapi, m_hPhysicalGpu[0], I2cDirection::Read, devAddress, regByte, regSize,
                            buffer, length, m_nvStatus);
}

NvapiGpuBus DeviceLink::GpuBusOf(unsigned gpu) const {
    return NvapiGpuBus(m_nvapi, gpu < m_nGpuCount ? m_hPhysicalGpu[gpu] : nullptr);
}

std::optional<GpuPciPlace> DeviceLink::GpuPciOf(unsigned gpu) const {
    if (gpu >= m_nGpuCount) return std::nullopt;
    NvU32 bus = 0;
    NvU32 slot = 0;
    if (m_nvapi.GetBusId(m_hPhysicalGpu[gpu], &bus) != NVAPI_OK ||
        m_nvapi.GetBusSlotId(m_hPhysicalGpu[gpu], &slot) != NVAPI_OK)
        return std::nullopt;
    return GpuPciPlace{bus, slot};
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
    m_byUsbStatus = HIDSTAT_NOT_OPEN;
    if (m_UsbDev.IsOpen() == 0) return 0;
    int written = 0;
    if (regSize == 0) {
        written = m_UsbDev.Write(data, length);
    } else if (regSize > 1) {
        // The register is one byte: a larger register size would send bytes that are not ours to send.
        m_byUsbStatus = HIDSTAT_OTHER;
        return 0;
    } else {
        // Room for the register byte and any length a request can have, so no write is turned away for size.
        std::uint8_t tmpBuf[1 + UINT8_MAX];
        tmpBuf[0] = regByte;
        if (length > 0) std::memcpy(tmpBuf + 1, data, length);
        written = m_UsbDev.Write(tmpBuf, 1u + length);
    }
    m_byUsbStatus = m_UsbDev.LastStatus();
    return written;
}

int DeviceLink::UsbRead(std::uint8_t* buffer, std::uint8_t length) {
    m_byUsbStatus = HIDSTAT_NOT_OPEN;
    if (m_UsbDev.IsOpen() == 0) return 0;
    const int read = m_UsbDev.Read(buffer, length);
    // A read that timed out with nothing is a failure the HID layer names; one that brought fewer bytes is
    // not, but it brought nothing the core can judge either.
    m_byUsbStatus =
        read == 0 && m_UsbDev.LastStatus() == HIDSTAT_OK ? HIDSTAT_TIMEOUT : m_UsbDev.LastStatus();
    return read;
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
    m_nTransport = LINK_GPU_I2C;
    return 0;
}

// The link's own Write/Read carry pointers to modifiable data, as NVAPI's record does; neither writes
// through a write's data.
int DeviceLink::LinkIo::Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                              const std::uint8_t* data, std::uint8_t length) {
    return m_link.Write(const_cast<std::uint8_t*>(data), length, devAddress, regByte, regSize);
}

int DeviceLink::LinkIo::Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                             std::uint8_t* buffer, std::uint8_t length) {
    return m_link.Read(buffer, length, devAddress, regByte, regSize);
}

int DeviceLink::GpuBusIo::Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                                const std::uint8_t* data, std::uint8_t length) {
    return m_link.I2cWrite(devAddress, regByte, regSize, const_cast<std::uint8_t*>(data), length);
}

int DeviceLink::GpuBusIo::Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                               std::uint8_t* buffer, std::uint8_t length) {
    return m_link.I2cRead(devAddress, regByte, regSize, buffer, length);
}

TransportError DeviceLink::LinkIo::LastTransportError() const {
    return m_link.m_nTransport == LINK_USB_HID ? HidTransportError(m_link.m_byUsbStatus)
                                               : NvapiTransportError(m_link.m_nvStatus);
}

TransportError DeviceLink::GpuBusIo::LastTransportError() const {
    return NvapiTransportError(m_link.m_nvStatus);
}
