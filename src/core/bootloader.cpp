/*
 * Completes a command frame or data block with its check values, writes it through the register
 * interface, waits a fixed time and reads the reply. Both kinds of exchange end in one shared
 * judgement, which weighs the write's result first and the bytes read second. Each call blocks for
 * its wait and makes a single attempt, so repeating a failed exchange is left to the caller.
 */
#include "core/bootloader.h"

#include <cstring>

#include "framework/clock.h"

namespace {
constexpr std::uint16_t CRC16_POLY = 0x1021;

// The acknowledgement's status word, low byte first.
bool IsAckOk(const std::uint8_t* byRead) {
    // Bytes 01 5A combine to 0x5A01, the accepted status.
    return static_cast<std::uint16_t>(byRead[0] | (byRead[1] << 8)) == IAP_ACK_OK;
}
}  // namespace

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Accepted:
            return "accepted";
        case Outcome::Refused:
            return "refused";
        case Outcome::NotDelivered:
            return "not-delivered";
        case Outcome::NoAnswer:
            return "no-answer";
        case Outcome::Stopped:
            return "stopped";
    }
    return "?";
}

const char* TransportErrorSpaceName(TransportErrorSpace space) {
    switch (space) {
        case TransportErrorSpace::None:
            return "none";
        case TransportErrorSpace::Errno:
            return "errno";
        case TransportErrorSpace::Nvapi:
            return "nvapi";
        case TransportErrorSpace::Hid:
            return "hid";
    }
    return "none";
}

// Divides one byte by the polynomial, top bit first. For value 1 the bit reaches 0x8000 on the
// eighth pass, giving 0x1021. Bits that r gathers above 16 never affect the test and the final
// cast drops them.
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

// Passing an earlier result as `crc` continues the sum over more data; length 0 returns it
// unchanged.
std::uint16_t Crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ Crc16Byte((crc >> 8) ^ data[i]));
    return crc;
}

ExchangeResult Bootloader::Acknowledgement(std::uint8_t devAddress, bool written) {
    ExchangeResult result;
    // Taken before the read, which uses the same m_io and could replace its last error.
    const TransportError writeError = written ? TransportError{} : m_io.LastTransportError();
    const int read = m_io.Read(devAddress, IAP_REG_DATA, 0, result.ack, IAP_ACK_SIZE);
    if (!written) {
        result.outcome = Outcome::NotDelivered;
        result.transport = writeError;
    } else if (read == 0) {
        result.outcome = Outcome::NoAnswer;
        result.transport = m_io.LastTransportError();
        // Whatever part of an answer a failed read left is not the controller's acknowledgement.
        std::memset(result.ack, 0, sizeof result.ack);
    } else if (IsAckOk(result.ack)) {
        result.outcome = Outcome::Accepted;
    } else {
        // 02 5A is a refusal; FF FF is NoAnswer with an empty transport error, since the read
        // itself succeeded.
        result.outcome = result.ack[1] == IAP_ACK_MARK ? Outcome::Refused : Outcome::NoAnswer;
    }
    return result;
}

ExchangeResult Bootloader::Command(std::uint8_t devAddress, IapFrame& frame, std::uint8_t paramLength,
                                   bool waitAck) {
    frame.SetCmdInv(static_cast<std::uint16_t>(~frame.wCmd()));
    if (frame.byLen() != 0) {
        frame.SetCrc(0);
        frame.SetCrc(Crc16(0, frame.bytes + IapFrame::kLen, frame.byLen()));
    }
    // byLen sets the CRC's range, paramLength the bytes sent; paramLength must not exceed 251, or
    // the 8-bit length wraps.
    const int written =
        m_io.Write(devAddress, IAP_REG_DATA, 0, frame.bytes, static_cast<std::uint8_t>(4u + paramLength));
    fw::SleepMs(IAP_COMMAND_WAIT_MS);

    if (!waitAck) {
        // The application answers its last command at the reply register; nothing in it is evaluated.
        ExchangeResult ignored;
        // A new result starts as Accepted, so an unjudged exchange must be marked otherwise.
        ignored.outcome = Outcome::NoAnswer;
        m_io.Read(devAddress, IAP_REG_REPLY, 1, ignored.ack, IAP_ACK_SIZE);
        return ignored;
    }
    return Acknowledgement(devAddress, written != 0);
}

ExchangeResult Bootloader::DataBlock(std::uint8_t (&block)[IAP_BLOCK_SIZE]) {
    const std::uint16_t crc = Crc16(0, block, IAP_BLOCK_DATA);
    // A CRC of 0x1234 is stored as 34 12.
    block[IAP_BLOCK_DATA] = static_cast<std::uint8_t>(crc);
    block[IAP_BLOCK_DATA + 1] = static_cast<std::uint8_t>(crc >> 8);
    const int written = m_io.Write(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 0, block, IAP_BLOCK_SIZE);
    fw::SleepMs(IAP_BLOCK_WAIT_MS);
    return Acknowledgement(IAP_ADDR_BOOTLOADER, written != 0);
}
