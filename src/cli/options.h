// The console program's command line: the options of the program, the verbs (verbs.h defines each once:
// its options, its help and its run), the help text and the version.
//
// Contract
// - ParseCommandLine takes the arguments as UTF-8 (argv[0] included) and fills `options`. It answers
//   Run (carry the verb out), Done (help or version printed to `out`: exit 0) or Usage (`error` holds the
//   message: exit 2). After Usage, `options.json` and `options.verb` hold what the command line said of
//   them, as far as it could be read, so that the error can still be reported as asked.
// - The help (--help on the program and on each verb, --help-all for everything at once) is complete
//   enough to serve as the manual page, which is generated from it.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

enum class Verb { None, List, Info, Update, Doctor, History };

struct SimOptions {
    std::string scenario;             // a scenario file (the drop-in NVAPI DLL's format)
    std::vector<std::string> faults;  // [simK:]KIND:N, e.g. refuse-block:3, sim2:bus-error:31
    unsigned devices = 1;             // simulated cards, one per GPU
    std::string state;                // application, bootloader, absent
    std::string time = "real";        // real or virtual
    std::string flash;                // the flash file kept between runs
    std::string trace;                // the transfer trace
};

struct CliOptions {
    Verb verb = Verb::None;
    std::vector<std::string> transports;  // empty: the platform's real ones
    std::vector<std::string> devices;     // --device, as often as it is given
    std::optional<unsigned> gpu;
    std::string bus;
    std::string pci;
    std::optional<unsigned> port;
    std::string i2cReads = "auto";  // i2c: auto, combined or split register reads
    bool json = false;
    bool quiet = false;
    std::string traceFile;    // --trace: every transfer as a JSON line
    std::string historyFile;  // --history: the machine's history of updates in another file (history.h)
    bool noHistory = false;   // --no-history: none written or read
    // Linux: the folders under which sys/ and dev/ are looked for, from DREVIK_SYS_ROOT and DREVIK_DEV_ROOT
    // ("/" when unset or empty): tests move them to trees of their own.
    std::string sysRoot = "/";
    std::string devRoot = "/";

    std::string logFile;  // info --log

    std::string image;  // update
    std::string format = "auto";
    bool force = false;
    bool yes = false;
    bool dryRun = false;
    bool all = false;              // update every controller found
    std::optional<unsigned> jobs;  // at most this many updates at once; all of them when not given

    std::optional<unsigned> historyLast;  // history --last N
    bool historyClear = false;            // history --clear

    SimOptions sim;

    std::string replayFile;                // --replay: a trace to run again in place of the transports
    std::vector<std::string> commandLine;  // the arguments after the program's name, less the image
};

enum class ParseOutcome { Run, Done, Usage };

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CliOptions& options, std::ostream& out,
                              std::ostream& err, std::string& error);

// "drevik 1.1": the program and the project's version
std::string ToolVersion();

// The transports this build can use, and those it uses when none is named.
std::vector<std::string> KnownTransports();
std::vector<std::string> DefaultTransports();
