#include "cli/trace_reader.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/exit_codes.h"

namespace {

using TraceJson = nlohmann::json;

constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxDevices = 64;
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxLooked = 1024;

// A field that is not what it must be: thrown within one line, answered with the line's number.
struct Bad {
    std::string what;
};

// Nesting is bounded before the parser sees the line: a line of ten thousand '[' must not become ten
// thousand nested values.
bool TooDeep(const std::string& line) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth) return true;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

const TraceJson* Field(const TraceJson& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::string Text(const TraceJson& object, const char* name, bool required, std::size_t limit = kMaxText) {
    const TraceJson* value = Field(object, name);
    if (value == nullptr || value->is_null()) {
        if (required) throw Bad{std::string("no \"") + name + "\""};
        return {};
    }
    if (!value->is_string()) throw Bad{std::string("\"") + name + "\" is not a string"};
    const std::string& text = value->get_ref<const std::string&>();
    if (text.size() > limit)
        throw Bad{std::string("\"") + name + "\" is longer than " + std::to_string(limit) + " bytes"};
    return text;
}

std::optional<std::uint64_t> Unsigned(const TraceJson& object, const char* name, std::uint64_t most) {
    const TraceJson* value = Field(object, name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > most)
        throw Bad{std::string("\"") + name + "\" is not a whole number from 0 to " + std::to_string(most)};
    return value->get<std::uint64_t>();
}

std::uint64_t RequiredUnsigned(const TraceJson& object, const char* name, std::uint64_t most) {
    const std::optional<std::uint64_t> value = Unsigned(object, name, most);
    if (!value) throw Bad{std::string("no \"") + name + "\""};
    return *value;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "0x92": one byte, as the trace writes addresses and registers.
std::uint8_t HexByte(const std::string& text, const char* name) {
    if (text.size() != 4 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || HexDigit(text[2]) < 0 ||
        HexDigit(text[3]) < 0)
        throw Bad{std::string("\"") + name + "\" is not one byte in hex (\"0x92\")"};
    return static_cast<std::uint8_t>(HexDigit(text[2]) * 16 + HexDigit(text[3]));
}

std::vector<std::uint8_t> HexBytes(const std::string& text) {
    if (text.size() % 2 != 0) throw Bad{"\"bytes\" has an odd number of hex digits"};
    if (text.size() > 2 * 255) throw Bad{"\"bytes\" holds more than 255 bytes"};
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) throw Bad{"\"bytes\" holds a character that is not a hex digit"};
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

TransportKind KindOf(const std::string& name) {
    for (TransportKind kind :
         {TransportKind::Nvapi, TransportKind::I2c, TransportKind::Usb, TransportKind::Sim})
        if (name == TransportName(kind)) return kind;
    throw Bad{"\"" + name + "\" is not a transport (nvapi, i2c, usb, sim)"};
}

TransportErrorSpace SpaceOf(const std::string& name) {
    for (TransportErrorSpace space : {TransportErrorSpace::None, TransportErrorSpace::Errno,
                                      TransportErrorSpace::Nvapi, TransportErrorSpace::Hid})
        if (name == TransportErrorSpaceName(space)) return space;
    throw Bad{"\"space\" is not one of errno, nvapi, hid, none"};
}

std::vector<std::string> Texts(const TraceJson& object, const char* name, std::size_t most) {
    const TraceJson* value = Field(object, name);
    std::vector<std::string> texts;
    if (value == nullptr || value->is_null()) return texts;
    if (!value->is_array() || value->size() > most)
        throw Bad{std::string("\"") + name + "\" is not a list of at most " + std::to_string(most) +
                  " texts"};
    for (const TraceJson& item : *value) {
        if (!item.is_string() || item.get_ref<const std::string&>().size() > kMaxText)
            throw Bad{std::string("\"") + name + "\" holds something that is not a text"};
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

std::optional<TransportProblem> Problem(const TraceJson& object, const char* name) {
    const TraceJson* value = Field(object, name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_object()) throw Bad{std::string("\"") + name + "\" is not an object"};
    const std::uint64_t exitCode = RequiredUnsigned(*value, "exit_code", 255);
    const std::optional<ReportCode> code = ReportCodeFrom(Text(*value, "code", true, 64));
    if (!code || !TransportProblem::Carries(*code))
        throw Bad{std::string("\"") + name +
                  "\" has a code that is not a transport's problem (transport, permission, no-device, "
                  "replay-diverged)"};
    // The code alone gives the exit code: a trace that pairs them otherwise was not written by drevik.
    const int codeExit = EndingOf(code).exitCode;
    if (exitCode != static_cast<std::uint64_t>(codeExit))
        throw Bad{std::string("\"") + name + "\" has an exit_code other than its code's (" +
                  std::to_string(codeExit) + ")"};
    return TransportProblem(*code, Text(*value, "message", true), Text(*value, "driver_version", false, 64));
}

// The fields a header device has in this build; any other travels into the record as it was.
const std::set<std::string> kDeviceFields{
    "id",         "bus",      "transport", "where",          "gpu_index",     "pci",
    "port",       "node",     "access",    "driver_version", "lock",          "lock_message",
    "open_error", "pause_ms", "notice",    "problem",        "identification"};

RecordedDevice Device(const TraceJson& json) {
    if (!json.is_object()) throw Bad{"a device is not an object"};
    RecordedDevice d;
    DeviceRecord& r = d.record;
    r.id = Text(json, "id", true, 64);
    if (r.id.empty() ||
        r.id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:") !=
            std::string::npos)
        throw Bad{"a device's \"id\" is empty or holds more than letters, digits and -_.:"};
    r.transport = KindOf(Text(json, "transport", true, 16));
    r.where = Text(json, "where", false);
    if (const auto index = Unsigned(json, "gpu_index", 63)) r.gpuIndex = static_cast<unsigned>(*index);
    r.pci = Text(json, "pci", false, 64);
    if (const auto port = Unsigned(json, "port", 255)) r.port = static_cast<unsigned>(*port);
    r.node = Text(json, "node", false);
    r.access = Text(json, "access", false, 64);
    r.driverVersion = Text(json, "driver_version", false, 64);
    d.lock = Text(json, "lock", false, 16);
    if (d.lock.empty()) d.lock = "taken";
    if (d.lock != "taken" && d.lock != "failed" && d.lock != "busy" && d.lock != "held")
        throw Bad{"a device's \"lock\" is not one of taken, failed, busy, held"};
    d.lockMessage = Text(json, "lock_message", false);
    d.openError = Problem(json, "open_error");
    d.pauseMs = static_cast<std::uint32_t>(Unsigned(json, "pause_ms", 1000).value_or(0));
    d.notice = Text(json, "notice", false);
    if (const auto problem = Problem(json, "problem")) d.problem = *problem;
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (kDeviceFields.count(it.key()) != 0) continue;
        if (it.key().size() > 64 ||
            !(it->is_string() || it->is_number() || it->is_boolean() || it->is_null()))
            throw Bad{"a device's field \"" + it.key().substr(0, 64) + "\" is not a plain value"};
        r.recordedFields.emplace_back(it.key(), it->dump());
    }
    return d;
}

void Header(const TraceJson& json, RecordedTrace& trace) {
    const TraceJson* version = Field(json, "trace_version");
    if (version == nullptr)
        throw Bad{"a trace starts with its header ({\"trace_version\": 1, ...}); this line is not one"};
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
        throw Bad{"trace_version " + version->dump().substr(0, 32) + " is not one this drevik reads (1)"};
    trace.toolVersion = Text(json, "tool_version", false, 64);
    trace.platform = Text(json, "platform", false, 64);
    trace.command = Texts(json, "command", 256);
    trace.startMicros = Unsigned(json, "t_us", UINT64_MAX / 2);
    const TraceJson* transports = Field(json, "transports");
    if (transports == nullptr || !transports->is_array() || transports->size() > 8)
        throw Bad{"\"transports\" is not a list of the transports searched"};
    std::set<std::string> ids;
    std::size_t devices = 0;
    for (const TraceJson& t : *transports) {
        if (!t.is_object()) throw Bad{"a transport is not an object"};
        RecordedTransport transport;
        transport.kind = KindOf(Text(t, "name", true, 16));
        transport.looked = Texts(t, "looked", kMaxLooked);
        if (const auto problem = Problem(t, "problem")) transport.problem = *problem;
        const TraceJson* list = Field(t, "devices");
        if (list != nullptr && !list->is_array()) throw Bad{"a transport's \"devices\" is not a list"};
        if (list != nullptr)
            for (const TraceJson& d : *list) {
                if (++devices > kMaxDevices)
                    throw Bad{"more than " + std::to_string(kMaxDevices) + " devices"};
                transport.devices.push_back(Device(d));
                if (!ids.insert(transport.devices.back().record.id).second)
                    throw Bad{"the device \"" + transport.devices.back().record.id + "\" is listed twice"};
            }
        trace.transports.push_back(std::move(transport));
    }
    for (const std::string& id : ids) trace.requests[id];
}

RecordedRequest Request(const TraceJson& json, RecordedTrace& trace, std::size_t number) {
    RecordedRequest r;
    r.line = number;
    const std::string bus = Text(json, "bus", true, 64);
    if (trace.requests.count(bus) == 0) throw Bad{"the bus \"" + bus + "\" is not a device of the header"};
    Text(json, "transport", false, 16);
    r.micros = Unsigned(json, "t_us", UINT64_MAX / 2);
    r.address = HexByte(Text(json, "address", true, 8), "address");
    const std::string dir = Text(json, "dir", true, 8);
    if (dir != "read" && dir != "write") throw Bad{"\"dir\" is not read or write"};
    r.write = dir == "write";
    const TraceJson* reg = Field(json, "register");
    if (reg != nullptr && !reg->is_null()) {
        r.hasRegister = true;
        r.registerByte = HexByte(Text(json, "register", true, 8), "register");
    }
    r.length = static_cast<std::uint8_t>(RequiredUnsigned(json, "length", 255));
    r.bytes = HexBytes(Text(json, "bytes", true, 512));
    const std::string result = Text(json, "result", true, 8);
    if (result != "ok" && result != "failed") throw Bad{"\"result\" is not ok or failed"};
    r.ok = result == "ok";
    if ((r.write || r.ok) && r.bytes.size() != r.length)
        throw Bad{"\"bytes\" holds " + std::to_string(r.bytes.size()) + " bytes, \"length\" says " +
                  std::to_string(r.length)};
    if (r.bytes.size() > r.length) throw Bad{"\"bytes\" holds more than \"length\" bytes"};
    if (!r.ok) {
        const TraceJson* error = Field(json, "error");
        if (error == nullptr || !error->is_object()) throw Bad{"a failed request has no \"error\" object"};
        r.space = SpaceOf(Text(*error, "space", true, 8));
        const TraceJson* code = Field(*error, "code");
        if (code == nullptr || !code->is_number_integer() ||
            (code->is_number_unsigned() ? code->get<std::uint64_t>() > INT32_MAX
                                        : code->get<std::int64_t>() < INT32_MIN))
            throw Bad{"the error's \"code\" is not a 32-bit whole number"};
        r.code = static_cast<std::int32_t>(code->get<std::int64_t>());
        r.errorName = Text(*error, "name", false, 64);
        r.errorMeaning = Text(*error, "meaning", false, 256);
    }
    r.via = Text(json, "via", false, 32);
    if (r.micros && (!trace.startMicros || *r.micros < *trace.startMicros)) trace.startMicros = r.micros;
    return r;
}

}  // namespace

bool ReadTrace(const std::string& text, RecordedTrace& trace, std::string& error) {
    trace = RecordedTrace{};
    if (text.size() > kTraceMaxBytes) {
        error = "the file is larger than " + std::to_string(kTraceMaxBytes >> 20) + " MiB";
        return false;
    }
    std::size_t start = 0;
    std::size_t number = 0;
    while (start < text.size()) {
        ++number;
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // A trace written on Windows may end its lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = "line " + std::to_string(number) + ": ";
        const std::size_t limit = number == 1 ? kTraceMaxHeader : kTraceMaxLine;
        if (line.size() > limit) {
            error = where + "longer than " + std::to_string(limit) + " bytes";
            return false;
        }
        if (line.empty() || TooDeep(line)) {
            error = where + (line.empty() ? "empty" : "nested deeper than a trace line is");
            return false;
        }
        const TraceJson json = TraceJson::parse(line, nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            error = where + "not a JSON object";
            return false;
        }
        try {
            if (number == 1) {
                Header(json, trace);
            } else {
                RecordedRequest request = Request(json, trace, number);
                trace.requests[json.at("bus").get<std::string>()].push_back(std::move(request));
            }
        } catch (const Bad& bad) {
            error = where + bad.what;
            return false;
        } catch (const TraceJson::exception& e) {
            error = where + e.what();
            return false;
        }
    }
    if (number == 0) {
        error = "line 1: the file is empty; a trace starts with its header";
        return false;
    }
    trace.lines = number;
    return true;
}
