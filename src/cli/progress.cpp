/*
 * Turns the events of an update run into console output, for one run or several side by side. A
 * FloorTracker holds how far a run has come, in milliseconds of the protocol's wait floor, and
 * takes in each event before a percent, line or bar is worked out from it. ConsoleProgress draws
 * one run from its tracker; ProgressBoard gives each Row a tracker, and the rows share the stream,
 * the drawn state and one lock. PhaseRecorder notes times and texts and passes events on. Rows
 * must be added before the runs begin, as AddRow takes no lock.
 */
#include "cli/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>

#include "cli/console.h"
#include "core/firmware_update.h"
#include "framework/text.h"

namespace {
constexpr int BAR_WIDTH = 24;
// PassedTenth divides by this and BlockLine multiplies by it again, so both must use the same
// step.
constexpr unsigned PERCENT_STEP = 10;
// The second press stops the run; the first only warns.
constexpr int STOP_PRESSES = 2;
}  // namespace

// Rounds to the nearest second before splitting, so the seconds never show 60: 59,500 ms become 60
// s and "1:00", while 64,499 ms stay at 64 s and "1:04".
std::string MinutesSeconds(std::uint64_t ms) {
    const std::uint64_t seconds = (ms + 500) / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return text;
}

// --- PhaseRecorder ---------------------------------------------------------------------------------------

void PhaseRecorder::OnBusyBegin() {
    // Both are set, so ElapsedMicros answers 0 rather than a wrapped difference until the run
    // ends.
    m_startMicros = m_endMicros = fw::NowMicros();
    m_display.OnBusyBegin();
}

void PhaseRecorder::OnBusyEnd() {
    m_endMicros = fw::NowMicros();
    // No further phase comes to close the last one, so the end of the run does.
    if (!m_phases.empty()) m_phases.back().endMicros = m_endMicros;
    m_display.OnBusyEnd();
}

