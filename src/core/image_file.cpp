/*
 * Turns a firmware file, raw binary or Intel HEX, into a size-checked and hashed image, or into an
 * error code with a message for the user. ReadImageFile vets the path and loads the bytes under a
 * limit, ParseImage settles the format and flattens HEX, and Finish applies the checks that both
 * formats share. Each stage returns at its first failure, so an image is filled in only when
 * Finish gets to its end.
 */
#include "core/image_file.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/intel_hex.h"
#include "core/sha256.h"
#include "framework/text.h"

namespace {

// Files are read in pieces so that a file that grows while it is read is caught at the limit.
constexpr std::size_t READ_CHUNK_SIZE = 64 * 1024;

// Used both to parse the option and to fill a result's format, so the two spellings cannot drift
// apart.
const char FORMAT_BIN[] = "bin";
const char FORMAT_HEX[] = "hex";

// Sets the error and its message alone; the file part of the result stays as constructed and holds
// no image.
ImageReadResult Failure(ImageError error, std::string message) {
    ImageReadResult result;
    result.error = error;
    result.message = std::move(message);
    return result;
}

std::string Decimal(std::uint64_t value) {
    return std::to_string(static_cast<unsigned long long>(value));
}

// Built from the limits themselves, so the text follows them: "an image has 41 to 57344 bytes".
std::string SizeLimits() {
    return "an image has " + Decimal(IMAGE_MIN_SIZE) + " to " + Decimal(IMAGE_MAX_SIZE) + " bytes";
}

ImageReadResult TooLargeImage(std::uint64_t size) {
    return Failure(ImageError::TooLarge, "Image is too large: " + Decimal(size) + " bytes (" + SizeLimits() +
                                             "); it is refused, not cut to fit");
}

ImageReadResult TooLargeHex(std::uint64_t size) {
    return Failure(ImageError::TooLarge, "HEX file is too large: " + Decimal(size) +
                                             " bytes (a HEX file has at most " + Decimal(HEX_FILE_MAX_SIZE) +
                                             " bytes)");
}

// The path in UTF-8 for a message. On Windows the name is UTF-16 and may hold unpaired surrogates, which
// the library's conversion would throw on; those become U+FFFD here.
std::string PathText(const std::filesystem::path& path) {
#ifdef _WIN32
    return fw::WideToUtf8(path.native());
#else
    // Here the native path is already a byte string and goes into the message unchanged.
    return path.native();
#endif
}

ImageReadResult Unreadable(const std::filesystem::path& path, const std::string& reason) {
    return Failure(ImageError::FileUnreadable,
                   "Cannot read the image file '" + PathText(path) + "': " + reason);
}

// An empty vector counts as blank for either value; Finish has refused empty images by size before
// it asks.
bool IsBlank(const std::vector<std::uint8_t>& bytes, std::uint8_t value) {
    for (std::uint8_t byte : bytes) {
        if (byte != value) return false;
    }
    return true;
}

// Takes the flat image by value, so that the bytes can be moved into the result without a copy. A
// HEX image gets its only size check here, after flattening.
ImageReadResult Finish(std::vector<std::uint8_t> flat, const char* format, const ImageReadOptions& options) {
    switch (CheckImageSize(flat.size())) {
        case ImageSizeCheck::Ok:
            break;
        case ImageSizeCheck::TooSmall:
            return Failure(ImageError::TooSmall,
                           "Image is too small: " + Decimal(flat.size()) + " bytes (" + SizeLimits() + ")");
        case ImageSizeCheck::TooLarge:
            return TooLargeImage(flat.size());
    }
    // Force lifts the blank check alone; the size limits hold either way.
    if (!options.force) {
        for (std::uint8_t value : {std::uint8_t{0xFF}, std::uint8_t{0x00}}) {
            if (IsBlank(flat, value)) {
                char text[128];
                std::snprintf(
                    text, sizeof text,
                    "Image is blank: all %u bytes are 0x%02X; a blank image is refused unless forced",
                    static_cast<unsigned>(flat.size()), value);
                return Failure(ImageError::Blank, text);
            }
        }
    }
    Sha256Digest digest;
    std::string error;
    // The digest covers the flat image, not the file's text: for a HEX file it differs from a hash
    // of the file itself.
    if (!Sha256(flat.data(), flat.size(), digest, error)) return Failure(ImageError::HashFailed, error);

    ImageReadResult result;
    result.file.size = static_cast<std::uint32_t>(flat.size());
    result.file.format = format;
    result.file.sha256 = Sha256Hex(digest);
    // The move comes last because the size and the hash are read from the same vector.
    result.file.image = FlashImage(std::move(flat));
    return result;
}

}  // namespace

// Matches exact lower-case names; on any other text, such as "BIN", it answers false and leaves
// the format as it was.
bool ParseImageFormat(const std::string& text, ImageFormat& format) {
    if (text == "auto") {
        format = ImageFormat::Auto;
    } else if (text == FORMAT_BIN) {
        format = ImageFormat::Bin;
    } else if (text == FORMAT_HEX) {
        format = ImageFormat::Hex;
    } else {
        return false;
    }
    return true;
}

