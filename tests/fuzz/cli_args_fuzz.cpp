// The console program's command line: argument vectors of every shape, and the device strings --bus and
// --pci take. Nothing is ever run: no verb, and no transport that would look at the system.
//
// The input is the arguments after "drevik", split at NUL bytes. An argument whose first byte is 0x80 or
// above is a word of kWords (that byte picks it) followed by the argument's other bytes, so the fuzzer
// reaches every option and verb, and values such as "refuse-block:" + digits, without guessing them.
//
// Properties (src/cli/options.h, transport.h, src/link/linux/i2c_discovery.h):
// - ParseCommandLine throws nothing and answers Run, Done or Usage. Done only when help or the version
//   was asked for, and then it has printed them; Usage with a message; neither Usage nor Run prints.
// - On Run the options hold together: one verb, named on the line; every transport a known one; the
//   image's format auto, bin or hex; an update names its image; the image options only with update, --log
//   only with info; --sim-state and --sim-time only with their values.
// - For the simulated transport alone (its files left out, time virtual): the rules of options
//   (OptionConflict) or MakeTransports answer a usage error exactly when an option belongs to another
//   transport or a --sim-fault is not [simK:]KIND:N (K one or two digits naming a card of --sim-devices, KIND
//   a fault the simulator knows, N 1 to 9 digits, not 0), else the one simulated transport.
// - ParseI2cSelector, on every argument and on --bus and --pci as parsed, accepts exactly "/dev/i2c-N" (N
//   1 to 9 decimal digits) and "DDDD:BB:DD.F" (hex of either case, F 0 to 7); an accepted bus path is kept
//   as given, an accepted PCI address in lower case, and that address printed back from its fields is the
//   same text; a refusal says which text it refused.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/option_rules.h"
#include "cli/options.h"
#include "cli/transport.h"
#include "fuzz_support.h"
#include "link/linux/i2c_discovery.h"

namespace {

const char* const kWords[] = {
    "list",
    "info",
    "update",
    "--transport",
    "sim",
    "i2c",
    "usb",
    "nvapi",
    "sim,usb",
    "--device",
    "sim0",
    "--gpu",
    "--bus",
    "/dev/i2c-",
    "--pci",
    "0000:01:00.0",
    "--port",
    "--json",
    "-q",
    "--quiet",
    "--sim-scenario",
    "--sim-fault",
    "refuse-block:",
    "refuse-command:",
    "bus-error:",
    "corrupt-byte:",
    "power-loss:",
    "--sim-state",
    "application",
    "bootloader",
    "absent",
    "--sim-time",
    "virtual",
    "real",
    "--sim-flash",
    "--sim-trace",
    "--log",
    "--format",
    "auto",
    "bin",
    "hex",
    "--force",
    "-y",
    "--yes",
    "--dry-run",
    "--help",
    "-h",
    "--help-all",
    "--version",
    "--",
    "fw.bin",
    "-",
    "--transport=",
    "--format=",
    "-qy",
    "--sim-fault=",
    "--pci=",
    "--bus=",
    "--port=",
    "--gpu=",
};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

std::vector<std::string> Arguments(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = {"drevik"};
    std::size_t start = 0;
    while (start <= size && size > 0) {
        std::size_t end = start;
        while (end < size && data[end] != 0) ++end;
        std::string arg(reinterpret_cast<const char*>(data) + start, end - start);
        if (!arg.empty() && static_cast<unsigned char>(arg[0]) >= 0x80)
            arg = kWords[(static_cast<unsigned char>(arg[0]) - 0x80) % kWordCount] + arg.substr(1);
        args.push_back(std::move(arg));
        start = end + 1;
    }
    return args;
}

// Where the help and the version go: a file of our own in place of standard output.
std::FILE* g_stdout = nullptr;

void ClearStdout() {
    std::cout.flush();
    std::fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
        fuzz::Fail("standard output can be cleared");
}

long PrintedBytes() {
    std::cout.flush();
    std::fflush(stdout);
    return static_cast<long>(lseek(STDOUT_FILENO, 0, SEEK_END));
}

bool Has(const std::vector<std::string>& args, const std::string& word) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == word) return true;
    return false;
}

