// What the driver knows how to find and read in another process's windows. Everything here reads
// without sending the program a message wherever Windows allows it, because the program's one thread is
// busy for seconds at a time during an update and a sent message would block us with it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace ui {

constexpr int kStatusId = 1054;
constexpr int kUpdateId = 1053;
constexpr int kBoxTextId = 0xFFFF;  // the text of every message box

std::wstring ClassOf(HWND hwnd);
std::wstring TextOf(HWND hwnd);  // InternalGetWindowText: no message to the owner
// WM_GETTEXT with a time-out, for edit controls whose text lives in the control itself.
std::wstring EditTextOf(HWND hwnd);
int IdOf(HWND hwnd);

// Visible and hidden top-level windows of `pid`, in z-order.
std::vector<HWND> TopLevelWindows(DWORD pid);
// Direct children of `parent` only: a deep search would also find the inner controls of a file
// dialog's list view, which reuse small ids.
std::vector<HWND> Children(HWND parent);
HWND ChildByClassAndId(HWND parent, const wchar_t* cls, int id);
HWND ChildByClass(HWND parent, const wchar_t* cls);

bool IsDialogClass(HWND hwnd);
// A message box: a dialog with the static text child of id 0xFFFF.
bool IsMessageBox(HWND hwnd);
HWND FindMainDialog(DWORD pid, const std::wstring& caption);
HWND FindMessageBox(DWORD pid);
// Any other visible dialog of the process: the file dialog.
HWND FindOtherDialog(DWORD pid, HWND mainDialog);

// Which of the system's standard icons a message box shows: "error", "warning", "information",
// "question", "none", or "unknown" (then `detail` says how far each candidate was).
std::string MessageBoxIcon(HWND box, std::string& detail);

struct ScreenRect {
    RECT rc{};
    bool ok = false;
};
ScreenRect RectOf(HWND hwnd);

// A JSON array describing the windows of `pid` and their direct children (for writing new scenarios).
std::string DescribeWindows(DWORD pid);

}  // namespace ui
