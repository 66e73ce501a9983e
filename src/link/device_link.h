// DeviceLink: the one object through which every byte to and from the controller passes.
//
// Contract
// - Instance() returns the process's one link, creating it on the first call: the link then starts
//   NVAPI (Initialize, then EnumPhysicalGPUs). It shows nothing: GetInitializeStatus() tells whether
//   Initialize succeeded, and `created` (when given) whether this call made the link, so that a front end
//   reports a failed start once. The link exists whether NVAPI started or not, and is never destroyed.
// - Write/Read take (data, length, device address, register byte, register size) and go over the current
//   transport: LINK_GPU_I2C (every link starts with it) or LINK_USB_HID. Nonzero means the transport took
//   (or delivered) the bytes; any other transport value answers 0.
// - Over USB the link is a UsbIo (usb_io.h) on its TarvoUsbDev.
// - ToggleUsbLink connects the USB transport to device 0x04D9:0x8008 (1), or stays on GPU I2C (0) and
//   shows nothing; called while on USB it closes the device and returns to GPU I2C (1).
// - I2cWrite/I2cRead always use the GPU I2C bus of GPU slot 0 (see gpu_i2c_bus.h for the record). The
//   register byte goes on the bus ahead of the data when the register size is 1; NVAPI is pointed at it
//   whatever the size.
// - Io() is the link as the core's RegisterIo (the current transport), GpuBus() the GPU I2C bus of GPU slot
//   0, GpuBusOf(n) that of the n-th GPU NVAPI enumerated (0 to GetGpuCount() - 1), GpuPciOf(n) that GPU's
//   PCI bus and slot (NvAPI_GPU_GetBusId, NvAPI_GPU_GetBusSlotId; none where either fails). Their
//   LastTransportError is the last NVAPI status on GPU I2C, the USB device's last HID status on USB.
// Thread rules: one request at a time, from one thread; the link takes no lock.
#pragma once

#include <cstdint>
#include <optional>

#include "core/register_io.h"
#include "hid/win32/tarvo_usb_dev.h"
#include "link/device_lock.h"
#include "link/gpu_i2c_bus.h"
#include "link/nvapi.h"
#include "link/usb_io.h"

constexpr int LINK_GPU_I2C = 0;
constexpr int LINK_USB_HID = 1;

// The controller's USB interface.
constexpr std::uint16_t LINK_USB_VID = 0x04D9;
constexpr std::uint16_t LINK_USB_PID = 0x8008;

class DeviceLink {
  public:
    static DeviceLink* Instance(bool* created = nullptr);

    // A link over the given NVAPI; Instance() passes the process's table. Starts NVAPI.
    explicit DeviceLink(const NvapiTable& nvapi);
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    int Write(std::uint8_t* data, std::uint8_t length, std::uint8_t devAddress, std::uint8_t regByte,
              std::uint8_t regSize);
    int Read(std::uint8_t* buffer, std::uint8_t length, std::uint8_t devAddress, std::uint8_t regByte,
             std::uint8_t regSize);

    int I2cWrite(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* data,
                 std::uint32_t length);
    int I2cRead(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
                std::uint32_t length);

    int InitNvapi();

    int ToggleUsbLink();

    RegisterIo& Io() { return m_io; }
    RegisterIo& GpuBus() { return m_gpuBus; }
    NvapiGpuBus GpuBusOf(unsigned gpu) const;
    // The n-th GPU's PCI bus and slot as NVAPI tells them; none where either call fails or is missing.
    std::optional<GpuPciPlace> GpuPciOf(unsigned gpu) const;

    int GetTransport() const { return m_nTransport; }
    NvAPI_Status GetNvStatus() const { return m_nvStatus; }
    NvAPI_Status GetInitializeStatus() const { return m_nvInitStatus; }
    unsigned GetGpuCount() const { return m_nGpuCount; }

#ifndef _WIN32
    // Native tests only: forget the process's link so that the next Instance() creates a fresh one over
    // the table installed then. The old link is destroyed.
    static void DiscardInstanceForTests();
    // Native tests only: put an arbitrary transport value in place.
    void SetTransportForTests(int transport) {
        m_nTransport = transport;
    }
#endif

  private:
    // The link in the core's argument order: over the current transport, or always over GPU slot 0's bus.
    class LinkIo final : public RegisterIo {
      public:
        LinkIo(DeviceLink& link, bool gpuBusOnly) : m_link(link), m_gpuBusOnly(gpuBusOnly) {}
        int Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                  const std::uint8_t* data, std::uint8_t length) override;
        int Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
                 std::uint8_t length) override;
        TransportError LastTransportError() const override;

      private:
        DeviceLink& m_link;
        bool m_gpuBusOnly;
    };

    NvapiTable m_nvapi;
    // The id list that m_UsbDev points to: it must outlive every use the device object makes of it.
    UsbDeviceId m_UsbDeviceIds[1];
    TarvoUsbDev m_UsbDev;
    UsbIo m_usbIo{m_UsbDev};
    int m_nTransport;
    NvAPI_Status m_nvStatus = NVAPI_OK;
    NvAPI_Status m_nvInitStatus = NVAPI_OK;
    NvPhysicalGpuHandle m_hPhysicalGpu[NVAPI_MAX_PHYSICAL_GPUS] = {};
    NvU32 m_nGpuCount = 0;
    LinkIo m_io{*this, false};
    LinkIo m_gpuBus{*this, true};
};
