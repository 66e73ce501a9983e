// The update's observers on a console.
//
// PhaseRecorder: what a report needs of a run, whatever shows it: each phase with its status texts and
// its duration, the last status and the run's time. It passes every event on to the display it wraps.
//
// ConsoleProgress: one run shown on a console: a one-line bar on a terminal, plain lines otherwise, or
// nothing (quiet).
// - Bar: one line on the error stream, redrawn in place: the phase, the percent, the elapsed time and the
//   remaining time. Percent and remaining time come from the protocol's wait floor (the update cannot go
//   faster than its waits), so the remaining time is exact to within the bus time.
// - Lines: each status text that is a phase's message or the final text on a line of its own, and a line
//   each time another 10 % of the floor is done. The running counters ("Program... 42") are shown only
//   through those lines.
// - Quiet: nothing.
// - StopRequested answers true from the second interrupt on.
// - OnBusyBegin/End hold a fw::BusyScope, so that waits are precise on Windows.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/update_observer.h"
#include "framework/clock.h"

class InterruptSource;

enum class ProgressStyle { Bar, Lines, Quiet };

struct PhaseRecord {
    UpdatePhase phase;
    std::vector<std::string> texts;  // UTF-8
    std::uint64_t startMicros = 0;
    std::uint64_t endMicros = 0;
};

class PhaseRecorder final : public UpdateObserver {
  public:
    explicit PhaseRecorder(UpdateObserver& display) : m_display(display) {}

    void OnStatus(const wchar_t* text, StatusKind kind) override;
    void OnBusyBegin() override;
    void OnBusyEnd() override;
    void OnPhase(UpdatePhase phase) override;
    void OnBlock(UpdatePhase pass, std::uint32_t k, std::uint32_t n) override {
        m_display.OnBlock(pass, k, n);
    }
    bool StopRequested() override { return m_display.StopRequested(); }

    const std::vector<PhaseRecord>& Phases() const { return m_phases; }
    const std::string& LastStatus() const { return m_lastStatus; }
    std::uint64_t ElapsedMicros() const { return m_endMicros - m_startMicros; }

  private:
    UpdateObserver& m_display;
    std::vector<PhaseRecord> m_phases;
    std::vector<std::string> m_early;  // texts before the first phase
    std::string m_lastStatus;
    std::uint64_t m_startMicros = 0;
    std::uint64_t m_endMicros = 0;
};

class ConsoleProgress final : public UpdateObserver {
  public:
    ConsoleProgress(std::ostream& err, ProgressStyle style, InterruptSource& interrupts,
                    std::uint32_t imageSize, std::uint32_t pauseMs);

    void OnStatus(const wchar_t* text, StatusKind kind) override;
    void OnBusyBegin() override;
    void OnBusyEnd() override;
    void OnPhase(UpdatePhase phase) override;
    void OnBlock(UpdatePhase pass, std::uint32_t k, std::uint32_t n) override;
    bool StopRequested() override;

  private:
    void Draw();
    std::uint64_t FloorDoneMs() const;

    std::ostream& m_err;
    ProgressStyle m_style;
    InterruptSource& m_interrupts;
    std::uint32_t m_size;
    std::uint32_t m_pauseMs;
    std::uint64_t m_floorMs;
    std::optional<fw::BusyScope> m_busy;
    std::string m_lastStatus;
    UpdatePhase m_phase = UpdatePhase::BootEntry;
    bool m_statusInPhase = false;
    std::uint32_t m_blocksDone = 0;
    unsigned m_lastTenth = 0;
    std::uint64_t m_startMicros = 0;
    bool m_barShown = false;
};

// "1:05" for 65 seconds.
std::string MinutesSeconds(std::uint64_t ms);
