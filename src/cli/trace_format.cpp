/*
 * Turns the trace's data into lines of JSON and back. TraceHeaderLine builds the header as a JSON
 * document, while WriteTraceRequestLine uses LineWriter to fill the caller's fixed buffer.
 * ReadTraceHeader and ReadTraceRequest take a line already parsed and check its fields with small
 * helpers that throw Bad, which ReadingLine turns into false and a message. A request is accepted
 * only if its bus is a key of the caller's map of header devices, so the header comes first.
 * Writer and reader share the key constants below: changing a word changes what older files are
 * read as.
 */
#include "cli/trace_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "cli/exit_codes.h"
#include "cli/report_json.h"

namespace {

// --- the names -------------------------------------------------------------------------------------------

// The header.
constexpr const char* kTraceVersionKey = "trace_version";
constexpr const char* kToolVersionKey = "tool_version";
constexpr const char* kPlatformKey = "platform";
constexpr const char* kCommandKey = "command";
constexpr const char* kStartKey = "t_us";
constexpr const char* kTransportsKey = "transports";
// A transport of the header.
constexpr const char* kNameKey = "name";
constexpr const char* kLookedKey = "looked";
constexpr const char* kProblemKey = "problem";
constexpr const char* kDevicesKey = "devices";
// A device of the header, beside the fields of its record.
constexpr const char* kBusKey = "bus";
constexpr const char* kGpuIndexKey = "gpu_index";
constexpr const char* kPortKey = "port";
constexpr const char* kLockKey = "lock";
constexpr const char* kLockMessageKey = "lock_message";
constexpr const char* kOpenErrorKey = "open_error";
constexpr const char* kPauseKey = "pause_ms";
constexpr const char* kNoticeKey = "notice";
constexpr const char* kIdentificationKey = "identification";
// A problem.
constexpr const char* kExitCodeKey = "exit_code";
constexpr const char* kCodeKey = "code";
constexpr const char* kMessageKey = "message";
// A request line.
constexpr const char* kTimeKey = "t_us";
constexpr const char* kTransportKey = "transport";
constexpr const char* kAddressKey = "address";
constexpr const char* kDirKey = "dir";
constexpr const char* kRegisterKey = "register";
constexpr const char* kLengthKey = "length";
constexpr const char* kBytesKey = "bytes";
constexpr const char* kViaKey = "via";
constexpr const char* kResultKey = "result";
constexpr const char* kErrorKey = "error";
constexpr const char* kSpaceKey = "space";
constexpr const char* kErrorNameKey = "name";
constexpr const char* kMeaningKey = "meaning";
// A request's states.
constexpr const char* kRead = "read";
constexpr const char* kWrite = "write";
constexpr const char* kOk = "ok";
constexpr const char* kFailed = "failed";

// The states LockOf tries by name. A new TraceLock needs a place here as well as a case in
// TraceLockName, or a trace that holds it is refused on reading.
const TraceLock kLocks[] = {TraceLock::Taken, TraceLock::Failed, TraceLock::Busy, TraceLock::Held};

// Counted over all transports of a header together, not for each one.
constexpr std::size_t kMaxDevices = 64;
// In bytes, not characters; the limit of Text where a caller names none, and of each item in
// Texts.
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxLooked = 1024;

// --- writing ---------------------------------------------------------------------------------------------

// why a transport or a bus stopped, as the header records it (null for none)
Json ProblemJson(const TransportProblem& p) {
    // Past this line the code is taken to be set: it is dereferenced below.
    if (p.Empty()) return nullptr;
    Json json{{kExitCodeKey, EndingOf(p.code).exitCode},
              {kCodeKey, ReportCodeName(*p.code)},
              {kMessageKey, p.message}};
    if (p.i2c) p.i2c->AddErrorFields(json);
    return json;
}

// A device's record: what the report says of it, and what it takes to find it again.
Json RecordJson(const DeviceRecord& device) {
    Json json = DeviceJson(device);
    // The id once more under the key the request lines use, so that a line's `bus` can be matched
    // to its device by eye or by a search.
    json[kBusKey] = device.id;
    if (device.gpuIndex) json[kGpuIndexKey] = *device.gpuIndex;
    if (device.port) json[kPortKey] = *device.port;
    if (device.i2c) device.i2c->AddTraceFields(json);
    return json;
}

// A header device in the order things happened to it: its record, the lock, the opening, and then
// what was learnt on the open bus. The message of a lock is written only when the lock was not
// taken, which LockOf's default for a missing state mirrors.
Json DeviceJsonOf(const TraceDevice& device) {
    Json json = RecordJson(device.record);
    json[kLockKey] = TraceLockName(device.lock);
    if (device.lock != TraceLock::Taken) json[kLockMessageKey] = device.lockMessage;
    if (device.openError) json[kOpenErrorKey] = ProblemJson(*device.openError);
    // A device that was not opened ends here, so pause, notice, problem and identification are
    // missing from it, whereas an opened device without a problem or identification has them as
    // null.
    if (!device.Opened()) return json;
    json[kPauseKey] = device.pauseMs;
    if (!device.notice.empty()) json[kNoticeKey] = device.notice;
    json[kProblemKey] = ProblemJson(device.problem);
    json[kIdentificationKey] =
        device.identification ? IdentificationJson(*device.identification) : Json(nullptr);
    return json;
}

// A request line, written into a buffer of its own: the longest is bounded, and nothing is allocated.
class LineWriter {
  public:
    // Takes the array by reference, so a buffer of another size does not compile. It starts as an
    // empty, terminated string.
    explicit LineWriter(char (&line)[kTraceLineCapacity]) : m_text(line) { m_text[0] = '\0'; }

