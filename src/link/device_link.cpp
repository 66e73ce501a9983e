/*
 * Routes register reads and writes to the first GPU's I2C bus or to a USB HID device, whichever
 * the transport field names. Construction starts NVAPI and fills the GPU handle table that the I2C
 * calls and per-GPU lookups index. ToggleUsbLink moves to USB only after the device has opened.
 * Two LinkIo adapters offer the link in the core's argument order, one following the transport and
 * one staying on I2C. Their I2C transfers share one status field, so an error must be read before
 * the next transfer replaces it.
 */
#include "link/device_link.h"

#include "link/transport_errors.h"

namespace {
DeviceLink* g_pDeviceLink = nullptr;
}

DeviceLink* DeviceLink::Instance(bool* created) {
    // Set before the creation below: afterwards the pointer is no longer null, and even the call
    // that made the link would report false.
    if (created != nullptr) *created = g_pDeviceLink == nullptr;
    if (g_pDeviceLink == nullptr) g_pDeviceLink = new DeviceLink(NvapiSystemTable());
    return g_pDeviceLink;
}

#ifndef _WIN32
void DeviceLink::DiscardInstanceForTests() {
    delete g_pDeviceLink;
    // Without this the next Instance would return the deleted link instead of building a new one.
    g_pDeviceLink = nullptr;
}
#endif

DeviceLink::DeviceLink(const NvapiTable& nvapi) : m_nvapi(nvapi), m_nTransport(LINK_GPU_I2C) {
    // The link exists whether NVAPI started or not; the front end tells the user.
    InitNvapi();
}

int DeviceLink::InitNvapi() {
    m_nvStatus = m_nvapi.Initialize();
    // Kept apart because the enumeration and each later transfer overwrite m_nvStatus.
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
    // With two GPUs, index 2 gets a null handle instead of an unfilled table entry. The returned
    // bus refers to this link's NVAPI table, so the link must outlive it.
    return NvapiGpuBus(m_nvapi, gpu < m_nGpuCount ? m_hPhysicalGpu[gpu] : nullptr);
}

std::optional<GpuPciPlace> DeviceLink::GpuPciOf(unsigned gpu) const {
    if (gpu >= m_nGpuCount) return std::nullopt;
    NvU32 bus = 0;
    NvU32 slot = 0;
    // The two results stay out of m_nvStatus, so asking for a GPU's place does not disturb the
    // last transfer's error.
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
            return m_usbIo.Write(devAddress, regByte, regSize, data, length);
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
            return m_usbIo.Read(devAddress, regByte, regSize, buffer, length);
        default:
            return 0;
    }
}

int DeviceLink::ToggleUsbLink() {
    if (m_nTransport == LINK_USB_HID) {
        if (m_UsbDev.IsOpen() != 0) m_UsbDev.Close();
        m_nTransport = LINK_GPU_I2C;
        return 1;
    }
    // Assigning a new id also clears the found mark left by an earlier connection.
    m_UsbDeviceIds[0] = UsbDeviceId(LINK_USB_VID, LINK_USB_PID);
    m_UsbDev.Init(m_UsbDeviceIds, 1);
    // FindDevices must come first because Open chooses by the marks it sets. When it counts none,
    // Open is skipped, which keeps Open from trying an id that is not marked.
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
    auto* bytes = const_cast<std::uint8_t*>(data);
    if (m_gpuBusOnly) return m_link.I2cWrite(devAddress, regByte, regSize, bytes, length);
    return m_link.Write(bytes, length, devAddress, regByte, regSize);
}

int DeviceLink::LinkIo::Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                             std::uint8_t* buffer, std::uint8_t length) {
    if (m_gpuBusOnly) return m_link.I2cRead(devAddress, regByte, regSize, buffer, length);
    return m_link.Read(buffer, length, devAddress, regByte, regSize);
}

TransportError DeviceLink::LinkIo::LastTransportError() const {
    // The GPU-only adapter goes on using NVAPI while the link is on USB, so the transport alone
    // cannot decide whose error to return.
    if (!m_gpuBusOnly && m_link.m_nTransport == LINK_USB_HID) return m_link.m_usbIo.LastTransportError();
    return NvapiTransportError(m_link.m_nvStatus);
}
