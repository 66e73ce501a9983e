// The Windows half of CDialog: the dialog from the program's resources, our own modal loop, the routing
// of window messages to the dialog's virtual handlers, and the painting calls of a minimised dialog.
#include <windows.h>

#include "framework/win32/win32_internal.h"

#include <vector>

#include "framework/app.h"
#include "framework/dialog.h"
#include "framework/guard.h"

namespace {

FwWindow* g_pCurrentModal = nullptr;

// The message the modal loop is handing to PreTranslateMessage: the portable FwMessage does not carry the
// window, which the dialog manager's keyboard handling needs.
const MSG* g_pPumpedMessage = nullptr;

// A dialog template places a dialog without DS_CENTER at its given position (0, 0 here). The dialog is
// centred on the work area of its monitor after initialisation, whatever the initialisation did: a file
// error during it must not leave the dialog at the top left of the screen.
void CentreOnWorkArea(HWND hwnd) {
    RECT window{};
    if (!GetWindowRect(hwnd, &window)) return;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    RECT area{};
    if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor))
        area = monitor.rcWork;
    else
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int width = window.right - window.left;
    const int height = window.bottom - window.top;
    int x = area.left + (area.right - area.left - width) / 2;
    int y = area.top + (area.bottom - area.top - height) / 2;
    // A dialog larger than the work area keeps its caption on screen.
    if (x < area.left) x = area.left;
    if (y < area.top) y = area.top;
    SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR OnPaintMessage(FwWindow* state) {
    const bool outerDefault = state->defaultPaint;
    state->defaultPaint = false;
    const bool completed = fw::RunGuarded([&] { state->dialog->OnPaint(); });
    const bool letDialogPaint = state->defaultPaint || !completed;
    state->defaultPaint = outerDefault;
    // FALSE hands WM_PAINT to the dialog manager, which paints and validates the window; a handler that
    // failed before painting must not leave the window invalid, or WM_PAINT would come back at once.
    return letDialogPaint ? FALSE : TRUE;
}

INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    FwWindow* state = nullptr;
    if (message == WM_INITDIALOG) {
        state = reinterpret_cast<FwWindow*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(state));
        state->hwnd = hwnd;
        state->dialog->AttachWindow(state);
    } else {
        state = reinterpret_cast<FwWindow*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    if (state == nullptr) return FALSE;
    CDialog* dialog = state->dialog;

    switch (message) {
        case WM_INITDIALOG: {
            BOOL defaultFocus = TRUE;
            fw::RunGuarded([&] { defaultFocus = dialog->OnInitDialog(); });
            CentreOnWorkArea(hwnd);
            return defaultFocus;
        }
        case WM_COMMAND: {
            // A long operation holds the thread: a command that reaches us meanwhile (a click sent by
            // another program, say) would start a second operation inside the first.
            if (fw::win32::IsBusy()) return TRUE;
            BOOL handled = FALSE;
            fw::RunGuarded([&] { handled = dialog->OnCommand(LOWORD(wParam), HIWORD(wParam)); });
            return handled;
        }
        case WM_CLOSE:
            // The close box, the system menu's Close and Alt+F4 all arrive here; they act as Cancel.
            if (!fw::win32::IsBusy()) fw::RunGuarded([&] { dialog->OnCommand(IDCANCEL, BN_CLICKED); });
            return TRUE;
        case WM_PAINT:
            return OnPaintMessage(state);
        case WM_QUERYDRAGICON: {
            IconHandle icon = nullptr;
            fw::RunGuarded([&] { icon = dialog->OnQueryDragIcon(); });
            // The dialog manager returns this value itself; null lets it use its default cursor.
            return reinterpret_cast<INT_PTR>(fw::win32::ToHicon(icon));
        }
        default:
            return FALSE;
    }
}

bool IsForDialog(HWND dialog, HWND target) {
    return target == dialog || IsChild(dialog, target);
}

// The PAINTSTRUCT of each open paint context: EndPaint needs it back, and CPaintDC has room for the
// device context only (which must stay the real HDC: it is passed on in WM_ICONERASEBKGND).
struct OpenPaint {
    HDC hdc;
    HWND hwnd;
    PAINTSTRUCT paint;
};
std::vector<OpenPaint>& OpenPaints() {
    static std::vector<OpenPaint> paints;
    return paints;
}

}  // namespace

