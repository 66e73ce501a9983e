/*
 * Finds the devices that may carry a controller, locks and identifies them, and then picks the
 * ones a verb works on. Survey must come first: it goes through the transports and fills m_found
 * with the devices, m_looked with lines for people and m_problems with what went wrong. ChooseOne
 * and ChooseSeveral read these three and answer either pointers into m_found or a failure that
 * explains the search. A lock taken during the survey stays with its FoundDevice until KeepOnly
 * lets go of the devices not chosen. Because callers hold pointers into m_found, it must not grow
 * or be reordered after the survey.
 */
#include "cli/discovery.h"

#include <algorithm>
#include <ostream>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/table.h"
#include "framework/clock.h"
#include "framework/text.h"

namespace {

#ifdef _WIN32
constexpr const char* kPlatform = "windows";
#else
constexpr const char* kPlatform = "linux";
#endif

// An empty list means no restriction, so every id is wanted.
bool Wanted(const std::vector<std::string>& onlyIds, const std::string& id) {
    return onlyIds.empty() || std::find(onlyIds.begin(), onlyIds.end(), id) != onlyIds.end();
}

// What the transport's part knows of why a controller may be there though it did not answer.
std::string NoAnswerHint(const FoundDevice& device) {
    return device.record.i2c ? device.record.i2c->NoAnswerHint() : std::string();
}

}  // namespace

// Answers a failure only for usage errors; a transport or device that cannot be used is noted and
// the survey goes on. The trace file is opened before the first Discover, so a path that cannot be
// opened ends the run before any device is locked or asked.
std::optional<VerbFailure> Discovery::Survey(const std::vector<std::string>& onlyIds) {
    std::string usageError;
    m_transports = MakeTransports(m_options, m_replay, usageError, m_notAsked);
    if (!usageError.empty()) return VerbFailure::Of(ReportCode::Usage, usageError);
    TraceHeader header;
    header.toolVersion = ToolVersion();
    header.platform = kPlatform;
    header.command = m_options.commandLine;
    // The run's time when the survey began: a replay counts the requests' times from it.
    header.startMicros = fw::NowMicros();
    if (!m_options.traceFile.empty()) {
        m_trace = TraceFile::Open(m_options.traceFile, usageError);
        if (!m_trace) return VerbFailure::Of(ReportCode::Usage, usageError);
    }
    for (const auto& transport : m_transports)
        header.transports.push_back(SurveyTransport(*transport, onlyIds));
    // The header holds what each transport found, so it can be written only after the loop. By
    // then the identifications have already gone through buses that trace to m_trace.
    if (m_trace) m_trace->Header(TraceHeaderLine(header));
    return std::nullopt;
}

// The leading :: names the global Survey type, which the method of the same name would hide here.
// Ids that are not wanted are passed over before Lock and Open, so nothing is sent to them by
// Reach. Held devices are handled first and therefore precede the others of their transport in
// m_found.
TraceTransport Discovery::SurveyTransport(Transport& transport, const std::vector<std::string>& onlyIds) {
    ::Survey survey = transport.Discover();
    m_looked.insert(m_looked.end(), survey.looked.begin(), survey.looked.end());
    if (!survey.problem.Empty()) {
        m_looked.push_back(survey.problem.message);
        m_problems.push_back(survey.problem);
    }
    TraceTransport found{transport.Kind(), survey.looked, survey.problem, {}};
    for (const BusyDevice& held : survey.busy)
        if (Wanted(onlyIds, held.device.id)) found.devices.push_back(Held(transport, held));
    for (const DeviceRecord& device : survey.devices)
        if (Wanted(onlyIds, device.id)) found.devices.push_back(Reach(transport, device));
    return found;
}

// The transport already knows this device is held, so no lock is tried; it is recorded as Held,
// where a lock refused in Reach is recorded as Busy.
TraceDevice Discovery::Held(Transport& transport, const BusyDevice& held) {
    TraceDevice found;
    found.record = held.device;
    found.lock = TraceLock::Held;
    found.lockMessage = held.message;
    MarkBusy(transport, held.device, held.message);
    return found;
}

// The entry gets neither a lock nor a bus. Whoever walks m_found must check busy or the bus before
// using it, as DivergenceFailure does.
void Discovery::MarkBusy(Transport& transport, const DeviceRecord& device, const std::string& message) {
    FoundDevice f;
    f.record = device;
    f.transport = &transport;
    f.busy = true;
    f.busyMessage = message;
    m_looked.push_back(device.id + " (" + device.where + "): busy: " + message);
    m_found.push_back(std::move(f));
}

