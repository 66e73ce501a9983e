// Text conversions that depend on the platform's code pages.
#pragma once

#include <cstddef>
#include <string>

namespace fw {
// Converts `length` bytes from the ANSI code page of the calling thread to UTF-16. The headless backend
// models that code page as Latin-1 (each byte is the code point of the same value).
std::wstring AnsiToWide(const char* bytes, std::size_t length);
}  // namespace fw
