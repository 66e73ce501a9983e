// Shared state of the Windows backend. Every source that includes this has included <windows.h> first.
#pragma once

// The framework's classes have members named like Win32 functions that <windows.h> turns into macros
// (CDialog::SendMessage, CDialog::SetDlgItemText, CWinApp::LoadIcon, ...). Left defined, the macros would
// rename our members in the backend's sources only, and the system code would then call members that do
// not exist. The backend calls the W functions by their full names instead.
#undef SendMessage
#undef SetDlgItemText
#undef GetDlgItemText
#undef SendDlgItemMessage
#undef LoadIcon

#include <cstdint>

#include "framework/dialog.h"

// The backend's state of one modal dialog, owned by CDialog::DoModal for the length of the modal run.
struct FwWindow {
    HWND hwnd = nullptr;
    CDialog* dialog = nullptr;
    FwWindow* outer = nullptr;  // the modal run this one was started from
    bool ended = false;
    INT_PTR result = -1;
    bool defaultPaint = false;  // set by CDialog::OnPaint: let the dialog manager paint as usual

    // The controls looked up so far. GetDlgItem asks the window manager for the dialog's children every
    // time (under wine a round trip to its server), and the status line is refreshed for every data block
    // of an update; the controls of a dialog from a template live as long as the dialog.
    struct Control {
        int id;
        HWND hwnd;
    };
    static constexpr int kMaxControls = 8;
    Control controls[kMaxControls] = {};
    int controlCount = 0;
};

namespace fw::win32 {

inline HWND ToHwnd(const FwWindow* window) {
    return window != nullptr ? window->hwnd : nullptr;
}
inline HDC ToHdc(FwDC* dc) {
    return reinterpret_cast<HDC>(dc);
}
inline FwDC* FromHdc(HDC dc) {
    return reinterpret_cast<FwDC*>(dc);
}
inline HICON ToHicon(IconHandle icon) {
    return reinterpret_cast<HICON>(icon);
}
inline IconHandle FromHicon(HICON icon) {
    return reinterpret_cast<IconHandle>(icon);
}

// Control `id` of the dialog, null when it has none.
HWND ControlOf(FwWindow* window, int id);

// The innermost dialog that is running modally, null when none is.
FwWindow* CurrentModal();

// The window that owns the boxes and dialogs the framework shows: the running dialog, else the
// application's main window, else none.
HWND OwnerWindow();

// True while a fw::BusyScope exists: the thread belongs to a long operation that takes no input.
bool IsBusy();

// Removes the keyboard and mouse input, and the clicks and commands posted by other programs, queued for
// this thread without handling them.
void DropQueuedInput();

}  // namespace fw::win32
