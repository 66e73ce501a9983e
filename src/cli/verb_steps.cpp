/*
 * Surveys the transports, settles which controllers a verb works on, words the plan and asks for
 * consent. Both choosing functions go through SurveyAndReport first, so the report already says
 * where drevik looked when the choice itself fails. A failure is reported here once and handed on
 * as an exit code, with 0 meaning go on, so callers return that code and do not report it again.
 */
#include "cli/verb_steps.h"

#include <istream>
#include <ostream>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "core/firmware_update.h"
#include "framework/text.h"

int SurveyAndReport(Discovery& discovery, Report& report, const std::vector<std::string>& onlyIds) {
    if (const std::optional<VerbFailure> failure = discovery.Survey(onlyIds)) return report.Fail(*failure);
    report.Set("transport", TransportNamesJson(discovery.Searched()));
    report.Set("looked", discovery.Looked());
    for (const std::string& notice : discovery.Notices()) report.Note("drevik: " + notice);
    return 0;
}

FoundDevice* ChooseOneAndReport(const CliOptions& options, Console& console, Discovery& discovery,
                                Report& report, int& exitCode) {
    exitCode = SurveyAndReport(discovery, report, options.devices);
    if (exitCode != 0) return nullptr;
    const Choice choice = discovery.ChooseOne();
    // An offer and a failure are separate parts of a choice: the candidates are listed first, so
    // the user sees the ids before the failure ends the verb.
    if (!choice.offered.empty()) {
        report.Note("drevik: " + std::to_string(choice.offered.size()) +
                    " controllers answered; choose one with --device, or update them all with --all:");
        // --quiet drops the table only; the report gets the devices either way.
        if (!options.quiet) PrintDevices(choice.offered, console.err, "  ");
        report.Set("devices", ListedDevicesJson(choice.offered));
    }
    if (choice.failure) {
        exitCode = report.Fail(*choice.failure);
        return nullptr;
    }
    return choice.devices.front();
}

std::vector<FoundDevice*> ChooseSeveralAndReport(const CliOptions& options, Discovery& discovery,
                                                 Report& report, int& exitCode) {
    // Callers must test exitCode, which is nonzero whenever this returns early with an empty list.
    exitCode = SurveyAndReport(discovery, report, NamedDevices(options));
    if (exitCode != 0) return {};
    const Choice choice = discovery.ChooseSeveral();
    if (choice.failure) {
        exitCode = report.Fail(*choice.failure);
        return {};
    }
    return choice.devices;
}

const char* const kFirstPressMessage =
    "\ndrevik: stopping now leaves the controller in its bootloader; a later update recovers it. Press "
    "Ctrl-C again to stop at the next block boundary.\n";

std::string AddressAndText(const Identification& id) {
    // Address 0 stands for no address and prints as "-".
    return (id.Address() != 0 ? Hex8(id.Address()) : std::string("-")) + " " + fw::WideToUtf8(id.text);
}

std::string PlanText(const CliOptions& options, const ImageFile& image, std::uint64_t floorMs) {
    const std::uint32_t size = image.image.Size();
    return "image " + options.image + ": " + image.format + ", " + std::to_string(size) + " bytes, SHA-256 " +
           image.sha256 + "\n" + std::to_string(ProgramBlocks(size)) + " blocks to program, " +
           std::to_string(VerifyBlocks(size)) + " to verify, then the first block; at least " +
           MinutesSeconds(floorMs) + " (the protocol's waits)";
}

int Confirm(const CliOptions& options, Console& console, Report& report, const std::string& what) {
    // Tested before the terminal, so an unattended run with --yes goes on without a question.
    if (options.yes) return 0;
    if (!console.inIsTerminal)
        return report.Fail(ReportCode::Usage,
                           "not on a terminal: nothing was sent; add --yes to update without being asked");
    console.err << what
                << "\nThe application is erased first; if the update is stopped the controller stays in its "
                   "bootloader until an update succeeds.\nContinue? [y/N] "
                << std::flush;
    std::string answer;
    // End of input leaves the answer empty and so declines; only y, Y or yes goes on.
    std::getline(console.in, answer);
    if (answer != "y" && answer != "Y" && answer != "yes")
        return report.Fail(ReportCode::Declined, "not confirmed: nothing was sent");
    return 0;
}
