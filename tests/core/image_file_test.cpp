/*
 * Checks how an image is loaded, from files through ReadImageFile and from memory through
 * ParseImage: size limits, blank images, the digest, unreadable paths and the choice between raw
 * binary and Intel HEX. Pattern makes a flat image and HexOf wraps the same bytes as HEX text, so
 * both forms can be held to the same result. Tests that need files use a fixture that gives each
 * test a new temporary folder and removes it afterwards. Check compares a result with the expected
 * error and message, or with the expected format on success.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/image_file.h"
#include "hex_writer.h"
#include "image_error_print.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The upper limit is the size of the application area named in the HEX messages: 0x1000 to 0xEFFF
// is 0xE000, or 57344 bytes.
const std::string LIMITS = "(an image has 41 to 57344 bytes)";

// Code-like bytes: never blank, never text.
Bytes Pattern(std::size_t size) {
    Bytes bytes(size);
    // Gives 0x03, 0x0A, 0x11 and so on. As 7 is odd, 256 bytes in a row are all different before
    // the pattern repeats.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
    return bytes;
}

Bytes HexOf(const Bytes& flat) {
    const std::string text = WriteIntelHex(flat, 0x1000, HexWriterOptions{{32}, false, false, "\r\n"});
    return Bytes(text.begin(), text.end());
}

class ImageFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "drevik-image-XXXXXX").string();
        // mkdtemp replaces the six X in the buffer itself, so it needs a writable string, which
        // afterwards holds the real folder name.
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw on a file system error, so a failed
        // clean-up does not fail the test.
        fs::remove_all(m_dir, ec);
    }

    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // file is complete before its path is returned. Writing a name again replaces the old content,
    // which the loops below rely on.
    fs::path Write(const std::string& name, const Bytes& bytes) {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }

    fs::path m_dir;
};

struct Expect {
    ImageError error;
    std::string message;  // on success: the format
};

// A success must also leave the message empty. A failure is compared by its whole text, so
// changing the wording of an error means changing these tables.
void Check(const ImageReadResult& result, const Expect& expect) {
    EXPECT_EQ(result.error, expect.error);
    if (expect.error == ImageError::None) {
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(result.file.format, expect.message);
    } else {
        EXPECT_EQ(result.message, expect.message);
    }
}

TEST_F(ImageFileTest, SizeLimitsForBothFormats) {
    struct Case {
        std::size_t size;
        Expect bin;
        Expect hex;
    };
    const Case cases[] = {
        {40,
         {ImageError::TooSmall, "Image is too small: 40 bytes " + LIMITS},
         {ImageError::TooSmall, "Image is too small: 40 bytes " + LIMITS}},
        {41, {ImageError::None, "bin"}, {ImageError::None, "hex"}},
        {57344, {ImageError::None, "bin"}, {ImageError::None, "hex"}},
        {57345,
         {ImageError::TooLarge,
          "Image is too large: 57345 bytes (an image has 41 to 57344 bytes); it is refused, not cut to fit"},
         // 32-byte records: the one that reaches 0xF000 starts at 0xEFE0 and is line 1794 (after the ELA
         // record).
         {ImageError::HexRange, "line 1794: data at 0xF000 is outside the application area 0x1000..0xEFFF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes flat = Pattern(c.size);
        const ImageReadResult bin = ReadImageFile(Write("image.bin", flat), {});
        Check(bin, c.bin);
        const ImageReadResult hex = ReadImageFile(Write("image.hex", HexOf(flat)), {});
        Check(hex, c.hex);
        if (bin.Ok() && hex.Ok()) {
            EXPECT_EQ(bin.file.size, c.size);
            EXPECT_EQ(bin.file.image.Bytes(), flat);
            EXPECT_EQ(hex.file.image.Bytes(), flat);
            EXPECT_EQ(hex.file.sha256, bin.file.sha256);
        }
    }
}

TEST_F(ImageFileTest, ResultCarriesTheSha256OfTheFlatImage) {
    // sha256sum of the 4096 pattern bytes.
    const char* digest = "7486da8f1e13943fae21a0b043f1e99640d7d8ebafb25266478b5cddae1272b5";
    const Bytes flat = Pattern(4096);
    // Both files must give the same digest although their contents differ, so it is taken over the
    // flat image and not over the file. The names are not ASCII, which puts such paths to the test
    // as well.
    for (const fs::path& path : {Write("образ.bin", flat), Write("образ.hex", HexOf(flat))}) {
        SCOPED_TRACE(path.string());
        const ImageReadResult result = ReadImageFile(path, {});
        ASSERT_TRUE(result.Ok()) << result.message;
        EXPECT_EQ(result.file.sha256, digest);
        EXPECT_EQ(result.file.size, 4096u);
        EXPECT_EQ(result.file.image.Size(), 4096u);
    }
}

TEST_F(ImageFileTest, BlankImagesNeedForce) {
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    // The HEX case with gaps has a single byte at 0x1040. The 64 bytes from 0x1000 up to it are
    // filled with 0xFF, which makes 65 blank bytes, enough to pass the minimum of 41.
    const Case cases[] = {
        {"bin 0xFF", Bytes(100, 0xFF),
         "Image is blank: all 100 bytes are 0xFF; a blank image is refused unless forced"},
        {"bin 0x00", Bytes(57344, 0x00),
         "Image is blank: all 57344 bytes are 0x00; a blank image is refused unless forced"},
        {"hex of only 0xFF, gaps filled",
         [] {
             const std::string text = HexRecord(0x00, 0x1040, {0xFF}) + "\n:00000001FF\n";
             return Bytes(text.begin(), text.end());
         }(),
         "Image is blank: all 65 bytes are 0xFF; a blank image is refused unless forced"},
        {"hex of only 0x00", HexOf(Bytes(64, 0x00)),
         "Image is blank: all 64 bytes are 0x00; a blank image is refused unless forced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name has no extension, so nothing but the content can tell binary from HEX here.
        const fs::path path = Write("blank", c.file);
        const ImageReadResult refused = ReadImageFile(path, {});
        EXPECT_EQ(refused.error, ImageError::Blank);
        EXPECT_EQ(refused.message, c.message);
        // The second option is the force flag: the very file just refused must now load.
        const ImageReadResult forced = ReadImageFile(path, {ImageFormat::Auto, true});
        EXPECT_TRUE(forced.Ok()) << forced.message;
    }
}

TEST_F(ImageFileTest, HugeSparseFileIsRefusedUnread) {
    const fs::path path = m_dir / "huge.bin";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extends the file without writing data. The size is 2^32 + 300, so if it were cut to 32 bits
    // it would become 300 and pass as a valid image size.
    ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + 300), 0);
    ::close(fd);

    const std::string asImage =
        "Image is too large: 4294967596 bytes (an image has 41 to 57344 bytes); it is refused, not cut to "
        "fit";
    // Reading it would take 4 GiB of memory, which the sanitizers' allocator would refuse.
    Check(ReadImageFile(path, {ImageFormat::Auto, false}), {ImageError::TooLarge, asImage});
    // Force lifts the refusal of blank images but not the size limit.
    Check(ReadImageFile(path, {ImageFormat::Bin, true}), {ImageError::TooLarge, asImage});
    // HEX text has a limit of its own, 4194304 bytes (4 MiB), because the text is longer than the
    // image it describes.
    Check(ReadImageFile(path, {ImageFormat::Hex, false}),
          {ImageError::TooLarge,
           "HEX file is too large: 4294967596 bytes (a HEX file has at most 4194304 bytes)"});
}

TEST_F(ImageFileTest, MissingFileOrFolderIsUnreadable) {
    const fs::path missing = m_dir / "missing.bin";
    Check(ReadImageFile(missing, {}),
          {ImageError::FileUnreadable,
           "Cannot read the image file '" + missing.string() + "': No such file or directory"});
    Check(ReadImageFile(m_dir, {}), {ImageError::FileUnreadable,
                                     "Cannot read the image file '" + m_dir.string() + "': it is a folder"});
}

TEST(ImageDetection, ContentDecidesUnlessTheFormatIsGiven) {
    const Bytes code = Pattern(64);
    Bytes colonCode = code;
    colonCode[0] = ':';
    const Bytes hex = HexOf(code);
    Bytes hexTypo = hex;
    hexTypo[20] = 'x';  // line 2 ("\r\n" after the ELA record's 15 characters), column 4
    // Two blank lines, the second holding a space, must not stop the text from being recognised as
    // HEX.
    Bytes indented = {'\r', '\n', ' ', '\n'};
    indented.insert(indented.end(), hex.begin(), hex.end());
    // A text file that does not start with ':' is no HEX file; it is a (strange) binary.
    const std::string prose = "This is not an image, only text long enough to pass the size check.";

    struct Case {
        const char* name;
        Bytes bytes;
        ImageFormat format;
        Expect expect;
    };
    const Case cases[] = {
        {"binary", code, ImageFormat::Auto, {ImageError::None, "bin"}},
        {"binary starting with ':'", colonCode, ImageFormat::Auto, {ImageError::None, "bin"}},
        {"HEX text", hex, ImageFormat::Auto, {ImageError::None, "hex"}},
        {"HEX after blank lines", indented, ImageFormat::Auto, {ImageError::None, "hex"}},
        {"HEX with a typo is still HEX",
         hexTypo,
         ImageFormat::Auto,
         {ImageError::HexSyntax, "line 2, column 4: 'x' is not a hex digit"}},
        {"text without ':'", Bytes(prose.begin(), prose.end()), ImageFormat::Auto, {ImageError::None, "bin"}},
        {"HEX text read as binary", hex, ImageFormat::Bin, {ImageError::None, "bin"}},
        {"binary read as HEX",
         code,
         ImageFormat::Hex,
         {ImageError::HexSyntax, "line 1: a record starts with ':', found byte 0x03"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageReadResult result = ParseImage(c.bytes.data(), c.bytes.size(), {c.format, false});
        Check(result, c.expect);
        if (result.Ok()) {
            // A binary result is the input itself, even when that input is HEX text. The HEX
            // inputs that succeed were all made from the same code bytes.
            EXPECT_EQ(result.file.image.Bytes(), c.expect.message == "bin" ? c.bytes : code);
        }
    }
}

}  // namespace