namespace fw::win32 {

HWND ControlOf(FwWindow* window, int id) {
    if (window == nullptr || window->hwnd == nullptr) return nullptr;
    for (int i = 0; i < window->controlCount; ++i) {
        const FwWindow::Control& known = window->controls[i];
        if (known.id == id && IsWindow(known.hwnd) && GetDlgCtrlID(known.hwnd) == id) return known.hwnd;
    }
    HWND control = GetDlgItem(window->hwnd, id);
    if (control != nullptr && window->controlCount < FwWindow::kMaxControls)
        window->controls[window->controlCount++] = FwWindow::Control{id, control};
    return control;
}

FwWindow* CurrentModal() {
    return g_pCurrentModal;
}

HWND OwnerWindow() {
    if (g_pCurrentModal != nullptr && g_pCurrentModal->hwnd != nullptr) return g_pCurrentModal->hwnd;
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->m_pMainWnd != nullptr) return ToHwnd(app->m_pMainWnd->GetSafeHwnd());
    return nullptr;
}

}  // namespace fw::win32

std::intptr_t CDialog::DoModal() {
    FwWindow state;
    state.dialog = this;
    state.outer = g_pCurrentModal;
    HWND owner = GetParent() != nullptr ? fw::win32::ToHwnd(GetParent()->GetSafeHwnd()) : nullptr;

    g_pCurrentModal = &state;
    HWND hwnd = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(GetTemplateId()), owner,
                                   DialogProc, reinterpret_cast<LPARAM>(&state));
    if (hwnd == nullptr) {
        g_pCurrentModal = state.outer;
        AttachWindow(nullptr);
        return -1;
    }
    const bool ownerWasEnabled = owner != nullptr && !EnableWindow(owner, FALSE);

    MSG msg{};
    while (!state.ended) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1) break;
        if (got == 0) {
            // WM_QUIT ends every modal loop on the way out; put it back for the next loop outward.
            PostQuitMessage(static_cast<int>(msg.wParam));
            state.result = -1;
            break;
        }
        BOOL consumed = FALSE;
        if (IsForDialog(hwnd, msg.hwnd)) {
            const MSG* outerPumped = g_pPumpedMessage;
            g_pPumpedMessage = &msg;
            FwMessage portable{msg.message, static_cast<std::uintptr_t>(msg.wParam),
                               static_cast<std::intptr_t>(msg.lParam)};
            fw::RunGuarded([&] { consumed = PreTranslateMessage(&portable); });
            g_pPumpedMessage = outerPumped;
        }
        if (!consumed) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    if (ownerWasEnabled) EnableWindow(owner, TRUE);
    if (owner != nullptr) SetActiveWindow(owner);
    DestroyWindow(hwnd);
    AttachWindow(nullptr);
    g_pCurrentModal = state.outer;
    return state.result;
}

BOOL CDialog::PreTranslateMessage(FwMessage* pMsg) {
    HWND hwnd = fw::win32::ToHwnd(GetSafeHwnd());
    if (hwnd == nullptr || pMsg == nullptr || g_pPumpedMessage == nullptr) return FALSE;
    // The dialog manager's keyboard handling (Tab, Space on the focused button, Enter, Escape) acts on the
    // message as the filter left it, aimed at the window it was queued for.
    MSG msg = *g_pPumpedMessage;
    msg.message = pMsg->message;
    msg.wParam = static_cast<WPARAM>(pMsg->wParam);
    msg.lParam = static_cast<LPARAM>(pMsg->lParam);
    return IsDialogMessageW(hwnd, &msg);
}

void CDialog::EndDialog(int nResult) {
    FwWindow* state = GetSafeHwnd();
    if (state == nullptr) return;
    state->result = nResult;
    state->ended = true;
    // The modal loop may be waiting in GetMessage; give it something to wake up for.
    PostMessageW(state->hwnd, WM_NULL, 0, 0);
}

void CDialog::OnPaint() {
    if (FwWindow* state = GetSafeHwnd()) state->defaultPaint = true;
}

IconHandle CDialog::SetIcon(IconHandle hIcon, BOOL bBigIcon) {
    HWND hwnd = fw::win32::ToHwnd(GetSafeHwnd());
    if (hwnd == nullptr) return nullptr;
    const LRESULT previous = SendMessageW(hwnd, WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL,
                                          reinterpret_cast<LPARAM>(fw::win32::ToHicon(hIcon)));
    return fw::win32::FromHicon(reinterpret_cast<HICON>(previous));
}

