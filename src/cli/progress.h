// The update's observer on a console: a one-line bar on a terminal, plain lines otherwise, or nothing
// (quiet); and the record of every phase (its status texts and duration) for the report.
//
// Contract
// - Bar: one line on standard error, redrawn in place: the phase, the percent, the elapsed time and the
//   remaining time. Percent and remaining time come from the protocol's wait floor (the update cannot go
//   faster than its waits), so the remaining time is exact to within the bus time.
// - Lines: each status text that is not a counter ("Program... 42", "Waiting ... 7") on a line of its own,
//   and a line each time another 10 % of the floor is done.
// - Quiet: nothing.
// - StopRequested answers true from the second Ctrl-C on (console.h counts them).
// - OnBusyBegin/End hold a fw::BusyScope, so that waits are precise on Windows.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/update_observer.h"
#include "framework/clock.h"

enum class ProgressStyle { Bar, Lines, Quiet };

struct PhaseRecord {
    UpdatePhase phase;
    std::vector<std::string> texts;  // UTF-8
    std::uint64_t startMicros = 0;
    std::uint64_t endMicros = 0;
};

class ConsoleProgress final : public UpdateObserver {
  public:
    ConsoleProgress(std::ostream& err, ProgressStyle style, std::uint32_t imageSize, std::uint32_t pauseMs);

    void OnStatus(const wchar_t* text) override;
    void OnBusyBegin() override;
    void OnBusyEnd() override;
    void OnPhase(UpdatePhase phase) override;
    void OnBlock(UpdatePhase pass, std::uint32_t k, std::uint32_t n) override;
    bool StopRequested() override;

    const std::vector<PhaseRecord>& Phases() const { return m_phases; }
    const std::string& LastStatus() const { return m_lastStatus; }
    std::uint64_t ElapsedMicros() const { return m_endMicros - m_startMicros; }

  private:
    void Draw();
    std::uint64_t FloorDoneMs() const;
    static bool IsCounter(const std::string& text);

    std::ostream& m_err;
    ProgressStyle m_style;
    std::uint32_t m_size;
    std::uint32_t m_pauseMs;
    std::uint64_t m_floorMs;
    std::optional<fw::BusyScope> m_busy;
    std::vector<PhaseRecord> m_phases;
    std::vector<std::string> m_early;  // texts before the first phase
    std::string m_lastStatus;
    UpdatePhase m_phase = UpdatePhase::BootEntry;
    bool m_statusInPhase = false;
    std::uint32_t m_blocksDone = 0;
    std::uint32_t m_blocksTotal = 0;
    unsigned m_lastTenth = 0;
    std::uint64_t m_startMicros = 0;
    std::uint64_t m_endMicros = 0;
    bool m_barShown = false;
};

// "1:05" for 65 seconds.
std::string MinutesSeconds(std::uint64_t ms);
