/*
 * Finds the NVIDIA driver's i2c adapters through sysfs, explains why others are left out, and
 * picks the node to open. Discovery parses each adapter's name, checks it against the PCI device
 * above it, sorts what passed, and only then probes those nodes; the first reason that explains an
 * unusable result becomes its error. Grouping relies on that sort, and selection relies on
 * grouping. A selection by bus path needs neither, so it works even when discovery found no NVIDIA
 * adapter. Failures travel as values: an empty reason string means accepted, and the filesystem
 * queries take an error code instead of throwing.
 */
#include "link/linux/i2c_discovery.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNvidiaPrefix = "NVIDIA i2c adapter ";
constexpr std::string_view kNouveauPrefix = "nvkm-";
constexpr std::string_view kAdapterPrefix = "i2c-";
constexpr std::string_view kBusPathPrefix = "/dev/i2c-";
// The PCI limits are the widths of the address fields: 8 bits of bus, 5 of device, 3 of function.
constexpr unsigned kMaxPort = 0xFFFF;
constexpr unsigned kMaxPciBus = 0xFF;
constexpr unsigned kMaxPciDevice = 0x1F;
constexpr unsigned kMaxPciFunction = 7;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
// The cast matters: isxdigit is undefined for a negative char, and names may hold any bytes.
bool IsHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
// The caller has already checked that `c` is a hex digit; 'B' and 'b' both give 11.
unsigned HexValue(char c) {
    return IsDigit(c) ? unsigned(c - '0') : unsigned(std::tolower(c) - 'a' + 10);
}

// Reads digits of `base` from `text` at `pos`, at least one and at most `maxDigits`, no larger than `max`.
bool TakeNumber(std::string_view text, std::size_t& pos, unsigned base, std::size_t maxDigits, unsigned max,
                unsigned& value) {
    value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && digits < maxDigits &&
           (base == 16 ? IsHexDigit(text[pos]) : IsDigit(text[pos]))) {
        value = value * base + HexValue(text[pos]);
        ++pos;
        ++digits;
    }
    // A digit left over after the limit is a failure, not the start of the next field: with
    // maxDigits 5, "123456" stops after 12345 and is refused because of the 6. On failure `pos`
    // may already have moved.
    if (pos < text.size() && (base == 16 ? IsHexDigit(text[pos]) : IsDigit(text[pos]))) return false;
    return digits > 0 && value <= max;
}

// Moves `pos` past the literal only on a match. `pos` must not exceed the text's size, or substr
// throws; a text that ends early simply compares unequal.
bool TakeLiteral(std::string_view text, std::size_t& pos, std::string_view literal) {
    if (text.substr(pos, literal.size()) != literal) return false;
    pos += literal.size();
    return true;
}

// "0000:01:00.0": domain, bus, device, function, fixed width, hex.
bool IsPciAddress(std::string_view text) {
    if (text.size() != 12 || text[4] != ':' || text[7] != ':' || text[10] != '.') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!IsHexDigit(text[i])) return false;
    }
    return text[11] >= '0' && text[11] <= '7';
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A sysfs attribute's first line; false when it cannot be read.
bool ReadLine(const fs::path& path, std::string& line) {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, line);
    // An empty file counts as read and gives an empty line, because getline then sets the fail bit
    // but not the bad bit.
    return !in.bad();
}

// Accepts "0x" and one to four hex digits with nothing after them, so "0x10de" gives 0x10de.
// `value` is written only on success, so a failed read leaves the caller's default in place.
bool ReadHexId(const fs::path& path, std::uint16_t& value) {
    std::string line;
    if (!ReadLine(path, line)) return false;
    std::size_t pos = 0;
    if (!TakeLiteral(line, pos, "0x")) return false;
    unsigned parsed = 0;
    if (!TakeNumber(line, pos, 16, 4, 0xFFFF, parsed) || pos != line.size()) return false;
    value = static_cast<std::uint16_t>(parsed);
    return true;
}

// With devRoot "/" and bus 3 this gives "/dev/i2c-3".
std::string NodePath(const std::string& devRoot, unsigned bus) {
    return (fs::path(devRoot) / "dev" / (std::string(kAdapterPrefix) + std::to_string(bus))).string();
}