BOOL CDialog::IsIconic() const {
    HWND hwnd = fw::win32::ToHwnd(GetSafeHwnd());
    return hwnd != nullptr && ::IsIconic(hwnd) ? TRUE : FALSE;
}

void CDialog::GetClientRect(CRect* rect) const {
    if (rect == nullptr) return;
    *rect = CRect{};
    RECT client{};
    HWND hwnd = fw::win32::ToHwnd(GetSafeHwnd());
    if (hwnd == nullptr || !::GetClientRect(hwnd, &client)) return;
    rect->left = client.left;
    rect->top = client.top;
    rect->right = client.right;
    rect->bottom = client.bottom;
}

std::intptr_t CDialog::SendMessage(UINT message, std::uintptr_t wParam, std::intptr_t lParam) {
    HWND hwnd = fw::win32::ToHwnd(GetSafeHwnd());
    if (hwnd == nullptr) return 0;
    return SendMessageW(hwnd, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}

void CDialog::SetDlgItemText(int nID, const std::wstring& text) {
    HWND control = fw::win32::ControlOf(GetSafeHwnd(), nID);
    if (control == nullptr) return;
    SetWindowTextW(control, text.c_str());
    // While an operation holds the thread, every wait begins by painting what is invalid (see SleepMs), and
    // a wait follows each refresh within a bus transfer: the text reaches the screen then, and painting
    // costs no time of its own on top of the protocol's waits. Otherwise nothing else would paint the
    // control before the thread returns to its loop, so it paints now.
    const UINT now = fw::win32::IsBusy() ? 0 : RDW_UPDATENOW;
    RedrawWindow(control, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | now);
}

std::wstring CDialog::GetDlgItemText(int nID) const {
    HWND control = fw::win32::ControlOf(GetSafeHwnd(), nID);
    if (control == nullptr) return std::wstring();
    const int length = GetWindowTextLengthW(control);
    if (length <= 0) return std::wstring();
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(control, &text[0], length + 1);
    text.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
    return text;
}

BOOL CDialog::IsDlgItemText(int nID, const std::wstring& text) const {
    HWND control = fw::win32::ControlOf(GetSafeHwnd(), nID);
    if (control == nullptr) return text.empty() ? TRUE : FALSE;
    // Status texts are short; a text that does not fit the buffer is compared the long way.
    wchar_t buffer[128];
    const int length = GetWindowTextLengthW(control);
    if (length < 0 || static_cast<std::size_t>(length) != text.size()) return FALSE;
    if (static_cast<std::size_t>(length) >= sizeof buffer / sizeof buffer[0])
        return GetDlgItemText(nID) == text ? TRUE : FALSE;
    const int copied = GetWindowTextW(control, buffer, static_cast<int>(sizeof buffer / sizeof buffer[0]));
    return copied == length && text.compare(0, text.size(), buffer, static_cast<std::size_t>(copied)) == 0
               ? TRUE
               : FALSE;
}

std::intptr_t CDialog::SendDlgItemMessage(int nID, UINT message, std::uintptr_t wParam,
                                          std::intptr_t lParam) {
    HWND control = fw::win32::ControlOf(GetSafeHwnd(), nID);
    if (control == nullptr) return 0;
    return SendMessageW(control, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}

CPaintDC::CPaintDC(CDialog* dialog) : m_pDialog(dialog) {
    HWND hwnd = dialog != nullptr ? fw::win32::ToHwnd(dialog->GetSafeHwnd()) : nullptr;
    if (hwnd == nullptr) return;
    OpenPaint open{};
    open.hwnd = hwnd;
    open.hdc = BeginPaint(hwnd, &open.paint);
    if (open.hdc == nullptr) return;
    OpenPaints().push_back(open);
    m_hDC = fw::win32::FromHdc(open.hdc);
}

CPaintDC::~CPaintDC() {
    if (m_hDC == nullptr) return;
    auto& paints = OpenPaints();
    for (auto it = paints.end(); it != paints.begin();) {
        --it;
        if (it->hdc == fw::win32::ToHdc(m_hDC)) {
            EndPaint(it->hwnd, &it->paint);
            paints.erase(it);
            break;
        }
    }
}

BOOL CPaintDC::DrawIcon(int x, int y, IconHandle icon) {
    if (m_hDC == nullptr) return FALSE;
    return ::DrawIcon(fw::win32::ToHdc(m_hDC), x, y, fw::win32::ToHicon(icon));
}

namespace fw {
int GetSystemMetrics(int index) {
    return ::GetSystemMetrics(index);
}
}  // namespace fw
