// drevik_ui: drives the real Drevik.exe from another process, as a person at the desk would, and reports
// what it sees as JSON lines on standard output.
//
// Commands come one a line on standard input (or one per command-line argument); words are separated by
// blanks, and "double quotes" keep blanks inside a word. Every command answers with one line
// {"reply":"<command>","ok":true|false,"t":<ms>,...}; the status watcher adds lines
// {"event":"status","t":<ms>,"text":"..."} as the status line changes. Times are milliseconds since the
// driver started, from the performance counter.
//
//   launch <exe> [<working folder>]   start the program; every later command acts on its process
//   attach [<timeout ms>]             take the process of an existing main dialog instead
//   wait-dialog [<timeout ms>]        the main dialog is shown: its rectangle, the screen, the status text
//   watch [<poll ms>]                 record every distinct status text with its time (events)
//   status                            the status text now
//   wait-status <text> [<timeout>]    until the status line shows exactly <text>
//   wait-prefix <text> [<timeout>]    until the status line begins with <text>
//   texts                             every distinct status text recorded so far, in order, with times
//   click [<id>]                      press a button of the main dialog (default 1053, "Update")
//   file-open <path> [<timeout>]      answer the file-open dialog with <path> and press Open
//   file-cancel [<timeout>]           close the file-open dialog with Cancel
//   box [<timeout>]                   wait for a message box: caption, text, icon, and the main dialog then
//   box-ok [<timeout>]                the same, then press OK and wait until the box is gone
//   no-window [<ms>]                  for <ms>, no window of the process but the main dialog shows up
//   key <enter|escape|space> [post|input]  a key press to the focused control (posted, or as real input)
//   close [sc|wm|box]                 close the dialog: the system command SC_CLOSE (default), WM_CLOSE,
//                                     or a real mouse click on the caption's close box
//   wait-exit [<timeout>]             the process ends: its exit code
//   alive                             whether the process runs and shows its main dialog
//   hold <path> / release             keep a file open with no sharing, as another program might
//   lock <name> [abandon] / unlock    hold the named mutex <name> as another program might (abandon: a
//                                     thread takes it and ends without releasing it, as a crash leaves it)
//   windows                           the process's windows and their direct children
//   sleep <ms>
//   kill                              end the program (clean-up after a failed scenario)
//   quit
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "drevik_version.h"
#include "json_line.h"
#include "ui.h"

namespace {

// The caption carries the project version (cmake/version.cmake).
const wchar_t kMainCaption[] = L"" DREVIK_DIALOG_CAPTION;
constexpr DWORD kDefaultTimeoutMs = 10000;
constexpr DWORD kPollMs = 5;
constexpr DWORD kHandTravelMs = 300;
// Short enough to see every status text of an update (the shortest lasts about 15 ms) and long enough not
// to crowd the program off the second core.
constexpr DWORD kDefaultWatchPollMs = 2;

LARGE_INTEGER g_start;
LARGE_INTEGER g_frequency;

double NowMs() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - g_start.QuadPart) * 1000.0 /
           static_cast<double>(g_frequency.QuadPart);
}

struct Target {
    DWORD pid = 0;
    HANDLE process = nullptr;
};
Target g_target;
HANDLE g_heldFile = INVALID_HANDLE_VALUE;
HANDLE g_heldMutex = nullptr;
bool g_ownsMutex = false;

// The watcher's record, shared with the command thread.
struct StatusRecord {
    double t;
    std::wstring text;
};
CRITICAL_SECTION g_watchLock;
std::vector<StatusRecord> g_texts;
bool g_watching = false;
volatile LONG g_stopWatch = 0;
HANDLE g_watchThread = nullptr;
DWORD g_watchPollMs = kDefaultWatchPollMs;

JsonLine Reply(const std::wstring& cmd, bool ok) {
    JsonLine line("reply", Utf8(cmd));
    line.Bool("ok", ok).Num("t", NowMs());
    return line;
}

void Fail(const std::wstring& cmd, const std::string& why) {
    Emit(Reply(cmd, false).Str("error", why));
}

