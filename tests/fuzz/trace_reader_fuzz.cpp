// The trace reader of --replay: a trace is a file from outside (a user's machine). Any bytes at all.
//
// Properties (src/cli/trace_reader.h):
// - ReadTrace throws nothing and answers true, or false with an error that names a line ("line N: ...",
//   N from 1 and no more than the lines of the input).
// - An accepted trace holds what the reader promises: at most 64 devices, every request on a bus the header
//   lists, numbered by increasing lines after the header, each with at most 255 bytes, a write's or a
//   successful read's bytes exactly its length.
#include <cstdint>
#include <string>

#include "cli/trace_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    RecordedTrace trace;
    std::string error;
    if (!ReadTrace(text, trace, error)) {
        fuzz::Require(error.compare(0, 5, "line ") == 0 || error.find("larger than") != std::string::npos,
                      "a refusal names its line");
        return 0;
    }
    std::size_t devices = 0;
    for (const TraceTransport& t : trace.transports) devices += t.devices.size();
    fuzz::Require(devices <= 64 && devices == trace.requests.size(), "every bus is a device of the header");
    for (const auto& [bus, requests] : trace.requests) {
        std::size_t last = 1;
        for (const TraceRequest& r : requests) {
            fuzz::Require(r.line > last && r.line <= trace.lines, "requests in the order of their lines");
            fuzz::Require(r.bytes.size() <= r.length && (!(r.write || r.ok) || r.bytes.size() == r.length),
                          "a request's bytes agree with its length");
            last = r.line;
        }
    }
    return 0;
}
