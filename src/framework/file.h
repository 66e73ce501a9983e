// The framework's file class, its file exception and the file-open dialog.
//
// Contract of CFile
// - The constructor opens the file or raises CFileException (cause from the OS error; file name as
//   given). Share modes follow the Windows dialog framework: shareCompat and shareExclusive both open with
//   no sharing, so no other handle to the file may exist meanwhile and none can be opened.
// - GetLength, Seek, SeekToBegin, SeekToEnd, Read, Write and Close raise CFileException on failure with the
//   file's full path as file name. A Write that stores fewer bytes than asked raises the disk-full cause.
//   Read returns the number of bytes read, 0 at the end of the file. ReadAll reads exactly `count` bytes
//   and raises the end-of-file cause when the file ends before them.
// - The destructor closes an open file and never raises.
// Thread rules: an object is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/types.h"

class CException {
  public:
    virtual ~CException() = default;
    // The framework's user-facing text for this exception.
    virtual std::wstring GetErrorMessage() const = 0;
};

class CFileException : public CException {
  public:
    enum {
        none,
        genericException,
        fileNotFound,
        badPath,
        tooManyOpenFiles,
        accessDenied,
        invalidFile,
        removeCurrentDir,
        directoryFull,
        badSeek,
        hardIO,
        sharingViolation,
        lockViolation,
        diskFull,
        endOfFile
    };

    CFileException(int cause, long osError, std::wstring fileName)
        : m_cause(cause), m_lOsError(osError), m_strFileName(std::move(fileName)) {}

    // Maps an operating-system error code to one of the causes above.
    static int OsErrorToException(long osError);

    // The framework's Chinese text for the cause, with %1 replaced by the file name.
    std::wstring GetErrorMessage() const override;

    int m_cause;
    long m_lOsError;
    std::wstring m_strFileName;
};

// The OS face of an open file; each backend provides one (see OpenOsFile in file.cpp of the backend).
class FwOsFile {
  public:
    virtual ~FwOsFile() = default;
    // Each returns 0 on success or the OS error code.
    virtual long Length(std::uint64_t& length) = 0;
    virtual long Seek(std::int64_t offset, int from, std::uint64_t& position) = 0;
    virtual long Read(void* buffer, std::uint32_t count, std::uint32_t& done) = 0;
    virtual long Write(const void* buffer, std::uint32_t count, std::uint32_t& done) = 0;
    virtual long Close() = 0;
};

namespace fw {
// Opens `path` as the Windows file functions would: access and share mode and creation disposition
// decided from CFile's flags. On success returns the file and sets fullPath; on failure returns null and
// sets osError.
std::unique_ptr<FwOsFile> OpenOsFile(const std::wstring& path, UINT openFlags, std::wstring& fullPath,
                                     long& osError);
}  // namespace fw

class CFile {
  public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000,
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
        modeNoInherit = 0x0080,
        modeCreate = 0x1000,
        modeNoTruncate = 0x2000,
    };
    enum SeekPosition { begin = 0, current = 1, end = 2 };

    CFile(const wchar_t* fileName, UINT openFlags);
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    std::uint64_t GetLength() const;
    std::uint64_t Seek(std::int64_t offset, UINT from);
    void SeekToBegin() { Seek(0, begin); }
    std::uint64_t SeekToEnd() { return Seek(0, end); }
    UINT Read(void* buffer, UINT count);
    void ReadAll(void* buffer, UINT count);
    void Write(const void* buffer, UINT count);
    void Close();
    const std::wstring& GetFilePath() const { return m_strFilePath; }

  private:
    [[noreturn]] void Raise(long osError) const;

    std::unique_ptr<FwOsFile> m_file;
    std::wstring m_strFilePath;
};

class CDialog;

// The system's file-open (or save) dialog, in the current style of the platform.
class CFileDialog {
  public:
    CFileDialog(BOOL bOpenFileDialog, const wchar_t* defExt, const wchar_t* fileName, UINT flags,
                const wchar_t* filter, CDialog* parent);
    // IDOK when the user chose a file, IDCANCEL otherwise.
    int DoModal();
    std::wstring GetPathName() const { return m_strPathName; }

    BOOL m_bOpenFileDialog;
    std::wstring m_strDefExt;
    std::wstring m_strFileName;
    UINT m_dwFlags;
    std::wstring m_strFilter;  // the framework's form: "name|pattern|...|"
    CDialog* m_pParent;

  private:
    std::wstring m_strPathName;
};

namespace fw {
// Backend: shows the file dialog; returns true and sets `path` when the user picked a file.
bool ShowFileDialog(const CFileDialog& dialog, std::wstring& path);
}  // namespace fw
