#include "cli/several_run.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <thread>

#include "cli/console.h"
#include "cli/device_run.h"
#include "cli/discovery.h"
#include "cli/exit_codes.h"
#include "cli/history.h"
#include "cli/options.h"
#include "cli/table.h"
#include "cli/verb_steps.h"
#include "core/firmware_update.h"
#include "framework/clock.h"

namespace {
const char* const kFirstPressSeveral =
    "drevik: stopping now leaves every controller being updated in its bootloader; a later update recovers "
    "them. Press Ctrl-C again to stop them all at their next block boundary.";

// One chosen device and how it ended.
struct Slot {
    FoundDevice* device = nullptr;
    bool runs = false;  // answered and not busy: it is updated
    std::size_t row = 0;
    std::optional<RunReport> run;
    std::optional<VerbFailure> failure;  // none: it succeeded (or, until its run ends, it is still to run)

    std::optional<ReportCode> Code() const {
        return failure ? std::optional<ReportCode>(failure->code) : std::nullopt;
    }
    std::string Message() const {
        return failure ? failure->error.value("message", std::string()) : std::string();
    }
};

// Why a chosen device is not updated: another program holds it, its bus stopped answering for a reason of
// its own (that reason, not the controller's silence), or its controller did not answer; none when it is.
std::optional<VerbFailure> WhyNotUpdated(const FoundDevice& f) {
    if (f.busy) return VerbFailure::Of(ReportCode::Busy, BusyText(f));
    if (!f.problem.Empty()) return VerbFailure::OfProblem(f.problem, f.record.id + ": " + f.problem.message);
    if (!f.Answered()) return VerbFailure::Of(ReportCode::NoDevice, NoAnswerText(f));
    return std::nullopt;
}

// The chosen devices in the order the transports found them, each to run or ended here and now.
std::vector<Slot> SortDevices(const std::vector<FoundDevice*>& chosen) {
    std::vector<Slot> slots;
    for (FoundDevice* f : chosen) {
        Slot slot;
        slot.device = f;
        slot.failure = WhyNotUpdated(*f);
        slot.runs = !slot.failure;
        slots.push_back(std::move(slot));
    }
    return slots;
}

std::size_t Running(const std::vector<Slot>& slots) {
    return static_cast<std::size_t>(
        std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.runs; }));
}

// The longest wait floor of the devices that run: the whole takes at least that.
std::uint64_t LongestFloorMs(const std::vector<Slot>& slots, std::uint32_t size) {
    std::uint64_t longestMs = 0;
    for (const Slot& slot : slots)
        if (slot.runs) longestMs = std::max(longestMs, DeviceFloorMs(*slot.device, size));
    return longestMs;
}

// What is about to happen, device by device (those that do not run say why), and the plan.
std::string WriteConfirmation(const CliOptions& options, const ImageFile& image,
                              const std::vector<Slot>& slots, std::uint64_t longestMs) {
    const std::size_t running = Running(slots);
    std::string what =
        "Update " + std::to_string(running) + " controller" + (running == 1 ? "" : "s") + ":\n";
    for (const Slot& slot : slots) {
        const FoundDevice& f = *slot.device;
        what += "  " + f.record.id + "  " + f.record.where + "  " +
                (slot.runs ? AddressAndText(f.id) : "skipped: " + slot.Message()) + "\n";
    }
    return what + PlanText(options, image, longestMs);
}

// One device's run on its row of the board, recorded in the history: how it ended, on its row and above.
void RunSlot(Slot& slot, const ImageFile& image, UpdateHistory& history, ProgressBoard& board,
             UpdateObserver& row) {
    std::string recording;  // why the history is not written
    const std::string runId = history.Start(*slot.device, recording);
    if (!recording.empty()) board.Message("drevik: warning: " + recording);
    slot.run = RunDevice(*slot.device, image.image, row);
    slot.failure = RunFailure(*slot.device, *slot.run);
    board.Finish(slot.row, std::string(EndingOf(slot.Code()).word) + ": " + slot.run->finalStatus);
    if (!slot.failure) {
        const std::string warning = RunWarning(*slot.device, *slot.run);
        if (!warning.empty()) board.Message("drevik: warning: " + slot.device->record.id + ": " + warning);
    } else {
        board.Message("drevik: " + slot.device->record.id + ": " + slot.Message() + "\n  " +
                      slot.failure->error.value("next_step", std::string()));
    }
    history.End(runId, *slot.device, *slot.run, recording);
    if (!recording.empty()) board.Message("drevik: warning: " + recording);
}

