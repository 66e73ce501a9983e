// The bootloader's exchanges: a command frame with its acknowledgement, and a data block with its own.
//
// Contract
// - Command(devAddress, frame, paramLength, waitAck) completes the frame (complement word; CRC-16 over
//   byLen bytes from offset 4 when byLen is not 0), writes its first 4 + paramLength bytes at register 0xA0
//   (register size 0), waits IAP_COMMAND_WAIT_MS and reads a 4-byte acknowledgement into a zero-filled
//   buffer. waitAck: the acknowledgement is read at 0xA0 and judged (below). Without waitAck (the
//   application, which answers at its reply register 0xA1) the reply is read and ignored, and the exchange
//   is not judged: its result says NoAnswer.
// - DataBlock(block) writes the 128 data bytes of `block` followed by their CRC-16 (low byte first, stored
//   into the block's last two bytes) to the bootloader, waits IAP_BLOCK_WAIT_MS and judges the
//   acknowledgement as a command's.
// - The verdict, in this order: the write was not delivered (NotDelivered, with the transport's error; the
//   wait and the read still happen, as they always did); the read failed (NoAnswer, with the read's
//   error); the status word is 0x5A01 (Accepted); the reply carries the acknowledgement's mark 0x5A but
//   another status (Refused); anything else, such as zeros or an idle bus's 0xFF (NoAnswer: nothing
//   acknowledged). `ack` holds the bytes read in every case (zeros after a failed read).
// - A write the transport could not deliver never reached the bootloader, so whatever its reply register
//   still holds (the acknowledgement of the previous exchange) is not taken as this exchange's answer.
// - The traffic, the waits and the accepted exchanges are exactly what they were when the result was one
//   bit; the result only says more about the others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/iap_frame.h"
#include "core/register_io.h"

// How an exchange with the controller, a pass or an update ended.
enum class Outcome : std::uint8_t {
    Accepted,      // the controller acknowledged with 0x5A01
    Refused,       // the controller answered with another status: the acknowledgement says which
    NotDelivered,  // the transport could not carry the write: the transport's error says why
    NoAnswer,      // the write went out, but no acknowledgement came back (failed read, or none in it)
    Stopped,       // the user stopped the run before this exchange
};

// "accepted", "refused", "not-delivered", "no-answer", "stopped": the causes reports name.
const char* OutcomeName(Outcome outcome);

// The first byte of the acknowledgement is its status, the second the mark 0x5A of every acknowledgement.
constexpr std::uint8_t IAP_ACK_MARK = 0x5A;

struct ExchangeResult {
    Outcome outcome = Outcome::Accepted;
    std::uint8_t ack[IAP_ACK_SIZE] = {};  // the bytes the acknowledgement read left (zeros if it failed)
    TransportError transport;  // NotDelivered: the write's error; NoAnswer: the read's, if it failed

    bool Accepted() const { return outcome == Outcome::Accepted; }
};

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
std::uint16_t Crc16Byte(unsigned value);
std::uint16_t Crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t length);

class Bootloader {
  public:
    explicit Bootloader(RegisterIo& io) : m_io(io) {}

    ExchangeResult Command(std::uint8_t devAddress, IapFrame& frame, std::uint8_t paramLength, bool waitAck);
    ExchangeResult DataBlock(std::uint8_t (&block)[IAP_BLOCK_SIZE]);

  private:
    ExchangeResult Acknowledgement(std::uint8_t devAddress, bool written);

    RegisterIo& m_io;
};
