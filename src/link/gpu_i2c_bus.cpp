/*
 * Performs one register transfer on a GPU's I2C bus by describing it in an NVAPI record and
 * passing that to the read or write call. NvapiGpuBus wraps the transfer for one GPU handle and
 * keeps the status of its latest call, which LastTransportError translates.
 */
#include "link/gpu_i2c_bus.h"

#include <cstring>

#include "framework/clock.h"
#include "link/transport_errors.h"

int NvapiI2cTransfer(const NvapiTable& nvapi, NvPhysicalGpuHandle gpu, I2cDirection direction,
                     std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* data,
                     std::uint32_t length, NvAPI_Status& status) {
    NV_I2C_INFO_V3 record;
    // Clears the fields not set below, which would otherwise carry stack garbage into the driver.
    std::memset(&record, 0, sizeof record);
    record.version = NV_I2C_INFO_VER3;
    record.displayMask = LINK_I2C_DISPLAY_MASK;
    record.bIsDDCPort = 1;
    record.i2cDevAddress = devAddress;
    // Points at this call's own copy of the byte, so the pointer is valid only until the function
    // returns.
    record.pbI2cRegAddress = &regByte;
    record.regAddrSize = regSize;
    record.pbData = data;
    record.cbSize = length;
    record.i2cSpeed = NVAPI_I2C_SPEED_DEPRECATED;
    record.i2cSpeedKhz = NVAPI_I2C_SPEED_100KHZ;
    record.portId = LINK_I2C_PORT;
    record.bIsPortIdSet = 1;

    // Stored before the check, so a failed call still leaves its reason with the caller.
    status = direction == I2cDirection::Write ? nvapi.I2CWrite(gpu, &record) : nvapi.I2CRead(gpu, &record);
    if (status != NVAPI_OK) return 0;
    fw::SleepMs(LINK_I2C_SETTLE_MS);
    return 1;
}

int NvapiGpuBus::Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                       const std::uint8_t* data, std::uint8_t length) {
    // NVAPI's record has one data pointer for both directions; a write only reads through it.
    return NvapiI2cTransfer(m_nvapi, m_gpu, I2cDirection::Write, devAddress, regByte, regSize,
                            const_cast<std::uint8_t*>(data), length, m_status);
}

int NvapiGpuBus::Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                      std::uint8_t* buffer, std::uint8_t length) {
    return NvapiI2cTransfer(m_nvapi, m_gpu, I2cDirection::Read, devAddress, regByte, regSize, buffer, length,
                            m_status);
}

TransportError NvapiGpuBus::LastTransportError() const {
    return NvapiTransportError(m_status);
}
