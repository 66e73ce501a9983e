// The USB controller as the core's RegisterIo, over whichever block device reaches it (hid_report.h).
//
// Contract
// - The device address goes nowhere: both addresses reach the one USB device. A write sends the register
//   byte ahead of the data when the register size is 1, and refuses a larger register size (HIDSTAT_OTHER,
//   nothing sent); a read sends nothing and answers the number of bytes received.
// - With the device not open both answer 0 and nothing is sent. LastTransportError is the errno behind the
//   last failure where the system gave one (hidraw), else the last HID status; a read that ended in
//   silence with nothing is HIDSTAT_TIMEOUT.
#pragma once

#include <cstdint>

#include "core/register_io.h"
#include "hid/hid_report.h"

class UsbIo final : public RegisterIo {
  public:
    explicit UsbIo(HidBlockDevice& device) : m_device(device) {}
    int Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, const std::uint8_t* data,
              std::uint8_t length) override;
    int Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
             std::uint8_t length) override;
    TransportError LastTransportError() const override;

  private:
    HidBlockDevice& m_device;
    std::uint8_t m_status = HIDSTAT_OK;
    int m_systemError = 0;
};