HWND MainDialog() {
    return g_target.pid ? ui::FindMainDialog(g_target.pid, kMainCaption) : nullptr;
}

DWORD ArgMs(const std::vector<std::wstring>& args, size_t i, DWORD fallback) {
    return i < args.size() ? static_cast<DWORD>(std::wcstoul(args[i].c_str(), nullptr, 10)) : fallback;
}

std::string RectJson(const RECT& rc) {
    return "[" + std::to_string(rc.left) + "," + std::to_string(rc.top) + "," + std::to_string(rc.right) +
           "," + std::to_string(rc.bottom) + "]";
}

bool ProcessRunning() {
    return g_target.process && WaitForSingleObject(g_target.process, 0) == WAIT_TIMEOUT;
}

// Polls `found` until it gives a window or the time runs out (or the process ends).
template <typename Finder>
HWND WaitForWindow(Finder found, DWORD timeoutMs) {
    const double deadline = NowMs() + timeoutMs;
    for (;;) {
        if (HWND hwnd = found()) return hwnd;
        if (NowMs() >= deadline || !ProcessRunning()) return nullptr;
        Sleep(kPollMs);
    }
}

std::wstring CurrentStatus() {
    HWND dlg = MainDialog();
    HWND status = dlg ? GetDlgItem(dlg, ui::kStatusId) : nullptr;
    return status ? ui::TextOf(status) : std::wstring();
}

DWORD WINAPI WatchStatus(LPVOID) {
    HWND status = nullptr;
    while (!InterlockedCompareExchange(&g_stopWatch, 0, 0)) {
        if (!status || !IsWindow(status)) {
            HWND dlg = MainDialog();
            status = dlg ? GetDlgItem(dlg, ui::kStatusId) : nullptr;
        }
        if (status) {
            // InternalGetWindowText reads the text without a message, so it answers while the program's
            // thread is inside an update.
            std::wstring text = ui::TextOf(status);
            const double t = NowMs();
            bool changed = false;
            EnterCriticalSection(&g_watchLock);
            if (g_texts.empty() || g_texts.back().text != text) {
                g_texts.push_back({t, text});
                changed = true;
            }
            LeaveCriticalSection(&g_watchLock);
            if (changed) Emit(JsonLine("event", "status").Num("t", t).Str("text", text));
        }
        Sleep(g_watchPollMs);
    }
    return 0;
}

std::wstring LatestText() {
    if (!g_watching) return CurrentStatus();
    EnterCriticalSection(&g_watchLock);
    std::wstring text = g_texts.empty() ? std::wstring() : g_texts.back().text;
    LeaveCriticalSection(&g_watchLock);
    return text;
}

void CmdWaitStatus(const std::wstring& cmd, const std::vector<std::wstring>& args, bool prefix) {
    if (args.size() < 2) return Fail(cmd, "text missing");
    const std::wstring& want = args[1];
    const double deadline = NowMs() + ArgMs(args, 2, kDefaultTimeoutMs);
    for (;;) {
        const std::wstring text = LatestText();
        const bool match = prefix ? text.compare(0, want.size(), want) == 0 : text == want;
        if (match) return Emit(Reply(cmd, true).Str("text", text));
        if (NowMs() >= deadline || !ProcessRunning()) {
            return Emit(Reply(cmd, false)
                            .Str("text", text)
                            .Str("error", ProcessRunning() ? "timed out" : "process ended"));
        }
        Sleep(1);
    }
}

void CmdLaunch(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    if (args.size() < 2) return Fail(cmd, "program missing");
    std::wstring commandLine = L"\"" + args[1] + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const wchar_t* cwd = args.size() > 2 ? args[2].c_str() : nullptr;
    if (!CreateProcessW(args[1].c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd, &si,
                        &pi)) {
        return Fail(cmd, "CreateProcess failed: " + std::to_string(GetLastError()));
    }
    CloseHandle(pi.hThread);
    if (g_target.process) CloseHandle(g_target.process);
    g_target = {pi.dwProcessId, pi.hProcess};
    Emit(Reply(cmd, true).Int("pid", pi.dwProcessId));
}