    // `"key": `, after a comma unless it is the object's first.
    void Key(const char* key) {
        // Open sets the flag and Close clears it. After the nested `error` object closes, a
        // further key of the outer object would therefore get its comma.
        if (m_first) {
            m_first = false;
        } else {
            Text(", ");
        }
        Text("\"");
        Text(key);
        Text("\": ");
    }
    void Open() {
        Text("{");
        m_first = true;
    }
    void Close() {
        Text("}");
        m_first = false;
    }
    void Text(const char* text) { Append(text, std::strlen(text)); }
    // A JSON string: quotes, backslashes and control characters escaped.
    void String(const char* text) {
        Text("\"");
        // The text must end in a zero byte and must not be null.
        for (const char* c = text; *c != '\0'; ++c) {
            // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
            // negative, count as below 0x20 and be escaped as a control character. This way it is
            // copied as it is.
            const unsigned char u = static_cast<unsigned char>(*c);
            if (u == '"' || u == '\\') {
                const char pair[2] = {'\\', *c};
                Append(pair, 2);
            } else if (u < 0x20) {
                Format("\\u%04x", static_cast<unsigned>(u));
            } else {
                Append(c, 1);
            }
        }
        Text("\"");
    }
    // "0x92"
    void Byte(std::uint8_t value) { Format("\"0x%02X\"", static_cast<unsigned>(value)); }
    // Two digits a byte, high half first: 0x4E gives 4 and 14, written as 4E.
    void Hex(const std::uint8_t* bytes, std::size_t count) {
        static const char digits[] = "0123456789ABCDEF";
        Text("\"");
        // Goes on only while both digits and the closing zero fit, so a byte is never cut in half
        // and the write at m_size below stays inside the buffer.
        for (std::size_t i = 0; i < count && m_size + 2 < kTraceLineCapacity; ++i) {
            m_text[m_size++] = digits[bytes[i] >> 4];
            m_text[m_size++] = digits[bytes[i] & 0xF];
        }
        m_text[m_size] = '\0';
        Text("\"");
    }
    // Appends printf-style. snprintf returns the length the whole text would have had, so the
    // advance is capped at what fitted: with 10 bytes left, a text of 14 advances by 9, the tenth
    // being the closing zero.
    template <typename... Args>
    void Format(const char* format, Args... args) {
        const int n = std::snprintf(m_text + m_size, kTraceLineCapacity - m_size, format, args...);
        if (n > 0)
            m_size += std::min<std::size_t>(static_cast<std::size_t>(n), kTraceLineCapacity - 1 - m_size);
    }
    std::size_t Size() const { return m_size; }

