// The trace's format (--trace writes it, --replay reads it; trace.h and README.md describe it): its header,
// the machine as discovery found it, and its request lines, one per RegisterIo request. Each key and each
// state is named once here, and the writer and the reader of each line use the same names, so that what a
// trace says is what a replay reads.
//
// Contract
// - TraceHeaderLine(header) is the header as one JSON object (no newline), its fields in their fixed order;
//   a device's record fields are those the report gives a bus (report_json.h) and what it takes to find it
//   again. A device opened and identified carries its pause, notice, problem and identification; one whose
//   lock was busy or held, or that could not be opened, stops at what discovery knew of it.
// - WriteTraceRequestLine fills `line` with one request (its newline included) and answers its length; it
//   allocates nothing, as tracing must not (trace.h).
// - ReadTraceHeader and ReadTraceRequest read one parsed line back; false with `error` saying which field is
//   not what it must be (trace_reader.h bounds the rest: sizes, nesting, lines). They trust nothing in it.
//   An identification is written, never read back: a replay identifies the device again through its
//   requests. A header device's fields this build does not know travel into its record as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/transport.h"
#include "core/identify.h"
#include "core/transport_error.h"

// The trace_version this build writes and reads.
constexpr unsigned kTraceVersion = 1;
// The longest request line: the fixed fields, a bus id, 255 bytes in hex and a transport error's texts.
constexpr std::size_t kTraceLineCapacity = 1024;

// How discovery met a device's lock: taken, failed (it went on without it), busy (another Drevik program
// held it: nothing was sent), held (the transport could not even look at the device, another program had
// it open).
enum class TraceLock { Taken, Failed, Busy, Held };
const char* TraceLockName(TraceLock lock);

// A device as discovery found it.
struct TraceDevice {
    DeviceRecord record;
    TraceLock lock = TraceLock::Taken;
    std::string lockMessage;
    std::optional<TransportProblem> openError;  // it could not be opened
    // Opened: what its bus learnt by the identification.
    std::uint32_t pauseMs = 0;
    std::string notice;
    TransportProblem problem;
    std::optional<Identification> identification;  // written only

    // Its bus was opened and identified: a lock taken or failed, and no error opening it.
    bool Opened() const { return (lock == TraceLock::Taken || lock == TraceLock::Failed) && !openError; }
};

struct TraceTransport {
    TransportKind kind = TransportKind::Sim;
    std::vector<std::string> looked;
    TransportProblem problem;
    std::vector<TraceDevice> devices;
};

struct TraceHeader {
    std::string toolVersion;
    std::string platform;
    std::vector<std::string> command;
    // The run's time when its survey began: a replay counts the requests' times from it. A trace read back
    // without one counts from its earliest request.
    std::optional<std::uint64_t> startMicros;
    std::vector<TraceTransport> transports;
};

// One request as the trace writes it: what it points at lives with the caller for the call.
struct TraceRequestOut {
    std::uint64_t micros = 0;
    const char* transport = "";
    const char* bus = "";
    std::uint8_t address = 0;
    bool write = false;
    bool hasRegister = false;
    std::uint8_t registerByte = 0;
    std::size_t length = 0;               // asked for
    const std::uint8_t* bytes = nullptr;  // written, or delivered by a successful read
    std::size_t count = 0;
    const char* via = nullptr;  // how a read went on the wire, where the transport says
    bool ok = true;
    TransportError error;  // a failed request's
};

// One request as the trace has it.
struct TraceRequest {
    std::size_t line = 0;  // its line in the file, from 1: what messages name
    std::string bus;
    bool write = false;
    std::uint8_t address = 0;
    bool hasRegister = false;
    std::uint8_t registerByte = 0;
    std::uint8_t length = 0;
    std::vector<std::uint8_t> bytes;
    bool ok = true;
    TransportErrorSpace space = TransportErrorSpace::None;
    std::int32_t code = 0;
    std::string errorName;
    std::string errorMeaning;
    std::optional<std::uint64_t> micros;  // t_us
    std::string via;                      // how the transport carried a read, where the trace says so
};

std::string TraceHeaderLine(const TraceHeader& header);
std::size_t WriteTraceRequestLine(const TraceRequestOut& request, char (&line)[kTraceLineCapacity]);

bool ReadTraceHeader(const nlohmann::json& line, TraceHeader& header, std::string& error);
// `buses`: the devices of the header, which alone may have requests.
bool ReadTraceRequest(const nlohmann::json& line,
                      const std::map<std::string, std::vector<TraceRequest>>& buses, TraceRequest& request,
                      std::string& error);
