#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdio>

#include "cli/console.h"

namespace {
std::atomic<int> g_presses{0};
std::string g_message;

// Windows runs this on a thread of its own: it counts, writes the warning once, and tells Windows the
// press was handled so that the process is not ended.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (g_presses.fetch_add(1) == 0 && !g_message.empty()) {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_message.data(), static_cast<DWORD>(g_message.size()),
                  &written, nullptr);
    }
    return TRUE;
}
}  // namespace

void PrepareConsole() {
    SetConsoleOutputCP(CP_UTF8);
}

bool IsTerminal(int stream) {
    return _isatty(stream) != 0;
}

void InstallInterruptHandler(const std::string& firstPressMessage) {
    g_message = firstPressMessage;
    g_presses = 0;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void RemoveInterruptHandler() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

int InterruptCount() {
    return g_presses.load();
}