bool AsksForHelpOrVersion(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        for (const char* flag : {"-h", "--help", "--help-all", "--version"}) {
            const std::string f = flag;
            if (a == f || a.compare(0, f.size() + 1, f + "=") == 0) return true;
        }
        // Short flags bundled: -qh, -yh.
        if (a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find('h') != std::string::npos) return true;
    }
    return false;
}

bool IsDigits(const std::string& text, std::size_t from, std::size_t most) {
    const std::size_t n = text.size() - std::min(from, text.size());
    if (n == 0 || n > most) return false;
    for (std::size_t i = from; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// [simK:]KIND:N, K one or two digits naming one of the `cards` simulated cards.
bool FaultIsValid(std::string fault, unsigned cards) {
    if (fault.compare(0, 3, "sim") == 0) {
        const std::size_t colon = fault.find(':');
        if (colon == std::string::npos || colon < 4 || colon > 5) return false;
        const std::string card = fault.substr(3, colon - 3);
        if (!IsDigits(card, 0, 2) || std::stoul(card) >= cards) return false;
        fault = fault.substr(colon + 1);
    }
    for (const char* kind : {"refuse-command", "refuse-block", "bus-error", "corrupt-byte", "power-loss"}) {
        const std::string head = std::string(kind) + ":";
        if (fault.compare(0, head.size(), head) != 0) continue;
        if (!IsDigits(fault, head.size(), 9)) return false;
        return fault.find_first_not_of('0', head.size()) != std::string::npos;
    }
    return false;
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void CheckSelector(const std::string& text, unsigned port) {
    const std::string busPrefix = "/dev/i2c-";
    const bool isBus =
        text.compare(0, busPrefix.size(), busPrefix) == 0 && IsDigits(text, busPrefix.size(), 9);
    bool isPci = text.size() == 12 && text[4] == ':' && text[7] == ':' && text[10] == '.' &&
                 text[11] >= '0' && text[11] <= '7';
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) isPci = isPci && IsHex(text[i]);

    I2cSelector selector;
    selector.busPath = "stale";
    std::string message;
    const bool accepted = ParseI2cSelector(text, port, selector, message);
    fuzz::Require(accepted == (isBus || isPci),
                  "a device string is accepted exactly as /dev/i2c-N or DDDD:BB:DD.F");
    if (!accepted) {
        fuzz::Require(message.find(text) != std::string::npos,
                      "a refused device string is named in the message");
        return;
    }
    fuzz::Require(selector.port == port, "a selection keeps its port");
    if (isBus) {
        fuzz::Require(selector.busPath == text && selector.pciAddress.empty(), "a bus path is kept as given");
        return;
    }
    fuzz::Require(selector.busPath.empty() && selector.pciAddress == Lower(text),
                  "a PCI address is kept in lower case");
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    char printed[32] = "";
    if (std::sscanf(selector.pciAddress.c_str(), "%4x:%2x:%2x.%1u", &domain, &bus, &device, &function) == 4)
        std::snprintf(printed, sizeof printed, "%04x:%02x:%02x.%u", domain, bus, device, function);
    fuzz::Require(printed == Lower(text), "an accepted PCI address printed back from its fields is the same");
}

void CheckRun(const std::vector<std::string>& args, const CliOptions& o) {
    const char* verb = o.verb == Verb::List     ? "list"
                       : o.verb == Verb::Info   ? "info"
                       : o.verb == Verb::Update ? "update"
                                                : nullptr;
    fuzz::Require(verb != nullptr && Has(args, verb), "a run has one verb, named on the line");
    const std::vector<std::string> known = KnownTransports();
    for (const std::string& t : o.transports) {
        bool isKnown = false;
        for (const std::string& k : known) isKnown = isKnown || t == k;
        fuzz::Require(isKnown, "every transport is a known one");
    }
    fuzz::Require(o.format == "auto" || o.format == "bin" || o.format == "hex",
                  "the format is auto, bin or hex");
    if (o.verb == Verb::Update) {
        fuzz::Require(!o.image.empty(), "an update names its image");
    } else {
        fuzz::Require(o.image.empty() && o.format == "auto" && !o.force && !o.yes && !o.dryRun,
                      "the image options go with update only");
    }
    if (o.verb != Verb::Info) fuzz::Require(o.logFile.empty(), "--log goes with info only");
    const std::string& state = o.sim.state;
    fuzz::Require(state.empty() || state == "application" || state == "bootloader" || state == "absent",
                  "--sim-state is application, bootloader or absent");
    fuzz::Require(o.sim.time == "real" || o.sim.time == "virtual", "--sim-time is real or virtual");
}

void CheckSimTransport(CliOptions o) {
    if (o.transports.empty()) return;
    for (const std::string& t : o.transports)
        if (t != "sim") return;
    // Files would be read and written, and real time waited for.
    o.sim.scenario.clear();
    o.sim.flash.clear();
    o.sim.trace.clear();
    o.sim.time = "virtual";
    const bool refused = o.gpu.has_value() || !o.bus.empty() || !o.pci.empty() || o.port.has_value() ||
                         std::any_of(o.sim.faults.begin(), o.sim.faults.end(),
                                     [&o](const std::string& f) { return !FaultIsValid(f, o.sim.devices); });
    const std::optional<std::string> conflict = OptionConflict(o);
    std::string usageError = conflict.value_or(std::string());
    const std::vector<std::unique_ptr<Transport>> made =
        conflict ? std::vector<std::unique_ptr<Transport>>() : MakeTransports(o, nullptr, usageError);
    if (refused) {
        fuzz::Require(made.empty() && !usageError.empty(),
                      "options the simulated transport cannot take are a usage error");
    } else {
        if (!usageError.empty()) std::fprintf(stderr, "usage error: %s\n", usageError.c_str());
        fuzz::Require(usageError.empty() && made.size() == 1 && made[0]->Kind() == TransportKind::Sim,
                      "options the simulated transport can take make it");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Standard output goes to a file of ours, so the help that a Done prints can be seen and is not
    // mixed into the fuzzer's output.
    g_stdout = std::tmpfile();
    if (g_stdout == nullptr || dup2(fileno(g_stdout), STDOUT_FILENO) < 0)
        fuzz::Fail("standard output can be moved");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> args = Arguments(data, size);

    CliOptions options;
    options.verb = static_cast<Verb>(-1);
    std::string error;
    ParseOutcome outcome = ParseOutcome::Usage;
    ClearStdout();
    try {
        outcome = ParseCommandLine(args, options, std::cout, std::cerr, error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exception: %s\n", e.what());
        fuzz::Require(false, "parsing the command line throws nothing");
        return 0;
    }
    const long printed = PrintedBytes();

    switch (outcome) {
        case ParseOutcome::Done:
            fuzz::Require(AsksForHelpOrVersion(args), "help or version only when asked for");
            fuzz::Require(printed > 0, "help or version is printed");
            break;
        case ParseOutcome::Usage:
            fuzz::Require(!error.empty(), "a usage error says what is wrong");
            fuzz::Require(printed == 0, "a usage error prints nothing on standard output");
            break;
        case ParseOutcome::Run:
            fuzz::Require(printed == 0, "parsing a run prints nothing on standard output");
            CheckRun(args, options);
            CheckSimTransport(options);
            if (!options.bus.empty()) CheckSelector(options.bus, options.port.value_or(I2C_CONTROLLER_PORT));
            if (!options.pci.empty()) CheckSelector(options.pci, options.port.value_or(I2C_CONTROLLER_PORT));
            break;
        default:
            fuzz::Fail("the parse answers Run, Done or Usage");
    }
    for (std::size_t i = 1; i < args.size(); ++i) CheckSelector(args[i], static_cast<unsigned>(i));
    return 0;
}
