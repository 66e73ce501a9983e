#include "app/tessik_dlg.h"

#include "framework/app.h"
#include "framework/guard.h"
#include "app/link_boxes.h"
#include "core/identify.h"
#include "link/device_link.h"

CTessikDlg::CTessikDlg(CDialog* pParent) : CDialog(IDD, pParent) {
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
    m_strStatus.reserve(STATUS_CAPACITY);
}

void CTessikDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_STATIC_STATUS, m_strStatus);
    DDV_MaxChars(pDX, m_strStatus, STATUS_MAX_CHARS);
}

BOOL CTessikDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    m_pLink = ConnectDeviceLink();
    IdentifyDevice();

    // A log that cannot be written is reported in the framework's box; the user still gets the dialog,
    // centred, with the identification in its status line, and Update still works.
    fw::RunGuarded([this] { WriteVersionLog(m_strStatus.c_str()); });

    UpdateData(FALSE);
    return TRUE;
}

BOOL CTessikDlg::PreTranslateMessage(FwMessage* pMsg) {
    // Enter and Escape would end the dialog through the default OK and Cancel handling.
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE)) return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

void CTessikDlg::OnPaint() {
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<std::uintptr_t>(dc.GetSafeHdc()), 0);

    int cxIcon = fw::GetSystemMetrics(SM_CXICON);
    int cyIcon = fw::GetSystemMetrics(SM_CYICON);
    CRect rect;
    GetClientRect(&rect);
    int x = (rect.Width() - cxIcon + 1) / 2;
    int y = (rect.Height() - cyIcon + 1) / 2;

    dc.DrawIcon(x, y, m_hIcon);
}

IconHandle CTessikDlg::OnQueryDragIcon() {
    return m_hIcon;
}

BOOL CTessikDlg::OnCommand(UINT nID, UINT nCode) {
    if (nID == IDC_BUTTON_UPDATE && nCode == BN_CLICKED) {
        OnBnClickedUpdate();
        return TRUE;
    }
    return CDialog::OnCommand(nID, nCode);
}

void CTessikDlg::SetStatus(const wchar_t* text) {
    m_strStatus = text;
    UpdateData(FALSE);
}

void CTessikDlg::IdentifyDevice() {
    // The bootloader answers only on the GPU's bus, whichever transport the link is on.
    const Identification id = IdentifyController(m_pLink->Io(), m_pLink->GpuBus());
    // An idle reply leaves the status line as it is.
    if (id.source != IdSource::Idle) m_strStatus = id.text;
}