  private:
    // Cuts the text to the room left. One byte is kept back for the closing zero, so the
    // subtraction cannot go below zero as long as m_size keeps its bound.
    void Append(const char* text, std::size_t length) {
        const std::size_t n = std::min(length, kTraceLineCapacity - 1 - m_size);
        std::memcpy(m_text + m_size, text, n);
        m_size += n;
        m_text[m_size] = '\0';
    }
    char* m_text;
    // The characters so far without the closing zero, at most kTraceLineCapacity - 1; each method
    // that appends keeps to this.
    std::size_t m_size = 0;
    bool m_first = true;
};

// --- reading ---------------------------------------------------------------------------------------------

using TraceJson = nlohmann::json;

// A field that is not what it must be: thrown within one line, answered as its error.
struct Bad {
    // The whole message; ReadingLine hands it out unchanged.
    std::string what;
};

// The field's value inside `object`, or null if it has none. A value that is no object has no
// fields either, so a line holding just a number or a list fails as one with its fields missing.
// The pointer is good only while `object` lives.
const TraceJson* Field(const TraceJson& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A missing field and a null one count the same: an error if required, otherwise an empty text. An
// empty string satisfies `required`, so a caller that cannot use one has to check for it, as
// ReadDevice does for the id.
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

// Nothing for a missing or null field. A negative number, a fraction and even 1.0 are refused, as
// the parser does not store them as unsigned; so is anything above `most`, which lets callers
// narrow the result without losing bits.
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

// The digit's value, or -1 for any other character; callers test for that before they calculate
// with it.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "0x92": one byte, as the trace writes addresses and registers.
std::uint8_t HexByte(const std::string& text, const char* name) {
    // The size is tested first, so the four indexes after it are in range.
    if (text.size() != 4 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || HexDigit(text[2]) < 0 ||
        HexDigit(text[3]) < 0)
        throw Bad{std::string("\"") + name + "\" is not one byte in hex (\"0x92\")"};
    // "0x92" gives 9 * 16 + 2 = 146.
    return static_cast<std::uint8_t>(HexDigit(text[2]) * 16 + HexDigit(text[3]));
}

// Pairs of digits to bytes: "4E33" gives 78 and 51, an empty text no bytes. The even length
// checked first makes text[i + 1] valid in the loop.
std::vector<std::uint8_t> HexBytes(const std::string& text) {
    if (text.size() % 2 != 0) throw Bad{"\"bytes\" has an odd number of hex digits"};
    // 255 bytes are 510 digits, the most that a one-byte length can announce.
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

// Compares with the names TransportName gives, the same ones the writer uses. A new transport has
// to join this list before traces of it can be read.
TransportKind KindOf(const std::string& name) {
    for (TransportKind kind :
         {TransportKind::Nvapi, TransportKind::I2c, TransportKind::Usb, TransportKind::Sim})
        if (name == TransportName(kind)) return kind;
    throw Bad{"\"" + name + "\" is not a transport (nvapi, i2c, usb, sim)"};
}

// The reverse of TransportErrorSpaceName, by trying each space in turn.
TransportErrorSpace SpaceOf(const std::string& name) {
    for (TransportErrorSpace space : {TransportErrorSpace::None, TransportErrorSpace::Errno,
                                      TransportErrorSpace::Nvapi, TransportErrorSpace::Hid})
        if (name == TransportErrorSpaceName(space)) return space;
    throw Bad{"\"space\" is not one of errno, nvapi, hid, none"};
}

// A list of strings; a missing or null one is empty. One item of another type, or one that is too
// long, makes the whole line unreadable.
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

// The reverse of ProblemJson: null or missing means no problem. Exit code, code and message are
// required, and the code must be one that TransportProblem can carry.
std::optional<TransportProblem> ReadProblem(const TraceJson& object, const char* name) {
    const TraceJson* value = Field(object, name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_object()) throw Bad{std::string("\"") + name + "\" is not an object"};
    const std::uint64_t exitCode = RequiredUnsigned(*value, kExitCodeKey, 255);
    const std::optional<ReportCode> code = ReportCodeFrom(Text(*value, kCodeKey, true, 64));
    if (!code || !TransportProblem::Carries(*code))
        throw Bad{std::string("\"") + name +
                  "\" has a code that is not a transport's problem (transport, permission, no-device, "
                  "replay-diverged)"};
    // The code alone gives the exit code: a trace that pairs them otherwise was not written by drevik.
    const int codeExit = EndingOf(code).exitCode;
    if (exitCode != static_cast<std::uint64_t>(codeExit))
        throw Bad{std::string("\"") + name + "\" has an exit_code other than its code's (" +
                  std::to_string(codeExit) + ")"};
    // Of the I2C details only the driver's version is read back; without one the problem gets no
    // I2cPart at all, instead of an empty one.
    const std::string driver = Text(*value, I2cPart::kDriverVersionKey, false, 64);
    return TransportProblem(*code, Text(*value, kMessageKey, true),
                            driver.empty() ? std::nullopt : std::optional<I2cPart>(I2cPart::Driver(driver)));
}

TraceLock LockOf(const std::string& name) {
    // Text gives an empty name for a missing or null field, so a device without a lock state
    // counts as taken.
    if (name.empty()) return TraceLock::Taken;
    for (TraceLock lock : kLocks)
        if (name == TraceLockName(lock)) return lock;
    throw Bad{"a device's \"lock\" is not one of taken, failed, busy, held"};
}

// The fields a header device has in this build, and an i2c device's part; any other travels into the
// record as it was.
const std::set<std::string> kDeviceFields{
    "id",     "transport",     "where",       kBusKey,   kGpuIndexKey, "pci",       kPortKey,
    kLockKey, kLockMessageKey, kOpenErrorKey, kPauseKey, kNoticeKey,   kProblemKey, kIdentificationKey};
const std::set<std::string> kI2cPartFields{I2cPart::kNodeKey, I2cPart::kAccessKey, I2cPart::kRegisterReadsKey,
                                           I2cPart::kDriverVersionKey};

// Each field is optional and ends up empty when missing.
I2cPart ReadI2cPart(const TraceJson& json) {
    I2cPart part;
    part.node = Text(json, I2cPart::kNodeKey, false);
    part.access = Text(json, I2cPart::kAccessKey, false, 64);
    part.registerReads = Text(json, I2cPart::kRegisterReadsKey, false, 64);
    part.driverVersion = Text(json, I2cPart::kDriverVersionKey, false, 64);
    return part;
}

// Builds a device from its header object: the known fields are checked one by one, then the rest
// are kept as recorded. `identification` is a known field but is not read, so it goes neither into
// the device nor into recordedFields.
TraceDevice ReadDevice(const TraceJson& json) {
    if (!json.is_object()) throw Bad{"a device is not an object"};
    TraceDevice d;
    DeviceRecord& r = d.record;
    r.id = Text(json, "id", true, 64);
    if (r.id.empty() ||
        r.id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:") !=
            std::string::npos)
        throw Bad{"a device's \"id\" is empty or holds more than letters, digits and -_.:"};
    r.transport = KindOf(Text(json, "transport", true, 16));
    r.where = Text(json, "where", false);
    // The limit keeps the narrowing cast exact; a device without the field leaves gpuIndex unset.
    if (const auto index = Unsigned(json, kGpuIndexKey, 63)) r.gpuIndex = static_cast<unsigned>(*index);
    r.pci = Text(json, "pci", false, 64);
    if (const auto port = Unsigned(json, kPortKey, 255)) r.port = static_cast<unsigned>(*port);
    // Depends on the transport read above, and decides in the loop below whether the I2C keys
    // count as known.
    if (r.transport == TransportKind::I2c) r.i2c = ReadI2cPart(json);
    d.lock = LockOf(Text(json, kLockKey, false, 16));
    d.lockMessage = Text(json, kLockMessageKey, false);
    d.openError = ReadProblem(json, kOpenErrorKey);
    // At most 1000 ms is accepted; an unopened device has no such field and gets 0.
    d.pauseMs = static_cast<std::uint32_t>(Unsigned(json, kPauseKey, 1000).value_or(0));
    d.notice = Text(json, kNoticeKey, false);
    if (const auto problem = ReadProblem(json, kProblemKey)) d.problem = *problem;
    for (auto it = json.begin(); it != json.end(); ++it) {
        // On a device of another transport the I2C keys are not skipped: they are kept like any
        // unknown field.
        if (kDeviceFields.count(it.key()) != 0 || (r.i2c && kI2cPartFields.count(it.key()) != 0)) continue;
        if (it.key().size() > 64 ||
            !(it->is_string() || it->is_number() || it->is_boolean() || it->is_null()))
            throw Bad{"a device's field \"" + it.key().substr(0, 64) + "\" is not a plain value"};
        // dump() keeps the value as JSON text: a string retains its quotes and escapes, so "5" and
        // 5 stay different.
        r.recordedFields.emplace_back(it.key(), it->dump());
    }
    return d;
}

// Fills the header from the first line of a trace. The version is checked before anything else, so
// a trace of another version is refused for that and not for some field it writes differently.
void ReadHeader(const TraceJson& json, TraceHeader& header) {
    const TraceJson* version = Field(json, kTraceVersionKey);
    if (version == nullptr)
        throw Bad{"a trace starts with its header ({\"trace_version\": 1, ...}); this line is not one"};
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() != kTraceVersion)
        throw Bad{"trace_version " + version->dump().substr(0, 32) + " is not one this drevik reads (" +
                  std::to_string(kTraceVersion) + ")"};
    header.toolVersion = Text(json, kToolVersionKey, false, 64);
    header.platform = Text(json, kPlatformKey, false, 64);
    header.command = Texts(json, kCommandKey, 256);
    // The limit is the largest value that also fits a signed 64-bit number, and two such times can
    // be added without overflow.
    header.startMicros = Unsigned(json, kStartKey, UINT64_MAX / 2);
    const TraceJson* transports = Field(json, kTransportsKey);
    if (transports == nullptr || !transports->is_array() || transports->size() > 8)
        throw Bad{"\"transports\" is not a list of the transports searched"};
    // Shared by all transports: a request line names its device by id alone, so two devices with
    // one id could not be told apart even on different transports.
    std::set<std::string> ids;
    std::size_t devices = 0;
    for (const TraceJson& t : *transports) {
        if (!t.is_object()) throw Bad{"a transport is not an object"};
        TraceTransport transport;
        transport.kind = KindOf(Text(t, kNameKey, true, 16));
        transport.looked = Texts(t, kLookedKey, kMaxLooked);
        if (const auto problem = ReadProblem(t, kProblemKey)) transport.problem = *problem;
        const TraceJson* list = Field(t, kDevicesKey);
        if (list != nullptr && !list->is_array()) throw Bad{"a transport's \"devices\" is not a list"};
        if (list != nullptr)
            for (const TraceJson& d : *list) {
                // Counted before the device is read, so the device after the limit is refused
                // unread: the 65th ends the reading.
                if (++devices > kMaxDevices)
                    throw Bad{"more than " + std::to_string(kMaxDevices) + " devices"};
                transport.devices.push_back(ReadDevice(d));
                // insert reports false in `second` when the id was there already.
                if (!ids.insert(transport.devices.back().record.id).second)
                    throw Bad{"the device \"" + transport.devices.back().record.id + "\" is listed twice"};
            }
        header.transports.push_back(std::move(transport));
    }
}

// Reads one transfer into `r`. Fields that a line lacks, such as the register or a successful
// request's error, are left as `r` came, so every line needs a fresh TraceRequest. Of `buses` only
// the keys matter here.
void ReadRequest(const TraceJson& json, const std::map<std::string, std::vector<TraceRequest>>& buses,
                 TraceRequest& r) {
    r.bus = Text(json, kBusKey, true, 64);
    if (buses.count(r.bus) == 0) throw Bad{"the bus \"" + r.bus + "\" is not a device of the header"};
    // Checked to be a text of at most 16 bytes if present, then dropped: the bus already leads to
    // the device and its transport.
    Text(json, kTransportKey, false, 16);
    r.micros = Unsigned(json, kTimeKey, UINT64_MAX / 2);
    r.address = HexByte(Text(json, kAddressKey, true, 8), kAddressKey);
    const std::string dir = Text(json, kDirKey, true, 8);
    if (dir != kRead && dir != kWrite) throw Bad{"\"dir\" is not read or write"};
    r.write = dir == kWrite;
    const TraceJson* reg = Field(json, kRegisterKey);
    // Both null and a missing field mean a transfer without a register byte.
    if (reg != nullptr && !reg->is_null()) {
        r.hasRegister = true;
        r.registerByte = HexByte(Text(json, kRegisterKey, true, 8), kRegisterKey);
    }
    // The limit of 255 makes the cast to one byte exact.
    r.length = static_cast<std::uint8_t>(RequiredUnsigned(json, kLengthKey, 255));
    r.bytes = HexBytes(Text(json, kBytesKey, true, 512));
    const std::string result = Text(json, kResultKey, true, 8);
    if (result != kOk && result != kFailed) throw Bad{"\"result\" is not ok or failed"};
    r.ok = result == kOk;
    // A write and a successful read must hold exactly as many bytes as their length says. Only a
    // failed read may hold fewer: the writer gives it none, so a failed read of 32 has empty
    // bytes, while a failed write of 4 still has 4.
    if ((r.write || r.ok) && r.bytes.size() != r.length)
        throw Bad{"\"bytes\" holds " + std::to_string(r.bytes.size()) + " bytes, \"length\" says " +
                  std::to_string(r.length)};
    if (r.bytes.size() > r.length) throw Bad{"\"bytes\" holds more than \"length\" bytes"};
    if (!r.ok) {
        const TraceJson* error = Field(json, kErrorKey);
        if (error == nullptr || !error->is_object()) throw Bad{"a failed request has no \"error\" object"};
        r.space = SpaceOf(Text(*error, kSpaceKey, true, 8));
        const TraceJson* code = Field(*error, kCodeKey);
        // The parser keeps numbers without a minus sign as unsigned and those with one as signed,
        // so each kind is tested only against the bound it can cross. 5 and -6 pass; 4294967295 is
        // refused, not wrapped to -1.
        if (code == nullptr || !code->is_number_integer() ||
            (code->is_number_unsigned() ? code->get<std::uint64_t>() > INT32_MAX
                                        : code->get<std::int64_t>() < INT32_MIN))
            throw Bad{"the error's \"code\" is not a 32-bit whole number"};
        r.code = static_cast<std::int32_t>(code->get<std::int64_t>());
        r.errorName = Text(*error, kErrorNameKey, false, 64);
        r.errorMeaning = Text(*error, kMeaningKey, false, 256);
    }
    r.via = Text(json, kViaKey, false, 32);
}

// Runs a line's reader; what made the line unreadable becomes `error`, and the answer false.
template <typename Read>
bool ReadingLine(Read read, std::string& error) {
    // Only Bad and the JSON library's exceptions are turned into an answer; others, such as
    // running out of memory, go on to the caller. On success `error` is left untouched.
    try {
        read();
        return true;
    } catch (const Bad& bad) {
        error = bad.what;
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
    }
    return false;
}

}  // namespace

// The names as they stand in the file; LockOf finds a state by comparing with them.
const char* TraceLockName(TraceLock lock) {
    switch (lock) {
        case TraceLock::Taken:
            return "taken";
        case TraceLock::Failed:
            return "failed";
        case TraceLock::Busy:
            return "busy";
        case TraceLock::Held:
            return "held";
    }
    return "taken";
}

// The header without its newline, as TraceFile::Header expects it: the devices are gathered per
// transport, then placed after the fields about the run.
std::string TraceHeaderLine(const TraceHeader& header) {
    Json machine = Json::array();
    for (const TraceTransport& t : header.transports) {
        Json devices = Json::array();
        for (const TraceDevice& d : t.devices) devices.push_back(DeviceJsonOf(d));
        machine.push_back(Json{{kNameKey, TransportName(t.kind)},
                               {kLookedKey, t.looked},
                               {kProblemKey, ProblemJson(t.problem)},
                               {kDevicesKey, std::move(devices)}});
    }
    Json json{{kTraceVersionKey, kTraceVersion},
              {kToolVersionKey, header.toolVersion},
              {kPlatformKey, header.platform},
              {kCommandKey, header.command}};
    // Left out when unknown, which the reader takes as no start time.
    if (header.startMicros) json[kStartKey] = *header.startMicros;
    json[kTransportsKey] = std::move(machine);
    // An indent of -1 keeps the JSON on one line. Invalid UTF-8, possible in a command argument or
    // a device's text, is replaced by U+FFFD; by default the library would throw.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes the line with its newline and returns its length without the closing zero, which is what
// TraceFile::Line needs. The texts in `r` are only pointed to, so they must live until this
// returns; `via` may be null, the other names may not.
std::size_t WriteTraceRequestLine(const TraceRequestOut& r, char (&text)[kTraceLineCapacity]) {
    LineWriter line(text);
    line.Open();
    line.Key(kTimeKey);
    line.Format("%llu", static_cast<unsigned long long>(r.micros));
    line.Key(kTransportKey);
    line.String(r.transport);
    line.Key(kBusKey);
    line.String(r.bus);
    line.Key(kAddressKey);
    line.Byte(r.address);
    line.Key(kDirKey);
    line.String(r.write ? kWrite : kRead);
    line.Key(kRegisterKey);
    if (r.hasRegister)
        line.Byte(r.registerByte);
    else
        line.Text("null");
    line.Key(kLengthKey);
    line.Format("%zu", r.length);
    line.Key(kBytesKey);
    // `length` above is what was asked for, `count` what there is to show: a failed read of 32
    // gives length 32 and empty bytes.
    line.Hex(r.bytes, r.bytes != nullptr ? r.count : 0);
    // Left out, not written as null, when the transport did not say.
    if (r.via != nullptr) {
        line.Key(kViaKey);
        line.String(r.via);
    }
    line.Key(kResultKey);
    line.String(r.ok ? kOk : kFailed);
    if (!r.ok) {
        line.Key(kErrorKey);
        // Starts a nested object, so its first key gets no comma; the two Close calls end first
        // this one and then the line's.
        line.Open();
        line.Key(kSpaceKey);
        line.String(TransportErrorSpaceName(r.error.space));
        line.Key(kCodeKey);
        line.Format("%d", static_cast<int>(r.error.code));
        line.Key(kErrorNameKey);
        line.String(r.error.name);
        line.Key(kMeaningKey);
        line.String(r.error.meaning);
        line.Close();
    }
    line.Close();
    line.Text("\n");
    return line.Size();
}

// Returns false with the reason in `error` if the line is no usable header. `header` is filled as
// the reading goes, so after a failure it may hold part of the line and should not be used.
bool ReadTraceHeader(const nlohmann::json& line, TraceHeader& header, std::string& error) {
    return ReadingLine([&] { ReadHeader(line, header); }, error);
}

// The same for a request line: after false, `request` may be half filled.
bool ReadTraceRequest(const nlohmann::json& line,
                      const std::map<std::string, std::vector<TraceRequest>>& buses, TraceRequest& request,
                      std::string& error) {
    return ReadingLine([&] { ReadRequest(line, buses, request); }, error);
}