const char* ImageErrorName(ImageError error) {
    switch (error) {
        case ImageError::None:
            return "none";
        case ImageError::FileUnreadable:
            return "file-unreadable";
        case ImageError::TooSmall:
            return "too-small";
        case ImageError::TooLarge:
            return "too-large";
        case ImageError::Blank:
            return "blank";
        case ImageError::HexSyntax:
            return "hex-syntax";
        case ImageError::HexChecksum:
            return "hex-checksum";
        case ImageError::HexRecordType:
            return "hex-record-type";
        case ImageError::HexRange:
            return "hex-range";
        case ImageError::HexOverlap:
            return "hex-overlap";
        case ImageError::HexAfterEof:
            return "hex-after-eof";
        case ImageError::HexNoEof:
            return "hex-no-eof";
        case ImageError::HashFailed:
            return "hash-failed";
    }
    return "unknown";
}

// An explicit format is taken at its word; the content is examined only under Auto.
ImageReadResult ParseImage(const std::uint8_t* bytes, std::size_t size, const ImageReadOptions& options) {
    const bool hex = options.format == ImageFormat::Hex ||
                     (options.format == ImageFormat::Auto && LooksLikeIntelHex(bytes, size));
    if (!hex) {
        // Finish would refuse this size too; checking here spares the copy.
        if (size > IMAGE_MAX_SIZE) return TooLargeImage(size);
        return Finish(std::vector<std::uint8_t>(bytes, bytes + size), FORMAT_BIN, options);
    }
    // This limit is for the HEX text, which is longer than the bytes it encodes.
    if (size > HEX_FILE_MAX_SIZE) return TooLargeHex(size);
    HexReadResult read = ReadIntelHex(bytes, size);
    if (read.error != ImageError::None) return Failure(read.error, std::move(read.message));
    return Finish(std::move(read.flat), FORMAT_HEX, options);
}

ImageReadResult ReadImageFile(const std::filesystem::path& path, const ImageReadOptions& options) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) return Unreadable(path, ec.message());
    if (std::filesystem::is_directory(status)) return Unreadable(path, "it is a folder");
    if (!std::filesystem::is_regular_file(status)) return Unreadable(path, "it is not a regular file");
    const std::uintmax_t fileSize = std::filesystem::file_size(path, ec);
    if (ec) return Unreadable(path, ec.message());

    // The most a file of this format may hold; larger files are refused by their size, unread.
    std::uint64_t limit = HEX_FILE_MAX_SIZE;
    // Auto keeps the larger limit, since the format is known only once the content is read; an
    // oversized binary is then refused in ParseImage.
    if (options.format == ImageFormat::Bin) limit = IMAGE_MAX_SIZE;
    static_assert(HEX_FILE_MAX_SIZE > IMAGE_MAX_SIZE, "auto detection must be able to read either format");
    if (fileSize > limit)
        return options.format == ImageFormat::Hex ? TooLargeHex(fileSize) : TooLargeImage(fileSize);

    // The stream reports no reason of its own, so errno is cleared first: a value left by an
    // earlier call would otherwise be shown as the cause.
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        const int error = errno;
        return Unreadable(path, error != 0 ? std::generic_category().message(error) : "it cannot be opened");
    }
    // Read up to one byte past the limit: the file may have grown since its size was taken.
    std::vector<std::uint8_t> bytes;
    // The size is within the limit by now, which bounds this allocation.
    bytes.reserve(static_cast<std::size_t>(fileSize));
    while (bytes.size() <= limit) {
        // At least 1, by the loop condition. For a binary the first pass asks for 57,345 bytes: a
        // full image of 57,344 comes up short and ends the loop, while a longer file fills the
        // request and is refused below.
        const std::size_t room = static_cast<std::size_t>(limit + 1 - bytes.size());
        const std::size_t want = room < READ_CHUNK_SIZE ? room : READ_CHUNK_SIZE;
        const std::size_t had = bytes.size();
        bytes.resize(had + want);
        file.read(reinterpret_cast<char*>(bytes.data() + had), static_cast<std::streamsize>(want));
        // Cuts the buffer back to what arrived, so no zero filler from the resize passes for file
        // content.
        bytes.resize(had + static_cast<std::size_t>(file.gcount()));
        // A short read at the end of the file also sets the fail state, so leaving here is the
        // normal way out; bad() then tells a real read error from the end.
        if (!file) break;
    }
    if (file.bad()) return Unreadable(path, "a read failed");
    if (bytes.size() > limit) {
        return options.format == ImageFormat::Hex ? TooLargeHex(bytes.size()) : TooLargeImage(bytes.size());
    }
    return ParseImage(bytes.data(), bytes.size(), options);
}