void CmdAttach(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    const double deadline = NowMs() + ArgMs(args, 1, kDefaultTimeoutMs);
    for (;;) {
        HWND dlg = FindWindowW(L"#32770", kMainCaption);
        if (dlg) {
            DWORD pid = 0;
            GetWindowThreadProcessId(dlg, &pid);
            if (g_target.process) CloseHandle(g_target.process);
            g_target = {pid, OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                                         FALSE, pid)};
            return Emit(Reply(cmd, true).Int("pid", pid));
        }
        if (NowMs() >= deadline) return Fail(cmd, "no main dialog");
        Sleep(kPollMs);
    }
}

void CmdWaitDialog(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    HWND dlg = WaitForWindow(
        [] {
            HWND hwnd = MainDialog();
            return hwnd && IsWindowVisible(hwnd) ? hwnd : nullptr;
        },
        ArgMs(args, 1, kDefaultTimeoutMs));
    if (!dlg) return Fail(cmd, ProcessRunning() ? "main dialog not shown" : "process ended");
    RECT rc{};
    GetWindowRect(dlg, &rc);
    RECT statusRc{};
    GetWindowRect(GetDlgItem(dlg, ui::kStatusId), &statusRc);
    RECT buttonRc{};
    GetWindowRect(GetDlgItem(dlg, ui::kUpdateId), &buttonRc);
    Emit(Reply(cmd, true)
             .Raw("rect", RectJson(rc))
             .Raw("status_rect", RectJson(statusRc))
             .Raw("button_rect", RectJson(buttonRc))
             .Int("screen_w", GetSystemMetrics(SM_CXSCREEN))
             .Int("screen_h", GetSystemMetrics(SM_CYSCREEN))
             .Str("status", CurrentStatus())
             .Str("button", ui::TextOf(GetDlgItem(dlg, ui::kUpdateId))));
}

void CmdWatch(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    if (g_watching) return Emit(Reply(cmd, true));
    g_watchPollMs = ArgMs(args, 1, kDefaultWatchPollMs);
    g_watching = true;
    g_watchThread = CreateThread(nullptr, 0, WatchStatus, nullptr, 0, nullptr);
    Emit(Reply(cmd, g_watchThread != nullptr));
}

void CmdTexts(const std::wstring& cmd) {
    std::string list = "[";
    EnterCriticalSection(&g_watchLock);
    for (const StatusRecord& r : g_texts) {
        if (list.size() > 1) list += ',';
        list += "{\"t\":" + std::to_string(r.t) + ",\"text\":" + JsonString(r.text) + "}";
    }
    LeaveCriticalSection(&g_watchLock);
    Emit(Reply(cmd, true).Raw("texts", list + "]"));
}

void CmdClick(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    const int id = args.size() > 1 ? _wtoi(args[1].c_str()) : ui::kUpdateId;
    HWND dlg = MainDialog();
    HWND button = dlg ? GetDlgItem(dlg, id) : nullptr;
    if (!button) return Fail(cmd, "no such button");
    // Posted, not sent: the click runs the whole update in the program's thread, and the driver has to
    // keep watching meanwhile.
    PostMessageW(button, BM_CLICK, 0, 0);
    Emit(Reply(cmd, true).Str("button", ui::TextOf(button)));
}

HWND WaitForFileDialog(DWORD timeoutMs) {
    HWND dlg = MainDialog();
    return WaitForWindow([dlg] { return ui::FindOtherDialog(g_target.pid, dlg); }, timeoutMs);
}

// The file name field of the file-open dialog: an edit on the dialog itself, or the edit inside the
// combo box that older dialog styles use.
HWND FileNameEdit(HWND fileDialog) {
    for (HWND child : ui::Children(fileDialog)) {
        const std::wstring cls = ui::ClassOf(child);
        if (cls == L"Edit" && IsWindowVisible(child)) return child;
        if ((cls == L"ComboBox" || cls == L"ComboBoxEx32") && IsWindowVisible(child)) {
            HWND inner = FindWindowExW(child, nullptr, L"Edit", nullptr);
            if (!inner) {
                HWND combo = FindWindowExW(child, nullptr, L"ComboBox", nullptr);
                inner = combo ? FindWindowExW(combo, nullptr, L"Edit", nullptr) : nullptr;
            }
            if (inner && ui::IdOf(child) != 0x471 /* the folder box of the old dialog */) return inner;
        }
    }
    return nullptr;
}