// The devices that run, at most --jobs at once, each on a thread of its own with the clock of the common
// start.
void RunWorkQueue(const CliOptions& options, std::vector<Slot>& slots, const ImageFile& image,
                  UpdateHistory& history, ProgressBoard& board, const std::vector<UpdateObserver*>& rows,
                  std::uint64_t start) {
    // One scope for all runs: on Windows it holds the timer resolution for every thread's waits.
    fw::BusyScope busy;
    std::vector<Slot*> queue;
    for (Slot& slot : slots)
        if (slot.runs) queue.push_back(&slot);
    const std::size_t jobs =
        std::min<std::size_t>(options.jobs.value_or(static_cast<unsigned>(queue.size())), queue.size());
    // With a thread for every device each takes its own; with fewer, each takes the next that is left, so
    // that a run that ends early frees its place at once.
    std::atomic<std::size_t> next{0};
    auto worker = [&](std::size_t own) {
        fw::AdoptTime(start);
        const bool shared = jobs < queue.size();
        for (std::size_t i = shared ? next++ : own; i < queue.size(); i = shared ? next++ : queue.size())
            RunSlot(*queue[i], image, history, board, *rows[queue[i]->row]);
    };
    std::vector<std::thread> threads;
    for (std::size_t j = 0; j < jobs; ++j) threads.emplace_back(worker, j);
    for (std::thread& t : threads) t.join();
}

// The board of the runs on the error stream, a row per device that runs, and the first Ctrl-C's warning,
// for as long as the work queue runs.
void DriveBoard(const CliOptions& options, Console& console, std::vector<Slot>& slots, const ImageFile& image,
                UpdateHistory& history, std::uint64_t start) {
    const std::uint32_t size = image.image.Size();
    const ProgressStyle style = ProgressStyleFor(options.quiet, console.errIsTerminal);
    ProgressBoard board(console.err, style, console.interrupts);
    std::vector<UpdateObserver*> rows;
    for (Slot& slot : slots) {
        if (!slot.runs) continue;
        slot.row = rows.size();
        rows.push_back(&board.AddRow(slot.device->record.id, size, slot.device->bus->PauseMs()));
    }
    // On a terminal the board shows the first press's warning above its rows; elsewhere the handler writes
    // it at once.
    if (style == ProgressStyle::Bar) board.WarnAtFirstPress(kFirstPressSeveral);
    console.interrupts.Arm(style == ProgressStyle::Bar ? std::string()
                                                       : "\n" + std::string(kFirstPressSeveral) + "\n");
    board.Start();
    RunWorkQueue(options, slots, image, history, board, rows, start);
    board.Close();
    console.interrupts.Disarm();
}

// "3 updated, 1 failed, 1 busy in 0:31"
std::string SummaryLine(const Json& summary, std::uint64_t wallMs) {
    std::string line = std::to_string(summary.value(kSummaryKeys[0], 0)) + " " + EndingOf(std::nullopt).word;
    for (const char* key : kSummaryKeys)
        if (key != kSummaryKeys[0] && summary.value(key, 0) > 0)
            line += ", " + std::to_string(summary.value(key, 0)) + " " + key;
    return line + " in " + MinutesSeconds(wallMs);
}

void PrintSummary(std::ostream& out, const std::vector<Slot>& slots, const std::string& line) {
    std::vector<TableRow> rows{{"DEVICE", "BEFORE -> AFTER", "RESULT", "TIME", "ERROR"}};
    for (const Slot& slot : slots) {
        const FoundDevice& f = *slot.device;
        const std::string before = f.busy ? std::string("-") : AddressAndText(f.id);
        const std::string after =
            slot.run && slot.run->after ? AddressAndText(*slot.run->after) : std::string("-");
        rows.push_back({f.record.id, before + " -> " + after, EndingOf(slot.Code()).word,
                        slot.run ? MinutesSeconds(slot.run->durationMs) : std::string("-"), slot.Message()});
    }
    PrintTable(out, rows);
    out << line << '\n';
}