// One reading of the clock ends the old phase and starts the new one, so the phases join without
// gap or overlap.
void PhaseRecorder::OnPhase(UpdatePhase phase) {
    const std::uint64_t now = fw::NowMicros();
    if (!m_phases.empty()) m_phases.back().endMicros = now;
    m_phases.push_back({phase, {}, now, now});
    // Texts that came before any phase go to the first one; later phases start with none.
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

// --- FloorTracker ----------------------------------------------------------------------------------------

FloorTracker::FloorTracker(std::uint32_t imageSize, std::uint32_t pauseMs)
    : m_size(imageSize), m_pauseMs(pauseMs), m_floorMs(UpdateWaitFloorMs(imageSize, pauseMs)) {}

// The counts go back to zero so that DoneMs does not credit the new phase with the last one's
// blocks. The last reported tenth stays, as it belongs to the whole run.
void FloorTracker::Phase(UpdatePhase phase) {
    m_phase = phase;
    m_statusInPhase = false;
    m_blocksDone = 0;
    m_blocks = 0;
}

std::uint64_t FloorTracker::DoneMs() const {
    // The return to the application shows its texts only once its exchange is over, and the run's last
    // text after it: the whole floor lies behind them.
    if (m_phase == UpdatePhase::AppMode && m_statusInPhase) return m_floorMs;
    return UpdateFloorBeforeMs(m_size, m_pauseMs, m_phase, m_blocksDone);
}

// Answers true and remembers the tenth in one step, so a call uses it up. A jump from 18 % to 43 %
// gives one true, for tenth 4; 20 and 30 are passed over. Nothing is reported below 10 %, as the
// last tenth starts at 0.
bool FloorTracker::PassedTenth() {
    const auto tenth = static_cast<unsigned>(DoneMs() * 100 / m_floorMs / PERCENT_STEP);
    if (tenth <= m_lastTenth) return false;
    m_lastTenth = tenth;
    return true;
}

// "[ 42%] program     Program..."
std::string FloorTracker::StatusLine(const std::string& text, StatusKind kind) {
    // Set before PassedTenth, because DoneMs reads it: the first text of AppMode already counts as
    // the whole floor.
    m_statusInPhase = true;
    // PassedTenth stands first so that it runs for every kind of text. A phase message shown at 42
    // % thereby uses up the 40 % step, and the next counter does not repeat it.
    if (!PassedTenth() && kind == StatusKind::Counter) return {};
    char head[48];
    std::snprintf(head, sizeof head, "[%3u%%] %-11s ", Percent(), UpdatePhaseName(m_phase));
    return head + text;
}

// "[ 40%] erase       settle step 31 of 99"
std::string FloorTracker::BlockLine(std::uint32_t k, std::uint32_t n) {
    // Stored before PassedTenth, whose DoneMs counts this block as done.
    m_blocksDone = k;
    m_blocks = n;
    if (!PassedTenth()) return {};
    char line[96];
    // Shows the tenth just passed, not the exact percent: at 42 % the line says 40 %.
    std::snprintf(line, sizeof line, "[%3u%%] %-11s %s %u of %u", m_lastTenth * PERCENT_STEP,
                  UpdatePhaseName(m_phase), m_phase == UpdatePhase::Erase ? "settle step" : "block",
                  static_cast<unsigned>(k), static_cast<unsigned>(n));
    return line;
}

// --- ConsoleProgress -------------------------------------------------------------------------------------

ConsoleProgress::ConsoleProgress(std::ostream& err, ProgressStyle style, InterruptSource& interrupts,
                                 std::uint32_t imageSize, std::uint32_t pauseMs)
    : m_err(err), m_style(style), m_interrupts(interrupts), m_floor(imageSize, pauseMs) {}

void ConsoleProgress::OnBusyBegin() {
    m_busy.emplace();
    m_startMicros = fw::NowMicros();
}

void ConsoleProgress::OnBusyEnd() {
    // The bar leaves the cursor on its own line; the line break keeps later output from running on
    // from it.
    if (m_style == ProgressStyle::Bar && m_barShown) m_err << '\n' << std::flush;
    m_busy.reset();
}

void ConsoleProgress::OnPhase(UpdatePhase phase) {
    m_floor.Phase(phase);
    if (m_style == ProgressStyle::Bar) Draw();
}

void ConsoleProgress::OnBlock(UpdatePhase, std::uint32_t k, std::uint32_t n) {
    Show(m_floor.BlockLine(k, n));
}

void ConsoleProgress::OnStatus(const wchar_t* text, StatusKind kind) {
    m_lastStatus = fw::WideToUtf8(text);
    Show(m_floor.StatusLine(m_lastStatus, kind));
}

// The callers build the line in every style, because building it also records the event. A bar
// ignores its content and redraws even when it is empty, since the times have moved on.
void ConsoleProgress::Show(const std::string& line) {
    if (m_style == ProgressStyle::Lines && !line.empty()) m_err << line << '\n' << std::flush;
    if (m_style == ProgressStyle::Bar) Draw();
}

void ConsoleProgress::Draw() {
    const std::uint64_t done = m_floor.DoneMs();
    const std::uint64_t floorMs = m_floor.FloorMs();
    const std::uint64_t elapsedMs = (fw::NowMicros() - m_startMicros) / 1000;
    // Rounds down: at 42 % of the floor, 24 cells give 10 '#' and 14 '.'. The done part must not
    // exceed the floor, or the unsigned time left below would wrap.
    const int filled = static_cast<int>(done * BAR_WIDTH / floorMs);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(BAR_WIDTH, '.');
    char line[160];
    // The carriage return goes back over the old bar, and the closing escape clears what a longer
    // one left behind.
    std::snprintf(line, sizeof line, "\r[%s] %3u%%  %-11s %-24.24s %s elapsed, %s left\x1b[K", bar.c_str(),
                  m_floor.Percent(), UpdatePhaseName(m_floor.CurrentPhase()), m_lastStatus.c_str(),
                  MinutesSeconds(elapsedMs).c_str(), MinutesSeconds(floorMs - done).c_str());
    m_err << line << std::flush;
    m_barShown = true;
}

bool ConsoleProgress::StopRequested() {
    return m_interrupts.Presses() >= STOP_PRESSES;
}

// --- ProgressBoard ---------------------------------------------------------------------------------------

class ProgressBoard::Row final : public UpdateObserver {
  public:
    Row(ProgressBoard& board, std::string id, std::uint32_t imageSize, std::uint32_t pauseMs)
        : m_board(board), m_id(std::move(id)), m_floor(imageSize, pauseMs) {}

    void OnStatus(const wchar_t* text, StatusKind kind) override {
        // Converted before the lock is taken, so that other rows do not wait for it.
        std::string utf8 = fw::WideToUtf8(text);
        std::lock_guard<std::mutex> guard(m_board.m_lock);
        m_lastStatus = std::move(utf8);
        Show(m_floor.StatusLine(m_lastStatus, kind));
        // A final text passes the redraw limit, so the row's end shows even just after another
        // draw.
        m_board.RowChanged(kind == StatusKind::Final);
    }
    void OnPhase(UpdatePhase phase) override {
        std::lock_guard<std::mutex> guard(m_board.m_lock);
        m_started = true;
        m_floor.Phase(phase);
        m_board.RowChanged(false);
    }
    void OnBlock(UpdatePhase, std::uint32_t k, std::uint32_t n) override {
        std::lock_guard<std::mutex> guard(m_board.m_lock);
        Show(m_floor.BlockLine(k, n));
        m_board.RowChanged(false);
    }
    // Takes no lock here, because Message takes the board's lock itself and a std::mutex cannot be
    // locked twice by one thread. The exchange comes last in the condition: the shared flag is
    // spent only when there is a press and a warning to show, and only one row's thread gets to
    // show it.
    bool StopRequested() override {
        const int presses = m_board.m_interrupts.Presses();
        if (presses > 0 && !m_board.m_firstPressWarning.empty() && !m_board.m_warned.exchange(true))
            m_board.Message(m_board.m_firstPressWarning);
        return presses >= STOP_PRESSES;
    }

    // Called with the board's lock held.
    std::string Text(std::size_t idWidth) const {
        std::string id = m_id;
        id.resize(std::max(idWidth, id.size()), ' ');
        // Checked before the start flag, so a device that ends without ever reaching a phase shows
        // its last words and not "waiting".
        if (!m_finished.empty()) return id + "  " + m_finished;
        if (!m_started) return id + "  waiting";
        std::string what;
        // Zero from the start of a phase until its first block; the column then stays blank but
        // keeps its width.
        if (m_floor.Blocks() != 0)
            what = (m_floor.CurrentPhase() == UpdatePhase::Erase ? "settle step " : "block ") +
                   std::to_string(m_floor.BlocksDone()) + " of " + std::to_string(m_floor.Blocks());
        char line[160];
        std::snprintf(line, sizeof line, "  %-11s %3u%%  %-22s %s left",
                      UpdatePhaseName(m_floor.CurrentPhase()), m_floor.Percent(), what.c_str(),
                      MinutesSeconds(m_floor.FloorMs() - m_floor.DoneMs()).c_str());
        return id + line;
    }
    void Finish(std::string text) { m_finished = std::move(text); }
    const std::string& Id() const { return m_id; }

  private:
    // Called with the board's lock held: a step's line, with the device's id in front.
    void Show(const std::string& line) {
        if (m_board.m_style == ProgressStyle::Lines && !line.empty()) m_board.Line(m_id + ": " + line);
    }

    ProgressBoard& m_board;
    std::string m_id;
    FloorTracker m_floor;
    std::string m_lastStatus;
    std::string m_finished;
    bool m_started = false;
};

ProgressBoard::ProgressBoard(std::ostream& err, ProgressStyle style, InterruptSource& interrupts)
    : m_err(err), m_style(style), m_interrupts(interrupts) {}

// Defined here, where Row is complete, as the unique_ptrs must be able to delete it.
ProgressBoard::~ProgressBoard() = default;

// Each row lives on the heap, so the reference handed out stays valid when the vector grows. The
// widest id sets the column for all rows.
UpdateObserver& ProgressBoard::AddRow(const std::string& id, std::uint32_t imageSize, std::uint32_t pauseMs) {
    m_rows.push_back(std::make_unique<Row>(*this, id, imageSize, pauseMs));
    m_idWidth = std::max(m_idWidth, id.size());
    return *m_rows.back();
}

namespace {
// The redraw limit concerns the real screen, so it reads steady_clock directly; a replay runs in
// virtual time.
std::uint64_t RealMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}
}  // namespace

