// --replay: the machine a trace recorded, in place of the transports (replay.h).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "cli/options.h"
#include "cli/replay.h"
#include "cli/report_json.h"
#include "cli/transport.h"
#include "framework/clock.h"

// Appends under m_lock, so a warning raised while another thread is in Warnings() waits for that
// copy to finish.
void ReplaySession::Warn(const std::string& warning) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_warnings.push_back(warning);
}

// Returns a copy made under the lock, so the caller can walk it while further warnings are added.
std::vector<std::string> ReplaySession::Warnings() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_warnings;
}

// Returns null with error filled in when the trace cannot be read, is too large or does not parse.
// The process clock is switched only after all three checks, so a failed start leaves it as it
// was.
std::unique_ptr<ReplaySession> StartReplay(const CliOptions& options, std::string& error) {
    const std::filesystem::path path = std::filesystem::u8path(options.replayFile);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    // ec has to be tested before size is used: file_size returns the largest uintmax_t on failure,
    // and a missing file would otherwise be reported as too large.
    if (ec || !in) {
        error = "cannot read the trace " + options.replayFile;
        return nullptr;
    }
    // Checked before the text is read, so an oversized file is never loaded into memory.
    if (size > kTraceMaxBytes) {
        error = "the trace " + options.replayFile + " is not a trace drevik can replay: larger than " +
                std::to_string(kTraceMaxBytes >> 20) + " MiB";
        return nullptr;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RecordedTrace trace;
    std::string problem;
    if (!ReadTrace(text, trace, problem)) {
        error = "the trace " + options.replayFile + " is not a trace drevik can replay: " + problem;
        return nullptr;
    }
    // Virtual time must be on before NowMicros() is read: that value becomes the session's origin,
    // and KeepTime compares it with later readings of the same clock.
    fw::UseVirtualTime();
    return std::make_unique<ReplaySession>(options.replayFile, std::move(trace), fw::NowMicros());
}

namespace {

std::string Plural(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// "a write of 7 bytes to 0x92 register 0xA0", "a read of 32 bytes from 0x90 with no register"
std::string Request(bool write, std::uint8_t address, bool hasRegister, std::uint8_t reg,
                    std::size_t length) {
    return std::string(write ? "a write of " : "a read of ") + Plural(length, "byte") +
           (write ? " to " : " from ") + Hex8(address) +
           (hasRegister ? " register " + Hex8(reg) : std::string(" with no register"));
}

// Answers a bus from its recorded requests, strictly in order. Next() matches each request against
// the one at the cursor, Write() also compares the data, and Answer() gives the recorded result at
// its recorded time. The first mismatch is kept in m_divergence, and from then on every request
// returns 0 without being compared.
class ReplayIo final : public RegisterIo {
  public:
    ReplayIo(ReplaySession& session, std::string bus, const std::vector<TraceRequest>& requests)
        : m_session(session), m_bus(std::move(bus)), m_requests(requests) {}

    int Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, const std::uint8_t* data,
              std::uint8_t length) override {
        // Next() has already matched the length, so only the data is left to compare. The loop
        // below needs a recorded write to hold as many bytes as its length says.
        const TraceRequest* r = Next(true, devAddress, regByte, regSize, length);
        if (r == nullptr) return 0;
        // first == length means no difference. If 7 bytes differ at indexes 2 and 4, first is 2
        // and last is 4, and the message says "bytes 3..5", counted from 1; the equal byte between
        // them is inside the range.
        std::size_t first = length;
        std::size_t last = 0;
        for (std::size_t i = 0; i < length; ++i)
            if (data[i] != r->bytes[i]) {
                first = std::min(first, i);
                last = i;
            }
        if (first < length) {
            m_divergence = {
                Differs(*r) + "drevik wrote " + Plural(length, "byte"),
                ", the trace has " + Plural(length, "byte") + " with " +
                    (first == last ? "byte " + std::to_string(first + 1)
                                   : "bytes " + std::to_string(first + 1) + ".." + std::to_string(last + 1)) +
                    " different",
                true, length};
            return 0;
        }
        return Answer(*r, nullptr, length);
    }

    int Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
             std::uint8_t length) override {
        const TraceRequest* r = Next(false, devAddress, regByte, regSize, length);
        // Stored even when null, so that after a mismatch LastReadVia() does not name the path of
        // an earlier read.
        m_lastRead = r;
        if (r == nullptr) return 0;
        return Answer(*r, buffer, length);
    }

    TransportError LastTransportError() const override { return m_error; }

    // How the recorded machine carried the last read, so that a trace of a replay says it as the original.
    const char* LastReadVia() const {
        // The pointer leads into the recorded request's own string, so it is good only as long as
        // the trace is.
        return m_lastRead == nullptr || m_lastRead->via.empty() ? nullptr : m_lastRead->via.c_str();
    }
    const Divergence& Diverged() const { return m_divergence; }
    // The line of the last request the run made, and the last the trace has for this bus (0: none).
    std::size_t LastUsedLine() const { return m_next == 0 ? 1 : m_requests[m_next - 1].line; }
    bool Unused() const { return m_next < m_requests.size(); }
    std::size_t LastLine() const { return m_requests.empty() ? 1 : m_requests.back().line; }

  private:
    std::string Differs(const TraceRequest& r) const {
        return "the request at line " + std::to_string(r.line) + " of the trace (" + m_bus + ") differs: ";
    }

    // The recorded request this one must be; null once the bus has diverged (or does now).
    const TraceRequest* Next(bool write, std::uint8_t address, std::uint8_t reg, std::uint8_t regSize,
                             std::uint8_t length) {
        // Cleared for each request, so LastTransportError() speaks of the latest one only. A
        // mismatch therefore returns 0 with no recorded transport error behind it.
        m_error = {};
        // The cursor stays where the first mismatch left it, which keeps LastUsedLine() at that
        // place.
        if (!m_divergence.Empty()) return nullptr;
        const bool hasRegister = regSize != 0;
        const std::string asked = Request(write, address, hasRegister, reg, length);
        // Running past the recording counts as a divergence too; the cursor does not move, so it
        // never exceeds the size.
        if (m_next == m_requests.size()) {
            m_divergence = {
                "the trace ends after line " + std::to_string(LastUsedLine()) + " (" + m_bus + ")",
                ": drevik went on with " + asked, true, length};
            return nullptr;
        }
        // The cursor moves before the comparison, so a request that differs counts as used and is
        // not reported again as left over.
        const TraceRequest& r = m_requests[m_next++];
        // The register byte is compared only when there is a register; with regSize 0 its value is
        // ignored on both sides.
        if (r.write != write || r.address != address || r.hasRegister != hasRegister ||
            (hasRegister && r.registerByte != reg) || r.length != length) {
            m_divergence = {
                Differs(r) + "drevik made " + asked,
                ", the trace has " + Request(r.write, r.address, r.hasRegister, r.registerByte, r.length),
                true, length};
            return nullptr;
        }
        return &r;
    }

    // The recorded outcome, at its recorded time.
    int Answer(const TraceRequest& r, std::uint8_t* buffer, std::uint8_t length) {
        // Copies what was recorded, up to the length asked, for failed reads as well. With 32
        // bytes asked and 10 recorded, 10 are copied and the rest of the buffer is left untouched.
        if (buffer != nullptr)
            std::copy(r.bytes.begin(), r.bytes.begin() + std::min<std::size_t>(r.bytes.size(), length),
                      buffer);
        // Done before the outcome is looked at, so a failed request takes its recorded time too.
        KeepTime(r);
        if (!r.ok) {
            m_error = TransportError{r.space, r.code, r.errorName.c_str(), r.errorMeaning.c_str()};
            return 0;
        }
        // 0 means failure to the caller, so a successful request of no bytes returns 1; one of 7
        // bytes returns 7.
        return length == 0 ? 1 : length;
    }

    void KeepTime(const TraceRequest& r) {
        const std::optional<std::uint64_t>& start = m_session.Trace().startMicros;
        // Without a time on the request or a start time in the trace there is nothing to keep to,
        // and the clock stays put.
        if (!r.micros || !start) return;
        // With origin 1000, start 5000, a request at 8000 and no lateness, due is 4000; if now is
        // 3000 the clock advances by 1000. The min makes a request stamped before the start count
        // as offset 0 instead of wrapping the unsigned subtraction.
        const std::uint64_t due =
            m_session.OriginMicros() + (*r.micros - std::min(*r.micros, *start)) + m_late;
        const std::uint64_t now = fw::NowMicros();
        if (due >= now) {
            fw::AdvanceTime(due - now);
            return;
        }
        // drevik has waited longer than the recorded run did before this request: the recording kept less
        // than the protocol's waits.
        m_late += now - due;
        // One warning for each bus, although m_late can go on growing. The figure is cut, not
        // rounded: 2350 microseconds reads "2.3 ms".
        if (!m_warned) {
            m_warned = true;
            m_session.Warn("the trace's run on " + m_bus + " waited " + std::to_string((now - due) / 1000) +
                           "." + std::to_string((now - due) % 1000 / 100) +
                           " ms less than drevik waits before the request at line " + std::to_string(r.line) +
                           ": the recorded run did not keep the protocol's floor, and its times are not the "
                           "controller's");
        }
    }

    ReplaySession& m_session;
    std::string m_bus;
    // A reference into the session's trace, and m_lastRead points into the same list: the session
    // must outlive the bus, and the list must not change meanwhile.
    const std::vector<TraceRequest>& m_requests;
    std::size_t m_next = 0;
    Divergence m_divergence;
    TransportError m_error;
    const TraceRequest* m_lastRead = nullptr;
    std::uint64_t m_late = 0;  // how much later than recorded this bus now runs
    bool m_warned = false;
};

class ReplayBus final : public OpenBus {
  public:
    // The trace needs a request list under this device's id, even an empty one, because at()
    // throws when the key is absent.
    ReplayBus(ReplaySession& session, const TraceDevice& device)
        : m_device(device),
          m_io(session, device.record.id, session.Trace().requests.at(device.record.id)),
          m_notice(device.notice) {}

    RegisterIo& Io() override { return m_io; }
    // The same object as Io(), so both share one cursor and the requests through either replay in
    // the single order in which they were recorded.
    RegisterIo& BootBus() override { return m_io; }
    std::uint32_t PauseMs() const override { return m_device.pauseMs; }
    TransportProblem Problem() const override {
        // A divergence goes before the recorded problem, since the replay no longer follows the
        // trace from there on.
        if (!m_io.Diverged().Empty()) return {ReportCode::ReplayDiverged, m_io.Diverged().Text()};
        return m_device.problem;
    }
    // The record came from the trace whole: what the recorded bus learnt is in it already.
    BusNews News(BusMoment moment) override {
        BusNews news;
        switch (moment) {
            case BusMoment::Identified:
                // The exchange empties m_notice, so a second Identified moment does not repeat it.
                news.notice = std::exchange(m_notice, std::string());
                break;
            case BusMoment::Read:
                news.readVia = m_io.LastReadVia();
                break;
            case BusMoment::RunEnded:
                news.divergence = RunDivergence();
                break;
        }
        return news;
    }

  private:
    // The first difference, or the requests of this bus that the run left in the trace.
    Divergence RunDivergence() const {
        // With every request used and no mismatch, this returns the empty divergence, which means
        // the run matched the trace.
        if (!m_io.Diverged().Empty() || !m_io.Unused()) return m_io.Diverged();
        return {"the run ended at line " + std::to_string(m_io.LastUsedLine()) +
                    ", the trace goes on to line " + std::to_string(m_io.LastLine()) + " (" +
                    m_device.record.id + ")",
                "", false};
    }

    const TraceDevice& m_device;
    ReplayIo m_io;
    std::string m_notice;
};

class ReplayTransport final : public Transport {
  public:
    ReplayTransport(ReplaySession& session, const TraceTransport& recorded)
        : m_session(session), m_recorded(recorded) {}

    TransportKind Kind() const override { return m_recorded.kind; }

    Survey Discover() override {
        Survey survey;
        survey.looked = m_recorded.looked;
        survey.problem = m_recorded.problem;
        for (const TraceDevice& d : m_recorded.devices) {
            // Only a Held device is listed as busy. One recorded as Busy or Failed is still
            // offered here, and the refusal comes later from Lock().
            if (d.lock == TraceLock::Held)
                survey.busy.push_back({d.record, d.lockMessage});
            else
                survey.devices.push_back(d.record);
        }
        return survey;
    }

    // No lock is taken: the device is the trace, and nobody else has it.
    LockAttempt Lock(const DeviceRecord& device) override {
        const TraceDevice& d = Recorded(device);
        if (d.lock == TraceLock::Busy)
            return LockAttempt{LockState::Busy, nullptr, std::nullopt, d.lockMessage};
        if (d.lock == TraceLock::Failed)
            return LockAttempt{LockState::Failed, nullptr, std::nullopt, d.lockMessage};
        return LockAttempt{LockState::Taken, nullptr, std::nullopt, std::string()};
    }

    std::unique_ptr<OpenBus> Open(const DeviceRecord& device, TransportProblem& error) override {
        const TraceDevice& d = Recorded(device);
        if (d.openError) {
            error = *d.openError;
            return nullptr;
        }
        // Each bus starts with its own cursor at the first request, so opening a device again
        // replays its list from the beginning.
        return std::make_unique<ReplayBus>(m_session, d);
    }

  private:
    const TraceDevice& Recorded(const DeviceRecord& device) const {
        for (const TraceDevice& d : m_recorded.devices)
            if (d.record.id == device.id) return d;
        // front() needs at least one recorded device.
        return m_recorded.devices.front();  // Discover() answered only these
    }

    ReplaySession& m_session;
    const TraceTransport& m_recorded;
};

}  // namespace

// Keeps the trace's order. The transports hold references to the session and its trace, so the
// session must outlive them.
std::vector<std::unique_ptr<Transport>> MakeReplayTransports(ReplaySession& replay) {
    std::vector<std::unique_ptr<Transport>> transports;
    for (const TraceTransport& t : replay.Trace().transports)
        transports.push_back(std::make_unique<ReplayTransport>(replay, t));
    return transports;
}
