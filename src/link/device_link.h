// DeviceLink: the one object through which every byte to and from the controller passes.
//
// Contract
// - Instance() returns the process's one link, creating it on the first call: the link then starts
//   NVAPI (Initialize, then EnumPhysicalGPUs) and on a failed Initialize shows "NVAPI Initialize Error!".
//   The link is never destroyed.
// - Write/Read take (data, length, device address, register byte, register size) and go over the current
//   transport: LINK_GPU_I2C (every link starts with it) or LINK_USB_HID. Nonzero means the transport took
//   (or delivered) the bytes; any other transport value answers 0.
// - Over USB the device address goes nowhere (both addresses reach the one USB device). A write sends the
//   register byte ahead of the data when the register size is 1; a read sends nothing and answers the
//   number of bytes received. With the USB device not open both answer 0 and nothing is sent.
// - ToggleUsbLink connects the USB transport to device 0x04D9:0x8008 (1), or shows "USB连接失败。" and stays
//   on GPU I2C (0); called while on USB it closes the device and returns to GPU I2C (1). No control of the
//   dialog calls it.
// - I2cWrite/I2cRead always use the GPU I2C bus of GPU slot 0, port 1, 100 kHz. They return 1 on NVAPI
//   status 0, after a pause of LINK_I2C_SETTLE_MS; a failure returns 0 at once and leaves the caller's
//   buffer untouched. Nothing is retried.
// - The register byte goes on the bus ahead of the data when the register size is 1; NVAPI is pointed at
//   it whatever the size.
// Thread rules: one request at a time, from the user-interface thread; the link takes no lock.
#pragma once

#include <cstdint>

#include "hid/tarvo_usb_dev.h"
#include "link/nvapi.h"

constexpr int LINK_GPU_I2C = 0;
constexpr int LINK_USB_HID = 1;

// Every successful GPU I2C transfer is followed by this pause: the controller needs it to take the
// transaction in before the next one starts.
constexpr std::uint32_t LINK_I2C_SETTLE_MS = 5;

constexpr NvU32 LINK_I2C_DISPLAY_MASK = 1;
constexpr NvU8 LINK_I2C_PORT = 1;

// The controller's USB interface.
constexpr std::uint16_t LINK_USB_VID = 0x04D9;
constexpr std::uint16_t LINK_USB_PID = 0x8008;

class DeviceLink {
  public:
    static DeviceLink* Instance();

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

    int GetTransport() const { return m_nTransport; }
    NvAPI_Status GetNvStatus() const { return m_nvStatus; }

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
    void FillRecord(NV_I2C_INFO_V3& record, std::uint8_t devAddress, std::uint8_t* regByte,
                    std::uint8_t regSize, std::uint8_t* data, std::uint32_t length) const;

    int UsbWrite(std::uint8_t* data, std::uint8_t length, std::uint8_t regByte, std::uint8_t regSize);
    int UsbRead(std::uint8_t* buffer, std::uint8_t length);

    NvapiTable m_nvapi;
    // The id list that m_UsbDev points to: it must outlive every use the device object makes of it.
    UsbDeviceId m_UsbDeviceIds[1];
    TarvoUsbDev m_UsbDev;
    int m_nTransport;
    NvAPI_Status m_nvStatus = NVAPI_OK;
    NvPhysicalGpuHandle m_hPhysicalGpu[NVAPI_MAX_PHYSICAL_GPUS] = {};
    NvU32 m_nGpuCount = 0;
};