// How the whole ended: 0 when every device succeeded, their common code when all ended alike (its exit code
// the same), some-failed otherwise.
int EndOfTheWhole(Report& report, const std::vector<Slot>& slots, const std::string& line) {
    const Slot& first = slots.front();
    const int common = EndingOf(first.Code()).exitCode;
    const bool alike = std::all_of(slots.begin(), slots.end(),
                                   [common](const Slot& s) { return EndingOf(s.Code()).exitCode == common; });
    if (alike && !first.failure) return report.Finish();
    if (!alike) return report.Fail(ReportCode::SomeFailed, "not every device was updated: " + line);
    // Each device's error says where and why it failed; the whole's says how it ended: their common code, and
    // the driver a bus problem met.
    const ReportCode code = first.failure->code;
    return report.Fail(
        {code, ProblemErrorJson(code, "no device was updated: " + line, first.device->problem)});
}

// The report of the whole: each device's, the summary, whether any flash was written, the table for people,
// and the exit code.
int BuildReport(const CliOptions& options, Console& console, Report& report, const std::vector<Slot>& slots,
                std::uint32_t size, std::uint64_t start) {
    Json devices = Json::array();
    std::vector<std::optional<ReportCode>> endings;
    std::uint64_t wallMs = 0;
    bool changed = false;
    for (const Slot& slot : slots) {
        const FoundDevice& f = *slot.device;
        const std::optional<Json> plan =
            slot.runs ? std::optional<Json>(PlanJson(size, DeviceFloorMs(f, size))) : std::nullopt;
        devices.push_back(DeviceReportJson(f, slot.failure ? &*slot.failure : nullptr, plan,
                                           slot.run ? &*slot.run : nullptr));
        endings.push_back(slot.Code());
        // Each run kept its own clock from the common start: the last to end ends the whole.
        if (slot.run) wallMs = std::max(wallMs, (slot.run->endMicros - start) / 1000);
        changed = changed || (slot.run && RunChanged(*slot.run));
    }
    const Json summary = SummaryJson(endings, wallMs);
    report.Set("devices", std::move(devices));
    report.Set("summary", summary);
    report.Set("changed", changed);

    const std::string line = SummaryLine(summary, wallMs);
    if (!options.json && !options.dryRun) PrintSummary(console.out, slots, line);
    return EndOfTheWhole(report, slots, line);
}

}  // namespace

int UpdateSeveral(const CliOptions& options, ReplaySession* replay, Console& console, Report& report,
                  const ImageFile& image, UpdateHistory& history) {
    const std::uint64_t start = fw::NowMicros();
    Discovery discovery(options, replay);
    int exitCode = 0;
    const std::vector<FoundDevice*> chosen = ChooseSeveralAndReport(options, discovery, report, exitCode);
    if (chosen.empty()) return exitCode;

    const std::uint32_t size = image.image.Size();
    std::vector<Slot> slots = SortDevices(chosen);
    const std::uint64_t longestMs = LongestFloorMs(slots, size);
    if (Running(slots) > 0) report.Set("plan", PlanJson(size, longestMs));
    report.Set("dry_run", options.dryRun);

    const std::string what = WriteConfirmation(options, image, slots, longestMs);
    // Those that do not run are told of at once, before the user is asked about the others.
    for (const Slot& slot : slots)
        if (!slot.runs) console.err << "drevik: " << slot.Message() << '\n';
    if (options.dryRun) {
        if (!options.json)
            console.out << "dry run: w" << what.substr(1) << "\nnothing was sent but the identification\n";
    } else if (Running(slots) > 0) {
        if (int code = Confirm(options, console, report, what)) return code;
        DriveBoard(options, console, slots, image, history, start);
    }
    return BuildReport(options, console, report, slots, size, start);
}
