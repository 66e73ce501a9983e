// The command line: what a mistyped or impossible command answers, and the help and version.
#include <iostream>
#include <regex>

#include "cli_fixture.h"

namespace cli_test {
namespace {

// One bad command line. The args are the words after the program's name, and an empty list runs
// the program with none.
struct ArgumentError {
    const char* name;
    std::vector<std::string> args;
    std::string part;  // what the message must say
};

// Test names and failures show the row's name, not its bytes.
void PrintTo(const ArgumentError& row, std::ostream* os) {
    *os << row.name;
}

// Adds the table's rows to the CLI fixture, leaving the tests written directly on CliTest without
// a parameter.
class ArgumentErrors : public CliTest, public ::testing::WithParamInterface<ArgumentError> {};

// Holds every row to the same contract: the usage exit code, an explanation on stderr, and an
// empty stdout, so that a script reading the output never takes an error for a result.
TEST_P(ArgumentErrors, ExitTwoWithAMessageAndNothingOnStdout) {
    const ArgumentError& row = GetParam();
    const CliRun run = Run(row.args);
    EXPECT_EQ(run.code, EXIT_USAGE);
    // Looks for a part of the message, so the wording around it can change without touching the
    // table. The whole of stderr is printed on a failure.
    EXPECT_NE(run.err.find(row.part), std::string::npos) << "message: " << run.err;
    EXPECT_EQ(run.out, "");
}

// Row names must be unique and made of letters, digits and underscores, as they become test names.
// Choose a part that fits one mistake only: the closing quote in "not 'refuse-block'" keeps that
// row from accepting the message for 'refuse-block:0'. Rows with a /nonexistent path besides
// another mistake check the order of the checks, because a file read too early would answer with a
// different message.
const ArgumentError kArgumentErrors[] = {
    {"no_verb", {}, "A subcommand is required"},
    {"unknown_verb", {"frob"}, "'frob' is not a verb"},
    {"two_verbs", {"list", "info"}, "info"},
    {"update_without_image", {"update"}, "IMAGE is required"},
    {"update_with_an_empty_image", {"update", ""}, "IMAGE: an empty word names no file"},
    {"bad_format", {"update", "fw.bin", "--format", "elf"}, "elf"},
    {"unknown_option", {"list", "--nope"}, "--nope"},
    {"unknown_transport", {"--transport", "foo", "list"}, "foo"},
    {"bad_sim_state", {"--transport", "sim", "--sim-state", "weird", "list"}, "weird"},
    {"bad_sim_time", {"--transport", "sim", "--sim-time", "fast", "list"}, "fast"},
    {"sim_fault_unknown_kind", {"--transport", "sim", "--sim-fault", "nope:1", "list"}, "not 'nope:1'"},
    {"sim_fault_counts_from_one",
     {"--transport", "sim", "--sim-fault", "refuse-block:0", "list"},
     "not 'refuse-block:0'"},
    {"sim_fault_without_count",
     {"--transport", "sim", "--sim-fault", "refuse-block", "list"},
     "not 'refuse-block'"},
    {"gpu_without_nvapi",
     {"--transport", "sim", "--gpu", "0", "list"},
     "--gpu belongs to the nvapi transport"},
    {"gpu_without_any_transport", {"--gpu", "0", "list"}, "--gpu belongs to the nvapi transport"},
    {"port_without_pci", {"--transport", "i2c", "--port", "1", "list"}, "--port goes with --pci"},
    {"bus_with_pci",
     {"--transport", "i2c", "--bus", "/dev/i2c-1", "--pci", "0000:01:00.0", "list"},
     "--bus and --pci each name a bus"},
    {"pci_without_i2c",
     {"--transport", "sim", "--pci", "0000:01:00.0", "list"},
     "belong to the i2c transport"},
    // Options that do not go together are refused before any file is read: the image is not there either.
    {"gpu_before_the_image",
     {"--transport", "sim", "--gpu", "0", "update", "/nonexistent/fw.bin", "--yes"},
     "--gpu belongs to the nvapi transport"},
    {"all_with_device_before_the_history",
     {"--history", "/nonexistent/dir/h.jsonl", "update", "/nonexistent/fw.bin", "--all", "--device", "sim0"},
     "--all and --device each choose the devices"},
    {"no_history_for_history", {"--no-history", "history"}, "--no-history names no history to show"},
    {"port_not_a_number", {"--transport", "i2c", "--pci", "0000:01:00.0", "--port", "x", "list"}, "--port"},
    {"missing_scenario",
     {"--transport", "sim", "--sim-scenario", "/nonexistent/scenario.txt", "list"},
     "cannot read the scenario file /nonexistent/scenario.txt"},
};

// ValuesIn takes the whole array, so a new row becomes a test of its own without a change here.
INSTANTIATE_TEST_SUITE_P(Table, ArgumentErrors, ::testing::ValuesIn(kArgumentErrors),
                         [](const ::testing::TestParamInfo<ArgumentError>& row) { return row.param.name; });

// A mistake that only the verb finds (after the command line parsed) still answers one document.
TEST_F(CliTest, UsageErrorOfAVerbIsOneJsonDocument) {
    // Each option is valid by itself and the command line parses; it is the combination of --gpu
    // with the sim transport that gets refused, as in the row gpu_without_nvapi, now with --json.
    const CliRun run = Run({"--transport", "sim", "--gpu", "0", "list", "--json"});
    EXPECT_EQ(run.code, EXIT_USAGE);
    const Json doc = Document(run);
    // The fallbacks, "" here and -1 for the exit code, differ from every expected value, so a
    // missing member fails the comparison.
    EXPECT_EQ(doc.value("command", ""), "list");
    EXPECT_EQ(doc.value("result", ""), "error");
    // The document repeats the process's exit code, and the two must agree.
    EXPECT_EQ(doc.value("exit_code", -1), EXIT_USAGE);
    EXPECT_EQ(At(doc, "/error/code"), "usage");
    EXPECT_EQ(At(doc, "/error/message"), "--gpu belongs to the nvapi transport");
    // The message goes to stderr as well as into the document. In the document it must match
    // exactly, while stderr may have more text around it.
    EXPECT_NE(run.err.find("--gpu belongs to the nvapi transport"), std::string::npos);
}

// Help and version are answers, not errors: stdout, exit 0, nothing on stderr.
TEST_F(CliTest, HelpAndVersionPrintToStdout) {
    // A command line and the pieces its output must contain, in no particular order. Every case
    // needs at least one word in args, because the loop below calls front() on it.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> parts;
    };
    // The --version case lists no parts, since its output is matched as a whole further down.
    const Case cases[] = {
        {{"--help"}, {"Usage: drevik", "list", "info", "update", "EXIT STATUS", "130", "--transport"}},
        {{"update", "--help"},
         {"Usage: drevik update", "IMAGE", "--dry-run", "--force", "--format", "--yes"}},
        {{"info", "--help"}, {"--log"}},
        {{"--help-all"}, {"--dry-run", "--log", "--sim-fault"}},
        {{"--version"}, {}},
    };
    for (const Case& c : cases) {
        const CliRun run = Run(c.args);
        // Labels a failure with the first two words at most, such as "update --help", because all
        // cases share this one test.
        const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(run.code, EXIT_OK) << what;
        EXPECT_EQ(run.err, "") << what;
        // Every missing piece is reported by itself, so one run shows all that the help text
        // lacks.
        for (const std::string& part : c.parts)
            EXPECT_NE(run.out.find(part), std::string::npos) << what << " lacks " << part;
        if (c.args.front() == "--version") {
            // regex_match has to cover the entire output: "drevik 1.2.3" with one line end passes,
            // while a suffix such as "1.2-beta", a second line or a missing line end fails.
            EXPECT_TRUE(std::regex_match(run.out, std::regex("drevik [0-9]+(\\.[0-9]+)*\n"))) << run.out;
        }
    }
}

}  // namespace
}  // namespace cli_test
