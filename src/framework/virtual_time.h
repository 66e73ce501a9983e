// Virtual time for the real clocks (clock_posix.cpp, clock_win32.cpp), as clock.h describes it: off until
// Use(), then every thread keeps a time of its own that only its waits advance, from the time it adopted.
// Thread rules: Use() before other threads start; the rest from any thread.
#pragma once

#include <cstdint>

namespace fw {

class VirtualTime {
  public:
    static bool On() { return s_on; }
    static void Use() { s_on = true; }
    static void Adopt(std::uint64_t micros) {
        if (s_on) t_micros = micros;
    }
    // Advances this thread's time by `ms` when virtual time is on; false (nothing done) when it is off.
    static bool Advance(std::uint32_t ms) {
        if (s_on) t_micros += std::uint64_t{ms} * 1000;
        return s_on;
    }
    // Moves this thread's time on by `micros` without a wait (a replay's recorded time); nothing when off.
    static void AdvanceMicros(std::uint64_t micros) {
        if (s_on) t_micros += micros;
    }
    static std::uint64_t Micros() { return t_micros; }

  private:
    // Set before any other thread starts, read by all.
    static inline bool s_on = false;
    static inline thread_local std::uint64_t t_micros = 0;
};

}  // namespace fw
