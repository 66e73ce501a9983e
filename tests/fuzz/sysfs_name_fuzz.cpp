// The names sysfs gives i2c adapters, as the Linux discovery reads them: the whole input is one name.
//
// Properties (src/link/linux/i2c_discovery.h):
// - ParseNvidiaAdapterName accepts exactly the names a matcher written here accepts: "NVIDIA i2c adapter
//   P at BB:DD.F" with P 1 to 5 decimal digits of at most 65535 (a port number; the parser's own ceiling),
//   BB and DD 1 or 2 hex digits of either case, DD at most 0x1f, F one digit 0 to 7, and nothing around it;
//   and it gives the fields the matcher reads.
// - An accepted name, printed back in every way the kernel could print it (digits padded or not, upper or
//   lower case), parses to the same fields; with one more byte before or after it, it is refused.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "link/linux/i2c_discovery.h"

namespace {

// No accepted name is longer: the prefix, 5 digits, " at ", 2:2.1.
constexpr std::size_t kLongestName = 35;

std::optional<NvidiaAdapterName> Match(const std::string& name) {
    if (name.size() > kLongestName) return std::nullopt;
    static const std::regex pattern(
        "NVIDIA i2c adapter ([0-9]{1,5}) at ([0-9A-Fa-f]{1,2}):([0-9A-Fa-f]{1,2})[.]([0-7])");
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) return std::nullopt;
    NvidiaAdapterName fields;
    fields.port = static_cast<unsigned>(std::stoul(m[1].str(), nullptr, 10));
    fields.bus = static_cast<unsigned>(std::stoul(m[2].str(), nullptr, 16));
    fields.device = static_cast<unsigned>(std::stoul(m[3].str(), nullptr, 16));
    fields.function = static_cast<unsigned>(std::stoul(m[4].str(), nullptr, 10));
    if (fields.port > 0xFFFF || fields.device > 0x1F) return std::nullopt;
    return fields;
}

bool Same(const NvidiaAdapterName& a, const NvidiaAdapterName& b) {
    return a.port == b.port && a.bus == b.bus && a.device == b.device && a.function == b.function;
}

void Show(const char* what, const std::string& name) {
    std::string shown;
    for (unsigned char c : name) {
        char escaped[8];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        }
    }
    std::fprintf(stderr, "%s: \"%s\"\n", what, shown.c_str());
}

void CheckOne(const std::string& name) {
    const std::optional<NvidiaAdapterName> parsed = ParseNvidiaAdapterName(name);
    const std::optional<NvidiaAdapterName> matched = Match(name);
    if (parsed.has_value() != matched.has_value()) Show(parsed ? "accepted" : "refused", name);
    fuzz::Require(parsed.has_value() == matched.has_value(),
                  "an adapter name is accepted exactly when it has the NVIDIA driver's form");
    if (parsed && matched) {
        fuzz::Require(Same(*parsed, *matched),
                      "an accepted name gives the port, bus, device and function it names");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    CheckOne(name);

    const std::optional<NvidiaAdapterName> parsed = ParseNvidiaAdapterName(name);
    if (!parsed) return 0;
    static const char* const kForms[] = {
        "NVIDIA i2c adapter %u at %02x:%02x.%u",   "NVIDIA i2c adapter %u at %x:%x.%u",
        "NVIDIA i2c adapter %u at %02X:%02X.%u",   "NVIDIA i2c adapter %u at %X:%X.%u",
        "NVIDIA i2c adapter %05u at %02x:%02x.%u",
    };
    for (const char* form : kForms) {
        char text[64];
        std::snprintf(text, sizeof text, form, parsed->port, parsed->bus, parsed->device, parsed->function);
        const std::optional<NvidiaAdapterName> again = ParseNvidiaAdapterName(text);
        if (!again || !Same(*again, *parsed)) Show("printed back", text);
        fuzz::Require(again && Same(*again, *parsed),
                      "an accepted name printed back parses to the same fields");
        CheckOne(text);
    }
    for (const char* around : {" ", "\n", "\r", "\t", "0", "7", "a", "F", "."}) {
        fuzz::Require(!ParseNvidiaAdapterName(name + around) && !ParseNvidiaAdapterName(around + name),
                      "an accepted name with one more byte around it is refused");
    }
    fuzz::Require(!ParseNvidiaAdapterName(name + std::string(1, '\0')),
                  "an accepted name with one more byte around it is refused");
    return 0;
}
