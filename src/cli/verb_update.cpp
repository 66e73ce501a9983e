// update: the image checked, the controller found and identified, the user asked, the update run, the
// controller identified again, and the report: before and after, each phase, and why a run failed.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <istream>

#include "cli/console.h"
#include "cli/device_run.h"
#include "cli/discovery.h"
#include "cli/exit_codes.h"
#include "cli/failure_text.h"
#include "cli/verbs.h"
#include "core/firmware_update.h"
#include "core/image_file.h"
#include "framework/text.h"

namespace {

const char* const kFirstPressMessage =
    "\ndrevik: stopping now leaves the controller in its bootloader; a later update recovers it. Press "
    "Ctrl-C again to stop at the next block boundary.\n";

void AddUpdateOptions(CLI::App& verb, CliOptions& options) {
    // An empty word (a shell variable that was never set) names no file: a usage error, not a bad image.
    verb.add_option("IMAGE", options.image, "The firmware image: raw binary from 0x1000, or Intel HEX")
        ->required()
        ->check(CLI::Validator(
            [](const std::string& image) {
                return image.empty() ? std::string("an empty word names no file") : std::string();
            },
            "FILE"));
    verb.add_option("--format", options.format, "The image's format: auto (from its content), bin or hex")
        ->check(CLI::IsMember({"auto", "bin", "hex"}));
    verb.add_flag("--force", options.force, "Accept an image of only 0xFF or only 0x00 bytes");
    verb.add_flag("-y,--yes", options.yes, "Do not ask: needed when standard input is not a terminal");
    verb.add_flag("--dry-run", options.dryRun,
                  "Find the device, check the image, print the plan (blocks per pass, expected duration) and "
                  "stop: nothing but the identification is sent");
}

std::string AddressAndText(const Identification& id) {
    return (id.Address() != 0 ? Hex8(id.Address()) : std::string("-")) + " " + fw::WideToUtf8(id.text);
}

// The result of a run that went to its end or was stopped: the summary for people, the report's fields.
int Conclude(const CliOptions& options, Console& console, Report& report, const FoundDevice& f,
             const ImageFile& image, std::uint64_t floorMs, const RunReport& run) {
    Json& doc = report.Doc();
    doc["phases"] = PhasesJson(run.phases, run.outcome);
    doc["final_status"] = run.finalStatus;
    doc["duration_ms"] = run.durationMs;
    doc["device"]["after"] = run.after ? IdentificationJson(*run.after) : Json(nullptr);

    if (run.outcome.result != UpdateResult::Interrupted && !options.json) {
        console.out << run.finalStatus << '\n'
                    << "device  " << f.record.id << " (" << f.record.where << ")\n"
                    << "before  " << AddressAndText(f.id) << '\n'
                    << "after   " << AddressAndText(*run.after) << '\n'
                    << "image   " << options.image << " (" << image.format << ", " << image.size
                    << " bytes, sha256 " << image.sha256 << ")\n"
                    << "time    " << MinutesSeconds(run.durationMs) << " (a whole run takes at least "
                    << MinutesSeconds(floorMs) << ")\n";
    }
    if (run.outcome.result == UpdateResult::Success) {
        if (run.outcome.tolerated) {
            UpdateOutcome tolerated;
            tolerated.failure = run.outcome.tolerated;
            report.Note("drevik: warning: " + DescribeFailure(tolerated, f.record.transport));
        }
        return report.Finish(EXIT_OK, "success");
    }

    const bool stopped = run.outcome.result == UpdateResult::Interrupted;
    Json error{{"code", stopped ? "interrupted" : "update-failed"},
               {"message", DescribeFailure(run.outcome, f.record.transport)}};
    error.update(OutcomeErrorJson(run.outcome));
    error["next_step"] = NextStep(run.after);
    return report.FailWith(stopped ? EXIT_INTERRUPTED : EXIT_UPDATE_FAILED, error, {NextStep(run.after)});
}

int RunUpdate(const CliOptions& options, Console& console) {
    Report report(console, options);

    // 1. The image, before anything goes on the bus.
    ImageReadOptions readOptions;
    ParseImageFormat(options.format, readOptions.format);
    readOptions.force = options.force;
    const ImageReadResult read = ReadImageFile(std::filesystem::u8path(options.image), readOptions);
    Json imageJson{{"path", options.image}};
    if (!read.Ok()) {
        report.Doc()["image"] = imageJson;
        return report.Fail(EXIT_BAD_IMAGE, ImageErrorName(read.error), read.message);
    }
    const ImageFile& image = read.file;
    imageJson["format"] = image.format;
    imageJson["size"] = image.size;
    imageJson["sha256"] = image.sha256;
    report.Doc()["image"] = imageJson;

    // 2. The controller.
    Discovery discovery(options);
    int exitCode = 0;
    FoundDevice* f = discovery.Choose(report, exitCode);
    if (f == nullptr) return exitCode;
    report.SetTransport(f->record.transport);
    Json device = DeviceJson(f->record);
    device["before"] = IdentificationJson(f->id);
    device["after"] = nullptr;
    report.Doc()["device"] = device;
    if (!f->Answered())
        return report.Fail(EXIT_NO_DEVICE, "no-device", f->record.id + ": nothing answered at 0x92 or 0x90");

    const std::uint32_t size = image.image.Size();
    const std::uint64_t floorMs = UpdateWaitFloorMs(size, f->bus->PauseMs());
    report.Doc()["plan"] = Json{{"program_blocks", ProgramBlocks(size)},
                                {"verify_blocks", VerifyBlocks(size)},
                                {"expected_duration_ms", floorMs}};
    report.Doc()["dry_run"] = options.dryRun;
    const std::string what = f->record.id + " (" + f->record.where + "), " + fw::WideToUtf8(f->id.text) +
                             " at " + Hex8(f->id.Address());
    const std::string plan = "image " + options.image + ": " + image.format + ", " + std::to_string(size) +
                             " bytes, SHA-256 " + image.sha256 + "\n" + std::to_string(ProgramBlocks(size)) +
                             " blocks to program, " + std::to_string(VerifyBlocks(size)) +
                             " to verify, then the first block; at least " + MinutesSeconds(floorMs) +
                             " (the protocol's waits)";

    // 3. Confirmation.
    if (options.dryRun) {
        if (!options.json)
            console.out << "dry run: would update " << what << "\n"
                        << plan << "\nnothing was sent but the identification\n";
        return report.Finish(EXIT_OK, "success");
    }
    if (!options.yes) {
        if (!console.inIsTerminal)
            return report.Fail(
                EXIT_USAGE, "usage",
                "not on a terminal: nothing was sent; add --yes to update without being asked");
        console.err
            << "Update " << what << "\n"
            << plan
            << "\nThe application is erased first; if the update is stopped the controller stays in its "
               "bootloader until an update succeeds.\nContinue? [y/N] "
            << std::flush;
        std::string answer;
        std::getline(console.in, answer);
        if (answer != "y" && answer != "Y" && answer != "yes")
            return report.Fail(EXIT_INTERRUPTED, "declined", "not confirmed: nothing was sent");
    }

    // 4. The update, and who answers after it.
    const ProgressStyle style = options.quiet
                                    ? ProgressStyle::Quiet
                                    : (console.errIsTerminal ? ProgressStyle::Bar : ProgressStyle::Lines);
    ConsoleProgress progress(console.err, style, console.interrupts, size, f->bus->PauseMs());
    console.interrupts.Arm(kFirstPressMessage);
    const RunReport run = DeviceRun(*f).Run(image.image, progress);
    console.interrupts.Disarm();

    // 5. The report.
    return Conclude(options, console, report, *f, image, floorMs, run);
}

}  // namespace

VerbDefinition UpdateVerb() {
    return {Verb::Update, "update",
            "Update the controller's firmware with IMAGE: check the image, identify the controller, ask "
            "(or --yes), run the update, identify again, report before and after.",
            AddUpdateOptions, RunUpdate};
}
