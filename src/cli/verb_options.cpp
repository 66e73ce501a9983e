// Each verb's own options, for the verbs that have any. They live here rather than beside each verb's run
// because this file and options.cpp are the only ones that include the argument parser: its header costs
// seconds of compilation in every file that includes it, in each of the builds.
#include <CLI/CLI.hpp>
#include <string>

#include "cli/verbs.h"

void AddInfoOptions(CLI::App& verb, CliOptions& options) {
    verb.add_option("--log", options.logFile,
                    "Append the identification to FILE as a version-log record (the dialog program's "
                    "FwVersionLog.txt format: UTF-16LE, byte-order mark, CR LF)");
}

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
    verb.add_flag("--all", options.all,
                  "Update every controller found on the chosen transports, each on its own thread and bus, "
                  "after one confirmation");
    verb.add_option("--jobs", options.jobs, "With several devices: update at most N at once (default: all)")
        ->check(CLI::PositiveNumber);
}

void AddHistoryOptions(CLI::App& verb, CliOptions& options) {
    verb.add_option("--last", options.historyLast, "Show only the N newest runs")->check(CLI::PositiveNumber);
    verb.add_flag("--clear", options.historyClear,
                  "Empty the history file (asks on a terminal; --yes without one)");
    verb.add_flag("-y,--yes", options.yes,
                  "Do not ask before --clear: needed when standard input is not a terminal");
}
