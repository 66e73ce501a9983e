// Loading a DLL of Windows from the system folder, and from nowhere else.
//
// A DLL loaded by bare name is searched for beside the program and in the working folder first, so a copy
// planted there would run inside our process. Every DLL the program loads at run time (NVAPI, hid.dll,
// setupapi.dll, winmm.dll) goes through this one loader.
//
// Contract of LoadSystemDll(name)
// - `name` is a bare file name ("hid.dll"). The DLL is loaded with the system-folder-only search
//   (LOAD_LIBRARY_SEARCH_SYSTEM32).
// - Windows 7 without update KB2533623 does not know that flag and refuses the call with
//   ERROR_INVALID_PARAMETER. Then, and only then, the DLL is loaded by its full path in the system folder
//   (with LOAD_WITH_ALTERED_SEARCH_PATH, so that its own dependencies are looked for there first). A bare
//   name is never handed to the system.
// - Returns the module, or null when the DLL is missing or the system folder cannot be had. The module stays
//   loaded for the life of the process.
// Thread rules: any thread.
#pragma once

#include <cstdint>
#include <string>

namespace fw {

constexpr std::uint32_t DLL_LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
constexpr std::uint32_t DLL_LOAD_SEARCH_SYSTEM32 = 0x00000800;
constexpr std::uint32_t DLL_ERROR_INVALID_PARAMETER = 87;

// What the loader asks of Windows; a seam so that the fallback runs in native tests too.
class SystemDllCalls {
  public:
    virtual ~SystemDllCalls() = default;
    // LoadLibraryExW(fileName, nullptr, flags): the module, or null with the system's error in `error`.
    virtual void* LoadLibraryEx(const std::wstring& fileName, std::uint32_t flags, std::uint32_t& error) = 0;
    // GetSystemDirectoryW: the system folder without a trailing separator; empty when it cannot be had.
    virtual std::wstring SystemDirectory() = 0;
};

void* LoadSystemDll(SystemDllCalls& calls, const wchar_t* name);

#ifdef _WIN32
// This process's loader, over the real calls.
void* LoadSystemDll(const wchar_t* name);
// Makes the system folder the process's default search for DLLs loaded on its behalf (COM, the shell), a
// second line of defence. A Windows without SetDefaultDllDirectories goes without it.
void RestrictDefaultDllSearch();

// A call of a loaded module, looked up by name: null when the module is null or lacks the call.
using SystemDllProc = void (*)();
SystemDllProc FindSystemDllProc(void* module, const char* name);
// The same, typed. Looking a call up by name yields a generic function pointer; the cast to the call's
// documented type is the point, and the detour through a type without parameters keeps the compiler from
// warning about it.
template <class Fn>
Fn SystemDllCall(void* module, const char* name) {
    return reinterpret_cast<Fn>(FindSystemDllProc(module, name));
}
#endif

}  // namespace fw
