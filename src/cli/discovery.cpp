#include "cli/discovery.h"

#include <algorithm>
#include <ostream>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/report.h"
#include "framework/text.h"

bool Discovery::Survey(const std::string& onlyId, std::string& usageError) {
    m_transports = MakeTransports(m_options, usageError);
    if (!usageError.empty()) return false;
    if (!m_options.traceFile.empty()) {
        m_trace = TraceFile::Open(m_options.traceFile, usageError);
        if (!m_trace) return false;
    }

    for (const auto& transport : m_transports) {
        ::Survey survey = transport->Discover();
        m_looked.insert(m_looked.end(), survey.looked.begin(), survey.looked.end());
        if (!survey.problem.Empty()) {
            m_looked.push_back(survey.problem.message);
            m_problems.push_back(survey.problem);
        }
        for (const DeviceRecord& device : survey.devices) {
            if (!onlyId.empty() && device.id != onlyId) continue;
            FoundDevice f;
            f.record = device;
            f.transport = transport.get();
            TransportProblem error;
            f.bus = transport->Open(device, error);
            if (!f.bus) {
                m_looked.push_back(device.id + ": " + error.message);
                m_problems.push_back(error);
                continue;
            }
            if (m_trace) f.bus = TraceBus(std::move(f.bus), *m_trace, device);
            f.id = IdentifyController(f.bus->Io(), f.bus->BootBus());
            f.bus->Describe(f.record);
            const std::string notice = f.bus->TakeNotice();
            if (!notice.empty()) m_notices.push_back(notice);
            f.problem = f.bus->Problem();
            if (!f.problem.Empty()) {
                m_looked.push_back(device.id + ": " + f.problem.message);
                m_problems.push_back(f.problem);
            } else if (!f.id.Answered()) {
                const TransportError last = f.bus->Io().LastTransportError();
                m_looked.push_back(device.id + " (" + device.where + "): nothing answered at 0x92 or 0x90" +
                                   (last.Failed() ? std::string(" (") + last.name + ": " + last.meaning + ")"
                                                  : std::string()));
            }
            m_found.push_back(std::move(f));
        }
    }
    return true;
}

std::vector<FoundDevice*> Discovery::Controllers() {
    std::vector<FoundDevice*> controllers;
    for (FoundDevice& f : m_found)
        if (f.Answered()) controllers.push_back(&f);
    return controllers;
}

std::vector<std::string> Discovery::Searched() const {
    std::vector<std::string> names;
    for (const auto& transport : m_transports) names.push_back(TransportName(transport->Kind()));
    return names;
}

namespace {

// A transport problem as the report's error: its code and message, and the driver it met.
Json ProblemError(const TransportProblem& p, const std::string& message) {
    Json error{{"code", p.code}, {"message", message}};
    if (!p.driverVersion.empty()) error["driver_version"] = p.driverVersion;
    return error;
}

}  // namespace

int Discovery::ReportNothingFound(Report& report) const {
    for (const TransportProblem& p : m_problems)
        if (p.exitCode == EXIT_TRANSPORT)
            return report.FailWith(EXIT_TRANSPORT, ProblemError(p, "no controller found: " + p.message),
                                   m_looked);
    return report.Fail(EXIT_NO_DEVICE, "no-device", "no controller found; looked here:", m_looked);
}

FoundDevice* Discovery::Choose(Report& report, int& exitCode) {
    std::string usage;
    if (!Survey(m_options.device, usage)) {
        exitCode = report.Fail(EXIT_USAGE, "usage", usage);
        return nullptr;
    }
    report.SetTransportsSearched(Searched());
    report.Doc()["looked"] = m_looked;
    for (const std::string& notice : m_notices) report.Note("drevik: " + notice);
    if (!m_options.device.empty()) {
        if (m_found.empty()) {
            // A transport that could not be used may be why the device is not there.
            for (const TransportProblem& p : m_problems)
                if (p.exitCode == EXIT_TRANSPORT) {
                    exitCode = report.FailWith(
                        EXIT_TRANSPORT, ProblemError(p, "no device '" + m_options.device + "': " + p.message),
                        m_looked);
                    return nullptr;
                }
            exitCode = report.Fail(
                EXIT_NO_DEVICE, "no-device",
                "no device '" + m_options.device + "' here; 'drevik list' shows the devices", m_looked);
            return nullptr;
        }
        const TransportProblem& p = m_found.front().problem;
        if (!p.Empty()) {
            exitCode =
                report.FailWith(p.exitCode, ProblemError(p, m_options.device + ": " + p.message), m_looked);
            return nullptr;
        }
        return &m_found.front();
    }
    const std::vector<FoundDevice*> controllers = Controllers();
    if (controllers.empty()) {
        exitCode = ReportNothingFound(report);
        return nullptr;
    }
    if (controllers.size() > 1) {
        report.Note("drevik: " + std::to_string(controllers.size()) +
                    " controllers answered; choose one with --device:");
        if (!m_options.quiet) PrintDevices(controllers, report.Console().err, "  ");
        report.Doc()["devices"] = DevicesJson(controllers);
        exitCode =
            report.Fail(EXIT_NO_DEVICE, "several-devices",
                        std::to_string(controllers.size()) + " controllers answered and none was chosen");
        return nullptr;
    }
    return controllers.front();
}

void PrintDevices(const std::vector<FoundDevice*>& found, std::ostream& to, const char* indent) {
    std::vector<std::vector<std::string>> rows{{"DEVICE", "TRANSPORT", "BUS", "ADDRESS", "IDENTIFICATION"}};
    for (const FoundDevice* f : found)
        rows.push_back(
            {f->record.id, TransportName(f->record.transport), f->record.where,
             (f->id.Address() != 0 ? Hex8(f->id.Address()) : std::string("-")) + " " + AnsweredBy(f->id),
             fw::WideToUtf8(f->id.text)});
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    for (const auto& row : rows) {
        std::string line = indent;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        to << line << '\n';
    }
}

Json DevicesJson(const std::vector<FoundDevice*>& controllers) {
    Json devices = Json::array();
    for (const FoundDevice* f : controllers) {
        Json d = DeviceJson(f->record);
        d["identification"] = IdentificationJson(f->id);
        devices.push_back(d);
    }
    return devices;
}
