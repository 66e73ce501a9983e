#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "cli/console.h"

namespace {
std::atomic<int> g_presses{0};
// Kept for the handler, which may only use what is async-signal-safe: write(2) of a ready buffer.
std::string g_message;
struct sigaction g_previous {};

void OnInterrupt(int) {
    if (g_presses.fetch_add(1) == 0 && !g_message.empty()) {
        ssize_t written = write(STDERR_FILENO, g_message.data(), g_message.size());
        (void)written;
    }
}
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

class SignalInterrupts final : public InterruptSource {
  public:
    void Arm(const std::string& firstPressMessage) override {
        g_message = firstPressMessage;
        g_presses = 0;
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        // Restarted system calls: a press must not cut a read of the terminal or a transfer short.
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &g_previous);
    }
    void Disarm() override { sigaction(SIGINT, &g_previous, nullptr); }
    int Presses() const override { return g_presses.load(); }
};
}  // namespace

Console& SystemConsole() {
    static SignalInterrupts interrupts;
    static Console console{
        std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) == 1, isatty(STDERR_FILENO) == 1, interrupts};
    return console;
}
