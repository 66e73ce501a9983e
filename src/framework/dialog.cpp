// The portable half of CDialog; the rest lives in the backend.
#include "framework/dialog.h"

#include "framework/app.h"

namespace {
// Edit-control message that declares a text limit; a static control ignores it.
constexpr UINT kEmLimitText = 0x00C5;
}  // namespace

CDialog::CDialog(UINT nIDTemplate, CDialog* pParentWnd)
    : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() = default;

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

BOOL CDialog::OnCommand(UINT nID, UINT nCode) {
    if (nCode != BN_CLICKED) return FALSE;
    if (nID == IDOK) {
        OnOK();
        return TRUE;
    }
    if (nID == IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

void CDialog::OnOK() {
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

IconHandle CDialog::OnQueryDragIcon() {
    return nullptr;
}

void DDX_Text(CDataExchange* pDX, int nIDC, std::wstring& value) {
    CDialog* dialog = pDX->m_pDlgWnd;
    pDX->m_idLastControl = nIDC;
    if (pDX->m_bSaveAndValidate) {
        value = dialog->GetDlgItemText(nIDC);
        return;
    }
    // Replacing an unchanged text would only make the control flicker.
    if (!dialog->IsDlgItemText(nIDC, value)) dialog->SetDlgItemText(nIDC, value);
}

void DDV_MaxChars(CDataExchange* pDX, const std::wstring& value, int nChars) {
    if (!pDX->m_bSaveAndValidate) {
        // Towards the control the limit is only declared as an edit-control message; a static control
        // ignores it, so a longer text is still shown whole.
        if (pDX->m_idLastControl != 0)
            pDX->m_pDlgWnd->SendDlgItemMessage(pDX->m_idLastControl, kEmLimitText,
                                               static_cast<std::uintptr_t>(nChars));
        return;
    }
    if (static_cast<int>(value.size()) > nChars)
        AfxMessageBox(L"请输入不超过 " + std::to_wstring(nChars) + L" 个字符。", MB_ICONEXCLAMATION | MB_OK);
}
