// The program's entry point and the backend's application services: message boxes, the executable's
// name, icons from the resources, common controls.
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include "framework/win32/win32_internal.h"

#include <string>

#include "framework/app.h"
#include "framework/backend.h"
#include "framework/guard.h"
#include "framework/system_dll.h"

namespace fw::backend {

int ShowMessageBox(const std::wstring& caption, const std::wstring& text, UINT type) {
    return MessageBoxW(win32::OwnerWindow(), text.c_str(), caption.c_str(), type);
}

std::wstring ExecutableBaseName() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) return std::wstring();
        // A full buffer means the path may have been cut: try again with more room.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos && dot > 0) name.resize(dot);
    return name;
}

IconHandle LoadAppIcon(UINT id) {
    HANDLE icon =
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, ::GetSystemMetrics(SM_CXICON),
                   ::GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR | LR_SHARED);
    return win32::FromHicon(static_cast<HICON>(icon));
}

BOOL InitCommonControls(std::uint32_t size, std::uint32_t classes) {
    INITCOMMONCONTROLSEX init{};
    init.dwSize = size;
    init.dwICC = classes;
    return InitCommonControlsEx(&init);
}

}  // namespace fw::backend

// Unicode GUI entry point (linked with -municode -mwindows).
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Every DLL we load at run time is asked for from the system folder alone; this makes that the
    // process's default as well.
    fw::RestrictDefaultDllSearch();
    // The file-open dialog is a COM object that wants a single-threaded apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    // InitInstance runs the whole program (the modal dialog) and answers FALSE: there is no message loop
    // of our own to run afterwards. ExitInstance tells how it went.
    int exitCode = 0;
    if (CWinApp* app = AfxGetApp()) {
        fw::RunGuarded([app] { app->InitInstance(); });
        exitCode = app->ExitInstance();
    }

    if (SUCCEEDED(com)) CoUninitialize();
    return exitCode;
}
