// The framework's modal dialog, its data exchange and the painting calls of a minimised dialog.
//
// Contract
// - DoModal() creates the dialog from its template (the program's resources on Windows, the headless
//   desktop's model in tests), runs OnInitDialog, centres the dialog on the screen, shows it and runs the
//   modal loop until EndDialog; it returns the value given to EndDialog.
// - Every window message is delivered through the framework's guard (fw::RunGuarded): a CException that
//   leaves a handler is shown in a stop-icon box and the loop goes on.
// - The modal loop hands each queued message to PreTranslateMessage first; TRUE consumes it. Otherwise the
//   usual dialog keyboard handling applies: Enter sends IDOK, Escape sends IDCANCEL, Space clicks the
//   focused button. IDOK reaches OnOK and IDCANCEL OnCancel; both end the dialog. The close box, the
//   system menu's Close and Alt+F4 send IDCANCEL.
// - UpdateData(FALSE) runs DoDataExchange from members to controls. DDX_Text replaces the control's text
//   only when it differs, and the new text is on screen when the call returns, even while the thread
//   stays busy afterwards.
// Thread rules: the user-interface thread only.
#pragma once

#include <cstdint>
#include <string>

#include "framework/types.h"

struct FwWindow;  // a backend's window state
struct FwDC;      // a backend's device context

class CDialog;

class CDataExchange {
  public:
    CDataExchange(CDialog* dialog, BOOL saveAndValidate)
        : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    BOOL m_bSaveAndValidate;
    CDialog* m_pDlgWnd;
    int m_idLastControl = 0;  // the control the last DDX_ call exchanged; DDV_ calls apply to it
};

void DDX_Text(CDataExchange* pDX, int nIDC, std::wstring& value);
void DDV_MaxChars(CDataExchange* pDX, const std::wstring& value, int nChars);

class CDialog {
  public:
    explicit CDialog(UINT nIDTemplate, CDialog* pParentWnd = nullptr);
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    virtual std::intptr_t DoModal();
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual BOOL PreTranslateMessage(FwMessage* pMsg);

    // The message map: a derived dialog overrides what it handles.
    virtual void OnPaint();
    virtual IconHandle OnQueryDragIcon();
    // WM_COMMAND; returns TRUE when handled. The default routes IDOK and IDCANCEL.
    virtual BOOL OnCommand(UINT nID, UINT nCode);
    virtual void OnOK();
    virtual void OnCancel();

    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    void EndDialog(int nResult);

    IconHandle SetIcon(IconHandle hIcon, BOOL bBigIcon);
    BOOL IsIconic() const;
    void GetClientRect(CRect* rect) const;
    std::intptr_t SendMessage(UINT message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

    void SetDlgItemText(int nID, const std::wstring& text);
    std::wstring GetDlgItemText(int nID) const;
    // TRUE when control nID holds exactly `text`. Allocates nothing: it runs at every refresh.
    BOOL IsDlgItemText(int nID, const std::wstring& text) const;
    std::intptr_t SendDlgItemMessage(int nID, UINT message, std::uintptr_t wParam = 0,
                                     std::intptr_t lParam = 0);

    FwWindow* GetSafeHwnd() const { return m_pWindow; }
    UINT GetTemplateId() const { return m_nIDTemplate; }
    CDialog* GetParent() const { return m_pParentWnd; }

    // Backend use only: the window the backend created for this dialog, null outside DoModal.
    void AttachWindow(FwWindow* window) { m_pWindow = window; }

  private:
    UINT m_nIDTemplate;
    CDialog* m_pParentWnd;
    FwWindow* m_pWindow = nullptr;
};

// A paint context for the dialog, open from construction to destruction.
class CPaintDC {
  public:
    explicit CPaintDC(CDialog* dialog);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;
    FwDC* GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, IconHandle icon);

  private:
    [[maybe_unused]] CDialog* m_pDialog;  // the headless backend paints nothing
    FwDC* m_hDC = nullptr;
};

namespace fw {
int GetSystemMetrics(int index);
}  // namespace fw
