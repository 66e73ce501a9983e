// The framework's application object, message boxes and start-up helpers.
//
// Contract
// - Exactly one CWinApp-derived object exists, a global. The backend's entry point calls its
//   InitInstance once and ends the process when it returns (FALSE: no message loop of its own), with
//   ExitInstance's answer as the exit code (0 unless the application says otherwise).
// - The application name is the executable's file name without extension; it captions every box.
// - AfxMessageBox shows a modal box with the application name as caption and waits until it is closed;
//   a box without an icon of its own gets the exclamation icon. It returns the button pressed (IDOK ...).
// Thread rules: the user-interface thread only.
#pragma once

#include <cstdint>
#include <string>

#include "framework/types.h"

class CDialog;

class CWinApp {
  public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance();
    // The process's exit code, asked once InitInstance has returned.
    virtual int ExitInstance();

    void SetRegistryKey(const wchar_t* key);
    const std::wstring& GetRegistryKey() const { return m_strRegistryKey; }
    // Loads an icon of the program's resources at the system's standard icon size.
    IconHandle LoadIcon(UINT nIDResource) const;

    CDialog* m_pMainWnd = nullptr;

  private:
    std::wstring m_strRegistryKey;
};

class CWinAppEx : public CWinApp {};

CWinApp* AfxGetApp();
// The caption of every box: the executable's file name without extension.
std::wstring AfxGetAppName();
int AfxMessageBox(const wchar_t* text, UINT nType = MB_OK, UINT nIDHelp = 0);
int AfxMessageBox(const std::wstring& text, UINT nType = MB_OK, UINT nIDHelp = 0);
void AfxEnableControlContainer();

struct FwInitCommonControls {
    std::uint32_t dwSize;
    std::uint32_t dwICC;
};
namespace fw {
BOOL InitCommonControlsEx(const FwInitCommonControls* init);
}  // namespace fw
