/*
 * Turns Intel HEX text into one flat byte vector and decides whether a buffer looks like such text
 * at all. ReadIntelHex runs a fresh HexReader, whose Read cuts the text at LF and gives each line
 * to Line. Line checks form, length and checksum before it acts on the record type, and data
 * records go on to Data, which fills the flat area. The address base, line counter and end-of-file
 * mark persist between lines. A false return from any step means m_result already holds the error,
 * and Read hands it back at once.
 */
#include "core/intel_hex.h"

#include <cstdio>
#include <utility>

namespace {

constexpr std::uint8_t HEX_DATA = 0x00;
constexpr std::uint8_t HEX_EOF = 0x01;
constexpr std::uint8_t HEX_SEGMENT = 0x02;
constexpr std::uint8_t HEX_START_SEGMENT = 0x03;
constexpr std::uint8_t HEX_LINEAR = 0x04;
constexpr std::uint8_t HEX_START_LINEAR = 0x05;

// Length, two address bytes, type and checksum around the data.
constexpr std::size_t HEX_RECORD_OVERHEAD = 5;
constexpr std::size_t HEX_ADDRESS_RECORD_SIZE = 2;
// Both shifts yield an absolute base: value 0x1000 in a type 02 record and value 0x0001 in a type
// 04 record both give 0x10000.
constexpr unsigned HEX_SEGMENT_SHIFT = 4;
constexpr unsigned HEX_LINEAR_SHIFT = 16;

constexpr std::uint8_t FILL_BYTE = 0xFF;
// Both bounds are inclusive, hence the + 1.
constexpr std::size_t AREA_SIZE = FLASH_APP_END - FLASH_APP_START + 1;

bool IsBlankByte(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Text editors on Windows like to start UTF-8 files with one.
std::size_t ByteOrderMarkSize(const std::uint8_t* bytes, std::size_t size) {
    static const std::uint8_t mark[] = {0xEF, 0xBB, 0xBF};
    return size >= sizeof mark && bytes[0] == mark[0] && bytes[1] == mark[1] && bytes[2] == mark[2]
               ? sizeof mark
               : 0;
}

// Returns -1 for a non-digit, which Line uses to reject the character; Byte relies on that check
// having passed.
int HexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// All three values arrive as unsigned long long, so a format may use only ll conversions such as
// %llu and %llX. Text beyond 159 characters is cut off.
std::string Format(const char* format, unsigned long long a, unsigned long long b = 0,
                   unsigned long long c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// A byte as a person can find it in an editor: the character itself when printable.
std::string Shown(std::uint8_t c) {
    if (c > ' ' && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
    return Format("byte 0x%02llX", c);
}

// Good for one Read only: the result and the flat area are moved out, and the line counter and
// base are not reset.
class HexReader {
  public:
    HexReader() : m_flat(AREA_SIZE, FILL_BYTE), m_writer(AREA_SIZE, 0) {}

    HexReadResult Read(const std::uint8_t* text, std::size_t size) {
        std::size_t start = ByteOrderMarkSize(text, size);
        while (start < size) {
            std::size_t end = start;
            while (end < size && text[end] != '\n') ++end;
            // Counted before the line is parsed, so blank lines count too and messages match an
            // editor's numbering.
            ++m_line;
            if (!Line(text + start, end - start)) return std::move(m_result);
            // Steps over the LF. When the last line has none, end equals size and start becomes
            // size + 1, which also ends the loop.
            start = end + 1;
        }
        if (m_eofLine == 0) {
            // Reported one line past the last, where the record is missing.
            Fail(ImageError::HexNoEof,
                 Format("line %llu: the file ends without an end-of-file record (:00000001FF)", m_line + 1));
            return std::move(m_result);
        }
        // The area was allocated at full size, so this cuts it after the highest byte written;
        // without data m_highest is 0 and the result is empty.
        m_flat.resize(m_highest);
        m_result.flat = std::move(m_flat);
        return std::move(m_result);
    }

  private:
    bool Line(const std::uint8_t* line, std::size_t length) {
        while (length > 0 && IsBlankByte(line[length - 1])) --length;
        if (length == 0) return true;
        // Tested before the syntax checks, so any non-blank text after the end-of-file record is
        // reported as HexAfterEof, even if it is no valid record.
        if (m_eofLine != 0) {
            return Fail(
                ImageError::HexAfterEof,
                Format("line %llu: a record follows the end-of-file record of line %llu", m_line, m_eofLine));
        }
        if (line[0] != ':') {
            return Fail(ImageError::HexSyntax,
                        Format("line %llu: a record starts with ':', found ", m_line) + Shown(line[0]));
        }
        // Must finish before the first call of Byte, which would otherwise combine a -1 into its
        // value.
        for (std::size_t i = 1; i < length; ++i) {
            if (HexValue(line[i]) < 0) {
                return Fail(ImageError::HexSyntax, Format("line %llu, column %llu: ", m_line, i + 1) +
                                                       Shown(line[i]) + " is not a hex digit");
            }
        }
        const std::size_t digits = length - 1;
        if (digits % 2 != 0) {
            return Fail(ImageError::HexSyntax,
                        Format("line %llu: odd number of hex digits (%llu)", m_line, digits));
        }
        const std::size_t count = digits / 2;
        // Also keeps the unsigned subtraction of HEX_RECORD_OVERHEAD below from wrapping.
        if (count < HEX_RECORD_OVERHEAD) {
            return Fail(ImageError::HexSyntax,
                        Format("line %llu: a record has at least %llu bytes, this one has %llu", m_line,
                               HEX_RECORD_OVERHEAD, count));
        }
        const std::size_t dataLength = Byte(line, 0);
        if (count - HEX_RECORD_OVERHEAD != dataLength) {
            return Fail(ImageError::HexSyntax,
                        Format("line %llu: the length byte says %llu data bytes, the line holds %llu", m_line,
                               dataLength, count - HEX_RECORD_OVERHEAD));
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < count; ++i) sum += Byte(line, i);
        // Two's complement of the low byte of the sum. For :00000001FF the sum is 1, so 0x100 - 1
        // gives 0xFF. The outer mask turns 0x100 into 0 when the low byte is 0.
        const unsigned expected = (0x100 - (sum & 0xFF)) & 0xFF;
        const unsigned found = Byte(line, count - 1);
        if (found != expected) {
            return Fail(ImageError::HexChecksum,
                        Format("line %llu: bad checksum: expected 0x%02llX, found 0x%02llX", m_line, expected,
                               found));
        }
        const std::uint32_t offset = (Byte(line, 1) << 8) | Byte(line, 2);
        const std::uint8_t type = Byte(line, 3);
        switch (type) {
            case HEX_DATA:
                return Data(line, offset, dataLength);
            case HEX_EOF:
                if (!CountIs(type, dataLength, 0)) return false;
                m_eofLine = m_line;
                return true;
            case HEX_SEGMENT:
            case HEX_LINEAR: {
                if (!CountIs(type, dataLength, HEX_ADDRESS_RECORD_SIZE)) return false;
                const std::uint64_t value = (Byte(line, 4) << 8) | Byte(line, 5);
                // The new base replaces the old one, whichever of the two types set it, and value
                // is 64 bits wide so the shift loses nothing.
                m_base = value << (type == HEX_SEGMENT ? HEX_SEGMENT_SHIFT : HEX_LINEAR_SHIFT);
                return true;
            }
            case HEX_START_SEGMENT:
            case HEX_START_LINEAR:
                // Where execution starts is the bootloader's business, not the image's.
                return true;
            default:
                return Fail(ImageError::HexRecordType,
                            Format("line %llu: unknown record type 0x%02llX", m_line, type));
        }
    }

    bool Data(const std::uint8_t* line, std::uint32_t offset, std::size_t dataLength) {
        // Without this return, last would come out one below first; an empty record is accepted at
        // any address.
        if (dataLength == 0) return true;
        // At most 0xFFFF0 + 0xFFFF + 0xFF (segment) or 0xFFFF0000 + 0xFFFF + 0xFF (linear): no wrap in 64
        // bits.
        const std::uint64_t first = m_base + offset;
        const std::uint64_t last = first + dataLength - 1;
        // The whole range is checked before a byte is stored, which keeps every index in the loop
        // below inside both vectors.
        if (first < FLASH_APP_START || last > FLASH_APP_END) {
            // The record's first byte outside the area.
            const std::uint64_t bad =
                first < FLASH_APP_START || first > FLASH_APP_END ? first : FLASH_APP_END + 1;
            return Fail(ImageError::HexRange,
                        Format("line %llu: data at 0x%04llX is outside the application area 0x%04llX..",
                               m_line, bad, FLASH_APP_START) +
                            Format("0x%04llX", FLASH_APP_END));
        }
        for (std::size_t i = 0; i < dataLength; ++i) {
            const std::size_t at = static_cast<std::size_t>(first - FLASH_APP_START) + i;
            // A second write is refused even when it carries the same value.
            if (m_writer[at] != 0) {
                return Fail(ImageError::HexOverlap,
                            Format("line %llu: data at 0x%04llX overlaps the data of line %llu", m_line,
                                   FLASH_APP_START + at, m_writer[at]));
            }
            m_writer[at] = m_line;
            m_flat[at] = Byte(line, 4 + i);
        }
        // Records may come in any order, so only a higher end moves the mark.
        const std::size_t end = static_cast<std::size_t>(last - FLASH_APP_START) + 1;
        if (end > m_highest) m_highest = end;
        return true;
    }

    bool CountIs(std::uint8_t type, std::size_t dataLength, std::size_t wanted) {
        if (dataLength == wanted) return true;
        return Fail(ImageError::HexSyntax,
                    Format("line %llu: a record of type 0x%02llX has %llu data bytes, this one has ", m_line,
                           type, wanted) +
                        std::to_string(dataLength));
    }

    // The record's byte `index`, after the ':'; the digits were checked before.
    static std::uint32_t Byte(const std::uint8_t* line, std::size_t index) {
        return static_cast<std::uint32_t>((HexValue(line[1 + 2 * index]) << 4) |
                                          HexValue(line[2 + 2 * index]));
    }

    // Records the first fault; the reading stops at it.
    bool Fail(ImageError error, std::string message) {
        // The constant false lets callers write `return Fail(...)` and pass the stop up to Read.
        m_result.error = error;
        m_result.message = std::move(message);
        return false;
    }

    // Starts out all FILL_BYTE, so gaps between records need no further work.
    std::vector<std::uint8_t> m_flat;
    // The line that wrote each byte of the area, 0 for none: finds overlaps and names both lines.
    std::vector<unsigned long long> m_writer;
    std::size_t m_highest = 0;  // one past the highest byte written, from FLASH_APP_START
    // Stays 0 until an address record comes, so offsets are absolute up to then.
    std::uint64_t m_base = 0;
    unsigned long long m_line = 0;
    // 0 means not seen yet, which is unambiguous because lines count from 1.
    unsigned long long m_eofLine = 0;
    HexReadResult m_result;
};

}  // namespace

bool LooksLikeIntelHex(const std::uint8_t* bytes, std::size_t size) {
    std::size_t first = ByteOrderMarkSize(bytes, size);
    while (first < size && IsBlankByte(bytes[first])) ++first;
    // Empty or all-blank input ends here with false, before bytes[first] could be read past the
    // end.
    if (first == size || bytes[first] != ':') return false;
    // Scans to the end of the buffer, so one control or non-ASCII byte anywhere after the ':'
    // makes the answer false.
    for (std::size_t i = first; i < size; ++i) {
        if (!IsBlankByte(bytes[i]) && (bytes[i] < ' ' || bytes[i] > '~')) return false;
    }
    return true;
}

HexReadResult ReadIntelHex(const std::uint8_t* text, std::size_t size) {
    HexReader reader;
    return reader.Read(text, size);
}
