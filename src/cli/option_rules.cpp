#include "cli/option_rules.h"

#include "cli/options.h"
#include "cli/transport.h"

namespace {

enum class Platform { Any, Windows, Linux };

#ifdef _WIN32
constexpr Platform kThisPlatform = Platform::Windows;
#else
constexpr Platform kThisPlatform = Platform::Linux;
#endif

struct OptionRule {
    Platform platform;
    // True where the options break the rule.
    bool (*broken)(const CliOptions& options);
    const char* sentence;
};

bool Replaying(const CliOptions& o) {
    return !o.replayFile.empty();
}

// The transports a run without --replay uses (with one, every option of the real transports is refused
// before these rules are asked).
bool Chosen(const CliOptions& o, TransportKind kind) {
    return Replaying(o) || IsChosen(o, kind);
}

bool SimOptionGiven(const CliOptions& o) {
    const SimOptions& sim = o.sim;
    return !sim.scenario.empty() || !sim.faults.empty() || sim.devices != 1 || !sim.state.empty() ||
           sim.time != "real" || !sim.flash.empty() || !sim.trace.empty();
}

// In the order they are asked. A replay's rules come first: a trace stands in for every transport, so the
// options of the real ones are refused as such. Of the transports' rules, those about two options given
// together come before those about the transport an option belongs to.
const OptionRule kRules[] = {
    {Platform::Any, [](const CliOptions& o) { return Replaying(o) && o.verb == Verb::Doctor; },
     "doctor checks this machine; a trace cannot stand in for it (--replay goes with list, info and update)"},
    {Platform::Any,
     [](const CliOptions& o) { return Replaying(o) && (!o.transports.empty() || SimOptionGiven(o)); },
     "--replay replaces the transports: --transport and the --sim-* options do not go with it"},
    {Platform::Any,
     [](const CliOptions& o) {
         return Replaying(o) && (o.gpu || !o.bus.empty() || !o.pci.empty() || o.port);
     },
     "--replay replaces the transports: --gpu, --bus, --pci and --port do not go with it; --device picks a "
     "recorded device"},
    {Platform::Any, [](const CliOptions& o) { return Replaying(o) && o.i2cReads != "auto"; },
     "--replay replaces the transports: --i2c-reads does not go with it; the trace's reads are replayed as "
     "they were made"},
    {Platform::Any, [](const CliOptions& o) { return Replaying(o) && !o.logFile.empty(); },
     "info --log records a real controller in the version log; it does not go with --replay"},

    {Platform::Any, [](const CliOptions& o) { return o.verb == Verb::Info && o.devices.size() > 1; },
     "info identifies one device: give --device once"},
    {Platform::Any, [](const CliOptions& o) { return o.verb == Verb::Update && o.all && !o.devices.empty(); },
     "--all and --device each choose the devices: give one"},
    {Platform::Any, [](const CliOptions& o) { return o.verb == Verb::History && o.noHistory; },
     "--no-history names no history to show"},

    {Platform::Any,
     [](const CliOptions& o) { return o.i2cReads != "auto" && !Chosen(o, TransportKind::I2c); },
     "--i2c-reads belongs to the i2c transport, which is Linux's"},
    {Platform::Windows, [](const CliOptions& o) { return !o.bus.empty() || o.port; },
     "--bus and --port belong to the i2c transport, which is Linux's"},
    {Platform::Windows, [](const CliOptions& o) { return o.gpu && !o.pci.empty(); },
     "--gpu and --pci each name a GPU: give one"},
    {Platform::Windows,
     [](const CliOptions& o) { return !o.pci.empty() && !Chosen(o, TransportKind::Nvapi); },
     "--pci belongs to the nvapi transport"},
    {Platform::Linux, [](const CliOptions& o) { return o.port && o.pci.empty(); }, "--port goes with --pci"},
    {Platform::Linux, [](const CliOptions& o) { return !o.bus.empty() && !o.pci.empty(); },
     "--bus and --pci each name a bus: give one"},
    {Platform::Linux,
     [](const CliOptions& o) {
         return (!o.bus.empty() || !o.pci.empty() || o.port) && !Chosen(o, TransportKind::I2c);
     },
     "--bus, --pci and --port belong to the i2c transport"},
    {Platform::Any, [](const CliOptions& o) { return o.gpu && !Chosen(o, TransportKind::Nvapi); },
     "--gpu belongs to the nvapi transport"},
};

}  // namespace

std::optional<std::string> OptionConflict(const CliOptions& options) {
    for (const OptionRule& rule : kRules)
        if ((rule.platform == Platform::Any || rule.platform == kThisPlatform) && rule.broken(options))
            return std::string(rule.sentence);
    return std::nullopt;
}
