#include "core/bootloader.h"

#include <cstring>

#include "framework/clock.h"

namespace {
constexpr std::uint16_t CRC16_POLY = 0x1021;

// The acknowledgement's status word, low byte first.
bool IsAckOk(const std::uint8_t* byRead) {
    return static_cast<std::uint16_t>(byRead[0] | (byRead[1] << 8)) == IAP_ACK_OK;
}
}  // namespace

std::uint16_t Crc16Byte(unsigned value) {
    std::uint32_t x = (value & 0xFFu) << 8;
    std::uint32_t r = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if ((x ^ r) & 0x8000u)
            r = (r << 1) ^ CRC16_POLY;
        else
            r <<= 1;
        x <<= 1;
    }
    return static_cast<std::uint16_t>(r);
}

std::uint16_t Crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ Crc16Byte((crc >> 8) ^ data[i]));
    return crc;
}

int Bootloader::Command(std::uint8_t devAddress, IapFrame& frame, std::uint8_t paramLength, bool waitAck) {
    frame.SetCmdInv(static_cast<std::uint16_t>(~frame.wCmd()));
    if (frame.byLen() != 0) {
        frame.SetCrc(0);
        frame.SetCrc(Crc16(0, frame.bytes + IapFrame::kLen, frame.byLen()));
    }
    const int written =
        m_io.Write(devAddress, IAP_REG_DATA, 0, frame.bytes, static_cast<std::uint8_t>(4u + paramLength));
    fw::SleepMs(IAP_COMMAND_WAIT_MS);

    std::uint8_t byRead[IAP_ACK_SIZE];
    std::memset(byRead, 0, sizeof byRead);
    if (!waitAck) {
        // The application answers its last command at the reply register; nothing in it is evaluated.
        m_io.Read(devAddress, IAP_REG_REPLY, 1, byRead, IAP_ACK_SIZE);
        return 0;
    }
    m_io.Read(devAddress, IAP_REG_DATA, 0, byRead, IAP_ACK_SIZE);
    return written != 0 && IsAckOk(byRead) ? 1 : 0;
}

int Bootloader::DataBlock(std::uint8_t (&block)[IAP_BLOCK_SIZE]) {
    const std::uint16_t crc = Crc16(0, block, IAP_BLOCK_DATA);
    block[IAP_BLOCK_DATA] = static_cast<std::uint8_t>(crc);
    block[IAP_BLOCK_DATA + 1] = static_cast<std::uint8_t>(crc >> 8);
    const int written = m_io.Write(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 0, block, IAP_BLOCK_SIZE);
    fw::SleepMs(IAP_BLOCK_WAIT_MS);

    std::uint8_t byRead[IAP_ACK_SIZE];
    std::memset(byRead, 0, sizeof byRead);
    m_io.Read(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 0, byRead, IAP_ACK_SIZE);
    return written != 0 && IsAckOk(byRead) ? 1 : 0;
}
