// Reading a --trace file back, for --replay: the machine its header recorded and each bus's requests in
// order. A trace comes from outside (a user's machine), so the reader trusts nothing in it.
//
// Contract
// - ReadTrace(text, trace, error) answers true with `trace` filled, or false with `error` naming the line
//   ("line 3: ..."), for anything that is not a trace this build replays: a first line that is not the
//   header, a trace_version other than 1, a line that is not one JSON object, a field of the wrong type,
//   hex that is not hex, a byte count that disagrees with its length, a request on a bus the header does
//   not list. It reads nothing but `text`: the paths a trace holds (device nodes, flash files) are only
//   ever shown, never opened.
// - Bounds: the file at most kTraceMaxBytes, a line at most kTraceMaxLine (the header kTraceMaxHeader),
//   nesting at most 8 deep, at most 64 devices, 255 bytes per request. A request line's fields this build
//   does not know (`via`, ...) are kept where they mean something and ignored otherwise, so that a later
//   drevik's trace still replays; likewise a header device's unknown fields travel into its record.
// - A request without `t_us` (a trace whose times were taken out because they were real time) replays
//   at drevik's own pace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/transport.h"
#include "core/transport_error.h"

constexpr std::size_t kTraceMaxBytes = 64u << 20;
constexpr std::size_t kTraceMaxHeader = 1u << 20;
constexpr std::size_t kTraceMaxLine = 4096;

struct RecordedRequest {
    std::size_t line = 0;  // its line in the file, from 1: what messages name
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

// A device as discovery found it: its record, its lock, whether it could be opened, and what its bus
// learnt by the identification.
struct RecordedDevice {
    DeviceRecord record;
    std::string lock = "taken";  // taken, failed, busy (its lock was held), held (not even looked at)
    std::string lockMessage;
    std::optional<TransportProblem> openError;
    std::uint32_t pauseMs = 0;
    std::string notice;
    TransportProblem problem;
};

struct RecordedTransport {
    TransportKind kind = TransportKind::Sim;
    std::vector<std::string> looked;
    TransportProblem problem;
    std::vector<RecordedDevice> devices;
};

struct RecordedTrace {
    std::string toolVersion;
    std::string platform;
    std::vector<std::string> command;
    std::vector<RecordedTransport> transports;
    std::map<std::string, std::vector<RecordedRequest>> requests;  // by bus (the device's id), in order
    std::size_t lines = 0;
    // The replay's origin of time: the header's t_us (the run's time when its survey began), or without
    // one the earliest request's.
    std::optional<std::uint64_t> startMicros;
};

bool ReadTrace(const std::string& text, RecordedTrace& trace, std::string& error);
