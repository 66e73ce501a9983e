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
    int exitCode = EXIT_OK;
    Json error;
};

// "3 updated, 1 failed, 1 busy in 0:31"
std::string SummaryLine(const Json& summary, std::uint64_t wallMs) {
    std::string line = std::to_string(summary.value(kSummaryKeys[0], 0)) + " " + EndingOf(EXIT_OK).word;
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
        rows.push_back(
            {f.record.id, before + " -> " + after, EndingOf(slot.exitCode).word,
             slot.run ? MinutesSeconds(slot.run->durationMs) : std::string("-"),
             slot.exitCode == EXIT_OK ? std::string() : slot.error.value("message", std::string())});
    }
    PrintTable(out, rows);
    out << line << '\n';
}

}  // namespace

int UpdateSeveral(const CliOptions& options, Console& console, Report& report, const ImageFile& image,
                  UpdateHistory& history) {
    const std::uint64_t start = fw::NowMicros();
    Discovery discovery(options);
    int exitCode = 0;
    const std::vector<FoundDevice*> chosen = ChooseSeveralAndReport(options, discovery, report, exitCode);
    if (chosen.empty()) return exitCode;

    const std::uint32_t size = image.image.Size();
    std::vector<Slot> slots;
    std::uint64_t longestMs = 0;
    for (FoundDevice* f : chosen) {
        Slot slot;
        slot.device = f;
        if (f->busy) {
            slot.exitCode = EXIT_BUSY;
            slot.error = BusyErrorJson(*f);
        } else if (!f->problem.Empty()) {
            // The bus stopped answering for a reason of its own: that reason, not the controller's silence.
            slot.exitCode = f->problem.exitCode;
            slot.error = ProblemErrorJson(f->problem, f->record.id + ": " + f->problem.message);
        } else if (!f->Answered()) {
            slot.exitCode = EXIT_NO_DEVICE;
            slot.error = NoAnswerErrorJson(*f);
        } else {
            slot.runs = true;
            longestMs = std::max(longestMs, DeviceFloorMs(*f, size));
        }
        slots.push_back(std::move(slot));
    }
    const std::size_t running = static_cast<std::size_t>(
        std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.runs; }));
    if (running > 0) report.Set("plan", PlanJson(size, longestMs));
    report.Set("dry_run", options.dryRun);

    // What is about to happen, device by device: the busy and the silent ones end here and now.
    std::string what =
        "Update " + std::to_string(running) + " controller" + (running == 1 ? "" : "s") + ":\n";
    for (const Slot& slot : slots) {
        const FoundDevice& f = *slot.device;
        what +=
            "  " + f.record.id + "  " + f.record.where + "  " +
            (slot.runs ? AddressAndText(f.id) : std::string("skipped: ") + slot.error.value("message", "")) +
            "\n";
    }
    what += PlanText(options, image, longestMs);
    for (const Slot& slot : slots)
        if (!slot.runs) console.err << "drevik: " << slot.error.value("message", std::string()) << '\n';

    if (options.dryRun) {
        if (!options.json)
            console.out << "dry run: w" << what.substr(1) << "\nnothing was sent but the identification\n";
    } else if (running > 0) {
        if (int code = Confirm(options, console, report, what)) return code;

        const ProgressStyle style = ProgressStyleFor(options.quiet, console.errIsTerminal);
        ProgressBoard board(console.err, style, console.interrupts);
        std::vector<UpdateObserver*> observers;
        for (Slot& slot : slots) {
            if (!slot.runs) continue;
            slot.row = observers.size();
            observers.push_back(&board.AddRow(slot.device->record.id, size, slot.device->bus->PauseMs()));
        }
        // On a terminal the board shows the first press's warning above its rows; elsewhere the handler
        // writes it at once.
        if (style == ProgressStyle::Bar) board.WarnAtFirstPress(kFirstPressSeveral);
        console.interrupts.Arm(style == ProgressStyle::Bar ? std::string()
                                                           : "\n" + std::string(kFirstPressSeveral) + "\n");
        board.Start();
        {
            // One scope for all runs: on Windows it holds the timer resolution for every thread's waits.
            fw::BusyScope busy;
            std::vector<Slot*> queue;
            for (Slot& slot : slots)
                if (slot.runs) queue.push_back(&slot);
            const std::size_t jobs =
                std::min<std::size_t>(options.jobs.value_or(static_cast<unsigned>(running)), running);
            // With a thread for every device each takes its own; with fewer, each takes the next that is
            // left, so that a run that ends early frees its place at once.
            std::atomic<std::size_t> next{0};
            auto worker = [&](std::size_t own) {
                fw::AdoptTime(start);
                const bool shared = jobs < queue.size();
                for (std::size_t i = shared ? next++ : own; i < queue.size();
                     i = shared ? next++ : queue.size()) {
                    Slot& slot = *queue[i];
                    std::string recording;  // why the history is not written
                    const std::string runId = history.Start(*slot.device, recording);
                    if (!recording.empty()) board.Message("drevik: warning: " + recording);
                    slot.run = RunDevice(*slot.device, image.image, *observers[slot.row]);
                    slot.exitCode = RunExitCode(*slot.run);
                    board.Finish(slot.row,
                                 std::string(EndingOf(slot.exitCode).word) + ": " + slot.run->finalStatus);
                    if (slot.exitCode == EXIT_OK) {
                        const std::string warning = RunWarning(*slot.device, *slot.run);
                        if (!warning.empty())
                            board.Message("drevik: warning: " + slot.device->record.id + ": " + warning);
                    } else {
                        slot.error = RunErrorJson(*slot.device, *slot.run);
                        board.Message("drevik: " + slot.device->record.id + ": " +
                                      slot.error.value("message", std::string()) + "\n  " +
                                      slot.error.value("next_step", std::string()));
                    }
                    history.End(runId, *slot.device, *slot.run, slot.exitCode, slot.error, recording);
                    if (!recording.empty()) board.Message("drevik: warning: " + recording);
                }
            };
            std::vector<std::thread> threads;
            for (std::size_t j = 0; j < jobs; ++j) threads.emplace_back(worker, j);
            for (std::thread& t : threads) t.join();
        }
        board.Close();
        console.interrupts.Disarm();
    }

    // The report of the whole.
    Json devices = Json::array();
    std::vector<int> exitCodes;
    std::uint64_t wallMs = 0;
    bool changed = false;
    int common = slots.front().exitCode;
    bool alike = true;
    for (const Slot& slot : slots) {
        const FoundDevice& f = *slot.device;
        const std::optional<Json> plan =
            slot.runs ? std::optional<Json>(PlanJson(size, DeviceFloorMs(f, size))) : std::nullopt;
        devices.push_back(
            DeviceReportJson(f, slot.exitCode, slot.error, plan, slot.run ? &*slot.run : nullptr));
        exitCodes.push_back(slot.exitCode);
        // Each run kept its own clock from the common start: the last to end ends the whole.
        if (slot.run) wallMs = std::max(wallMs, (slot.run->endMicros - start) / 1000);
        changed = changed || (slot.run && RunChanged(*slot.run));
        alike = alike && slot.exitCode == common;
    }
    const Json summary = SummaryJson(exitCodes, wallMs);
    report.Set("devices", std::move(devices));
    report.Set("summary", summary);
    report.Set("changed", changed);

    const std::string line = SummaryLine(summary, wallMs);
    if (!options.json && !options.dryRun) PrintSummary(console.out, slots, line);
    if (alike && common == EXIT_OK) return report.Finish(EXIT_OK);
    if (alike) {
        // Each device's error says where and why it failed; the whole's says how it ended: their common code,
        // and the driver a bus problem met.
        Json error{{"code", slots.front().error["code"]}, {"message", "no device was updated: " + line}};
        const std::string& driver = slots.front().device->problem.driverVersion;
        if (!driver.empty()) error["driver_version"] = driver;
        return report.Fail({common, error});
    }
    return report.Fail(EXIT_SOME_FAILED, ReportCode::SomeFailed, "not every device was updated: " + line);
}
