#include "cli/trace_reader.h"

#include <nlohmann/json.hpp>

namespace {

constexpr std::size_t kMaxDepth = 8;

// Nesting is bounded before the parser sees the line: a line of ten thousand '[' must not become ten
// thousand nested values.
bool TooDeep(const std::string& line) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            // An escape hides the character after it, so \" does not end the string. Brackets
            // inside strings are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // The line's own outer brace counts as the first level: the eighth open bracket
            // passes, the ninth is refused.
            if (++depth > kMaxDepth) return true;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The header's line, or a request's line added to its bus; false with `error` for one that is not.
bool ReadLine(const nlohmann::json& json, std::size_t number, RecordedTrace& trace, std::string& error) {
    if (number == 1) {
        if (!ReadTraceHeader(json, trace, error)) return false;
        // A device without requests gets its empty list too, so that being in the map means being
        // in the header.
        for (const TraceTransport& t : trace.transports)
            for (const TraceDevice& d : t.devices) trace.requests[d.record.id];
        return true;
    }
    TraceRequest request;
    request.line = number;
    if (!ReadTraceRequest(json, trace.requests, request, error)) return false;
    // The start moves back to the earliest time seen: a header start of 500 and a request at 480
    // give 480, so no request lies before the start.
    if (request.micros && (!trace.startMicros || *request.micros < *trace.startMicros))
        trace.startMicros = request.micros;
    trace.requests[request.bus].push_back(std::move(request));
    return true;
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
        // After a final newline this equals the text's size and the loop ends, so that newline
        // makes no empty line; a second one does, and is refused.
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
        // With false as the last argument the parser throws nothing; bad JSON comes back as a
        // discarded value.
        const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            error = where + "not a JSON object";
            return false;
        }
        std::string problem;
        if (!ReadLine(json, number, trace, problem)) {
            error = where + problem;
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
