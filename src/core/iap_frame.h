// The bootloader's command frame and the constants of its protocol.
//
// A frame goes on the wire as it lies in memory: its first 4 + byLen bytes, multi-byte fields
// little-endian. The record below is laid out byte for byte as the wire wants it (no padding), and the
// code writes its fields through PutLe/GetLe so the byte order does not depend on the host.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint16_t IAP_CMD_START = 0x8101;
constexpr std::uint16_t IAP_CMD_APP_MODE = 0x8102;
constexpr std::uint16_t IAP_CMD_ERASE = 0x8103;
constexpr std::uint16_t IAP_CMD_WRITE = 0x8104;

constexpr std::uint8_t IAP_MODE_PROGRAM = 0;
constexpr std::uint8_t IAP_MODE_VERIFY = 1;

constexpr std::uint16_t IAP_ACK_OK = 0x5A01;

// byLen of a frame that carries an address range, and of one without parameters.
constexpr std::uint8_t IAP_LEN_RANGE = 12;
constexpr std::uint8_t IAP_LEN_NONE = 0;

constexpr std::uint8_t IAP_ADDR_BOOTLOADER = 0x90;
constexpr std::uint8_t IAP_ADDR_APPLICATION = 0x92;
constexpr std::uint8_t IAP_REG_DATA = 0xA0;
constexpr std::uint8_t IAP_REG_REPLY = 0xA1;

constexpr std::size_t IAP_BLOCK_DATA = 128;
constexpr std::size_t IAP_BLOCK_SIZE = IAP_BLOCK_DATA + 2;
constexpr std::size_t IAP_ACK_SIZE = 4;

// The bootloader needs this long to carry out a command before its acknowledgement can be read.
constexpr std::uint32_t IAP_COMMAND_WAIT_MS = 1000;
// ...and this long to program or verify one data block.
constexpr std::uint32_t IAP_BLOCK_WAIT_MS = 10;

struct IapFrame {
    std::uint8_t bytes[16];

    // Field offsets on the wire.
    static constexpr std::size_t kCmd = 0;
    static constexpr std::size_t kCmdInv = 2;
    static constexpr std::size_t kLen = 4;
    static constexpr std::size_t kMode = 5;
    static constexpr std::size_t kCrc = 6;
    static constexpr std::size_t kStartAddr = 8;
    static constexpr std::size_t kEndAddr = 12;

    std::uint16_t wCmd() const { return Get16(kCmd); }
    std::uint16_t wCmdInv() const { return Get16(kCmdInv); }
    std::uint8_t byLen() const { return bytes[kLen]; }
    std::uint8_t byMode() const { return bytes[kMode]; }
    std::uint16_t wCrc() const { return Get16(kCrc); }
    std::uint32_t dwStartAddr() const { return Get32(kStartAddr); }
    std::uint32_t dwEndAddr() const { return Get32(kEndAddr); }

    void SetCmd(std::uint16_t v) { Put16(kCmd, v); }
    void SetCmdInv(std::uint16_t v) { Put16(kCmdInv, v); }
    void SetLen(std::uint8_t v) { bytes[kLen] = v; }
    void SetMode(std::uint8_t v) { bytes[kMode] = v; }
    void SetCrc(std::uint16_t v) { Put16(kCrc, v); }
    void SetStartAddr(std::uint32_t v) { Put32(kStartAddr, v); }
    void SetEndAddr(std::uint32_t v) { Put32(kEndAddr, v); }

  private:
    std::uint16_t Get16(std::size_t at) const {
        return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    }
    std::uint32_t Get32(std::size_t at) const {
        return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) |
               (std::uint32_t{bytes[at + 2]} << 16) | (std::uint32_t{bytes[at + 3]} << 24);
    }
    void Put16(std::size_t at, std::uint16_t v) {
        bytes[at] = static_cast<std::uint8_t>(v);
        bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void Put32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
};

static_assert(sizeof(IapFrame) == 16, "a command frame is 16 bytes");
