// list: every controller drevik can reach, one line each.

#include "cli/console.h"
#include "cli/discovery.h"
#include "cli/history.h"
#include "cli/verb_steps.h"
#include "cli/verbs.h"

namespace {

void AddListOptions(CLI::App&, CliOptions&) {}

int RunList(const CliOptions& options, const RunState& state, Console& console) {
    Report report(console, options, state.replay.get());
    Discovery discovery(options, state.replay.get());
    if (int code = SurveyAndReport(discovery, report, {})) return code;
    // The controllers that answered, and those another Drevik program is updating: shown as busy, never
    // asked anything while the update runs.
    std::vector<FoundDevice*> listed;
    for (FoundDevice& f : discovery.Found())
        if (f.Answered() || f.busy) listed.push_back(&f);
    std::vector<FoundDevice*> asked;
    for (FoundDevice& f : discovery.Found()) asked.push_back(&f);
    report.Set("devices", Json::array());
    if (const std::optional<VerbFailure> diverged = DivergenceFailure(asked)) return report.Fail(*diverged);
    // An update the history saw start and never end left its controller in its bootloader: the user is
    // told which image was being written.
    const HistoryRead history = ReadHistoryFor(options);
    const std::vector<const HistoryRun*> interrupted = InterruptedRuns(history, listed);
    for (const std::string& warning : history.warnings) report.Note("drevik: warning: " + warning);
    report.Set("devices", ListedDevicesJson(listed, interrupted));
    if (listed.empty()) return report.Fail(discovery.NothingFound());
    if (!options.json) PrintDevices(listed, console.out, "");
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (interrupted[i] != nullptr)
            report.Note("drevik: " + listed[i]->record.id + ": " + InterruptedText(*interrupted[i]));
    return report.Finish();
}

}  // namespace

VerbDefinition ListVerb() {
    return {Verb::List, "list",
            "List every controller drevik can reach: transport, bus or GPU, the address that answered "
            "(0x92 application, 0x90 bootloader) and the identification. Sends nothing but the "
            "identification exchange; a controller another Drevik program is updating is shown as busy and "
            "asked nothing. Exits 3 when none answered, saying where it looked and why.",
            AddListOptions, RunList};
}
