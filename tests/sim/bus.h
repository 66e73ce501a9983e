// Drives the simulated controller the way the device link does: NVAPI records through the bound table.
#pragma once

#include <cstdint>
#include <vector>

#include "link/nvapi.h"
#include "sim/controller.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kApp = sim::kApplicationAddress;
constexpr std::uint8_t kBoot = sim::kBootloaderAddress;

constexpr std::uint16_t kStart = 0x8101;
constexpr std::uint16_t kAppMode = 0x8102;
constexpr std::uint16_t kErase = 0x8103;
constexpr std::uint16_t kWrite = 0x8104;
// A read that fails leaves the caller's buffer as it was; this fill makes that visible.
constexpr std::uint8_t kUntouched = 0xEE;

inline std::uint16_t Crc16(const Bytes& data, std::size_t length) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// A command frame as it goes on the wire: 4 bytes, or 16 with an address range.
inline Bytes Frame(std::uint16_t cmd) {
    const std::uint16_t inv = static_cast<std::uint16_t>(~cmd);
    return {static_cast<std::uint8_t>(cmd), static_cast<std::uint8_t>(cmd >> 8),
            static_cast<std::uint8_t>(inv), static_cast<std::uint8_t>(inv >> 8)};
}

inline Bytes Frame(std::uint16_t cmd, std::uint8_t mode, std::uint32_t start, std::uint32_t end) {
    Bytes f = Frame(cmd);
    f.insert(f.end(), {12, mode, 0, 0});
    for (std::uint32_t v : {start, end}) {
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    const Bytes covered(f.begin() + 4, f.end());
    const std::uint16_t crc = Crc16(covered, covered.size());
    f[6] = static_cast<std::uint8_t>(crc);
    f[7] = static_cast<std::uint8_t>(crc >> 8);
    return f;
}

// 128 data bytes (shorter input is padded with `pad`) and their CRC, little-endian.
inline Bytes Block(Bytes data, std::uint8_t pad = 0x00) {
    data.resize(sim::kBlockData, pad);
    const std::uint16_t crc = Crc16(data, sim::kBlockData);
    data.push_back(static_cast<std::uint8_t>(crc));
    data.push_back(static_cast<std::uint8_t>(crc >> 8));
    return data;
}

struct ReadResult {
    NvAPI_Status status;
    Bytes bytes;
};

class NvBus {
  public:
    explicit NvBus(sim::Controller& controller) : m_table(sim::BindNvapiFace(&controller)) {
        initStatus = m_table.Initialize();
        NvU32 count = 0;
        enumStatus = m_table.EnumPhysicalGPUs(handles, &count);
    }

    NvAPI_Status Write(std::uint8_t address, std::uint32_t regSize, std::uint8_t regByte, Bytes bytes) {
        NV_I2C_INFO_V3 record = Record(address, &regByte, regSize, bytes.data(), bytes.size());
        return m_table.I2CWrite(handles[0], &record);
    }

    ReadResult Read(std::uint8_t address, std::uint32_t regSize, std::uint8_t regByte, std::size_t length) {
        Bytes buffer(length, kUntouched);
        NV_I2C_INFO_V3 record = Record(address, &regByte, regSize, buffer.data(), length);
        const NvAPI_Status status = m_table.I2CRead(handles[0], &record);
        return {status, buffer};
    }

    // Sends a frame or block to the bootloader and reads the acknowledgement word (0 if the read failed).
    std::uint16_t Send(const Bytes& bytes) {
        Write(sim::kBootloaderAddress, 0, 0xA0, bytes);
        return Ack();
    }

    std::uint16_t Ack() {
        const ReadResult r = Read(sim::kBootloaderAddress, 0, 0xA0, 4);
        if (r.status != NVAPI_OK) return 0;
        return static_cast<std::uint16_t>(r.bytes[0] | (r.bytes[1] << 8));
    }

    NV_I2C_INFO_V3 Record(std::uint8_t address, std::uint8_t* regByte, std::uint32_t regSize,
                          std::uint8_t* data, std::size_t length) const {
        NV_I2C_INFO_V3 record{};
        record.version = NV_I2C_INFO_VER3;
        record.displayMask = 1;
        record.bIsDDCPort = 1;
        record.i2cDevAddress = address;
        record.pbI2cRegAddress = regByte;
        record.regAddrSize = regSize;
        record.pbData = data;
        record.cbSize = static_cast<NvU32>(length);
        record.i2cSpeed = NVAPI_I2C_SPEED_DEPRECATED;
        record.i2cSpeedKhz = NVAPI_I2C_SPEED_100KHZ;
        record.portId = 1;
        record.bIsPortIdSet = 1;
        return record;
    }

    const NvapiTable& Table() const { return m_table; }

    NvAPI_Status initStatus;
    NvAPI_Status enumStatus;
    NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};

  private:
    NvapiTable m_table;
};

// A controller whose application area is erased: it powers up in its bootloader.
inline sim::ControllerConfig ErasedConfig() {
    sim::ControllerConfig config;
    config.initialFlash.clear();
    return config;
}

}  // namespace simtest
