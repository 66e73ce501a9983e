/*
 * Keeps the pointer through which AfxGetApp finds the application object, and passes icons,
 * message boxes and common controls on to the backend. RunGuarded sits on top: it turns a
 * CException into a stop-icon box through AfxMessageBox and reports the failure as false.
 */
#include "framework/app.h"

#include "framework/backend.h"
#include "framework/file.h"
#include "framework/guard.h"

namespace {
CWinApp* g_pApp = nullptr;
}

CWinApp::CWinApp() {
    g_pApp = this;
}

CWinApp::~CWinApp() {
    // Another object constructed later has taken the pointer over, so only the one still
    // registered clears it.
    if (g_pApp == this) g_pApp = nullptr;
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}

int CWinApp::ExitInstance() {
    return 0;
}

void CWinApp::SetRegistryKey(const wchar_t* key) {
    m_strRegistryKey = key;
}

IconHandle CWinApp::LoadIcon(UINT nIDResource) const {
    return fw::backend::LoadAppIcon(nIDResource);
}

CWinApp* AfxGetApp() {
    return g_pApp;
}

std::wstring AfxGetAppName() {
    return fw::backend::ExecutableBaseName();
}

int AfxMessageBox(const wchar_t* text, UINT nType, UINT /*nIDHelp*/) {
    // MB_YESNO alone gains the exclamation icon; MB_ICONSTOP | MB_OK stays as it is.
    if ((nType & MB_ICONMASK) == 0) nType |= MB_ICONEXCLAMATION;
    return fw::backend::ShowMessageBox(AfxGetAppName(), text, nType);
}

int AfxMessageBox(const std::wstring& text, UINT nType, UINT nIDHelp) {
    return AfxMessageBox(text.c_str(), nType, nIDHelp);
}

// The dialog holds no ActiveX control; containment needs no work in this framework.
void AfxEnableControlContainer() {}

namespace fw {

BOOL InitCommonControlsEx(const FwInitCommonControls* init) {
    if (init == nullptr) return FALSE;
    return backend::InitCommonControls(init->dwSize, init->dwICC);
}

bool RunGuarded(const std::function<void()>& handler) {
    // Exceptions not derived from CException pass through to the caller.
    try {
        handler();
        return true;
    } catch (const CException& e) {
        AfxMessageBox(e.GetErrorMessage(), MB_ICONSTOP | MB_OK);
        return false;
    }
}

}  // namespace fw
