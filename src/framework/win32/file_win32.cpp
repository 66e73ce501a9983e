// Files through the Windows file functions, and the file-open dialog in the system's current style.
#include <windows.h>

#include <objbase.h>
#include <shobjidl.h>

#include "framework/win32/win32_internal.h"

#include <memory>
#include <string>
#include <vector>

#include "framework/file.h"

namespace {

// Reads the calling thread's last error, so it must run straight after the failed call, before
// another Windows call can replace the value. The result is never 0, which leaves 0 free to mean
// success in OsFile's methods.
long LastError() {
    const DWORD error = GetLastError();
    // A failing call that leaves no error code behind is still a failure.
    return error != 0 ? static_cast<long>(error) : static_cast<long>(ERROR_GEN_FAILURE);
}

// Owns one open handle. Copying is deleted because two owners would close the same handle twice.
// The methods return 0 or a Windows error code, and the output arguments are written only on
// success.
class OsFile final : public FwOsFile {
  public:
    explicit OsFile(HANDLE handle) : m_handle(handle) {}
    ~OsFile() override { Close(); }
    OsFile(const OsFile&) = delete;
    OsFile& operator=(const OsFile&) = delete;

    long Length(std::uint64_t& length) override {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(m_handle, &size)) return LastError();
        length = static_cast<std::uint64_t>(size.QuadPart);
        return 0;
    }

    long Seek(std::int64_t offset, int from, std::uint64_t& position) override {
        // CFile's begin, current and end are FILE_BEGIN, FILE_CURRENT and FILE_END.
        LARGE_INTEGER distance{};
        distance.QuadPart = offset;
        LARGE_INTEGER moved{};
        if (!SetFilePointerEx(m_handle, distance, &moved, static_cast<DWORD>(from))) return LastError();
        position = static_cast<std::uint64_t>(moved.QuadPart);
        return 0;
    }

    // At the end of a file ReadFile succeeds with 0 bytes, so the caller sees success with `done`
    // at 0, not an error.
    long Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
        DWORD read = 0;
        if (!ReadFile(m_handle, buffer, count, &read, nullptr)) return LastError();
        done = read;
        return 0;
    }

    long Write(const void* buffer, std::uint32_t count, std::uint32_t& done) override {
        DWORD written = 0;
        if (!WriteFile(m_handle, buffer, count, &written, nullptr)) return LastError();
        done = written;
        return 0;
    }

    long Close() override {
        if (m_handle == INVALID_HANDLE_VALUE) return 0;
        const BOOL closed = CloseHandle(m_handle);
        // Cleared even when CloseHandle failed, so that a second Close, or the destructor after an
        // explicit Close, stops at the check above. Closing the old value again could hit an
        // unrelated object that has since been given the same handle value.
        m_handle = INVALID_HANDLE_VALUE;
        return closed ? 0 : LastError();
    }

  private:
    HANDLE m_handle;
};

// The access mode is one number in the low two bits, not a set of flags, so it is masked out and
// compared whole. Any value other than the two named here opens for reading.
DWORD AccessFor(UINT flags) {
    switch (flags & 0x3) {
        case CFile::modeWrite:
            return GENERIC_WRITE;
        case CFile::modeReadWrite:
            return GENERIC_READ | GENERIC_WRITE;
        default:
            return GENERIC_READ;
    }
}

// CFile names what others are denied, Windows what they are allowed, so each case returns the
// opposite right: shareDenyWrite leaves others FILE_SHARE_READ. No case grants FILE_SHARE_DELETE,
// so others cannot delete or rename the file while it is open.
DWORD ShareFor(UINT flags) {
    switch (flags & 0x70) {
        case CFile::shareDenyWrite:
            return FILE_SHARE_READ;
        case CFile::shareDenyRead:
            return FILE_SHARE_WRITE;
        case CFile::shareDenyNone:
            return FILE_SHARE_READ | FILE_SHARE_WRITE;
        default:
            // shareCompat and shareExclusive: no other handle to the file while it is open.
            return 0;
    }
}

// Without modeCreate the file must already exist, and modeNoTruncate has no effect. With
// modeCreate a missing file is created, and modeNoTruncate decides whether an existing one keeps
// its content.
DWORD DispositionFor(UINT flags) {
    if ((flags & CFile::modeCreate) == 0) return OPEN_EXISTING;
    return (flags & CFile::modeNoTruncate) != 0 ? OPEN_ALWAYS : CREATE_ALWAYS;
}

std::wstring FullPathOf(const std::wstring& path) {
    // The first call answers the size with the terminator, the second the length without it:
    // C:\a.txt gives 9, then 8. A second result of `needed` or more means that the path grew
    // between the calls, for instance through a change of the current directory, and the path is
    // then returned as it came.
    DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
    if (length == 0 || length >= needed) return path;
    full.resize(length);
    return full;
}

