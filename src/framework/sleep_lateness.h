// How late a sleep of the system ends, learnt from the sleeps themselves, for the real clocks that spin the
// last stretch of every wait (a wait must never end early, and lateness adds up over an update's thousands
// of waits). Raised at once by a late sleep, lowered slowly by punctual ones, and held between a floor and
// a ceiling, so that one sleep made late by a busy machine does not turn the next waits into long spins.
#pragma once

#include <cstdint>

namespace fw {

class SleepLateness {
  public:
    constexpr SleepLateness(std::int64_t firstMicros, std::int64_t floorMicros, std::int64_t ceilingMicros)
        : m_micros(firstMicros), m_floor(floorMicros), m_ceiling(ceilingMicros) {}

    std::int64_t Micros() const { return m_micros; }

    void Learn(std::int64_t lateMicros) {
        if (lateMicros >= m_micros)
            m_micros = lateMicros;
        else
            m_micros -= (m_micros - lateMicros) / kLoweringDivisor;
        if (m_micros < m_floor) m_micros = m_floor;
        if (m_micros > m_ceiling) m_micros = m_ceiling;
    }

  private:
    static constexpr std::int64_t kLoweringDivisor = 8;
    std::int64_t m_micros;
    std::int64_t m_floor;
    std::int64_t m_ceiling;
};

}  // namespace fw
