// The GPU's I2C bus through NVAPI: one I2C record per request, addressed to port 1 of one GPU at 100 kHz.
//
// Contract
// - NvapiI2cTransfer fills one NV_I2C_INFO_V3 (version 3 of this build's size, display mask 1, DDC port,
//   the 8-bit device address, a pointer to the register byte whatever the register size, the data and its
//   length, the deprecated speed field and 100 kHz, port 1 set) and calls I2CWrite or I2CRead for `gpu`.
//   It answers 1 on NVAPI status 0, after a pause of LINK_I2C_SETTLE_MS; a failure answers 0 at once and
//   leaves the caller's buffer untouched. `status` receives NVAPI's status. Nothing is retried.
// - NvapiGpuBus is that transfer as the core's RegisterIo, for one GPU; its LastTransportError is the last
//   NVAPI status.
#pragma once

#include <cstdint>

#include "core/register_io.h"
#include "link/nvapi.h"

// Every successful GPU I2C transfer is followed by this pause: the controller needs it to take the
// transaction in before the next one starts.
constexpr std::uint32_t LINK_I2C_SETTLE_MS = 5;

constexpr NvU32 LINK_I2C_DISPLAY_MASK = 1;
constexpr NvU8 LINK_I2C_PORT = 1;

enum class I2cDirection { Write, Read };

int NvapiI2cTransfer(const NvapiTable& nvapi, NvPhysicalGpuHandle gpu, I2cDirection direction,
                     std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* data,
                     std::uint32_t length, NvAPI_Status& status);

class NvapiGpuBus final : public RegisterIo {
  public:
    NvapiGpuBus(const NvapiTable& nvapi, NvPhysicalGpuHandle gpu) : m_nvapi(nvapi), m_gpu(gpu) {}

    int Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, const std::uint8_t* data,
              std::uint8_t length) override;
    int Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
             std::uint8_t length) override;

    NvAPI_Status LastStatus() const { return m_status; }
    TransportError LastTransportError() const override;

  private:
    const NvapiTable& m_nvapi;
    NvPhysicalGpuHandle m_gpu;
    NvAPI_Status m_status = NVAPI_OK;
};
