// The firmware image as one snapshot: the bytes of the controller's application flash from 0x1000, read
// once when the image is chosen and checked before anything goes on the bus.
//
// An update runs both of its passes and its closing write from the snapshot, so a file that changes or
// disappears after it was chosen can no longer change what is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The application area that the update erases and programs, inclusive.
constexpr std::uint32_t FLASH_APP_START = 0x1000;
constexpr std::uint32_t FLASH_APP_END = 0xEFFF;

// The verify pass leaves out the image's first 40 bytes (see the update), so an image must be longer.
constexpr std::uint32_t IMAGE_MIN_SIZE = 41;
// 0x1000..0xEFFF: an image larger than the erased area would be programmed past it.
constexpr std::uint32_t IMAGE_MAX_SIZE = FLASH_APP_END - FLASH_APP_START + 1;

enum class ImageSizeCheck { Ok, TooSmall, TooLarge };

// Judges a size before the bytes are read; takes the file's full 64-bit size, so that no size is cut.
ImageSizeCheck CheckImageSize(std::uint64_t size);

class FlashImage {
  public:
    FlashImage() = default;
    // The caller has checked the size (CheckImageSize); the bytes are taken as they are.
    explicit FlashImage(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}

    const std::uint8_t* Data() const { return m_bytes.data(); }
    std::uint32_t Size() const { return static_cast<std::uint32_t>(m_bytes.size()); }
    const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }

  private:
    std::vector<std::uint8_t> m_bytes;
};