void WaitGone(HWND hwnd, DWORD timeoutMs) {
    const double deadline = NowMs() + timeoutMs;
    while (IsWindow(hwnd) && IsWindowVisible(hwnd) && NowMs() < deadline) Sleep(kPollMs);
}

void CmdFileOpen(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    if (args.size() < 2) return Fail(cmd, "path missing");
    HWND fileDialog = WaitForFileDialog(ArgMs(args, 2, kDefaultTimeoutMs));
    if (!fileDialog) return Fail(cmd, "no file dialog");
    const std::wstring title = ui::TextOf(fileDialog);
    HWND edit = nullptr;
    HWND open = nullptr;
    // The dialog fills in its controls after it shows; give it a moment.
    const double deadline = NowMs() + 5000;
    while (!(edit && open) && NowMs() < deadline) {
        edit = FileNameEdit(fileDialog);
        open = ui::ChildByClassAndId(fileDialog, L"Button", IDOK);
        if (!(edit && open)) Sleep(kPollMs);
    }
    if (!edit || !open) return Fail(cmd, "file name field or Open button not found");
    DWORD_PTR result = 0;
    SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(args[1].c_str()), SMTO_ABORTIFHUNG,
                        5000, &result);
    const std::wstring typed = ui::EditTextOf(edit);
    PostMessageW(open, BM_CLICK, 0, 0);
    WaitGone(fileDialog, kDefaultTimeoutMs);
    const bool gone = !IsWindow(fileDialog) || !IsWindowVisible(fileDialog);
    Emit(Reply(cmd, gone && typed == args[1])
             .Str("title", title)
             .Str("typed", typed)
             .Str("open_button", ui::TextOf(open))
             .Bool("closed", gone));
}

