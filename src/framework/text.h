// Text conversions: those that depend on the platform's code pages, and UTF-8, which does not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fw {
// Converts `length` bytes from the ANSI code page of the calling thread to UTF-16. The headless backend
// models that code page as Latin-1 (each byte is the code point of the same value).
std::wstring AnsiToWide(const char* bytes, std::size_t length);

// One code point in UTF-8: writes 1 to 4 bytes to `out` and answers how many. A surrogate or a value past
// Unicode has no UTF-8 form and comes out as U+FFFD.
std::size_t EncodeUtf8(char32_t codePoint, char (&out)[4]);

// One character given as UTF-16 units (one, or two for a surrogate pair) in UTF-8, as a system whose code
// page is UTF-8 converts it: writes the bytes to `out` and answers how many, 0 when `outSize` is too small.
// A lone surrogate is no character: '?' stands in, as a code page's default character does.
std::size_t Utf16CharToUtf8(const char16_t* units, std::size_t count, char* out, std::size_t outSize);

// A wide text (UTF-16 on Windows, UTF-32 elsewhere) in UTF-8; a lone surrogate becomes U+FFFD. A view, so
// that a status text handed over as a pointer is not first copied into a wide string of its own.
std::string WideToUtf8(std::wstring_view text);
}  // namespace fw
