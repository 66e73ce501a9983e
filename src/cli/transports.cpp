/*
 * Decides which transports a run uses and builds them. One table holds each kind with its factory
 * and whether it is real, and the name lists, the choice and the construction all walk it, so its
 * order is the order of the results. A replay bypasses the table: kinds and transports then come
 * from the trace.
 */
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
    // Simulated cards are left out here, so they take part only when named in the options.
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

std::vector<TransportKind> ChosenTransports(const CliOptions& options, const ReplaySession* replay,
                                            const std::vector<TransportKind>& except) {
    std::vector<TransportKind> chosen;
    auto take = [&](TransportKind kind) {
        if (std::find(except.begin(), except.end(), kind) == except.end()) chosen.push_back(kind);
    };
    if (replay != nullptr) {
        // The transport names in the options are not consulted during a replay.
        for (const TraceTransport& t : replay->Trace().transports) take(t.kind);
        return chosen;
    }
    const std::vector<std::string> names =
        options.transports.empty() ? DefaultTransports() : options.transports;
    // Walking the table rather than the names gives table order and drops repeats: "sim", "usb",
    // "usb" yields usb, then sim. A name that is not in the table selects nothing.
    for (const TransportDefinition& t : Transports())
        if (std::find(names.begin(), names.end(), TransportName(t.kind)) != names.end()) take(t.kind);
    return chosen;
}

bool IsChosen(const CliOptions& options, TransportKind transport) {
    const std::vector<TransportKind> chosen = ChosenTransports(options, nullptr);
    return std::find(chosen.begin(), chosen.end(), transport) != chosen.end();
}

std::vector<std::unique_ptr<Transport>> MakeTransports(const CliOptions& options, ReplaySession* replay,
                                                       std::string& usageError,
                                                       const std::vector<TransportKind>& notAsked) {
    // notAsked has no effect on a replay.
    if (replay != nullptr) return MakeReplayTransports(*replay);
    const std::vector<TransportKind> asked = ChosenTransports(options, nullptr, notAsked);
    std::vector<std::unique_ptr<Transport>> transports;
    for (const TransportDefinition& t : Transports()) {
        if (std::find(asked.begin(), asked.end(), t.kind) == asked.end()) continue;
        std::unique_ptr<Transport> transport = t.make(options, usageError);
        // usageError must be empty on entry, since any text in it discards the transports already
        // built. A factory that returns null without an error is just skipped.
        if (!usageError.empty()) return {};
        if (transport) transports.push_back(std::move(transport));
    }
    return transports;
}
