#include "cli/exit_codes.h"

namespace {

// Each code once, with its exit code (docs/drevik-report.schema.json: "each error code belongs to one exit
// code"). The first of the codes that share an exit code gives that exit code's word (WordOfExitCode).
const Ending kEndings[] = {
    {std::nullopt, nullptr, EXIT_OK, "success", "updated", "succeeded"},
    {ReportCode::UpdateFailed, "update-failed", EXIT_UPDATE_FAILED, "failed", "failed", "failed"},
    {ReportCode::Usage, "usage", EXIT_USAGE, "error", "failed", "failed"},
    {ReportCode::Log, "log", EXIT_USAGE, "error", "failed", "failed"},
    {ReportCode::NoDevice, "no-device", EXIT_NO_DEVICE, "error", "no answer", "failed"},
    {ReportCode::SeveralDevices, "several-devices", EXIT_NO_DEVICE, "error", "failed", "failed"},
    {ReportCode::BadImage, nullptr, EXIT_BAD_IMAGE, "error", "failed", "failed"},
    {ReportCode::Transport, "transport", EXIT_TRANSPORT, "error", "failed", "failed"},
    {ReportCode::Permission, "permission", EXIT_TRANSPORT, "error", "failed", "failed"},
    {ReportCode::ReplayDiverged, "replay-diverged", EXIT_TRANSPORT, "error", "failed", "failed"},
    {ReportCode::SomeFailed, "some-failed", EXIT_SOME_FAILED, "error", "failed", "failed"},
    {ReportCode::Busy, "busy", EXIT_BUSY, "error", "busy", "busy"},
    {ReportCode::Interrupted, "interrupted", EXIT_INTERRUPTED, "error", "stopped", "stopped"},
    {ReportCode::Declined, "declined", EXIT_INTERRUPTED, "error", "stopped", "stopped"},
};

}  // namespace

const char* const kSummaryKeys[4] = {"succeeded", "failed", "busy", "stopped"};

const Ending& EndingOf(std::optional<ReportCode> failure) {
    for (const Ending& ending : kEndings)
        if (ending.code == failure) return ending;
    // Every code has its row; a code added without one ends as an update that failed.
    return kEndings[1];
}

const char* WordOfExitCode(int exitCode) {
    for (const Ending& ending : kEndings)
        if (ending.exitCode == exitCode) return ending.word;
    return EndingOf(ReportCode::UpdateFailed).word;
}

const char* ReportCodeName(ReportCode code) {
    return EndingOf(code).name;
}

std::optional<ReportCode> ReportCodeFrom(const std::string& name) {
    for (const Ending& ending : kEndings)
        if (ending.name != nullptr && name == ending.name) return ending.code;
    return std::nullopt;
}
