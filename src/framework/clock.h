// The one clock of the system: every wait goes through it.
//
// Contract
// - fw::SleepMs(ms) blocks the calling thread for at least `ms` milliseconds; never shorter. A wait of 0
//   returns at once. The Windows backend sleeps for real (tightened to the millisecond, see BusyScope);
//   the headless backend advances a virtual clock by exactly `ms` and returns at once.
// - fw::NowMicros() is a monotonic time in microseconds since an unspecified origin; in the headless
//   backend it is the virtual time, so the sum of the waits of a run can be asserted exactly.
// - fw::BusyScope marks a long operation that holds the user-interface thread (the firmware update).
//   While one exists the Windows backend raises the system timer resolution to 1 ms, keeps the window
//   painting during every wait, drops keyboard and mouse input aimed at the program, and keeps the system
//   from declaring the window "Not Responding". The headless backend only counts the scopes.
// - fw::UseVirtualTime() switches the process to virtual time for good: from then on SleepMs advances
//   NowMicros by exactly the wait and returns at once. The console program calls it for a simulated
//   controller on virtual time; the headless backend is always virtual.
// - fw::AdoptTime(now): a thread started to work beside others calls it first, with the NowMicros() of the
//   thread that started it. In virtual time the thread then keeps a time of its own from there: its waits
//   advance its own time only, as waits side by side take no longer together in real time. In real time
//   it does nothing.
// - fw::AdvanceTime(micros): in virtual time the calling thread's time moves on by `micros`, as a wait
//   finer than a millisecond would (a replayed trace keeps the times it recorded); in real time nothing.
// Thread rules: UseVirtualTime and BusyScope on the main (user-interface) thread, before other threads
// start or after they ended; SleepMs, NowMicros and AdoptTime from any thread. How late sleeps end is
// learnt per thread.
#pragma once

#include <cstdint>

namespace fw {

void SleepMs(std::uint32_t ms);
std::uint64_t NowMicros();
void UseVirtualTime();
void AdoptTime(std::uint64_t micros);
void AdvanceTime(std::uint64_t micros);

class BusyScope {
  public:
    BusyScope();
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

}  // namespace fw
