/*
 * Encodes wide text as UTF-8, one code point at a time. Utf8 joins surrogate pairs and swaps what
 * cannot be encoded for a replacement, so Put only ever sees valid code points and does no
 * checking of its own. Utf8FromUtf16 is the same conversion under a second name.
 */
#include "cli/utf8.h"

namespace {
void Put(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
constexpr std::uint32_t kReplacement = 0xFFFD;
}  // namespace

std::string Utf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto cp = static_cast<std::uint32_t>(text[i]);
        // Pairs exist only where wchar_t has 16 bits; with 32 bits a surrogate is left alone here
        // and replaced below.
        if (sizeof(wchar_t) == 2 && cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
            const auto low = static_cast<std::uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which Put writes as F0
                // 9F 98 80.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // A lone surrogate or a value past Unicode has no UTF-8 form.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
        Put(out, cp);
    }
    return out;
}

std::string Utf8FromUtf16(const std::wstring& text) {
    return Utf8(text);
}
