// The history file on Windows: FILE_APPEND_DATA, LockFileEx, FlushFileBuffers.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <string>

#include "cli/history.h"
#include "framework/text.h"

namespace {

// Windows locks byte ranges, and a lock over the data would make other handles' reads and writes of it
// fail rather than wait. Every Drevik process locks this one byte far past any history instead: a lock
// beyond the end of a file is allowed and keeps nobody from the data.
constexpr DWORD kLockOffsetHigh = 0x40000000;

std::string SystemErrorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length != 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
        message.pop_back();
    return (message.empty() ? std::string("error") : fw::WideToUtf8(message)) + " (" + std::to_string(code) +
           ")";
}

class FileLock {
  public:
    FileLock(HANDLE file, bool exclusive) : m_file(file) {
        OVERLAPPED at{};
        at.OffsetHigh = kLockOffsetHigh;
        m_error =
            LockFileEx(file, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &at) ? 0 : GetLastError();
    }
    ~FileLock() {
        if (m_error != 0) return;
        OVERLAPPED at{};
        at.OffsetHigh = kLockOffsetHigh;
        UnlockFileEx(m_file, 0, 1, 0, &at);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    DWORD Error() const { return m_error; }

  private:
    HANDLE m_file;
    DWORD m_error = 0;
};

class Win32HistoryFile final : public HistoryFile {
  public:
    Win32HistoryFile(HANDLE file, std::wstring path) : m_file(file), m_path(std::move(path)) {}
    ~Win32HistoryFile() override { CloseHandle(m_file); }

    bool Append(const std::string& line, std::string& error) override {
        FileLock lock(m_file, true);
        if (lock.Error() != 0) {
            error = "cannot lock it: " + SystemErrorText(lock.Error());
            return false;
        }
        // A line cut by a crash has no line break: the new line must not run on from it.
        LARGE_INTEGER size{};
        char last = '\n';
        if (GetFileSizeEx(m_file, &size) && size.QuadPart > 0) {
            OVERLAPPED at{};
            const ULONGLONG offset = static_cast<ULONGLONG>(size.QuadPart - 1);
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD read = 0;
            if (!ReadFile(m_file, &last, 1, &read, &at) || read != 1) last = '\n';
        }
        const std::string bytes = last == '\n' ? line : "\n" + line;
        // A handle with FILE_APPEND_DATA and no FILE_WRITE_DATA writes at the end of the file, whatever
        // other handles wrote meanwhile: one WriteFile places the line whole.
        DWORD written = 0;
        if (!WriteFile(m_file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
            error = SystemErrorText(GetLastError());
            return false;
        }
        if (written != bytes.size()) {
            error = "only " + std::to_string(written) + " of " + std::to_string(bytes.size()) +
                    " bytes were written (is the disk full?)";
            return false;
        }
        if (!FlushFileBuffers(m_file)) {
            error = "cannot flush it to disk: " + SystemErrorText(GetLastError());
            return false;
        }
        return true;
    }

    bool Clear(std::string& error) override {
        FileLock lock(m_file, true);
        if (lock.Error() != 0) {
            error = "cannot lock it: " + SystemErrorText(lock.Error());
            return false;
        }
        // Truncating needs write access, which the appending handle has not.
        const HANDLE whole = CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (whole == INVALID_HANDLE_VALUE) {
            error = SystemErrorText(GetLastError());
            return false;
        }
        LARGE_INTEGER start{};
        const bool ok = SetFilePointerEx(whole, start, nullptr, FILE_BEGIN) && SetEndOfFile(whole) &&
                        FlushFileBuffers(whole);
        if (!ok) error = SystemErrorText(GetLastError());
        CloseHandle(whole);
        return ok;
    }

  private:
    HANDLE m_file;
    std::wstring m_path;
};

}  // namespace

std::unique_ptr<HistoryFile> HistoryFile::OpenForAppend(const std::string& path, bool makeFolders,
                                                        std::string& error) {
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    if (makeFolders) {
        const std::size_t slash = wide.find_last_of(L"\\/");
        if (slash != std::wstring::npos) {
            const std::wstring folder = wide.substr(0, slash);
            if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
                error = "cannot make the folder " + fw::WideToUtf8(folder) + ": " +
                        SystemErrorText(GetLastError());
                return nullptr;
            }
        }
    }
    // GENERIC_READ: LockFileEx asks for read or write access, and the last byte is read to find a cut line.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = SystemErrorText(GetLastError());
        return nullptr;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        error = "not a file";
        return nullptr;
    }
    return std::make_unique<Win32HistoryFile>(file, wide);
}

bool ReadHistoryFile(const std::string& path, std::string& content, bool& missing, std::string& error) {
    missing = false;
    const HANDLE file = CreateFileW(std::filesystem::u8path(path).wstring().c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            missing = true;
            return true;
        }
        error = SystemErrorText(code);
        return false;
    }
    bool ok = true;
    {
        FileLock lock(file, false);
        char buffer[65536];
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
                error = SystemErrorText(GetLastError());
                ok = false;
                break;
            }
            if (n == 0) break;
            content.append(buffer, n);
        }
    }
    CloseHandle(file);
    return ok;
}

std::string DefaultHistoryPath(std::string& error) {
    // The known folder, not the environment's %ProgramData%, which any parent process may point elsewhere.
    PWSTR folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder)) || folder == nullptr) {
        if (folder != nullptr) CoTaskMemFree(folder);
        error = "Windows did not tell where ProgramData is";
        return {};
    }
    const std::string path = fw::WideToUtf8(folder) + "\\Drevik\\history.jsonl";
    CoTaskMemFree(folder);
    return path;
}
