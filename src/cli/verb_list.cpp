// list: every controller drevik can reach, one line each.
#include <CLI/CLI.hpp>

#include "cli/console.h"
#include "cli/discovery.h"
#include "cli/exit_codes.h"
#include "cli/verbs.h"

namespace {

void AddListOptions(CLI::App&, CliOptions&) {}

int RunList(const CliOptions& options, Console& console) {
    Report report(console, options);
    Discovery discovery(options);
    std::string usage;
    if (!discovery.Survey(std::string(), usage)) return report.Fail(EXIT_USAGE, "usage", usage);
    report.SetTransportsSearched(discovery.Searched());
    report.Doc()["looked"] = discovery.Looked();
    for (const std::string& notice : discovery.Notices()) report.Note("drevik: " + notice);
    const std::vector<FoundDevice*> controllers = discovery.Controllers();
    report.Doc()["devices"] = DevicesJson(controllers);
    if (controllers.empty()) return discovery.ReportNothingFound(report);
    if (!options.json) PrintDevices(controllers, console.out, "");
    return report.Finish(EXIT_OK, "success");
}

}  // namespace

VerbDefinition ListVerb() {
    return {Verb::List, "list",
            "List every controller drevik can reach: transport, bus or GPU, the address that answered "
            "(0x92 application, 0x90 bootloader) and the identification. Sends nothing but the "
            "identification exchange. Exits 3 when none answered, saying where it looked and why.",
            AddListOptions, RunList};
}
