/*
 * Loads a DLL by name from the system folder, falling back to a full path when the loader rejects
 * the search flag.
 */
#include "framework/system_dll.h"

namespace fw {

void* LoadSystemDll(SystemDllCalls& calls, const wchar_t* name) {
    std::uint32_t error = 0;
    if (void* module = calls.LoadLibraryEx(name, DLL_LOAD_SEARCH_SYSTEM32, error)) return module;
    if (error != DLL_ERROR_INVALID_PARAMETER) return nullptr;

    const std::wstring folder = calls.SystemDirectory();
    // Calling path.back() below needs a non-empty string.
    if (folder.empty()) return nullptr;
    std::wstring path = folder;
    if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += name;
    return calls.LoadLibraryEx(path, DLL_LOAD_WITH_ALTERED_SEARCH_PATH, error);
}

}  // namespace fw