// Pads with zeros to `width` in lower case, so Hex(1, 2) is "01", the form that a lower-cased PCI
// address is compared with.
std::string Hex(unsigned value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", width, value);
    return text;
}

// The adapter's parent device folder: its `device` link where the kernel gives one, else the folder that
// holds the adapter's own folder.
bool ParentDevice(const fs::path& adapter, fs::path& parent) {
    std::error_code error;
    const fs::path link = adapter / "device";
    if (fs::is_symlink(link, error)) {
        parent = fs::canonical(link, error);
        return !error;
    }
    // Resolving the link first is what makes the parent meaningful: the unresolved path's parent
    // is the common devices folder, while the resolved one, such as .../0000:01:00.0/i2c-3, lies
    // under the GPU.
    const fs::path resolved = fs::canonical(adapter, error);
    if (error) return false;
    parent = resolved.parent_path();
    return true;
}

// Fills a candidate from the adapter's parent, or answers why it is not one.
std::string JudgeParent(const fs::path& adapter, const NvidiaAdapterName& parsed, I2cCandidate& candidate) {
    fs::path parent;
    if (!ParentDevice(adapter, parent)) return "its parent device cannot be found in sysfs";
    // Lower case here lets the comparison with `named` below, the sorting and the later selection
    // by address work on plain strings.
    const std::string address = Lower(parent.filename().string());
    PciIds ids;
    if (!IsPciAddress(address) || !ReadHexId(parent / "vendor", ids.vendor) ||
        !ReadHexId(parent / "device", ids.device)) {
        return "its parent device (" + parent.filename().string() + ") is not a PCI device";
    }
    if (ids.vendor != PCI_VENDOR_NVIDIA) {
        return "its parent device " + address + " is of vendor 0x" + Hex(ids.vendor, 4) +
               ", not NVIDIA (0x10de)";
    }
    // The name carries no PCI domain, so the address is compared without its first five
    // characters: "0000:01:00.0" becomes "01:00.0", which bus 1, device 0, function 0 must also
    // produce.
    const std::string named =
        Hex(parsed.bus, 2) + ":" + Hex(parsed.device, 2) + "." + Hex(parsed.function, 1);
    if (address.substr(5) != named) {
        return "its name says " + named + " but its parent device is " + address;
    }
    // Older kernels and some virtual functions lack the subsystem ids; they only label the card.
    ReadHexId(parent / "subsystem_vendor", ids.subsystemVendor);
    // The result is ignored on purpose: an id that cannot be read stays 0 and the adapter is still
    // accepted.
    ReadHexId(parent / "subsystem_device", ids.subsystemDevice);
    // The candidate is filled only after the last check, so a refused adapter leaves it untouched.
    candidate.port = parsed.port;
    candidate.pciAddress = address;
    candidate.ids = ids;
    return {};
}

bool IsNouveau(const std::string& name) {
    return name.compare(0, kNouveauPrefix.size(), kNouveauPrefix) == 0;
}

std::string SkipReason(const std::string& name) {
    if (IsNouveau(name)) {
        return "an adapter of nouveau, not of the NVIDIA driver; not probed (name it by its bus path to use "
               "it)";
    }
    return "not an adapter of the NVIDIA driver; not probed (name it by its bus path to use it)";
}

// The 0 is the errno value: these problems are concluded from what was found, not from a failed
// system call.
I2cError Problem(I2cErrorKind kind, std::string message) {
    return I2cError{kind, 0, std::move(message)};
}

}  // namespace

NvidiaModule ReadNvidiaModule(const std::string& sysRoot) {
    NvidiaModule module;
    const fs::path folder = fs::path(sysRoot) / "sys" / "module" / "nvidia";
    std::error_code error;
    module.loaded = fs::is_directory(folder, error);
    // An unreadable version does not make the module count as absent; it is then described as
    // "(version unknown)".
    if (module.loaded && !ReadLine(folder / "version", module.version)) module.version.clear();
    return module;
}

std::string DescribeNvidiaModule(const NvidiaModule& module) {
    if (!module.loaded) return "no nvidia module loaded";
    return "NVIDIA driver " + (module.version.empty() ? std::string("(version unknown)") : module.version);
}