// Turns the framework's filter "name|pattern|name|pattern|" into the item dialog's file types. The
// strings stay in `parts`, which the caller keeps alive while the dialog uses them.
std::vector<COMDLG_FILTERSPEC> ParseFilter(const std::wstring& filter, std::vector<std::wstring>& parts) {
    parts.clear();
    std::size_t start = 0;
    // A closing bar adds no empty part, since the loop ends once `start` reaches the size:
    // "A|*.a|" gives "A" and "*.a". With a second closing bar one empty part follows, which the
    // pairing below leaves out because it has no partner.
    while (start < filter.size()) {
        std::size_t bar = filter.find(L'|', start);
        if (bar == std::wstring::npos) bar = filter.size();
        parts.push_back(filter.substr(start, bar - start));
        start = bar + 1;
    }
    // The specs point into the strings of `parts`, so they are built only after the splitting is
    // finished. Another push_back into `parts` could move the strings and leave the pointers
    // dangling.
    std::vector<COMDLG_FILTERSPEC> fileTypes;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].empty() && parts[i + 1].empty()) break;
        fileTypes.push_back(COMDLG_FILTERSPEC{parts[i].c_str(), parts[i + 1].c_str()});
    }
    return fileTypes;
}

// Makes unique_ptr give up a COM interface through Release instead of delete, so the early returns
// of ShowFileDialog drop their references too.
template <class T>
struct ComReleaser {
    void operator()(T* p) const {
        if (p != nullptr) p->Release();
    }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComReleaser<T>>;

}  // namespace

namespace fw {

// `fullPath` is filled in before the open, so the caller has it for a failed open as well. The
// open itself uses `path` as given.
std::unique_ptr<FwOsFile> OpenOsFile(const std::wstring& path, UINT openFlags, std::wstring& fullPath,
                                     long& osError) {
    fullPath = FullPathOf(path);
    // Passed only to carry the inherit flag; the null security descriptor in it means default
    // security. Unless modeNoInherit is set, child processes can inherit the handle.
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof(security);
    security.bInheritHandle = (openFlags & CFile::modeNoInherit) == 0 ? TRUE : FALSE;
    HANDLE handle = CreateFileW(path.c_str(), AccessFor(openFlags), ShareFor(openFlags), &security,
                                DispositionFor(openFlags), FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        osError = LastError();
        return nullptr;
    }
    osError = 0;
    return std::make_unique<OsFile>(handle);
}

// COM must be initialised on this thread beforehand. A dialog that cannot be created gives the
// same false as a cancelled one, and `path` is changed only when the answer is true.
bool ShowFileDialog(const CFileDialog& dialog, std::wstring& path) {
    IFileDialog* raw = nullptr;
    const HRESULT created = dialog.m_bOpenFileDialog
                                ? CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                   IID_IFileOpenDialog, reinterpret_cast<void**>(&raw))
                                : CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                   IID_IFileSaveDialog, reinterpret_cast<void**>(&raw));
    if (FAILED(created) || raw == nullptr) return false;
    ComPtr<IFileDialog> fileDialog(raw);

    std::vector<std::wstring> parts;
    const std::vector<COMDLG_FILTERSPEC> types = ParseFilter(dialog.m_strFilter, parts);
    if (!types.empty()) {
        fileDialog->SetFileTypes(static_cast<UINT>(types.size()), types.data());
        // File type indexes count from 1, so this selects the first pair of the filter.
        fileDialog->SetFileTypeIndex(1);
    }
    if (!dialog.m_strFileName.empty()) fileDialog->SetFileName(dialog.m_strFileName.c_str());
    if (!dialog.m_strDefExt.empty()) fileDialog->SetDefaultExtension(dialog.m_strDefExt.c_str());

    FILEOPENDIALOGOPTIONS options = 0;
    // SetOptions replaces the whole set, so the dialog's defaults are read first and added to.
    if (SUCCEEDED(fileDialog->GetOptions(&options))) {
        // The caller opens the result with the file functions, so it must be a file-system path.
        options |= FOS_FORCEFILESYSTEM;
        if ((dialog.m_dwFlags & OFN_OVERWRITEPROMPT) != 0) options |= FOS_OVERWRITEPROMPT;
        fileDialog->SetOptions(options);
    }

    // A missing parent, or one without a window, falls back to the framework's owner window. If
    // that is null too, the dialog opens without an owner.
    HWND owner = dialog.m_pParent != nullptr ? win32::ToHwnd(dialog.m_pParent->GetSafeHwnd()) : nullptr;
    if (owner == nullptr) owner = win32::OwnerWindow();
    // Cancelled, or failed: either way no file was chosen.
    if (FAILED(fileDialog->Show(owner))) return false;

    IShellItem* rawItem = nullptr;
    if (FAILED(fileDialog->GetResult(&rawItem)) || rawItem == nullptr) return false;
    ComPtr<IShellItem> item(rawItem);
    PWSTR chosen = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &chosen)) || chosen == nullptr) return false;
    // The string comes from the COM task allocator and is ours to free, so it is copied before
    // CoTaskMemFree.
    path = chosen;
    CoTaskMemFree(chosen);
    return true;
}

}  // namespace fw
