/*
 * Wraps an operating-system file so that failures arrive as exceptions instead of codes. The
 * constructor obtains the file from fw::OpenOsFile; the other calls go through m_file, whose
 * nonzero results Raise turns into a CFileException holding both the mapped cause and the raw
 * code. An empty m_file means closed, and using it raises the invalid-handle error. CFileDialog is
 * separate: it carries the dialog's settings to the backend and keeps the chosen path.
 */
#include "framework/file.h"

#include "framework/dialog.h"

// Several codes share one cause and unlisted ones become genericException, so callers that need
// the exact error read m_lOsError.
int CFileException::OsErrorToException(long osError) {
    switch (osError) {
        case 0:
            return none;
        case ERROR_FILE_NOT_FOUND:
            return fileNotFound;
        case ERROR_PATH_NOT_FOUND:
        case 123:  // ERROR_INVALID_NAME
        case 161:  // ERROR_BAD_PATHNAME
            return badPath;
        case 4:  // ERROR_TOO_MANY_OPEN_FILES
            return tooManyOpenFiles;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return accessDenied;
        case ERROR_INVALID_HANDLE:
            return invalidFile;
        case 16:  // ERROR_CURRENT_DIRECTORY
            return removeCurrentDir;
        case 18:  // ERROR_NO_MORE_FILES
            return directoryFull;
        case 25:   // ERROR_SEEK
        case 131:  // ERROR_NEGATIVE_SEEK
            return badSeek;
        case 23:  // ERROR_CRC
        case 29:  // ERROR_WRITE_FAULT
        case 30:  // ERROR_READ_FAULT
        case 31:  // ERROR_GEN_FAILURE
            return hardIO;
        case ERROR_SHARING_VIOLATION:
            return sharingViolation;
        case ERROR_LOCK_VIOLATION:
            return lockViolation;
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
            return diskFull;
        case 38:  // ERROR_HANDLE_EOF
            return endOfFile;
        default:
            return genericException;
    }
}

namespace {
const wchar_t* CauseText(int cause) {
    switch (cause) {
        case CFileException::fileNotFound:
            return L"未找到 %1。";
        case CFileException::badPath:
            return L"%1 包含无效路径。";
        case CFileException::tooManyOpenFiles:
            return L"因为打开的文件太多，无法打开 %1。";
        case CFileException::accessDenied:
            return L"对 %1 的访问被拒绝。";
        case CFileException::invalidFile:
            return L"对 %1 使用了无效的文件句柄。";
        case CFileException::hardIO:
            return L"访问 %1 时出现硬件 I/O 错误。";
        case CFileException::sharingViolation:
            return L"访问 %1 时遇到共享冲突。";
        case CFileException::lockViolation:
            return L"访问 %1 时遇到锁定冲突。";
        case CFileException::diskFull:
            return L"访问 %1 时磁盘已满。";
        case CFileException::endOfFile:
            return L"访问 %1 时试图越过其结尾。";
        // Also covers causes that OsErrorToException can return but that have no text here: none,
        // genericException, removeCurrentDir, directoryFull and badSeek.
        default:
            return L"访问 %1 时发生未知错误。";
    }
}
}  // namespace

std::wstring CFileException::GetErrorMessage() const {
    std::wstring text = CauseText(m_cause);
    const std::wstring placeholder = L"%1";
    auto at = text.find(placeholder);
    // Replaces a single placeholder and does not search again, so a file name that itself contains
    // %1 is shown unchanged.
    if (at != std::wstring::npos) text.replace(at, placeholder.size(), m_strFileName);
    return text;
}

CFile::CFile(const wchar_t* fileName, UINT openFlags) {
    long osError = 0;
    m_file = fw::OpenOsFile(fileName, openFlags, m_strFilePath, osError);
    // Throwing here means the destructor will not run, which is fine as there is no file to close.
    // The name is the one the caller gave, while later errors use the full path.
    if (!m_file) throw CFileException(CFileException::OsErrorToException(osError), osError, fileName);
}

CFile::~CFile() {
    // The result of Close is dropped because a destructor must not throw; call CFile::Close first
    // to learn of a failure.
    if (m_file) m_file->Close();
}

void CFile::Raise(long osError) const {
    throw CFileException(CFileException::OsErrorToException(osError), osError, m_strFilePath);
}

std::uint64_t CFile::GetLength() const {
    std::uint64_t length = 0;
    if (!m_file) Raise(ERROR_INVALID_HANDLE);
    if (long error = m_file->Length(length)) Raise(error);
    return length;
}

std::uint64_t CFile::Seek(std::int64_t offset, UINT from) {
    std::uint64_t position = 0;
    if (!m_file) Raise(ERROR_INVALID_HANDLE);
    if (long error = m_file->Seek(offset, static_cast<int>(from), position)) Raise(error);
    return position;
}

UINT CFile::Read(void* buffer, UINT count) {
    std::uint32_t done = 0;
    if (!m_file) Raise(ERROR_INVALID_HANDLE);
    // A request for nothing also returns 0, so 0 signals the end of the file only when count was
    // above 0.
    if (count == 0) return 0;
    if (long error = m_file->Read(buffer, count, done)) Raise(error);
    return done;
}

void CFile::ReadAll(void* buffer, UINT count) {
    auto* to = static_cast<std::uint8_t*>(buffer);
    // Read may deliver less than asked, so the loop continues behind what has arrived: for count
    // 10, a read of 6 is followed by a request for 4 at buffer + 6. If the file ends early, the
    // bytes already read stay in the buffer.
    UINT got = 0;
    while (got < count) {
        const UINT n = Read(to + got, count - got);
        if (n == 0) throw CFileException(CFileException::endOfFile, 0, m_strFilePath);
        got += n;
    }
}

void CFile::Write(const void* buffer, UINT count) {
    std::uint32_t done = 0;
    if (!m_file) Raise(ERROR_INVALID_HANDLE);
    if (count == 0) return;
    if (long error = m_file->Write(buffer, count, done)) Raise(error);
    // The system reported success here but stored too little, so the disk-full code is supplied by
    // hand.
    if (done < count) Raise(ERROR_DISK_FULL);
}

void CFile::Close() {
    if (!m_file) return;
    long error = m_file->Close();
    // Dropped before raising, so a failed close is not tried again by the destructor. A second
    // Close then does nothing, and the path stays available for messages.
    m_file.reset();
    if (error) Raise(error);
}

CFileDialog::CFileDialog(BOOL bOpenFileDialog, const wchar_t* defExt, const wchar_t* fileName, UINT flags,
                         const wchar_t* filter, CDialog* parent)
    : m_bOpenFileDialog(bOpenFileDialog),
      m_strDefExt(defExt ? defExt : L""),
      m_strFileName(fileName ? fileName : L""),
      m_dwFlags(flags),
      m_strFilter(filter ? filter : L""),
      m_pParent(parent) {}

int CFileDialog::DoModal() {
    std::wstring path;
    // On cancel the path from an earlier DoModal is left as it was.
    if (!fw::ShowFileDialog(*this, path)) return IDCANCEL;
    m_strPathName = path;
    return IDOK;
}