// The steps share `pos` and run left to right, each starting where the one before stopped. "NVIDIA
// i2c adapter 1 at 2:00.0" gives port 1, bus 2, device 0, function 0; a device of "20" is 0x20,
// above 0x1f, and is refused, as is any text left at the end.
std::optional<NvidiaAdapterName> ParseNvidiaAdapterName(std::string_view name) {
    NvidiaAdapterName parsed;
    std::size_t pos = 0;
    // Ports are small decimal numbers; the digit limits keep the arithmetic far from overflow.
    if (!TakeLiteral(name, pos, kNvidiaPrefix) || !TakeNumber(name, pos, 10, 5, kMaxPort, parsed.port) ||
        !TakeLiteral(name, pos, " at ") || !TakeNumber(name, pos, 16, 2, kMaxPciBus, parsed.bus) ||
        !TakeLiteral(name, pos, ":") || !TakeNumber(name, pos, 16, 2, kMaxPciDevice, parsed.device) ||
        !TakeLiteral(name, pos, ".") || !TakeNumber(name, pos, 10, 1, kMaxPciFunction, parsed.function) ||
        pos != name.size()) {
        return std::nullopt;
    }
    return parsed;
}

I2cDiscovery DiscoverI2cAdapters(const I2cDiscoveryOptions& options, I2cDevSys& sys) {
    I2cDiscovery result;
    result.devRoot = options.devRoot;
    result.nvidia = ReadNvidiaModule(options.sysRoot);
    const fs::path devices = fs::path(options.sysRoot) / "sys" / "bus" / "i2c" / "devices";
    std::error_code error;
    if (!fs::is_directory(devices, error)) {
        result.problem = DiscoveryProblem::NoI2cBus;
        result.error = Problem(I2cErrorKind::ModuleNotLoaded,
                               "the kernel's I2C core is not loaded (" + devices.string() +
                                   " is missing): load it with `modprobe i2c-dev`, which brings the core "
                                   "with it (list i2c-dev in /etc/modules-load.d/ to load it at every boot)");
        return result;
    }

    // Uses the error-code forms, so a folder that fails while being listed ends the loop with the
    // adapters gathered so far.
    for (fs::directory_iterator it(devices, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = it->path().filename().string();
        std::size_t pos = 0;
        unsigned bus = 0;
        // The whole entry must be the prefix and a number: "i2c-12" is bus 12. Nine digits at most
        // keep the value below 2^32.
        if (!TakeLiteral(entry, pos, kAdapterPrefix) || !TakeNumber(entry, pos, 10, 9, 0xFFFFFFFFu, bus) ||
            pos != entry.size()) {
            continue;  // an i2c client device, not an adapter
        }
        std::string name;
        const bool named = ReadLine(it->path() / "name", name);
        const std::optional<NvidiaAdapterName> parsed = named ? ParseNvidiaAdapterName(name) : std::nullopt;
        I2cCandidate candidate;
        // The reason is empty only when the name was read and parsed, so `parsed` holds a value
        // wherever it is dereferenced below.
        std::string reason = !named ? "its name cannot be read" : !parsed ? SkipReason(name) : "";
        if (reason.empty()) reason = JudgeParent(it->path(), *parsed, candidate);
        if (!reason.empty()) {
            result.skipped.push_back(SkippedAdapter{NodePath(options.devRoot, bus), bus, name, reason});
            continue;
        }
        candidate.devPath = NodePath(options.devRoot, bus);
        candidate.busNumber = bus;
        candidate.name = name;
        result.candidates.push_back(std::move(candidate));
    }

    // Directory order is unspecified, so the order is set here. Addresses have a fixed width and
    // are in lower case, so comparing them as text gives PCI order, and the adapters of one GPU
    // end up next to each other, as GroupByGpu needs.
    std::sort(result.candidates.begin(), result.candidates.end(),
              [](const I2cCandidate& a, const I2cCandidate& b) {
                  return a.pciAddress != b.pciAddress ? a.pciAddress < b.pciAddress : a.port < b.port;
              });
    std::sort(result.skipped.begin(), result.skipped.end(),
              [](const SkippedAdapter& a, const SkippedAdapter& b) { return a.busNumber < b.busNumber; });

    bool anyNode = false;
    // Only candidates are probed; a skipped adapter's node is not opened.
    for (I2cCandidate& candidate : result.candidates) {
        candidate.access =
            ProbeI2cAdapter(candidate.devPath, sys, &candidate.functionality, &candidate.opened);
        // Only ModuleNotLoaded is taken to mean that the node is missing; any other result,
        // success or failure, counts as a node that is there.
        anyNode = anyNode || candidate.access.kind != I2cErrorKind::ModuleNotLoaded;
    }
    const bool nouveau = std::any_of(result.skipped.begin(), result.skipped.end(),
                                     [](const SkippedAdapter& s) { return IsNouveau(s.name); });
    // The order of these cases decides the message: a loaded nvidia module explains the missing
    // candidates first, even if nouveau's adapters were also seen.
    if (result.candidates.empty() && result.nvidia.loaded) {
        result.problem = DiscoveryProblem::GpuNotInitialised;
        result.error = Problem(I2cErrorKind::GpuDown,
                               DescribeNvidiaModule(result.nvidia) +
                                   " is loaded, but no GPU has i2c adapters yet: the driver makes them "
                                   "when it first initialises a GPU. " +
                                   I2C_GPU_INIT_FIXES);
    } else if (result.candidates.empty() && nouveau) {
        result.problem = DiscoveryProblem::NouveauOnly;
        result.error = Problem(
            I2cErrorKind::ModuleNotLoaded,
            "only nouveau's i2c adapters are here: nouveau, the kernel's own driver, drives the GPU, and "
            "drevik does not use its adapters, because the controller sits on port 1 as NVIDIA's driver "
            "numbers its ports and nouveau names its buses after the card's own tables, so nothing tells "
            "which of them is that port: install and load NVIDIA's driver (or, knowing the bus, name it with "
            "--bus /dev/i2c-N)");
    } else if (result.candidates.empty()) {
        result.problem = DiscoveryProblem::NoNvidiaAdapter;
        result.error =
            Problem(I2cErrorKind::NoSuchDevice,
                    "no i2c adapter of NVIDIA's driver, and no nvidia module loaded: the controller is "
                    "reached through the adapters of NVIDIA's driver; install and load that driver, or "
                    "name a bus path");
    } else if (!anyNode) {
        // Reached only when no candidate has a node. If at least one has, `problem` stays None and
        // each adapter's own failure is found in its `access`.
        result.problem = DiscoveryProblem::ModuleNotLoaded;
        result.error =
            Problem(I2cErrorKind::ModuleNotLoaded,
                    "the NVIDIA i2c adapters have no /dev/i2c-N nodes: load the i2c-dev module with "
                    "`modprobe i2c-dev` (list it in /etc/modules-load.d/ to load it at every boot)");
    }
    return result;
}

// The pointer refers into `adapters`, so it is valid only while this object lives and that vector
// is unchanged.
const I2cCandidate* NvidiaGpu::ControllerAdapter() const {
    for (const I2cCandidate& adapter : adapters) {
        if (adapter.port == I2C_CONTROLLER_PORT) return &adapter;
    }
    return nullptr;
}

// Compares each candidate only with the last group, so the input must be sorted by address: A, A,
// B makes two groups, but A, B, A would make three. The adapters are copied, so the groups do not
// depend on the discovery afterwards.
std::vector<NvidiaGpu> GroupByGpu(const I2cDiscovery& discovery) {
    std::vector<NvidiaGpu> gpus;
    for (const I2cCandidate& candidate : discovery.candidates) {
        if (gpus.empty() || gpus.back().pciAddress != candidate.pciAddress) {
            gpus.push_back(NvidiaGpu{candidate.pciAddress, candidate.ids, {}});
        }
        gpus.back().adapters.push_back(candidate);
    }
    return gpus;
}

bool ParseI2cSelector(const std::string& text, unsigned port, I2cSelector& selector, std::string& message) {
    // The selector is reset even when the text is then refused, so no earlier choice survives a
    // failed call.
    selector = I2cSelector{};
    selector.port = port;
    std::size_t pos = 0;
    unsigned bus = 0;
    if (TakeLiteral(text, pos, kBusPathPrefix)) {
        if (TakeNumber(text, pos, 10, 9, 0xFFFFFFFFu, bus) && pos == text.size()) {
            selector.busPath = text;
            return true;
        }
    } else if (IsPciAddress(Lower(text))) {
        selector.pciAddress = Lower(text);
        return true;
    }
    message = "\"" + text + "\" is neither a bus path (/dev/i2c-N) nor a PCI address (0000:01:00.0)";
    return false;
}

// A bus path takes precedence over the PCI address and the port, and is answered without looking
// at the discovery's error.
I2cSelection SelectI2cAdapter(const I2cDiscovery& discovery, const I2cSelector& selector) {
    I2cSelection selection;
    if (!selector.busPath.empty()) {
        std::size_t pos = 0;
        unsigned bus = 0;
        // Parsed again, since a caller can fill the selector's public fields without
        // ParseI2cSelector.
        if (!TakeLiteral(selector.busPath, pos, kBusPathPrefix) ||
            !TakeNumber(selector.busPath, pos, 10, 9, 0xFFFFFFFFu, bus) || pos != selector.busPath.size()) {
            selection.error =
                Problem(I2cErrorKind::Other, "\"" + selector.busPath + "\" is not a bus path (/dev/i2c-N)");
            return selection;
        }
        // The path is rebuilt from the number so that it falls under devRoot: "/dev/i2c-3" with
        // devRoot "/tmp/t" becomes "/tmp/t/dev/i2c-3".
        selection.devPath = NodePath(discovery.devRoot, bus);
        selection.busNumber = bus;
        // The name is looked up among candidates and skipped adapters alike; a bus found in
        // neither is still selected, with an empty name.
        for (const I2cCandidate& candidate : discovery.candidates) {
            if (candidate.busNumber == bus) selection.name = candidate.name;
        }
        for (const SkippedAdapter& skipped : discovery.skipped) {
            if (skipped.busNumber == bus) selection.name = skipped.name;
        }
        return selection;
    }

    const std::vector<NvidiaGpu> gpus = GroupByGpu(discovery);
    if (discovery.error.Failed() || gpus.empty()) {
        selection.error = discovery.error.Failed()
                              ? discovery.error
                              : Problem(I2cErrorKind::NoSuchDevice, "no NVIDIA i2c adapter was found");
        return selection;
    }
    // The groups keep the discovery's order, so the default is the GPU with the lowest PCI
    // address. The pointer stays valid because `gpus` is not changed after this.
    const NvidiaGpu* gpu = &gpus.front();
    if (!selector.pciAddress.empty()) {
        const std::string wanted = Lower(selector.pciAddress);
        const auto found = std::find_if(gpus.begin(), gpus.end(),
                                        [&](const NvidiaGpu& g) { return g.pciAddress == wanted; });
        if (found == gpus.end()) {
            std::string known;
            for (const NvidiaGpu& g : gpus) known += (known.empty() ? "" : ", ") + g.pciAddress;
            selection.error = Problem(I2cErrorKind::NoSuchDevice, "no NVIDIA GPU with i2c adapters at " +
                                                                      wanted + "; there are: " + known);
            return selection;
        }
        gpu = &*found;
    }
    // An adapter is chosen by its port alone, whatever its probe answered, so opening the selected
    // node can still fail.
    for (const I2cCandidate& adapter : gpu->adapters) {
        if (adapter.port == selector.port) {
            selection.devPath = adapter.devPath;
            selection.busNumber = adapter.busNumber;
            selection.name = adapter.name;
            return selection;
        }
    }
    // Listing the ports that do exist lets the user correct the request from the message alone.
    std::string ports;
    for (const I2cCandidate& adapter : gpu->adapters)
        ports += (ports.empty() ? "" : ", ") + std::to_string(adapter.port);
    selection.error =
        Problem(I2cErrorKind::NoSuchDevice, "the GPU at " + gpu->pciAddress + " has no i2c adapter on port " +
                                                std::to_string(selector.port) + "; its ports are: " + ports);
    return selection;
}
