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
#include <map>
#include <string>
#include <vector>

#include "cli/trace_format.h"

constexpr std::size_t kTraceMaxBytes = 64u << 20;
constexpr std::size_t kTraceMaxHeader = 1u << 20;
constexpr std::size_t kTraceMaxLine = 4096;

// A trace read back: its header (the machine as discovery found it) and each bus's requests in order.
struct RecordedTrace : TraceHeader {
    std::map<std::string, std::vector<TraceRequest>> requests;  // by bus (the device's id), in order
    std::size_t lines = 0;
};

bool ReadTrace(const std::string& text, RecordedTrace& trace, std::string& error);