void ProgressBoard::Start() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_style != ProgressStyle::Bar) return;
    DrawRows();
}

// Called with the lock held. Each row ends in a line break, so the cursor rests just below the
// last one, and the next draw of three rows goes up three lines. Other output in between would
// shift the rows.
void ProgressBoard::DrawRows() {
    std::string text;
    // Back to the first row, then each row over the old one.
    if (m_drawn) text += "\x1b[" + std::to_string(m_rows.size()) + "A";
    for (const auto& row : m_rows) text += "\r" + row->Text(m_idWidth) + "\x1b[K\n";
    m_err << text << std::flush;
    m_drawn = true;
    m_lastDrawMicros = RealMicros();
}

// Called with the lock held. A change within 100 ms of the last draw is not drawn itself, but its
// state is kept in the row and shows at the next draw, at the latest in Finish or Close.
void ProgressBoard::RowChanged(bool force) {
    if (m_style != ProgressStyle::Bar) return;
    if (!force && RealMicros() - m_lastDrawMicros < std::uint64_t{BOARD_REDRAW_MS} * 1000) return;
    DrawRows();
}

// Called with the lock held, which keeps lines from different runs whole.
void ProgressBoard::Line(const std::string& line) {
    m_err << line + "\n" << std::flush;
}

void ProgressBoard::Message(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_style == ProgressStyle::Bar && m_drawn) {
        // The message takes the first rows' place (each of its lines cleared to its end, wrapped or not);
        // the rows are drawn again below it.
        std::string lines;
        for (char c : text) lines += c == '\n' ? std::string("\x1b[K\n") : std::string(1, c);
        m_err << "\x1b[" << m_rows.size() << "A\r" << lines << "\x1b[K\n";
        // The cursor is now below the message; without this, DrawRows would go up and write over
        // it.
        m_drawn = false;
        DrawRows();
        return;
    }
    Line(text);
}

// The row is its index in the order of AddRow; at() throws for one out of range. Only a bar shows
// the text, and at once, past the redraw limit.
void ProgressBoard::Finish(std::size_t row, const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_rows.at(row)->Finish(text);
    if (m_style == ProgressStyle::Bar) DrawRows();
}

void ProgressBoard::Close() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_style == ProgressStyle::Bar && m_drawn) DrawRows();
}

ProgressStyle ProgressStyleFor(bool quiet, bool errIsTerminal) {
    return quiet ? ProgressStyle::Quiet : (errIsTerminal ? ProgressStyle::Bar : ProgressStyle::Lines);
}
