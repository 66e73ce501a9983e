// Waits on the real clock, and what a long operation that holds the user-interface thread asks of Windows:
// a finer timer, a window that keeps painting, input that is dropped rather than handled later.
#include <windows.h>

#include "framework/win32/win32_internal.h"

#include <cstdint>

#include "framework/clock.h"
#include "framework/sleep_lateness.h"
#include "framework/system_dll.h"
#include "framework/virtual_time.h"

namespace {

// While an update runs the fixed waits of 5 ms and 10 ms must not be stretched to the default system tick
// of about 15.6 ms.
constexpr UINT kBusyTimerResolutionMs = 1;

// A Sleep may end up to one tick late: 1 ms with the raised resolution, up to 15.6 ms without. The last
// stretch of a wait is therefore spun on the performance counter, so that a wait ends within a fraction of
// a millisecond of its deadline. How late a Sleep really ends is learnt from the sleeps themselves: where
// sleeps are precise (wine on Linux) the spun stretch shrinks to a fraction of a millisecond, which keeps
// the thread from being preempted in the middle of a spin on a loaded machine.
// Each estimate is held below a ceiling: a sleep made late by preemption rather than by the timer must not
// turn the next waits into long spins (which would then teach nothing, having no sleep in them).
constexpr std::int64_t kSleepLateFineMicros = 2000;  // first guess with the raised resolution
constexpr std::int64_t kSleepLateFineCeilingMicros = 3000;
constexpr std::int64_t kSleepLateCoarseMicros = 16000;  // first guess and ceiling with the default tick
constexpr std::int64_t kSleepLateFloorMicros = 200;
constexpr std::int64_t kSpinGuardMicros = 250;  // added to the estimate: a Sleep may be later than any seen

// While busy, the longest sleep between two looks at the queue: an uncovered window is repainted within
// this time, and Windows sees the thread take messages far more often than its five-second hang limit.
constexpr DWORD kBusySleepSliceMs = 10;

// Bounds one pump: a window that never validates must not keep a wait from ending.
constexpr int kMaxMessagesPerPump = 256;

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerMilli = 1000;

std::int64_t CounterFrequency() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? f.QuadPart : 1;
    }();
    return frequency;
}

std::int64_t CounterNow() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Split so that neither product can overflow, whatever the counter's frequency.
std::int64_t TicksToMicros(std::int64_t ticks) {
    const std::int64_t f = CounterFrequency();
    return ticks / f * kMicrosPerSecond + ticks % f * kMicrosPerSecond / f;
}

std::int64_t MillisToTicksRoundedUp(std::uint32_t ms) {
    const std::int64_t f = CounterFrequency();
    return static_cast<std::int64_t>(ms / 1000) * f + (static_cast<std::int64_t>(ms % 1000) * f + 999) / 1000;
}

typedef UINT(WINAPI* PFN_timePeriod)(UINT);

struct TimerCalls {
    PFN_timePeriod begin = nullptr;
    PFN_timePeriod end = nullptr;
};

// winmm.dll is not one of Windows' known DLLs: importing it would let a copy beside the program be loaded
// in its place, so it is loaded from the system folder at run time.
const TimerCalls& Timer() {
    static const TimerCalls calls = [] {
        TimerCalls loaded;
        auto winmm = static_cast<HMODULE>(fw::LoadSystemDll(L"winmm.dll"));
        loaded.begin = fw::SystemDllCall<PFN_timePeriod>(winmm, "timeBeginPeriod");
        loaded.end = fw::SystemDllCall<PFN_timePeriod>(winmm, "timeEndPeriod");
        if (loaded.begin == nullptr || loaded.end == nullptr) loaded = TimerCalls{};
        return loaded;
    }();
    return calls;
}

int g_nBusyScopes = 0;
bool g_bResolutionRaised = false;

// How late a Sleep ends, per timer resolution.
// Learnt per thread: threads that wait side by side share no state.
thread_local fw::SleepLateness t_sleepLateFine(kSleepLateFineMicros, kSleepLateFloorMicros,
                                               kSleepLateFineCeilingMicros);
thread_local fw::SleepLateness t_sleepLateCoarse(kSleepLateCoarseMicros, kSleepLateFloorMicros,
                                                 kSleepLateCoarseMicros);

