#include <windows.h>

#include <io.h>

#include <atomic>
#include <iostream>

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

class ConsoleInterrupts final : public InterruptSource {
  public:
    void Arm(const std::string& firstPressMessage) override {
        g_message = firstPressMessage;
        g_presses = 0;
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
    void Disarm() override { SetConsoleCtrlHandler(OnConsoleControl, FALSE); }
    int Presses() const override { return g_presses.load(); }
};
}  // namespace

Console& SystemConsole() {
    SetConsoleOutputCP(CP_UTF8);
    static ConsoleInterrupts interrupts;
    static Console console{std::cin, std::cout, std::cerr, _isatty(0) != 0, _isatty(2) != 0, interrupts};
    return console;
}
