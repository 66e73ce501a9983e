// Reading a firmware image file for an update: raw binary or Intel HEX, the checks that run before any
// traffic, and the SHA-256 of the flat image.
//
// Contract of ReadImageFile(path, options)
// - Finds the file's 64-bit size first and refuses, without reading it, a file that is larger than any
//   image could be: over IMAGE_MAX_SIZE bytes as binary, over HEX_FILE_MAX_SIZE bytes as HEX text (auto
//   detection allows the larger of the two). Nothing is ever cut to fit. Then reads the file whole (bounded
//   by those limits) and hands the bytes to ParseImage.
// - A missing, unreadable or non-regular file gives FileUnreadable with the system's reason.
//
// Contract of ParseImage(bytes, size, options)
// - Format: `options.format` Bin or Hex is taken as given. Auto takes the bytes as Intel HEX when
//   LooksLikeIntelHex holds, else as binary (see intel_hex.h for the rule). A file detected as HEX is then
//   held to the HEX rules: a damaged HEX file is refused, never flashed as if it were binary.
// - Binary: the bytes are the flat image from FLASH_APP_START. HEX: the flat image runs from
//   FLASH_APP_START to the highest byte the records write, gaps filled with 0xFF.
// - Checks, in this order: HEX records; flat size within IMAGE_MIN_SIZE..IMAGE_MAX_SIZE; not blank (every
//   byte 0xFF, or every byte 0x00) unless `options.force`. Then the SHA-256 of the flat image.
// - Reads only the `size` bytes given; memory is bounded by the flat image and the HEX reader's tables.
// Neither throws; every failure is an ImageError with a message for a person.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/flash_image.h"

enum class ImageFormat { Auto, Bin, Hex };

// "auto", "bin" or "hex" as typed on a command line; false for anything else.
bool ParseImageFormat(const std::string& text, ImageFormat& format);

enum class ImageError {
    None,
    FileUnreadable,  // missing, not a regular file, cannot be opened or read
    TooSmall,        // flat image under IMAGE_MIN_SIZE bytes
    TooLarge,        // flat image over IMAGE_MAX_SIZE bytes, or HEX text over HEX_FILE_MAX_SIZE bytes
    Blank,           // every byte 0xFF or every byte 0x00, and not forced
    HexSyntax,       // start code, characters, length byte, byte count of types 01/02/04
    HexChecksum,     // a record's checksum does not match
    HexRecordType,   // a record type other than 00..05
    HexRange,        // data outside FLASH_APP_START..FLASH_APP_END
    HexOverlap,      // two records write the same address
    HexAfterEof,     // a record after the end-of-file record
    HexNoEof,        // no end-of-file record
    HashFailed,      // the platform's crypto library could not be had
};

// The kind's name for machine-readable output ("hex-checksum", ...).
const char* ImageErrorName(ImageError error);

// The largest HEX text read. One data byte per record with CRLF line ends takes 15 characters per byte,
// 860,160 for a full image; this leaves room for address records and generous slack.
constexpr std::uint64_t HEX_FILE_MAX_SIZE = 4u * 1024 * 1024;

struct ImageReadOptions {
    ImageFormat format = ImageFormat::Auto;
    bool force = false;  // accept a blank image
};

struct ImageFile {
    FlashImage image;
    std::string format;  // "bin" or "hex"
    std::uint32_t size = 0;
    std::string sha256;  // 64 lowercase hex characters
};

struct ImageReadResult {
    ImageError error = ImageError::None;
    std::string message;  // empty on success
    ImageFile file;       // meaningful only on success

    bool Ok() const { return error == ImageError::None; }
};

ImageReadResult ReadImageFile(const std::filesystem::path& path, const ImageReadOptions& options);
ImageReadResult ParseImage(const std::uint8_t* bytes, std::size_t size, const ImageReadOptions& options);