void CmdFileCancel(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    HWND fileDialog = WaitForFileDialog(ArgMs(args, 1, kDefaultTimeoutMs));
    if (!fileDialog) return Fail(cmd, "no file dialog");
    HWND cancel = ui::ChildByClassAndId(fileDialog, L"Button", IDCANCEL);
    if (cancel) {
        PostMessageW(cancel, BM_CLICK, 0, 0);
    } else {
        PostMessageW(fileDialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
    WaitGone(fileDialog, kDefaultTimeoutMs);
    const bool gone = !IsWindow(fileDialog) || !IsWindowVisible(fileDialog);
    Emit(Reply(cmd, gone).Str("title", ui::TextOf(fileDialog)).Bool("closed", gone));
}

void CmdBox(const std::wstring& cmd, const std::vector<std::wstring>& args, bool pressOk) {
    const double timeoutMs = ArgMs(args, 1, kDefaultTimeoutMs);
    const double deadline = NowMs() + timeoutMs;
    HWND box = WaitForWindow([] { return ui::FindMessageBox(g_target.pid); }, timeoutMs);
    if (!box) return Fail(cmd, ProcessRunning() ? "no message box" : "process ended");
    // What else a person sees at this moment: is the main dialog already up, and what does it say?
    HWND dlg = MainDialog();
    const bool dialogVisible = dlg && IsWindowVisible(dlg);
    const std::wstring status = CurrentStatus();
    // The box paints its icon some time after it shows (seconds on an emulated machine): compare until
    // the icon is one of the system's, or the command's time is up.
    std::string iconDetail;
    std::string icon = ui::MessageBoxIcon(box, iconDetail);
    while (icon == "unknown" && NowMs() < deadline && IsWindow(box)) {
        Sleep(50);  // each look draws four icons: leave the box the processor to paint
        icon = ui::MessageBoxIcon(box, iconDetail);
    }
    HWND text = ui::ChildByClassAndId(box, L"Static", ui::kBoxTextId);
    std::string buttons = "[";
    for (HWND child : ui::Children(box)) {
        if (ui::ClassOf(child) == L"Button" && IsWindowVisible(child)) {
            if (buttons.size() > 1) buttons += ',';
            buttons += "{\"id\":" + std::to_string(ui::IdOf(child)) +
                       ",\"text\":" + JsonString(ui::TextOf(child)) + "}";
        }
    }
    buttons += "]";
    bool pressed = false;
    if (pressOk) {
        HWND ok = ui::ChildByClassAndId(box, L"Button", IDOK);
        if (ok) {
            PostMessageW(ok, BM_CLICK, 0, 0);
            WaitGone(box, kDefaultTimeoutMs);
            pressed = !IsWindow(box) || !IsWindowVisible(box);
        }
    }
    Emit(Reply(cmd, !pressOk || pressed)
             .Str("caption", ui::TextOf(box))
             .Str("text", text ? ui::TextOf(text) : std::wstring())
             .Str("icon", icon)
             .Str("icon_detail", iconDetail)
             .Raw("buttons", buttons)
             .Bool("dialog_visible", dialogVisible)
             .Str("status", status)
             .Bool("pressed", pressed));
}

void CmdNoWindow(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    const double deadline = NowMs() + ArgMs(args, 1, 1000);
    while (NowMs() < deadline) {
        HWND dlg = MainDialog();
        for (HWND hwnd : ui::TopLevelWindows(g_target.pid)) {
            if (hwnd != dlg && IsWindowVisible(hwnd) && ui::IsDialogClass(hwnd)) {
                return Emit(Reply(cmd, false)
                                .Str("error", "another window appeared")
                                .Str("caption", ui::TextOf(hwnd)));
            }
        }
        Sleep(kPollMs);
    }
    Emit(Reply(cmd, true));
}

void CmdKey(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    if (args.size() < 2) return Fail(cmd, "key missing");
    WORD vk = 0;
    if (args[1] == L"enter") vk = VK_RETURN;
    if (args[1] == L"escape") vk = VK_ESCAPE;
    if (args[1] == L"space") vk = VK_SPACE;
    if (!vk) return Fail(cmd, "unknown key");
    HWND dlg = MainDialog();
    if (!dlg) return Fail(cmd, "no main dialog");
    const bool realInput = args.size() > 2 && args[2] == L"input";
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(dlg, nullptr), &info);
    HWND focus = info.hwndFocus ? info.hwndFocus : dlg;
    if (realInput) {
        // Through the system's input queue, as a keyboard would: it reaches whatever has the focus.
        SetForegroundWindow(dlg);
        INPUT in[2] = {};
        in[0].type = in[1].type = INPUT_KEYBOARD;
        in[0].ki.wVk = in[1].ki.wVk = vk;
        in[1].ki.dwFlags = KEYEVENTF_KEYUP;
        SendInput(2, in, sizeof(INPUT));
    } else {
        const UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
        PostMessageW(focus, WM_KEYDOWN, vk, static_cast<LPARAM>(1 | (scan << 16)));
        PostMessageW(focus, WM_KEYUP, vk, static_cast<LPARAM>(1 | (scan << 16) | 0xC0000000u));
    }
    Emit(Reply(cmd, true).Str("focus_class", ui::ClassOf(focus)).Int("focus_id", ui::IdOf(focus)));
}

// A mouse click where a person would click: the close box of the caption. The window itself confirms the
// spot is its close box before the click, so a click elsewhere cannot pass for one.
bool ClickCloseBox(HWND dlg, std::string& why) {
    RECT rc{};
    GetWindowRect(dlg, &rc);
    const int frame = GetSystemMetrics(SM_CXDLGFRAME);
    const POINT pt{rc.right - frame - GetSystemMetrics(SM_CXSIZE) / 2,
                   rc.top + GetSystemMetrics(SM_CYDLGFRAME) + GetSystemMetrics(SM_CYCAPTION) / 2};
    DWORD_PTR hit = 0;
    SendMessageTimeoutW(dlg, WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y), SMTO_ABORTIFHUNG, 2000, &hit);
    if (hit != HTCLOSE) {
        why = "no close box at " + std::to_string(pt.x) + "," + std::to_string(pt.y) + " (hit test " +
              std::to_string(hit) + ")";
        return false;
    }
    // Right after a modal window of the program closes, the dialog is enabled and activated again a
    // moment later; a click before that is swallowed.
    const double deadline = NowMs() + 5000;
    while (NowMs() < deadline && !(IsWindowEnabled(dlg) && GetForegroundWindow() == dlg)) {
        SetForegroundWindow(dlg);
        Sleep(kPollMs);
    }
    SetCursorPos(pt.x, pt.y);
    // A hand takes a moment from the last window to the close box; wine also needs one after a modal
    // window closes, or the press is lost.
    Sleep(kHandTravelMs);
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_MOUSE;
    in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, in, sizeof(INPUT));
    return true;
}

