#include "app/tessik_app.h"

#include "app/tessik_dlg.h"

BOOL CTessikApp::InitInstance() {
    FwInitCommonControls InitCtrls;
    InitCtrls.dwSize = sizeof(InitCtrls);
    InitCtrls.dwICC = ICC_WIN95_CLASSES;
    fw::InitCommonControlsEx(&InitCtrls);

    CWinAppEx::InitInstance();
    AfxEnableControlContainer();
    SetRegistryKey(TESSIK_REGISTRY_KEY);

    CTessikDlg dlg;
    m_pMainWnd = &dlg;
    m_nExitCode = dlg.DoModal() == -1 ? kExitNoDialog : 0;
    m_pMainWnd = nullptr;

    // No message loop of the framework's own: the process ends with the dialog.
    return FALSE;
}

int CTessikApp::ExitInstance() {
    return m_nExitCode;
}
