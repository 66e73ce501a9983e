#include <algorithm>

#include "cli/options.h"
#include "cli/replay.h"
#include "cli/transport.h"

const std::vector<TransportDefinition>& Transports() {
    static const std::vector<TransportDefinition> kTransports{
#ifdef _WIN32
        {TransportKind::Nvapi, true, MakeNvapiTransport},
#else
        {TransportKind::I2c, true, MakeI2cTransport},
#endif
        {TransportKind::Usb, true, MakeUsbTransport},
        {TransportKind::Sim, false, MakeSimTransport},
    };
    return kTransports;
}

std::vector<std::string> KnownTransports() {
    std::vector<std::string> names;
    for (const TransportDefinition& t : Transports()) names.push_back(TransportName(t.kind));
    return names;
}

std::vector<std::string> DefaultTransports() {
    std::vector<std::string> names;
    for (const TransportDefinition& t : Transports())
        if (t.real) names.push_back(TransportName(t.kind));
    return names;
}

const char* TransportName(TransportKind kind) {
    switch (kind) {
        case TransportKind::Nvapi:
            return "nvapi";
        case TransportKind::I2c:
            return "i2c";
        case TransportKind::Usb:
            return "usb";
        case TransportKind::Sim:
            return "sim";
    }
    return "sim";
}

std::vector<TransportKind> ChosenTransports(const CliOptions& options,
                                            const std::vector<TransportKind>& except) {
    std::vector<TransportKind> chosen;
    auto take = [&](TransportKind kind) {
        if (std::find(except.begin(), except.end(), kind) == except.end()) chosen.push_back(kind);
    };
    if (options.replay) {
        for (const TraceTransport& t : options.replay->Trace().transports) take(t.kind);
        return chosen;
    }
    const std::vector<std::string> names =
        options.transports.empty() ? DefaultTransports() : options.transports;
    for (const TransportDefinition& t : Transports())
        if (std::find(names.begin(), names.end(), TransportName(t.kind)) != names.end()) take(t.kind);
    return chosen;
}

bool IsChosen(const CliOptions& options, TransportKind transport) {
    const std::vector<TransportKind> chosen = ChosenTransports(options);
    return std::find(chosen.begin(), chosen.end(), transport) != chosen.end();
}

std::vector<std::unique_ptr<Transport>> MakeTransports(const CliOptions& options, std::string& usageError,
                                                       const std::vector<TransportKind>& notAsked) {
    if (options.replay) return MakeReplayTransports(options);
    // The options are checked against every transport chosen, asked now or not.
    const bool nvapi = IsChosen(options, TransportKind::Nvapi);
    const bool i2c = IsChosen(options, TransportKind::I2c);
    if (options.gpu && !nvapi) usageError = "--gpu belongs to the nvapi transport";
#ifdef _WIN32
    if (!options.pci.empty() && !nvapi) usageError = "--pci belongs to the nvapi transport";
    if (options.gpu && !options.pci.empty()) usageError = "--gpu and --pci each name a GPU: give one";
    if (!options.bus.empty() || options.port)
        usageError = "--bus and --port belong to the i2c transport, which is Linux's";
#else
    if ((!options.bus.empty() || !options.pci.empty() || options.port) && !i2c)
        usageError = "--bus, --pci and --port belong to the i2c transport";
    if (!options.bus.empty() && !options.pci.empty())
        usageError = "--bus and --pci each name a bus: give one";
    if (options.port && options.pci.empty()) usageError = "--port goes with --pci";
#endif
    if (options.i2cReads != "auto" && !i2c)
        usageError = "--i2c-reads belongs to the i2c transport, which is Linux's";
    if (!usageError.empty()) return {};

    const std::vector<TransportKind> asked = ChosenTransports(options, notAsked);
    std::vector<std::unique_ptr<Transport>> transports;
    for (const TransportDefinition& t : Transports()) {
        if (std::find(asked.begin(), asked.end(), t.kind) == asked.end()) continue;
        std::unique_ptr<Transport> transport = t.make(options, usageError);
        if (!usageError.empty()) return {};
        if (transport) transports.push_back(std::move(transport));
    }
    return transports;
}
