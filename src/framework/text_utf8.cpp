/*
 * Both converters join a surrogate pair into one code point and leave the byte layout to
 * EncodeUtf8, which also replaces what UTF-8 cannot hold. No state is kept between calls.
 */
#include "framework/text.h"

namespace {
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kLastCodePoint = 0x10FFFF;

bool IsSurrogate(char32_t cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}
}  // namespace

namespace fw {

std::size_t EncodeUtf8(char32_t cp, char (&out)[4]) {
    // Replaced before the length is chosen, so a bad value takes the three-byte branch: EF BF BD.
    if (IsSurrogate(cp) || cp > kLastCodePoint) cp = kReplacement;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        // U+20AC, for example, splits into 2, 02 and 2C, giving E2 82 AC.
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

std::size_t Utf16CharToUtf8(const char16_t* units, std::size_t count, char* out, std::size_t outSize) {
    // Read unconditionally, so `count` must be at least 1.
    char32_t cp = units[0];
    if (count == 2 && units[0] >= 0xD800 && units[0] <= 0xDBFF && units[1] >= 0xDC00 && units[1] <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((char32_t{units[0]} - 0xD800) << 10) + (char32_t{units[1]} - 0xDC00);
    } else if (IsSurrogate(cp)) {
        // Swapped here, since EncodeUtf8 would turn it into U+FFFD.
        cp = U'?';
    }
    char bytes[4];
    const std::size_t n = EncodeUtf8(cp, bytes);
    // Checked before copying, so `out` never receives part of a character.
    if (n > outSize) return 0;
    for (std::size_t i = 0; i < n; ++i) out[i] = bytes[i];
    return n;
}

std::string WideToUtf8(std::wstring_view text) {
    std::string utf8;
    utf8.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto cp = static_cast<char32_t>(text[i]);
        // wchar_t holds UTF-16 on Windows: a pair of surrogates is one code point.
        if (sizeof(wchar_t) == 2 && cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
            const auto low = static_cast<char32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                // Skips the low half, which would otherwise be encoded again as a lone surrogate.
                ++i;
            }
        }
        char bytes[4];
        utf8.append(bytes, EncodeUtf8(cp, bytes));
    }
    return utf8;
}

}  // namespace fw
