// The system DLL loader over the real calls of Windows.
#include <windows.h>

#include <string>

#include "framework/system_dll.h"

namespace {

class Win32SystemDllCalls final : public fw::SystemDllCalls {
  public:
    void* LoadLibraryEx(const std::wstring& fileName, std::uint32_t flags, std::uint32_t& error) override {
        HMODULE module = ::LoadLibraryExW(fileName.c_str(), nullptr, flags);
        // The error is fetched right after the load, before another call can overwrite it, and is
        // 0 on success.
        error = module == nullptr ? ::GetLastError() : 0;
        return reinterpret_cast<void*>(module);
    }
    // Answers an empty string when Windows cannot name the folder. MAX_PATH is only the first
    // guess: a result of 19 is trimmed to 19 characters, while one of 300 enlarges the buffer and
    // asks again.
    std::wstring SystemDirectory() override {
        std::wstring folder(MAX_PATH, L'\0');
        for (;;) {
            const UINT length = ::GetSystemDirectoryW(&folder[0], static_cast<UINT>(folder.size()));
            if (length == 0) return std::wstring();
            // A result as long as the buffer or longer is the size the folder needs, terminator included.
            if (length < folder.size()) {
                folder.resize(length);
                return folder;
            }
            folder.resize(length);
        }
    }
};

}  // namespace

namespace fw {

SystemDllProc FindSystemDllProc(void* module, const char* name) {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<SystemDllProc>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

// The function is looked up at run time because older Windows versions lack it, and a static
// import would keep the program from starting there. Where it exists, later loads that use the
// default search look only in System32; modules already loaded are unaffected.
void RestrictDefaultDllSearch() {
    typedef BOOL(WINAPI * PFN_SetDefaultDllDirectories)(DWORD);
    auto setDefault = SystemDllCall<PFN_SetDefaultDllDirectories>(::GetModuleHandleW(L"kernel32.dll"),
                                                                  "SetDefaultDllDirectories");
    if (setDefault != nullptr) setDefault(DLL_LOAD_SEARCH_SYSTEM32);
}

void* LoadSystemDll(const wchar_t* name) {
    static Win32SystemDllCalls calls;
    return LoadSystemDll(calls, name);
}

}  // namespace fw