// Takes the lock before opening the bus, and the order matters: opening or identifying first could
// disturb another program's update. A busy device still enters m_found, so that it can be shown
// and chosen. One whose bus does not open does not; it leaves only its line and its problem
// behind.
TraceDevice Discovery::Reach(Transport& transport, const DeviceRecord& device) {
    TraceDevice found;
    found.record = device;
    LockAttempt lock = transport.Lock(device);
    found.lock = lock.state == LockState::Busy     ? TraceLock::Busy
                 : lock.state == LockState::Failed ? TraceLock::Failed
                                                   : TraceLock::Taken;
    found.lockMessage = lock.message;
    // Another program is updating it: not a single byte goes to it from here.
    if (lock.state == LockState::Busy) {
        MarkBusy(transport, device, lock.message);
        return found;
    }
    if (lock.state == LockState::Failed)
        m_looked.push_back(device.id + ": its lock could not be taken (" + lock.message +
                           "); going on without it");
    FoundDevice f;
    f.record = device;
    f.transport = &transport;
    // The lock moves into f before Open is tried, so it goes away with f when the bus cannot be
    // opened and stays with the device when it can.
    f.lock = std::move(lock.lock);
    TransportProblem error;
    f.bus = transport.Open(device, error);
    if (!f.bus) {
        found.openError = error;
        m_looked.push_back(device.id + ": " + error.message);
        m_problems.push_back(error);
        return found;
    }
    Identify(f, found);
    m_found.push_back(std::move(f));
    return found;
}

void Discovery::Identify(FoundDevice& f, TraceDevice& found) {
    // Wrapped before the first exchange, so that the identification is in the trace too.
    if (m_trace) f.bus = TraceBus(std::move(f.bus), *m_trace, f.record);
    f.id = IdentifyController(f.bus->Io(), f.bus->BootBus());
    // Asked only after the identification, since the bus may have learnt more about an i2c device
    // by then. The record is updated first and copied to found.record below, so the trace carries
    // the newer facts.
    BusNews news = f.bus->News(BusMoment::Identified);
    if (news.i2c) f.record.i2c = std::move(news.i2c);
    found.notice = news.notice;
    if (!found.notice.empty()) m_notices.push_back(found.notice);
    f.problem = f.bus->Problem();
    found.record = f.record;
    found.pauseMs = f.bus->PauseMs();
    found.problem = f.problem;
    found.identification = f.id;
    // A problem of the bus takes precedence over silence, so a device gets one line at most. A
    // silent device stays in m_found without counting as a controller: it can still be chosen by
    // name.
    if (!f.problem.Empty()) {
        m_looked.push_back(f.record.id + ": " + f.problem.message);
        m_problems.push_back(f.problem);
    } else if (!f.id.Answered()) {
        m_looked.push_back(NoAnswerFound(f) + NoAnswerHint(f));
    }
}

// Reports the first divergence in the order of `used`; later ones are not looked at. Busy devices
// have no bus and are skipped.
std::optional<VerbFailure> DivergenceFailure(const std::vector<FoundDevice*>& used) {
    for (const FoundDevice* f : used) {
        if (!f->bus) continue;
        const Divergence d = f->bus->News(BusMoment::RunEnded).divergence;
        if (!d.Empty()) return VerbFailure::Of(ReportCode::ReplayDiverged, d.Text());
    }
    return std::nullopt;
}

std::vector<FoundDevice*> Discovery::Controllers() {
    std::vector<FoundDevice*> controllers;
    for (FoundDevice& f : m_found)
        if (f.Answered()) controllers.push_back(&f);
    return controllers;
}

std::vector<FoundDevice*> Discovery::Busy() {
    std::vector<FoundDevice*> busy;
    for (FoundDevice& f : m_found)
        if (f.busy) busy.push_back(&f);
    return busy;
}

std::vector<TransportKind> Discovery::Searched() const {
    std::vector<TransportKind> kinds;
    for (const auto& transport : m_transports) kinds.push_back(transport->Kind());
    return kinds;
}

// The first unusable transport or device gives the failure its code, since it may be why the
// search came up empty. Without one the answer is a plain no-device.
VerbFailure Discovery::NothingFound() const {
    for (const TransportProblem& p : m_problems)
        if (p.Unusable()) return VerbFailure::OfProblem(p, "no controller found: " + p.message, m_looked);
    return VerbFailure::Of(ReportCode::NoDevice, "no controller found; looked here:", m_looked);
}

// Drops repeats and keeps the order of first mention: usb0, gpu0, usb0 becomes usb0, gpu0.
std::vector<std::string> NamedDevices(const CliOptions& options) {
    std::vector<std::string> named;
    for (const std::string& id : options.devices)
        if (std::find(named.begin(), named.end(), id) == named.end()) named.push_back(id);
    return named;
}

namespace {
VerbFailure NoSuchDevice(const std::string& id, const std::vector<std::string>& looked) {
    return VerbFailure::Of(ReportCode::NoDevice,
                           "no device '" + id + "' here; 'drevik list' shows the devices", looked);
}
}  // namespace

// Compares addresses, so `chosen` must point into m_found. The devices not chosen lose only their
// lock and stay in the vector, which keeps every pointer valid.
void Discovery::KeepOnly(const std::vector<FoundDevice*>& chosen) {
    for (FoundDevice& f : m_found)
        if (std::find(chosen.begin(), chosen.end(), &f) == chosen.end()) f.lock.reset();
}

