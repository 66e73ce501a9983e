// The bootloader's command frame exchange and the data block exchange.
#include <cstring>

#include "app/tessik_dlg.h"
#include "framework/clock.h"

namespace {
constexpr std::uint16_t CRC16_POLY = 0x1021;  // CRC-16/XMODEM: init 0, no reflection, no final XOR

// The acknowledgement's status word, low byte first.
bool IsAckOk(const std::uint8_t* byRead) {
    return static_cast<std::uint16_t>(byRead[0] | (byRead[1] << 8)) == IAP_ACK_OK;
}
}  // namespace

std::uint16_t CTessikDlg::Crc16Byte(unsigned value) {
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

std::uint16_t CTessikDlg::Crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ Crc16Byte((crc >> 8) ^ data[i]));
    return crc;
}

// A write the link could not deliver never reached the bootloader, so whatever its reply register still
// holds (the acknowledgement of the previous exchange) must not be taken as this exchange's answer.
int CTessikDlg::IapCommand(std::uint8_t devAddress, IapFrame& frame, std::uint8_t paramLength,
                           BOOL bWaitAck) {
    frame.SetCmdInv(static_cast<std::uint16_t>(~frame.wCmd()));
    if (frame.byLen() != 0) {
        frame.SetCrc(0);
        frame.SetCrc(Crc16(0, frame.bytes + IapFrame::kLen, frame.byLen()));
    }
    const int written = DeviceWrite(devAddress, IAP_REG_DATA, 0, frame.bytes, 4u + paramLength);
    fw::SleepMs(IAP_COMMAND_WAIT_MS);

    std::uint8_t byRead[IAP_ACK_SIZE];
    std::memset(byRead, 0, sizeof byRead);
    if (!bWaitAck) {
        // The application answers its last command at the reply register; nothing in it is evaluated.
        DeviceRead(devAddress, IAP_REG_REPLY, 1, byRead, IAP_ACK_SIZE);
        return 0;
    }
    DeviceRead(devAddress, IAP_REG_DATA, 0, byRead, IAP_ACK_SIZE);
    return written != 0 && IsAckOk(byRead) ? 1 : 0;
}

int CTessikDlg::SendDataBlock(std::uint8_t* uDataBuffer) {
    const std::uint16_t crc = Crc16(0, uDataBuffer, IAP_BLOCK_DATA);
    uDataBuffer[IAP_BLOCK_DATA] = static_cast<std::uint8_t>(crc);
    uDataBuffer[IAP_BLOCK_DATA + 1] = static_cast<std::uint8_t>(crc >> 8);
    const int written = DeviceWrite(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 0, uDataBuffer, IAP_BLOCK_SIZE);
    fw::SleepMs(IAP_BLOCK_WAIT_MS);

    std::uint8_t byRead[IAP_ACK_SIZE];
    std::memset(byRead, 0, sizeof byRead);
    DeviceRead(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 0, byRead, IAP_ACK_SIZE);
    return written != 0 && IsAckOk(byRead) ? 1 : 0;
}
