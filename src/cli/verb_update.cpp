// update: the image checked, the controller found and identified, the user asked, the update run, the
// controller identified again, and the report: before and after, each phase, and why a run failed.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "cli/console.h"
#include "cli/device_run.h"
#include "cli/discovery.h"
#include "cli/failure_text.h"
#include "cli/history.h"
#include "cli/several_run.h"
#include "cli/verb_steps.h"
#include "cli/verbs.h"
#include "core/firmware_update.h"
#include "core/image_file.h"
#include "framework/text.h"

namespace {

// The run's end for people: the last status, the device, who answered before and after, the image and the
// time it took.
void PrintRun(std::ostream& out, const CliOptions& options, const FoundDevice& f, const ImageFile& image,
              std::uint64_t floorMs, const RunReport& run) {
    out << run.finalStatus << '\n'
        << "device  " << f.record.id << " (" << f.record.where << ")\n"
        << "before  " << AddressAndText(f.id) << '\n'
        << "after   " << AddressAndText(*run.after) << '\n'
        << "image   " << options.image << " (" << image.format << ", " << image.size << " bytes, sha256 "
        << image.sha256 << ")\n"
        << "time    " << MinutesSeconds(run.durationMs) << " (a whole run takes at least "
        << MinutesSeconds(floorMs) << ")\n";
}

// The result of a run that went to its end or was stopped: the summary for people, the report's fields.
int Conclude(const CliOptions& options, Console& console, Report& report, const FoundDevice& f,
             const ImageFile& image, std::uint64_t floorMs, const RunReport& run) {
    report.Set("device", UpdatedDeviceJson(f, &run));
    report.Set(RunJson(run));
    if (run.outcome.result != UpdateResult::Interrupted && !options.json)
        PrintRun(console.out, options, f, image, floorMs, run);
    if (const std::optional<VerbFailure> failure = RunFailure(f, run)) return report.Fail(*failure);
    const std::string warning = RunWarning(f, run);
    if (!warning.empty()) report.Note("drevik: warning: " + warning);
    return report.Finish();
}

// --dry-run: what the update would do, with nothing sent but the identification.
int DryRun(const CliOptions& options, Console& console, Report& report, FoundDevice& f,
           const ImageFile& image, const std::string& what, std::uint64_t floorMs) {
    if (const std::optional<VerbFailure> diverged = DivergenceFailure({&f})) return report.Fail(*diverged);
    if (!options.json)
        console.out << "dry run: would update " << what << "\n"
                    << PlanText(options, image, floorMs) << "\nnothing was sent but the identification\n";
    return report.Finish();
}

// The update with its progress on the error stream, recorded in the history, and who answers after it.
RunReport DriveUpdate(const CliOptions& options, Console& console, Report& report, FoundDevice& f,
                      const ImageFile& image, UpdateHistory& history) {
    const ProgressStyle style = ProgressStyleFor(options.quiet, console.errIsTerminal);
    ConsoleProgress progress(console.err, style, console.interrupts, image.image.Size(), f.bus->PauseMs());
    std::string warning;
    const std::string runId = history.Start(f, warning);
    if (!warning.empty()) report.Note("drevik: warning: " + warning);
    console.interrupts.Arm(kFirstPressMessage);
    RunReport run = RunDevice(f, image.image, progress);
    console.interrupts.Disarm();
    history.End(runId, f, run, warning);
    if (!warning.empty()) report.Note("drevik: warning: " + warning);
    report.Set("changed", RunChanged(run));
    return run;
}

int UpdateOne(const CliOptions& options, ReplaySession* replay, Console& console, Report& report,
              const ImageFile& image, UpdateHistory& history) {
    Discovery discovery(options, replay);
    int exitCode = 0;
    FoundDevice* f = ChooseOneAndReport(options, console, discovery, report, exitCode);
    if (f == nullptr) return exitCode;
    report.Set("transport", TransportName(f->record.transport));
    report.Set("device", UpdatedDeviceJson(*f));
    if (f->busy) return report.Fail(ReportCode::Busy, BusyText(*f));
    if (!f->Answered()) return report.Fail(ReportCode::NoDevice, NoAnswerText(*f));

    const std::uint32_t size = image.image.Size();
    const std::uint64_t floorMs = DeviceFloorMs(*f, size);
    report.Set("plan", PlanJson(size, floorMs));
    report.Set("dry_run", options.dryRun);
    const std::string what = f->record.id + " (" + f->record.where + "), " + fw::WideToUtf8(f->id.text) +
                             " at " + Hex8(f->id.Address());
    if (options.dryRun) return DryRun(options, console, report, *f, image, what, floorMs);
    if (int code =
            Confirm(options, console, report, "Update " + what + "\n" + PlanText(options, image, floorMs)))
        return code;
    const RunReport run = DriveUpdate(options, console, report, *f, image, history);
    return Conclude(options, console, report, *f, image, floorMs, run);
}

// The image the command line names, as --format and --force have it read.
ImageReadResult ReadImage(const CliOptions& options) {
    ImageReadOptions readOptions;
    ParseImageFormat(options.format, readOptions.format);
    readOptions.force = options.force;
    return ReadImageFile(std::filesystem::u8path(options.image), readOptions);
}

int RunUpdate(const CliOptions& options, const RunState& state, Console& console) {
    Report report(console, options, state.replay.get());
    // The history's file chosen on the command line must be writable before anything is sent.
    std::string historyError;
    UpdateHistory history(options, historyError);
    if (!historyError.empty()) return report.Fail(ReportCode::Usage, historyError);

    // A refused image ends the run before anything goes on the bus.
    const ImageReadResult read = ReadImage(options);
    report.Set("image", ImageJson(options.image, read.Ok() ? &read.file : nullptr));
    if (!read.Ok()) return report.Fail({ReportCode::BadImage, ImageErrorJson(read)});
    const ImageFile& image = read.file;
    history.UseImage(options.image, image);

    if (options.all || options.devices.size() > 1)
        return UpdateSeveral(options, state.replay.get(), console, report, image, history);
    return UpdateOne(options, state.replay.get(), console, report, image, history);
}

}  // namespace

VerbDefinition UpdateVerb() {
    return {Verb::Update, "update",
            "Update the controller's firmware with IMAGE: check the image, identify the controller, ask "
            "(or --yes), run the update, identify again, report before and after.",
            AddUpdateOptions, RunUpdate};
}
