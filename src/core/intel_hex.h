// Reading Intel HEX text into the flat image of the application area.
//
// Detection (LooksLikeIntelHex): the bytes are HEX text when, after an optional UTF-8 byte order mark,
//   - the first byte that is not a space, tab, CR or LF is ':', and
//   - every byte is printable ASCII (0x20..0x7E), tab, CR or LF.
// Machine code is never all printable text, so a binary image passes only by a freak; it can still be read
// as binary by asking for that format. The rule is loose on purpose: any text that starts with ':' was
// meant as HEX, so a HEX file with a typo in it is held to the rules below and refused with the line of
// the typo, never flashed as if it were binary.
//
// Contract of ReadIntelHex(text, size)
// - A leading UTF-8 byte order mark is skipped. Lines end at LF; trailing CR, spaces and tabs are dropped; a
// line left empty is blank and skipped.
//   Line numbers in messages are 1-based.
// - A record is ':' followed by hex digits (either case) that make LL AAAA TT DD.. CC; LL must equal the
//   number of data bytes on the line and CC must make the bytes sum to 0 modulo 256.
// - Types: 00 data; 01 end of file (no data); 02 extended segment address (2 bytes, base = value * 16);
//   04 extended linear address (2 bytes, base = value << 16); 03 and 05 (start addresses) are ignored.
//   The last 02 or 04 record sets the base. Addresses do not wrap at 64 KiB: a record that runs past its
//   segment is outside the application area.
// - Every data byte must lie in FLASH_APP_START..FLASH_APP_END and be written once. The flat image runs
//   from FLASH_APP_START to the highest byte written, gaps filled with 0xFF; no data gives an empty image.
// - Only blank lines may follow the end-of-file record, and there must be one.
// - The first fault ends the reading. Memory: the flat area and one line number per byte of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/image_file.h"

bool LooksLikeIntelHex(const std::uint8_t* bytes, std::size_t size);

struct HexReadResult {
    ImageError error = ImageError::None;  // one of the Hex* kinds, or None
    std::string message;
    std::vector<std::uint8_t> flat;
};

HexReadResult ReadIntelHex(const std::uint8_t* text, std::size_t size);
