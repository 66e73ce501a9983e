// The real clock on a POSIX host, for the console program: waits on the monotonic clock, never shorter
// than asked; or, once UseVirtualTime was called, virtual time as in the tests.
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "framework/clock.h"

namespace {

constexpr std::uint64_t kMicrosPerSecond = 1000000;
constexpr long kNanosPerMicro = 1000;
constexpr long kNanosPerMilli = 1000000;

bool g_bVirtual = false;
std::uint64_t g_virtualMicros = 0;

std::uint64_t MonotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * kMicrosPerSecond +
           static_cast<std::uint64_t>(now.tv_nsec / kNanosPerMicro);
}

}  // namespace

namespace fw {

void UseVirtualTime() {
    g_bVirtual = true;
}

void SleepMs(std::uint32_t ms) {
    if (ms == 0) return;
    if (g_bVirtual) {
        g_virtualMicros += static_cast<std::uint64_t>(ms) * 1000;
        return;
    }
    // An absolute deadline: a signal that interrupts the sleep (Ctrl-C) must not shorten the wait.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * kNanosPerMilli;
    if (deadline.tv_nsec >= 1000 * kNanosPerMilli) {
        deadline.tv_nsec -= 1000 * kNanosPerMilli;
        ++deadline.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

std::uint64_t NowMicros() {
    return g_bVirtual ? g_virtualMicros : MonotonicMicros();
}

// A console has no window to keep painted, and Linux's sleeps are not bound to a coarse tick.
BusyScope::BusyScope() = default;
BusyScope::~BusyScope() = default;

}  // namespace fw
