// Text conversions on a POSIX host. The controller sends its device type in an 8-bit code page; Linux has
// no ANSI code page, so each byte is taken as the code point of the same value (Latin-1).
#include "framework/text.h"

std::wstring fw::AnsiToWide(const char* bytes, std::size_t length) {
    std::wstring text;
    text.reserve(length);
    for (std::size_t i = 0; i < length; ++i)
        text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    return text;
}
