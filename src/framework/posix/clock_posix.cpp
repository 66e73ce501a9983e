// The real clock on a POSIX host, for the console program: waits on the monotonic clock, never shorter
// than asked and as little longer as the machine allows; or, once UseVirtualTime was called, virtual time
// as in the tests.
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "framework/clock.h"
#include "framework/sleep_lateness.h"
#include "framework/virtual_time.h"

namespace {

constexpr std::uint64_t kMicrosPerSecond = 1000000;
constexpr long kNanosPerMicro = 1000;

// A sleep may wake up late; the last stretch of every wait is spun instead (see sleep_lateness.h).
constexpr std::int64_t kSleepLateFirstMicros = 500;
constexpr std::int64_t kSleepLateFloorMicros = 50;
constexpr std::int64_t kSleepLateCeilingMicros = 2000;
constexpr std::int64_t kSpinGuardMicros = 100;

thread_local fw::SleepLateness t_sleepLate(kSleepLateFirstMicros, kSleepLateFloorMicros,
                                           kSleepLateCeilingMicros);

std::uint64_t MonotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * kMicrosPerSecond +
           static_cast<std::uint64_t>(now.tv_nsec / kNanosPerMicro);
}

}  // namespace

namespace fw {

void SleepMs(std::uint32_t ms) {
    if (ms == 0 || VirtualTime::Advance(ms)) return;
    const std::uint64_t deadline = MonotonicMicros() + static_cast<std::uint64_t>(ms) * 1000;
    const std::uint64_t margin = static_cast<std::uint64_t>(t_sleepLate.Micros() + kSpinGuardMicros);
    if (deadline > MonotonicMicros() + margin) {
        // An absolute wake-up time: a signal that interrupts the sleep (Ctrl-C) must not shorten the wait.
        const std::uint64_t wake = deadline - margin;
        timespec at{};
        at.tv_sec = static_cast<time_t>(wake / kMicrosPerSecond);
        at.tv_nsec = static_cast<long>(wake % kMicrosPerSecond) * kNanosPerMicro;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        t_sleepLate.Learn(static_cast<std::int64_t>(MonotonicMicros()) - static_cast<std::int64_t>(wake));
    }
    // The last stretch is spun: a wait must never end early, and ending late adds up over the thousands
    // of waits of an update.
    while (MonotonicMicros() < deadline) {
    }
}

std::uint64_t NowMicros() {
    return VirtualTime::On() ? VirtualTime::Micros() : MonotonicMicros();
}

// A console has no window to keep painted, and Linux's sleeps are not bound to a coarse tick.
BusyScope::BusyScope() = default;
BusyScope::~BusyScope() = default;

}  // namespace fw
