/*
 * Turns one command line into the run of one verb: the arguments are parsed, checked against each
 * other, the clock and a replay are set up, and the matching entry of Verbs() takes over. A
 * problem before that point goes to ReportUsageError, whose answer becomes the exit code.
 */
#include "cli/command_line.h"

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/option_rules.h"
#include "cli/options.h"
#include "cli/run_state.h"
#include "cli/report.h"
#include "cli/verbs.h"
#include "framework/clock.h"

int RunCommandLine(const std::vector<std::string>& args, Console& console) {
    CliOptions options;
    std::string error;
    switch (ParseCommandLine(args, options, console.out, console.err, error)) {
        case ParseOutcome::Done:
            return EXIT_OK;
        case ParseOutcome::Usage:
            return ReportUsageError(console, options, error);
        case ParseOutcome::Run:
            break;
    }
    if (const std::optional<std::string> conflict = OptionConflict(options))
        return ReportUsageError(console, options, *conflict);
    // Virtual time from the start, so that every time the run takes (and its trace records) is virtual.
    if (options.sim.time == "virtual") fw::UseVirtualTime();
    // Owned here, so that a replay stays alive for as long as the verb runs.
    RunState state;
    if (!options.replayFile.empty()) {
        state.replay = StartReplay(options, error);
        if (!state.replay) return ReportUsageError(console, options, error);
    }
    for (const VerbDefinition& verb : Verbs())
        if (verb.verb == options.verb) return verb.run(options, state, console);
    return ReportUsageError(console, options, "no verb was given");
}
