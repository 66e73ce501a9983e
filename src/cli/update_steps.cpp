/*
 * Builds the texts and JSON that describe a firmware update, and asks the user before it starts.
 * The plan comes in both forms from the same block counts and the minimum duration passed in.
 * Confirm() returns 0 to go ahead; otherwise it passes on what Report::Fail returns.
 */
#include "cli/update_steps.h"

#include <istream>
#include <ostream>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "core/firmware_update.h"
#include "framework/text.h"

const char* const kFirstPressMessage =
    "\ndrevik: stopping now leaves the controller in its bootloader; a later update recovers it. Press "
    "Ctrl-C again to stop at the next block boundary.\n";

std::string AddressAndText(const Identification& id) {
    return (id.Address() != 0 ? Hex8(id.Address()) : std::string("-")) + " " + fw::WideToUtf8(id.text);
}

Json PlanJson(std::uint32_t size, std::uint64_t floorMs) {
    return Json{{"program_blocks", ProgramBlocks(size)},
                {"verify_blocks", VerifyBlocks(size)},
                {"expected_duration_ms", floorMs}};
}

std::string PlanText(const CliOptions& options, const ImageFile& image, std::uint64_t floorMs) {
    const std::uint32_t size = image.image.Size();
    return "image " + options.image + ": " + image.format + ", " + std::to_string(size) + " bytes, SHA-256 " +
           image.sha256 + "\n" + std::to_string(ProgramBlocks(size)) + " blocks to program, " +
           std::to_string(VerifyBlocks(size)) + " to verify, then the first block; at least " +
           MinutesSeconds(floorMs) + " (the protocol's waits)";
}

int Confirm(const CliOptions& options, Console& console, Report& report, const std::string& what) {
    if (options.yes) return 0;
    // Tested before the prompt, so piped input is never read as an answer; only --yes lets an
    // unattended run through.
    if (!console.inIsTerminal)
        return report.Fail(EXIT_USAGE, ReportCode::Usage,
                           "not on a terminal: nothing was sent; add --yes to update without being asked");
    console.err << what
                << "\nThe application is erased first; if the update is stopped the controller stays in its "
                   "bootloader until an update succeeds.\nContinue? [y/N] "
                << std::flush;
    std::string answer;
    // At end of input answer stays empty, which counts as a refusal.
    std::getline(console.in, answer);
    // The match is exact: "Yes", "YES" or "y" followed by a space all decline.
    if (answer != "y" && answer != "Y" && answer != "yes")
        return report.Fail(EXIT_INTERRUPTED, ReportCode::Declined, "not confirmed: nothing was sent");
    return 0;
}
