/*
 * Builds one log record in memory as raw bytes and opens no file, so writing them and choosing
 * when the mark is due rest with the caller.
 */
#include "core/version_log.h"

namespace {
// Little-endian UTF-16 bytes of a text, whatever the width of wchar_t on the host.
void AppendUtf16Le(std::string& bytes, const std::wstring& text) {
    auto put = [&bytes](std::uint32_t unit) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>((unit >> 8) & 0xFF);
    };
    for (wchar_t wc : text) {
        auto cp = static_cast<std::uint32_t>(wc);
        if (cp >= 0x10000) {
            // A 32-bit wchar_t can hold a code point above U+FFFF: U+1F600 leaves 0xF600 here and
            // becomes D83D DE00.
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
}
}  // namespace

std::string VersionLogRecord(const std::wstring& text, bool byteOrderMark) {
    std::string bytes;
    bytes.reserve(2 + (text.size() + 2) * 2);
    if (byteOrderMark) bytes += "\xFF\xFE";
    AppendUtf16Le(bytes, text + L"\r\n");
    return bytes;
}
