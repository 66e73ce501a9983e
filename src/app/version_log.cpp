#include <string>

#include "app/tessik_dlg.h"
#include "framework/app.h"
#include "framework/file.h"

int g_nLogBomCount = 0;

namespace {
// Little-endian UTF-16 bytes of a text, whatever the width of wchar_t on the host.
std::string Utf16LeBytes(const std::wstring& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    auto put = [&bytes](std::uint32_t unit) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>((unit >> 8) & 0xFF);
    };
    for (wchar_t wc : text) {
        auto cp = static_cast<std::uint32_t>(wc);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return bytes;
}
}  // namespace

void CTessikDlg::WriteVersionLog(const wchar_t* text) {
    std::wstring strlog;
    strlog += text;
    strlog += L"\r\n";

    CFile file(VERSION_LOG_FILE, CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite);
    if (file.GetLength() > VERSION_LOG_WARN_SIZE)
        AfxMessageBox(L"日志文件过大，请注意清除部分日志，避免文件过度占用空间。", MB_OK, 0);
    file.SeekToEnd();

    if (g_nLogBomCount == 0) {
        const unsigned char UH[2] = {0xFF, 0xFE};
        file.Write(UH, sizeof UH);
        g_nLogBomCount = 1;
    }
    const std::string bytes = Utf16LeBytes(strlog);
    file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    file.Close();
}
