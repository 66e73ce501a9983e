/*
 * Feeds Intel HEX texts to ReadIntelHex and checks the flat image or the exact refusal. One table
 * holds accepted texts, one holds refused texts with their error kind and message, and a last test
 * reads back what WriteIntelHex produced. Some records are spelled out with their checksum, others
 * come from HexRecord, which computes it, so that a case fails for its intended reason and not for
 * a bad checksum. The flat image starts at address 0x1000 and ends at the last byte that a record
 * supplies.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/intel_hex.h"
#include "hex_writer.h"
#include "image_error_print.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The length is passed along with the bytes, so the reader is not given a zero-terminated text to
// rely on.
HexReadResult Read(const std::string& text) {
    return ReadIntelHex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

struct GoodCase {
    const char* name;
    std::string text;
    Bytes flat;
};

TEST(IntelHexRead, GoodFilesGiveTheFlatImage) {
    const std::string eof = ":00000001FF\n";
    // In the segment case the base is 0x0100 * 16 = 0x1000 and the offset 2, so two filler bytes
    // come before 7 and 8. Where the last address record wins, the linear base 0x10000 is replaced
    // by the segment base 0x1000; added together they would put the byte outside the area. The
    // empty record at 0x2000 does not lengthen the image. Images of 0 or 4 bytes are accepted, as
    // the minimum size is not applied at this level.
    const GoodCase cases[] = {
        {"one record", ":0410000001020304E2\n" + eof, {1, 2, 3, 4}},
        {"gap filled with 0xFF", ":0410000001020304E2\n:01100500AA40\n" + eof, {1, 2, 3, 4, 0xFF, 0xAA}},
        {"leading gap", ":01100500AA40\n" + eof, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}},
        {"records out of order", ":01100500AA40\n:0410000001020304E2\n" + eof, {1, 2, 3, 4, 0xFF, 0xAA}},
        {"segment base",
         ":020000020100FB\n" + HexRecord(0x00, 0x0002, {7, 8}) + "\n" + eof,
         {0xFF, 0xFF, 7, 8}},
        {"linear base", ":020000040000FA\n:0410000001020304E2\n" + eof, {1, 2, 3, 4}},
        {"last address record wins",
         ":020000040001F9\n:020000020100FB\n" + HexRecord(0x00, 0, {9}) + "\n" + eof,
         {9}},
        {"CRLF, lower case, trailing blank line", ":0410000001020304e2\r\n:00000001ff\r\n\r\n", {1, 2, 3, 4}},
        {"blank lines and trailing spaces", "\n:0410000001020304E2  \n\n:00000001FF\n\n", {1, 2, 3, 4}},
        {"no line end after EOF", ":0410000001020304E2\n:00000001FF", {1, 2, 3, 4}},
        {"byte order mark", "\xEF\xBB\xBF:0410000001020304E2\n" + eof, {1, 2, 3, 4}},
        {"start addresses ignored",
         ":0400000300001000E9\n:0410000001020304E2\n:0400000500001000E7\n" + eof,
         {1, 2, 3, 4}},
        {"empty data record", HexRecord(0x00, 0x2000, {}) + "\n:0410000001020304E2\n" + eof, {1, 2, 3, 4}},
        {"last byte of the area", HexRecord(0x00, 0xEFFF, {0x5A}) + "\n" + eof,
         [] {
             // Index 0xDFFF is address 0xEFFF, the last one allowed, so a single byte there gives
             // an image of the full 0xE000 bytes, all filler but the last.
             Bytes flat(0xE000, 0xFF);
             flat.back() = 0x5A;
             return flat;
         }()},
        {"no data at all", eof, {}},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HexReadResult result = Read(c.text);
        EXPECT_EQ(result.error, ImageError::None);
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(result.flat, c.flat);
    }
}

// Lines and columns in the messages count from 1, and the colon is column 1. In
// ":04100000010G0304E2" the G is therefore found at column 13.
struct BadCase {
    const char* name;
    std::string text;
    ImageError error;
    std::string message;
};

TEST(IntelHexRead, BadFilesAreRefusedWithTheirLine) {
    const std::string good = ":0410000001020304E2\n";
    const std::string eof = ":00000001FF\n";
    const BadCase cases[] = {
        {"bad start code", good + "0410000001020304E2\n" + eof, ImageError::HexSyntax,
         "line 2: a record starts with ':', found '0'"},
        {"leading space", good + " " + good + eof, ImageError::HexSyntax,
         "line 2: a record starts with ':', found byte 0x20"},
        {"non-hex character", ":04100000010G0304E2\n" + eof, ImageError::HexSyntax,
         "line 1, column 13: 'G' is not a hex digit"},
        {"control character",
         good +
             ":04100000\x01"
             "1020304E2\n" +
             eof,
         ImageError::HexSyntax, "line 2, column 10: byte 0x01 is not a hex digit"},
        {"odd digit count", ":0410000001020304E\n" + eof, ImageError::HexSyntax,
         "line 1: odd number of hex digits (17)"},
        {"too short", ":00000001\n", ImageError::HexSyntax,
         "line 1: a record has at least 5 bytes, this one has 4"},
        {"length byte too large", ":0510000001020304E1\n" + eof, ImageError::HexSyntax,
         "line 1: the length byte says 5 data bytes, the line holds 4"},
        {"length byte too small", good + ":0310000001020304E3\n" + eof, ImageError::HexSyntax,
         "line 2: the length byte says 3 data bytes, the line holds 4"},
        {"bad checksum", good + ":0410100001020304E3\n" + eof, ImageError::HexChecksum,
         "line 2: bad checksum: expected 0xD2, found 0xE3"},
        {"bad EOF checksum", good + ":00000001FE\n", ImageError::HexChecksum,
         "line 2: bad checksum: expected 0xFF, found 0xFE"},
        {"unknown type", good + HexRecord(0x06, 0, {1}) + "\n" + eof, ImageError::HexRecordType,
         "line 2: unknown record type 0x06"},
        {"EOF with data", good + HexRecord(0x01, 0, {0}) + "\n", ImageError::HexSyntax,
         "line 2: a record of type 0x01 has 0 data bytes, this one has 1"},
        {"segment of 3 bytes", HexRecord(0x02, 0, {1, 0, 0}) + "\n" + eof, ImageError::HexSyntax,
         "line 1: a record of type 0x02 has 2 data bytes, this one has 3"},
        {"linear of 1 byte", HexRecord(0x04, 0, {0}) + "\n" + eof, ImageError::HexSyntax,
         "line 1: a record of type 0x04 has 2 data bytes, this one has 1"},
        {"below the area", good + HexRecord(0x00, 0x0FFF, {1}) + "\n" + eof, ImageError::HexRange,
         "line 2: data at 0x0FFF is outside the application area 0x1000..0xEFFF"},
        {"running into the area from below", HexRecord(0x00, 0x0FFE, {1, 2, 3}) + "\n" + eof,
         ImageError::HexRange, "line 1: data at 0x0FFE is outside the application area 0x1000..0xEFFF"},
        {"running past the end", HexRecord(0x00, 0xEFFE, {1, 2, 3}) + "\n" + eof, ImageError::HexRange,
         "line 1: data at 0xF000 is outside the application area 0x1000..0xEFFF"},
        {"above the area", HexRecord(0x00, 0xF800, {1}) + "\n" + eof, ImageError::HexRange,
         "line 1: data at 0xF800 is outside the application area 0x1000..0xEFFF"},
        {"linear base above", ":020000040001F9\n" + good + eof, ImageError::HexRange,
         "line 2: data at 0x11000 is outside the application area 0x1000..0xEFFF"},
        {"segment past 64 KiB",
         HexRecord(0x02, 0, {0x01, 0x00}) + "\n" + HexRecord(0x00, 0xFFFF, {1}) + "\n" + eof,
         ImageError::HexRange, "line 2: data at 0x10FFF is outside the application area 0x1000..0xEFFF"},
        {"overlap", good + "\n" + HexRecord(0x00, 0x1003, {9, 9}) + "\n" + eof, ImageError::HexOverlap,
         "line 3: data at 0x1003 overlaps the data of line 1"},
        {"same record twice", good + good + eof, ImageError::HexOverlap,
         "line 2: data at 0x1000 overlaps the data of line 1"},
        {"overlap through a segment", good + ":020000020100FB\n" + HexRecord(0x00, 0x0002, {5}) + "\n" + eof,
         ImageError::HexOverlap, "line 3: data at 0x1002 overlaps the data of line 1"},
        {"no EOF record", good + ":0410100001020304D2\n", ImageError::HexNoEof,
         "line 3: the file ends without an end-of-file record (:00000001FF)"},
        {"empty text", "", ImageError::HexNoEof,
         "line 1: the file ends without an end-of-file record (:00000001FF)"},
        {"data after EOF", good + eof + "\n" + ":0410100001020304D2\n", ImageError::HexAfterEof,
         "line 4: a record follows the end-of-file record of line 2"},
        {"second EOF", good + eof + eof, ImageError::HexAfterEof,
         "line 3: a record follows the end-of-file record of line 2"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HexReadResult result = Read(c.text);
        // The kind and the text are checked separately, since several faults share one kind and
        // only the message tells which check refused the text.
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.message, c.message);
    }
}

TEST(IntelHexRead, WriterRoundTripGivesTheSameImage) {
    // Covers the whole application area. Adding i >> 8 makes each block of 256 bytes differ from
    // the one before: byte 0 is 0x00 and byte 256 is 0x01. A record put back 256 bytes off would
    // be noticed.
    Bytes full(0xE000);
    for (std::size_t i = 0; i < full.size(); ++i)
        full[i] = static_cast<std::uint8_t>((i * 131 + (i >> 8)) & 0xFF);
    // Runs of 0xFF that a writer may leave out, and a 0xFF tail that it must keep.
    Bytes gappy(3000, 0x11);
    // This run of 1100 bytes is longer than the records of the writers that leave gaps, so they
    // drop whole records and the reader has to fill the hole with 0xFF.
    std::fill(gappy.begin() + 100, gappy.begin() + 1200, 0xFF);
    // The writer keeps its last record even when it is blank. Without it the image would come back
    // shorter than 3000 bytes, since nothing would mark its end.
    std::fill(gappy.begin() + 2900, gappy.end(), 0xFF);
    // 41 bytes is the smallest image that the image file tests accept. It is shorter than some of
    // the record lengths below, so the writer has to cut its first record to fit.
    const Bytes smallest(41, 0x42);

    struct Writer {
        const char* name;
        HexWriterOptions options;
    };
    // Several lengths are used in turn, so records start at uneven addresses, and 255 is the most
    // that the length byte can hold. With segments the base follows the record in steps of 1 KiB:
    // data at 0x1400 gets the segment value 0x0140 and offset 0. The reader must therefore follow
    // many base changes within one file.
    const Writer writers[] = {
        {"linear, 16", {{16}, false, false, "\n"}},
        {"linear, mixed lengths, CRLF", {{1, 7, 32, 255, 2}, false, false, "\r\n"}},
        {"segments, mixed lengths", {{255, 3, 64}, true, false, "\n"}},
        {"segments, gaps left out", {{32, 16}, true, true, "\n"}},
        {"linear, gaps left out, 1-byte records", {{1}, false, true, "\r\n"}},
    };
    const Bytes* const images[] = {&full, &gappy, &smallest};
    // Each image goes through each writer, and the trace names the pair, since the comparison
    // below does not say which one failed.
    for (const Bytes* image : images) {
        for (const Writer& writer : writers) {
            SCOPED_TRACE(std::string(writer.name) + ", " + std::to_string(image->size()) + " bytes");
            // The image is written from 0x1000, where the reader's flat image begins, so the two
            // can be compared without any shift.
            const HexReadResult result = Read(WriteIntelHex(*image, 0x1000, writer.options));
            // Checked before the image so that a refused text shows the reader's reason, with its
            // line, and not just that the images differ.
            EXPECT_EQ(result.message, "");
            EXPECT_TRUE(result.flat == *image);
        }
    }
}

}  // namespace