fw::SleepLateness& SleepLateEstimate(bool fine) {
    return fine ? t_sleepLateFine : t_sleepLateCoarse;
}

// Keeps the windows of this thread painted without handling any input. One look at the queue decides what
// there is to do, so that a pump with nothing queued costs two calls. The PeekMessage call also delivers
// messages sent by other threads and shows Windows that the thread still takes messages.
void PumpWhileBusy() {
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD queued = HIWORD(GetQueueStatus(QS_INPUT | QS_POSTMESSAGE | QS_PAINT | QS_TIMER));
    if ((queued & (QS_INPUT | QS_POSTMESSAGE)) != 0) fw::win32::DropQueuedInput();
    if ((queued & QS_PAINT) != 0)
        for (int i = 0; i < kMaxMessagesPerPump && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_PAINT);
             ++i)
            DispatchMessageW(&msg);
    if ((queued & QS_TIMER) != 0)
        for (int i = 0; i < kMaxMessagesPerPump && PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE);
             ++i)
            DispatchMessageW(&msg);
}

}  // namespace

namespace fw::win32 {

bool IsBusy() {
    return g_nBusyScopes > 0;
}

void DropQueuedInput() {
    struct Range {
        UINT first;
        UINT last;
    };
    static constexpr Range kInput[] = {
        {WM_KEYFIRST, WM_KEYLAST},
        {WM_MOUSEFIRST, WM_MOUSELAST},
        // Clicks on the caption and its buttons: a queued click on the close box would close the dialog
        // once the operation is over.
        {WM_NCMOUSEMOVE, WM_NCXBUTTONDBLCLK},
        // Clicks and commands posted by other programs (a UI driver, an accessibility tool) act like input:
        // a click on "Update" posted during a run must not start a second run after it.
        {BM_CLICK, BM_CLICK},
        {WM_COMMAND, WM_SYSCOMMAND},
        {WM_CLOSE, WM_CLOSE},
    };
    MSG msg{};
    for (const Range& range : kInput)
        for (int i = 0;
             i < kMaxMessagesPerPump && PeekMessageW(&msg, nullptr, range.first, range.last, PM_REMOVE);
             ++i) {
        }
}

}  // namespace fw::win32

namespace fw {

void SleepMs(std::uint32_t ms) {
    if (ms == 0 || VirtualTime::Advance(ms)) return;
    const std::int64_t deadline = CounterNow() + MillisToTicksRoundedUp(ms);
    for (;;) {
        const bool busy = win32::IsBusy();
        const bool fine = busy && g_bResolutionRaised;
        const std::int64_t margin = SleepLateEstimate(fine).Micros() + kSpinGuardMicros;
        // Work that could run past the deadline (a pump, a sleep) happens only while there is time for it;
        // the last stretch is spun.
        if (TicksToMicros(deadline - CounterNow()) < margin + kMicrosPerMilli) break;
        if (busy) {
            PumpWhileBusy();
            if (TicksToMicros(deadline - CounterNow()) < margin + kMicrosPerMilli) break;
        }
        const std::int64_t before = CounterNow();
        DWORD slice = static_cast<DWORD>((TicksToMicros(deadline - before) - margin) / kMicrosPerMilli);
        if (busy && slice > kBusySleepSliceMs) slice = kBusySleepSliceMs;
        Sleep(slice);
        SleepLateEstimate(fine).Learn(TicksToMicros(CounterNow() - before) -
                                      static_cast<std::int64_t>(slice) * kMicrosPerMilli);
    }
    while (CounterNow() < deadline) YieldProcessor();
}

std::uint64_t NowMicros() {
    if (VirtualTime::On()) return VirtualTime::Micros();
    return static_cast<std::uint64_t>(TicksToMicros(CounterNow()));
}

BusyScope::BusyScope() {
    if (g_nBusyScopes++ == 0) {
        const TimerCalls& timer = Timer();
        g_bResolutionRaised = timer.begin != nullptr && timer.begin(kBusyTimerResolutionMs) == 0;
    }
}

BusyScope::~BusyScope() {
    if (--g_nBusyScopes != 0) return;
    if (g_bResolutionRaised) Timer().end(kBusyTimerResolutionMs);
    g_bResolutionRaised = false;
    // Input that arrived after the last wait of the operation must not act once it is over either.
    win32::DropQueuedInput();
}

}  // namespace fw
