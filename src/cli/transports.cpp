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

std::vector<std::string> ChosenTransports(const CliOptions& options) {
    if (options.replay) {
        std::vector<std::string> recorded;
        for (const RecordedTransport& t : options.replay->Trace().transports)
            recorded.push_back(TransportName(t.kind));
        return recorded;
    }
    const std::vector<std::string> names =
        options.transports.empty() ? DefaultTransports() : options.transports;
    std::vector<std::string> chosen;
    for (const std::string& known : KnownTransports())
        for (const std::string& name : names)
            if (name == known) {
                chosen.push_back(known);
                break;
            }
    return chosen;
}

std::vector<std::unique_ptr<Transport>> MakeTransports(const CliOptions& options, std::string& usageError) {
    if (options.replay) return MakeReplayTransports(options);
    const std::vector<std::string> names = ChosenTransports(options);
    auto named = [&names](const char* name) {
        for (const std::string& n : names)
            if (n == name) return true;
        return false;
    };
    if (options.gpu && !named("nvapi")) usageError = "--gpu belongs to the nvapi transport";
#ifdef _WIN32
    if (!options.pci.empty() && !named("nvapi")) usageError = "--pci belongs to the nvapi transport";
    if (options.gpu && !options.pci.empty()) usageError = "--gpu and --pci each name a GPU: give one";
    if ((!options.bus.empty() || options.port) && !named("i2c"))
        usageError = "--bus and --port belong to the i2c transport, which is Linux's";
#else
    if ((!options.bus.empty() || !options.pci.empty() || options.port) && !named("i2c"))
        usageError = "--bus, --pci and --port belong to the i2c transport";
    if (!options.bus.empty() && !options.pci.empty())
        usageError = "--bus and --pci each name a bus: give one";
    if (options.port && options.pci.empty()) usageError = "--port goes with --pci";
#endif
    if (options.i2cReads != "auto" && !named("i2c"))
        usageError = "--i2c-reads belongs to the i2c transport, which is Linux's";
    if (!usageError.empty()) return {};

    std::vector<std::unique_ptr<Transport>> transports;
    for (const TransportDefinition& t : Transports()) {
        if (!named(TransportName(t.kind))) continue;
        std::unique_ptr<Transport> transport = t.make(options, usageError);
        if (!usageError.empty()) return {};
        if (transport) transports.push_back(std::move(transport));
    }
    return transports;
}
