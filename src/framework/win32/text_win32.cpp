// Text conversions through the code pages of Windows.
#include <windows.h>

#include "framework/win32/win32_internal.h"

#include <climits>

#include "framework/text.h"

namespace fw {

std::wstring AnsiToWide(const char* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0 || length > static_cast<std::size_t>(INT_MAX)) return std::wstring();
    const int count = static_cast<int>(length);
    // The thread's ANSI code page is the one the dialog framework converts narrow text with.
    const int needed = MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, count, nullptr, 0);
    if (needed <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    const int converted = MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, count, &wide[0], needed);
    wide.resize(converted > 0 ? static_cast<std::size_t>(converted) : 0);
    return wide;
}

}  // namespace fw
