/*
 * Spells a digest as text, high nibble first, so byte 0x0A becomes "0a" with its zero.
 */
#include "core/sha256.h"

std::string Sha256Hex(const Sha256Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (std::uint8_t byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}
