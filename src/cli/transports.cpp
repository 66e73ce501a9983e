#include "cli/options.h"
#include "cli/replay.h"
#include "cli/transport.h"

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
    for (const std::string& name : names) {
        std::unique_ptr<Transport> transport;
        if (name == "sim") transport = MakeSimTransport(options, usageError);
        if (name == "usb") transport = MakeUsbTransport(options, usageError);
#ifdef _WIN32
        if (name == "nvapi") transport = MakeNvapiTransport(options, usageError);
#else
        if (name == "i2c") transport = MakeI2cTransport(options, usageError);
#endif
        if (!usageError.empty()) return {};
        if (transport) transports.push_back(std::move(transport));
    }
    return transports;
}
