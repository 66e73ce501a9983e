// The verbs of the console program, each defined once: its name, its help, its own options and its run.
// The command line builds its subcommands from this table, the help lists them from it, and the program
// runs the one the command line chose. A new verb is one more entry, in a file of its own.
//
// Contract of a verb's run: it gets the options, the run's state (the trace of a --replay) and the console;
// it writes messages and progress to the console's error stream, its result to
// the output stream (a table, a summary, or with --json exactly one JSON document), and answers the exit
// code (exit_codes.h).
#pragma once

#include <vector>

#include "cli/options.h"
#include "cli/run_state.h"

namespace CLI {
class App;
}
struct Console;

struct VerbDefinition {
    Verb verb;
    const char* name;
    const char* help;
    void (*addOptions)(CLI::App& verbApp, CliOptions& options);
    int (*run)(const CliOptions& options, const RunState& state, Console& console);
};

// Every verb, in the order the help lists them.
const std::vector<VerbDefinition>& Verbs();
// The name of `verb`; "" for Verb::None.
const char* VerbName(Verb verb);

// The options of the verbs that have any (verb_options.cpp).
void AddInfoOptions(CLI::App& verb, CliOptions& options);
void AddUpdateOptions(CLI::App& verb, CliOptions& options);
void AddHistoryOptions(CLI::App& verb, CliOptions& options);

// Each verb's definition lives beside its run.
VerbDefinition ListVerb();
VerbDefinition InfoVerb();
VerbDefinition UpdateVerb();
VerbDefinition DoctorVerb();
VerbDefinition HistoryVerb();
