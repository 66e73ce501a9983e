// The update's observers on a console.
//
// PhaseRecorder: what a report needs of a run, whatever shows it: each phase with its status texts and
// its duration, the last status and the run's time. It passes every event on to the display it wraps.
//
// ConsoleProgress: one run shown on a console, on the error stream.
// - Bar (a terminal): one line redrawn in place: the phase, the percent, the elapsed and the remaining
//   time, measured against the protocol's wait floor (exact to within the bus time).
// - Lines: each phase's message and the final text on a line of its own, and a line at every further 10 %
//   of the floor; the running counters ("Program... 42") show only through those.
// - Quiet: nothing.
// - StopRequested answers true from the second interrupt on. OnBusyBegin/End hold a fw::BusyScope, so that
//   waits are precise on Windows.
//
// ProgressBoard: several runs side by side on one console, one row per device in a fixed order.
// - Bar (a terminal): rows redrawn in place (at most every BOARD_REDRAW_MS), each with the device, its
//   phase, percent, block k of n (or settle step k of n) and the time remaining; messages above them.
// - Lines: ConsoleProgress's lines with the device's id in front; no line is ever cut by another.
// - Quiet: nothing but messages.
// - StopRequested of a row answers true from the second interrupt on; on a terminal the first shows the
//   warning given to WarnAtFirstPress, once for all rows.
// - Each row's observer is called from its run's thread; the board serialises what reaches the stream. It
//   holds no BusyScope: the program holds one around all runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/update_observer.h"
#include "framework/clock.h"

class InterruptSource;

enum class ProgressStyle { Bar, Lines, Quiet };
// How a run is shown: nothing with --quiet, a bar redrawn in place on a terminal, else a line per step.
ProgressStyle ProgressStyleFor(bool quiet, bool errIsTerminal);

// The board redraws at most this often: a person cannot read faster, and eight runs would otherwise
// redraw eight rows at every block.
constexpr std::uint32_t BOARD_REDRAW_MS = 100;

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

// How far a run has come, measured against the protocol's wait floor of its image and bus.
class FloorTracker {
  public:
    FloorTracker(std::uint32_t imageSize, std::uint32_t pauseMs);

    void Phase(UpdatePhase phase);

    std::uint64_t FloorMs() const { return m_floorMs; }
    std::uint64_t DoneMs() const;
    unsigned Percent() const { return static_cast<unsigned>(DoneMs() * 100 / m_floorMs); }
    UpdatePhase CurrentPhase() const { return m_phase; }
    std::uint32_t BlocksDone() const { return m_blocksDone; }
    std::uint32_t Blocks() const { return m_blocks; }

    // The line-per-step display's rule, the same for one run and for each row of several: a line for every
    // status text but the running counters, and one each time another tenth of the floor is done. Each
    // records its event and answers the line to write, or empty.
    std::string StatusLine(const std::string& text, StatusKind kind);
    std::string BlockLine(std::uint32_t k, std::uint32_t n);

  private:
    // True once per tenth of the floor, the first time it is done.
    bool PassedTenth();

    std::uint32_t m_size;
    std::uint32_t m_pauseMs;
    std::uint64_t m_floorMs;
    UpdatePhase m_phase = UpdatePhase::BootEntry;
    bool m_statusInPhase = false;
    std::uint32_t m_blocksDone = 0;
    std::uint32_t m_blocks = 0;
    unsigned m_lastTenth = 0;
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
    void Show(const std::string& line);
    void Draw();

    std::ostream& m_err;
    ProgressStyle m_style;
    InterruptSource& m_interrupts;
    FloorTracker m_floor;
    std::optional<fw::BusyScope> m_busy;
    std::string m_lastStatus;
    std::uint64_t m_startMicros = 0;
    bool m_barShown = false;
};

class ProgressBoard {
  public:
    ProgressBoard(std::ostream& err, ProgressStyle style, InterruptSource& interrupts);
    ~ProgressBoard();
    ProgressBoard(const ProgressBoard&) = delete;
    ProgressBoard& operator=(const ProgressBoard&) = delete;

    // A row for device `id` (before Start): the observer its run reports to.
    UpdateObserver& AddRow(const std::string& id, std::uint32_t imageSize, std::uint32_t pauseMs);
    // Draws the rows (on a terminal); rows say "waiting" until their run begins.
    void Start();
    // A line above the rows.
    void Message(const std::string& text);
    // A row's last words ("updated", "failed: ...").
    void Finish(std::size_t row, const std::string& text);
    // On a terminal, `text` goes above the rows once, when a run first finds the interrupt key pressed
    // (the rows would hide a warning written straight to the stream).
    void WarnAtFirstPress(std::string text) { m_firstPressWarning = std::move(text); }
    // Draws the rows once more as they ended; the cursor stays below them.
    void Close();

  private:
    class Row;
    friend class Row;
    void RowChanged(bool force);
    void Line(const std::string& line);
    void DrawRows();

    std::ostream& m_err;
    ProgressStyle m_style;
    InterruptSource& m_interrupts;
    std::vector<std::unique_ptr<Row>> m_rows;
    std::size_t m_idWidth = 0;
    std::mutex m_lock;
    std::string m_firstPressWarning;
    std::atomic<bool> m_warned{false};
    bool m_drawn = false;
    std::uint64_t m_lastDrawMicros = 0;
};

// "1:05" for 65 seconds.
std::string MinutesSeconds(std::uint64_t ms);