Choice Discovery::ChooseOne() {
    Choice choice;
    FoundDevice* chosen = nullptr;
    if (!m_options.devices.empty()) {
        const std::string& id = m_options.devices.front();
        if (m_found.empty()) {
            // A transport that could not be used may be why the device is not there.
            for (const TransportProblem& p : m_problems)
                if (p.Unusable()) {
                    choice.failure =
                        VerbFailure::OfProblem(p, "no device '" + id + "': " + p.message, m_looked);
                    return choice;
                }
            choice.failure = NoSuchDevice(id, m_looked);
            return choice;
        }
        // Taking the first entry relies on Survey having been given this id as its restriction;
        // the id is not compared again here. The device may be busy or silent, and the caller has
        // to deal with that.
        chosen = &m_found.front();
        // The bus that stopped answering for a reason of its own (a GPU that is down, an address a driver
        // holds) says so, rather than that nobody answered.
        const TransportProblem& p = chosen->problem;
        if (!p.Empty()) {
            choice.failure = VerbFailure::OfProblem(p, id + ": " + p.message, m_looked);
            return choice;
        }
    } else {
        // With one controller, busy devices are ignored and the controller is taken. With none and
        // one busy device, that one is chosen so the caller can say it is busy; with none and two
        // busy, the answer is NothingFound, whose lines name both. Two controllers are a failure
        // that offers them for a choice.
        const std::vector<FoundDevice*> controllers = Controllers();
        const std::vector<FoundDevice*> busy = Busy();
        if (controllers.empty() && busy.size() == 1) {
            chosen = busy.front();
        } else if (controllers.empty()) {
            choice.failure = NothingFound();
            return choice;
        } else if (controllers.size() > 1) {
            choice.offered = controllers;
            choice.failure =
                VerbFailure::Of(ReportCode::SeveralDevices, std::to_string(controllers.size()) +
                                                                " controllers answered and none was chosen");
            return choice;
        } else {
            chosen = controllers.front();
        }
    }
    KeepOnly({chosen});
    choice.devices = {chosen};
    return choice;
}

Choice Discovery::ChooseSeveral() {
    Choice choice;
    if (m_options.all) {
        choice.devices = Controllers();
        // Busy devices are appended after the controllers; the sort below puts them back in place.
        // All pointers lead into one vector, so address order is survey order: with gpu0 busy,
        // i2c-3 and usb0 found, the list goes from i2c-3, usb0, gpu0 to gpu0, i2c-3, usb0.
        for (FoundDevice* f : Busy()) choice.devices.push_back(f);
        if (choice.devices.empty()) {
            choice.failure = NothingFound();
            return choice;
        }
    } else {
        // Every device named must be there: a name that finds nothing is a mistake to fix before any
        // controller is touched.
        for (const std::string& id : NamedDevices(m_options)) {
            auto it = std::find_if(m_found.begin(), m_found.end(),
                                   [&id](const FoundDevice& f) { return f.record.id == id; });
            if (it == m_found.end()) {
                choice.failure = NoSuchDevice(id, m_looked);
                // Names handled earlier may already be in the list; it is emptied so that a
                // failure never comes with half a selection.
                choice.devices.clear();
                return choice;
            }
            choice.devices.push_back(&*it);
        }
    }
    // The order of the report and of the display: as the transports found them.
    std::sort(choice.devices.begin(), choice.devices.end());
    KeepOnly(choice.devices);
    return choice;
}

std::string BusyText(const FoundDevice& device) {
    return device.record.id + ": " + device.busyMessage + "; nothing was sent to it";
}

namespace {
const char* const kNothingAnswered = "nothing answered at 0x92 or 0x90";
}  // namespace

std::string NoAnswerText(const FoundDevice& device) {
    return device.record.id + ": " + kNothingAnswered + NoAnswerHint(device);
}

// Needs an open bus, so it is not for busy devices. Unlike NoAnswerText it adds the place and the
// last transport error, if there was one, and leaves the hint to the caller.
std::string NoAnswerFound(const FoundDevice& device) {
    const TransportError last = device.bus->Io().LastTransportError();
    return device.record.id + " (" + device.record.where + "): " + kNothingAnswered +
           (last.Failed() ? std::string(" (") + last.name + ": " + last.meaning + ")" : std::string());
}

void PrintDevices(const std::vector<FoundDevice*>& found, std::ostream& to, const char* indent) {
    std::vector<TableRow> rows{{"DEVICE", "TRANSPORT", "BUS", "ADDRESS", "IDENTIFICATION"}};
    for (const FoundDevice* f : found) {
        // A busy device was never identified and shows a bare dash. For others an address of 0
        // means none is known: the dash then stands in for it, still followed by the AnsweredBy
        // text.
        const std::string address =
            f->busy
                ? std::string("-")
                : (f->id.Address() != 0 ? Hex8(f->id.Address()) : std::string("-")) + " " + AnsweredBy(f->id);
        rows.push_back({f->record.id, TransportName(f->record.transport), f->record.where, address,
                        f->busy ? "busy: " + f->busyMessage : fw::WideToUtf8(f->id.text)});
    }
    PrintTable(to, rows, indent);
}
