// --replay FILE: a trace (trace.h) runs again. The machine its header recorded replaces the transports:
// the verbs see the devices, locks, problems and notices the trace saw, and each request of a device is
// matched, in order, against the requests its bus recorded.
//
// Contract
// - StartReplay(options, error) reads the trace of --replay (trace_reader.h) and puts the process in virtual
// time; false
//   answers the session, or null with the usage error (the trace's line, for a file that is not a trace).
//   Nothing has run before it, and what does not go with a replay (doctor, --transport, the --sim-* options,
//   the options of the real transports, info --log) was refused before it (option_rules.h).
// - Matching, per bus: a write must carry the recorded address, register, length and bytes; a read must
//   ask what was recorded and gets the recorded bytes, or the recorded failure with its transport error.
//   The first difference is the bus's Divergence (transport.h) and every later request of that bus fails
//   at once, so the device's run stops there. Messages name the request by its line in the file.
// - Time: each request ends at its recorded time, counted from the first one; where drevik has already
//   waited longer than the trace did, the recording waited less than the protocol's floor: a warning
//   (once per bus), in Warnings().
// - Nothing is opened but the trace itself: no device node, no lock, no flash file, no version log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/trace_reader.h"

struct CliOptions;

class ReplaySession {
  public:
    ReplaySession(std::string path, RecordedTrace trace, std::uint64_t originMicros)
        : m_path(std::move(path)), m_trace(std::move(trace)), m_origin(originMicros) {}

    const std::string& Path() const { return m_path; }
    const RecordedTrace& Trace() const { return m_trace; }
    std::uint64_t OriginMicros() const { return m_origin; }

    void Warn(const std::string& warning);
    std::vector<std::string> Warnings() const;

  private:
    std::string m_path;
    RecordedTrace m_trace;
    std::uint64_t m_origin;
    mutable std::mutex m_lock;
    std::vector<std::string> m_warnings;
};

std::unique_ptr<ReplaySession> StartReplay(const CliOptions& options, std::string& error);
