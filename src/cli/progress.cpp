#include "cli/progress.h"

#include <cstdio>
#include <ostream>

#include "cli/console.h"
#include "core/firmware_update.h"
#include "framework/text.h"

namespace {
constexpr int BAR_WIDTH = 24;
constexpr unsigned PERCENT_STEP = 10;
// The second press stops the run; the first only warns.
constexpr int STOP_PRESSES = 2;
}  // namespace

std::string MinutesSeconds(std::uint64_t ms) {
    const std::uint64_t seconds = (ms + 500) / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return text;
}

// --- PhaseRecorder ---------------------------------------------------------------------------------------

void PhaseRecorder::OnBusyBegin() {
    m_startMicros = m_endMicros = fw::NowMicros();
    m_display.OnBusyBegin();
}

void PhaseRecorder::OnBusyEnd() {
    m_endMicros = fw::NowMicros();
    if (!m_phases.empty()) m_phases.back().endMicros = m_endMicros;
    m_display.OnBusyEnd();
}

void PhaseRecorder::OnPhase(UpdatePhase phase) {
    const std::uint64_t now = fw::NowMicros();
    if (!m_phases.empty()) m_phases.back().endMicros = now;
    m_phases.push_back({phase, {}, now, now});
    if (m_phases.size() == 1) m_phases.back().texts = std::move(m_early);
    m_display.OnPhase(phase);
}

void PhaseRecorder::OnStatus(const wchar_t* text, StatusKind kind) {
    m_lastStatus = fw::WideToUtf8(text);
    if (m_phases.empty())
        m_early.push_back(m_lastStatus);
    else
        m_phases.back().texts.push_back(m_lastStatus);
    m_display.OnStatus(text, kind);
}

// --- ConsoleProgress -------------------------------------------------------------------------------------

ConsoleProgress::ConsoleProgress(std::ostream& err, ProgressStyle style, InterruptSource& interrupts,
                                 std::uint32_t imageSize, std::uint32_t pauseMs)
    : m_err(err),
      m_style(style),
      m_interrupts(interrupts),
      m_size(imageSize),
      m_pauseMs(pauseMs),
      m_floorMs(UpdateWaitFloorMs(imageSize, pauseMs)) {}

void ConsoleProgress::OnBusyBegin() {
    m_busy.emplace();
    m_startMicros = fw::NowMicros();
}

void ConsoleProgress::OnBusyEnd() {
    if (m_style == ProgressStyle::Bar && m_barShown) m_err << '\n' << std::flush;
    m_busy.reset();
}

void ConsoleProgress::OnPhase(UpdatePhase phase) {
    m_phase = phase;
    m_statusInPhase = false;
    m_blocksDone = 0;
    if (m_style == ProgressStyle::Bar) Draw();
}

void ConsoleProgress::OnBlock(UpdatePhase, std::uint32_t k, std::uint32_t n) {
    m_blocksDone = k;
    const std::uint64_t done = FloorDoneMs();
    const auto tenth = static_cast<unsigned>(done * 100 / m_floorMs / PERCENT_STEP);
    if (m_style == ProgressStyle::Lines && tenth > m_lastTenth) {
        m_lastTenth = tenth;
        char line[96];
        std::snprintf(line, sizeof line, "[%3u%%] %-11s %s %u of %u\n", tenth * PERCENT_STEP,
                      UpdatePhaseName(m_phase), m_phase == UpdatePhase::Erase ? "settle step" : "block",
                      static_cast<unsigned>(k), static_cast<unsigned>(n));
        m_err << line << std::flush;
    }
    if (m_style == ProgressStyle::Bar) Draw();
}

std::uint64_t ConsoleProgress::FloorDoneMs() const {
    // The return to the application shows its texts only once its exchange is over, and the run's last
    // text after it: the whole floor lies behind them.
    if (m_phase == UpdatePhase::AppMode && m_statusInPhase) return m_floorMs;
    return UpdateFloorBeforeMs(m_size, m_pauseMs, m_phase, m_blocksDone);
}

void ConsoleProgress::OnStatus(const wchar_t* text, StatusKind kind) {
    m_statusInPhase = true;
    m_lastStatus = fw::WideToUtf8(text);
    const std::uint64_t done = FloorDoneMs();
    if (m_style == ProgressStyle::Lines) {
        const auto tenth = static_cast<unsigned>(done * 100 / m_floorMs / PERCENT_STEP);
        if (kind != StatusKind::Counter || tenth > m_lastTenth) {
            if (tenth > m_lastTenth) m_lastTenth = tenth;
            char head[48];
            std::snprintf(head, sizeof head, "[%3u%%] %-11s ", static_cast<unsigned>(done * 100 / m_floorMs),
                          UpdatePhaseName(m_phase));
            m_err << head << m_lastStatus << '\n' << std::flush;
        }
    }
    if (m_style == ProgressStyle::Bar) Draw();
}

void ConsoleProgress::Draw() {
    const std::uint64_t done = FloorDoneMs();
    const std::uint64_t elapsedMs = (fw::NowMicros() - m_startMicros) / 1000;
    const auto percent = static_cast<unsigned>(done * 100 / m_floorMs);
    const int filled = static_cast<int>(done * BAR_WIDTH / m_floorMs);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(BAR_WIDTH, '.');
    char line[160];
    std::snprintf(line, sizeof line, "\r[%s] %3u%%  %-11s %-24.24s %s elapsed, %s left\x1b[K", bar.c_str(),
                  percent, UpdatePhaseName(m_phase), m_lastStatus.c_str(), MinutesSeconds(elapsedMs).c_str(),
                  MinutesSeconds(m_floorMs - done).c_str());
    m_err << line << std::flush;
    m_barShown = true;
}

bool ConsoleProgress::StopRequested() {
    return m_interrupts.Presses() >= STOP_PRESSES;
}
