// The bootloader's exchanges: a command frame with its acknowledgement, and a data block with its own.
//
// Contract
// - Command(devAddress, frame, paramLength, waitAck) completes the frame (complement word; CRC-16 over
//   byLen bytes from offset 4 when byLen is not 0), writes its first 4 + paramLength bytes at register 0xA0
//   (register size 0), waits IAP_COMMAND_WAIT_MS and reads a 4-byte acknowledgement into a zero-filled
//   buffer. waitAck: the acknowledgement is read at 0xA0 and the exchange is accepted (1) only when the
//   write was delivered and the status word is 0x5A01, else 0. Without waitAck (the application, which
//   answers at its reply register 0xA1) the reply is read and ignored, and the answer is 0.
// - DataBlock(block) writes the 128 data bytes of `block` followed by their CRC-16 (low byte first, stored
//   into the block's last two bytes) to the bootloader, waits IAP_BLOCK_WAIT_MS and judges the
//   acknowledgement as a command's.
// - A write the transport could not deliver never reached the bootloader, so whatever its reply register
//   still holds (the acknowledgement of the previous exchange) is not taken as this exchange's answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/iap_frame.h"
#include "core/register_io.h"

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
std::uint16_t Crc16Byte(unsigned value);
std::uint16_t Crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t length);

class Bootloader {
  public:
    explicit Bootloader(RegisterIo& io) : m_io(io) {}

    int Command(std::uint8_t devAddress, IapFrame& frame, std::uint8_t paramLength, bool waitAck);
    int DataBlock(std::uint8_t (&block)[IAP_BLOCK_SIZE]);

  private:
    RegisterIo& m_io;
};
