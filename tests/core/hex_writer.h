// A small Intel HEX writer for the tests: the reader's round trip is checked against records written by
// code that shares nothing with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// One record, checksum included.
inline std::string HexRecord(std::uint8_t type, std::uint16_t address,
                             const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()),
                                       static_cast<std::uint8_t>(address >> 8),
                                       static_cast<std::uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t byte : bytes) sum += byte;
    bytes.push_back(static_cast<std::uint8_t>(-sum & 0xFF));
    std::string text = ":";
    char pair[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

struct HexWriterOptions {
    std::vector<std::size_t> recordLengths = {16};  // used in turn, record after record
    bool segments = false;                          // type 02 records instead of type 04
    bool skipBlankRecords = false;                  // leave out records of only 0xFF (never the last one)
    std::string lineEnd = "\n";
};

// `flat` is the image from `origin`; address records are written whenever the base must change.
inline std::string WriteIntelHex(const std::vector<std::uint8_t>& flat, std::uint32_t origin,
                                 const HexWriterOptions& options) {
    std::string text;
    bool haveBase = false;
    std::uint32_t base = 0;
    std::size_t turn = 0;
    for (std::size_t at = 0; at < flat.size();) {
        const std::size_t length =
            std::min(options.recordLengths[turn++ % options.recordLengths.size()], flat.size() - at);
        const std::vector<std::uint8_t> data(flat.begin() + at, flat.begin() + at + length);
        const std::uint32_t address = origin + static_cast<std::uint32_t>(at);
        at += length;
        bool blank = true;
        for (std::uint8_t byte : data) blank = blank && byte == 0xFF;
        if (options.skipBlankRecords && blank && at < flat.size()) continue;

        // A segment base 1 KiB aligned below the record keeps the offsets small and changing; a linear base
        // is the upper 16 bits.
        const std::uint32_t wanted = options.segments ? (address & ~0x3FFu) : (address & 0xFFFF0000u);
        if (!haveBase || wanted != base) {
            const std::uint16_t value =
                static_cast<std::uint16_t>(options.segments ? wanted >> 4 : wanted >> 16);
            text +=
                HexRecord(options.segments ? 0x02 : 0x04, 0,
                          {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)}) +
                options.lineEnd;
            haveBase = true;
            base = wanted;
        }
        text += HexRecord(0x00, static_cast<std::uint16_t>(address - base), data) + options.lineEnd;
    }
    return text + ":00000001FF" + options.lineEnd;
}
