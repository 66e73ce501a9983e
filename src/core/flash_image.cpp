/*
 * Sorts a size by inclusive limits: 41 and 57,344 both pass.
 */
#include "core/flash_image.h"

ImageSizeCheck CheckImageSize(std::uint64_t size) {
    if (size < IMAGE_MIN_SIZE) return ImageSizeCheck::TooSmall;
    if (size > IMAGE_MAX_SIZE) return ImageSizeCheck::TooLarge;
    return ImageSizeCheck::Ok;
}
