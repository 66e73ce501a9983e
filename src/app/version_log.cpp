/*
 * Appends one record to the version log, creating the file when needed and warning first when it
 * has grown too large.
 */
#include <string>

#include "app/tessik_dlg.h"
#include "core/version_log.h"
#include "framework/app.h"
#include "framework/file.h"

int g_nLogBomCount = 0;

void CTessikDlg::WriteVersionLog(const wchar_t* text) {
    // modeNoTruncate keeps the existing records, which modeCreate alone would wipe.
    CFile file(VERSION_LOG_FILE, CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite);
    if (file.GetLength() > VERSION_LOG_WARN_SIZE)
        AfxMessageBox(L"日志文件过大，请注意清除部分日志，避免文件过度占用空间。", MB_OK, 0);
    file.SeekToEnd();

    const std::string bytes = VersionLogRecord(text, g_nLogBomCount == 0);
    // The byte-order mark starts this process's first record, written together with it.
    g_nLogBomCount = 1;
    file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    file.Close();
}