void CmdClose(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    HWND dlg = MainDialog();
    if (!dlg) return Fail(cmd, "no main dialog");
    const std::wstring how = args.size() > 1 ? args[1] : L"sc";
    if (how == L"box") {
        std::string why;
        if (!ClickCloseBox(dlg, why)) return Fail(cmd, why);
    } else if (how == L"wm") {
        PostMessageW(dlg, WM_CLOSE, 0, 0);
    } else {
        PostMessageW(dlg, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    Emit(Reply(cmd, true).Str("how", how));
}

void CmdWaitExit(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    if (!g_target.process) return Fail(cmd, "no process");
    if (WaitForSingleObject(g_target.process, ArgMs(args, 1, kDefaultTimeoutMs)) != WAIT_OBJECT_0) {
        return Fail(cmd, "still running");
    }
    DWORD code = 0;
    GetExitCodeProcess(g_target.process, &code);
    Emit(Reply(cmd, true).Int("exit_code", code));
}

void CmdHold(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    if (args.size() < 2) return Fail(cmd, "path missing");
    if (g_heldFile != INVALID_HANDLE_VALUE) CloseHandle(g_heldFile);
    g_heldFile = CreateFileW(args[1].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_heldFile == INVALID_HANDLE_VALUE)
        return Fail(cmd, "open failed: " + std::to_string(GetLastError()));
    Emit(Reply(cmd, true));
}

void ReleaseHeldMutex() {
    if (g_heldMutex == nullptr) return;
    if (g_ownsMutex) ReleaseMutex(g_heldMutex);
    CloseHandle(g_heldMutex);
    g_heldMutex = nullptr;
    g_ownsMutex = false;
}

DWORD WINAPI TakeAndEnd(LPVOID mutex) {
    return WaitForSingleObject(static_cast<HANDLE>(mutex), 0);
}

// Made with the system's calls alone, so that the name a program of ours locks is checked from outside it.
// The handle stays open: an abandoned mutex stays abandoned only while some handle keeps it alive.
void CmdLock(const std::wstring& cmd, const std::vector<std::wstring>& args) {
    if (args.size() < 2) return Fail(cmd, "name missing");
    ReleaseHeldMutex();
    g_heldMutex = CreateMutexW(nullptr, FALSE, args[1].c_str());
    if (g_heldMutex == nullptr) return Fail(cmd, "CreateMutex failed: " + std::to_string(GetLastError()));
    DWORD wait = WAIT_FAILED;
    if (args.size() > 2 && args[2] == L"abandon") {
        HANDLE thread = CreateThread(nullptr, 0, TakeAndEnd, g_heldMutex, 0, nullptr);
        if (thread == nullptr) return Fail(cmd, "CreateThread failed");
        WaitForSingleObject(thread, INFINITE);
        GetExitCodeThread(thread, &wait);
        CloseHandle(thread);
    } else {
        wait = WaitForSingleObject(g_heldMutex, 0);
        g_ownsMutex = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    Emit(Reply(cmd, wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED).Int("wait", wait));
}

bool Run(const std::vector<std::wstring>& args) {
    const std::wstring& cmd = args[0];
    if (cmd == L"launch") {
        CmdLaunch(cmd, args);
    } else if (cmd == L"attach") {
        CmdAttach(cmd, args);
    } else if (cmd == L"wait-dialog") {
        CmdWaitDialog(cmd, args);
    } else if (cmd == L"watch") {
        CmdWatch(cmd, args);
    } else if (cmd == L"status") {
        Emit(Reply(cmd, MainDialog() != nullptr).Str("text", CurrentStatus()));
    } else if (cmd == L"wait-status") {
        CmdWaitStatus(cmd, args, false);
    } else if (cmd == L"wait-prefix") {
        CmdWaitStatus(cmd, args, true);
    } else if (cmd == L"texts") {
        CmdTexts(cmd);
    } else if (cmd == L"click") {
        CmdClick(cmd, args);
    } else if (cmd == L"file-open") {
        CmdFileOpen(cmd, args);
    } else if (cmd == L"file-cancel") {
        CmdFileCancel(cmd, args);
    } else if (cmd == L"box") {
        CmdBox(cmd, args, false);
    } else if (cmd == L"box-ok") {
        CmdBox(cmd, args, true);
    } else if (cmd == L"no-window") {
        CmdNoWindow(cmd, args);
    } else if (cmd == L"key") {
        CmdKey(cmd, args);
    } else if (cmd == L"close") {
        CmdClose(cmd, args);
    } else if (cmd == L"wait-exit") {
        CmdWaitExit(cmd, args);
    } else if (cmd == L"alive") {
        HWND dlg = MainDialog();
        Emit(Reply(cmd, true)
                 .Bool("running", ProcessRunning())
                 .Bool("dialog_visible", dlg && IsWindowVisible(dlg))
                 .Str("status", CurrentStatus()));
    } else if (cmd == L"hold") {
        CmdHold(cmd, args);
    } else if (cmd == L"release") {
        if (g_heldFile != INVALID_HANDLE_VALUE) CloseHandle(g_heldFile);
        g_heldFile = INVALID_HANDLE_VALUE;
        Emit(Reply(cmd, true));
    } else if (cmd == L"lock") {
        CmdLock(cmd, args);
    } else if (cmd == L"unlock") {
        ReleaseHeldMutex();
        Emit(Reply(cmd, true));
    } else if (cmd == L"windows") {
        Emit(Reply(cmd, g_target.pid != 0).Raw("windows", ui::DescribeWindows(g_target.pid)));
    } else if (cmd == L"sleep") {
        Sleep(ArgMs(args, 1, 0));
        Emit(Reply(cmd, true));
    } else if (cmd == L"kill") {
        const bool killed = ProcessRunning() && TerminateProcess(g_target.process, 1);
        Emit(Reply(cmd, true).Bool("killed", killed));
    } else if (cmd == L"quit") {
        Emit(Reply(cmd, true));
        return false;
    } else {
        Fail(cmd, "unknown command");
    }
    return true;
}

std::vector<std::wstring> Split(const std::wstring& line) {
    std::vector<std::wstring> words;
    std::wstring word;
    bool quoted = false;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const wchar_t c = line[i];
        if (quoted) {
            if (c == L'\\' && i + 1 < line.size() && line[i + 1] == L'"') {
                word += L'"';
                ++i;
            } else if (c == L'"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == L'"') {
            quoted = inWord = true;
        } else if (c == L' ' || c == L'\t' || c == L'\r') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

bool RunLine(const std::wstring& line) {
    const std::vector<std::wstring> args = Split(line);
    if (args.empty() || args[0][0] == L'#') return true;
    return Run(args);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    QueryPerformanceFrequency(&g_frequency);
    QueryPerformanceCounter(&g_start);
    InitializeCriticalSection(&g_watchLock);
    Emit(JsonLine("event", "ready").Num("t", 0.0));

    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            if (!RunLine(argv[i])) break;
        }
    } else {
        // Standard input is a pipe from the harness; read it raw and split lines ourselves.
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        std::string pending;
        char buf[4096];
        DWORD got = 0;
        bool going = true;
        while (going && ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
            pending.append(buf, got);
            size_t nl;
            while (going && (nl = pending.find('\n')) != std::string::npos) {
                going = RunLine(Wide(pending.substr(0, nl)));
                pending.erase(0, nl + 1);
            }
        }
    }

    if (g_watchThread) {
        InterlockedExchange(&g_stopWatch, 1);
        WaitForSingleObject(g_watchThread, 1000);
    }
    return 0;
}
