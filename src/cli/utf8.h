// Texts of the core (UTF-16 on Windows, UTF-32 on Linux, as wchar_t holds them) for UTF-8 output.
#pragma once

#include <string>

std::string Utf8(const std::wstring& text);
// UTF-8 back to the wide form (program arguments on Windows arrive wide and leave as UTF-8).
std::string Utf8FromUtf16(const std::wstring& text);
