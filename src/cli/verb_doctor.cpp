// doctor: what stands between this machine and an update, check by check, and what to do about each.
#include <algorithm>
#include <optional>
#include <ostream>

#include "cli/console.h"
#include "cli/discovery.h"
#include "cli/doctor.h"
#include "cli/table.h"
#include "cli/verbs.h"
#include "framework/text.h"

namespace {

// The text output's columns: the status ("warn") and the check's name ("controller"), the same on every line
// whatever the checks this machine has.
const std::vector<std::size_t> kColumns{4, 10};

void AddDoctorOptions(CLI::App&, CliOptions&) {}

// The controller check of one device the transports found: identification only.
DoctorCheck ControllerCheckOf(const FoundDevice& f) {
    const std::string what = f.record.id + " (" + f.record.where + "): ";
    if (!f.problem.Empty())
        return CheckFail("controller", what + f.problem.message, "see the message", *f.problem.code);
    const std::string answer = fw::WideToUtf8(f.id.text);
    // How the bus reaches the controller matters when it is not the usual way.
    const std::string access = f.record.i2c ? f.record.i2c->HowReached() : std::string();
    switch (f.id.source) {
        case IdSource::DeviceType:
        case IdSource::Region:
        case IdSource::Idle:
            return CheckOk("controller",
                           what + answer + " at " + Hex8(f.id.Address()) + " (application" + access + ")");
        case IdSource::Bootloader:
            return CheckWarn("controller",
                             what + "the controller sits in its bootloader at 0x90 (" + answer + access + ")",
                             "drevik update IMAGE --device " + f.record.id + " recovers it");
        case IdSource::NoAnswer:
            break;
    }
    return CheckFail(
        "controller", NoAnswerFound(f),
        "check that this is the card with the lighting controller; 'drevik --trace t.jsonl list' "
        "records every transfer for a report",
        ReportCode::NoDevice);
}

DoctorCheck ControllerCheck(const FoundDevice& f) {
    DoctorCheck check = ControllerCheckOf(f);
    check.i2c = f.record.i2c;
    return check;
}

std::vector<DoctorCheck> ControllerChecks(Discovery& discovery, std::vector<std::string>& updatable) {
    std::vector<DoctorCheck> checks;
    for (const FoundDevice& f : discovery.Found()) {
        checks.push_back(ControllerCheck(f));
        if (f.Answered() && f.problem.Empty()) updatable.push_back(f.record.id);
    }
    if (!checks.empty()) return checks;
    for (const TransportProblem& p : discovery.Problems())
        if (p.Unusable()) {
            checks.push_back(CheckFail("controller", "no controller was asked: " + p.message,
                                       "see the checks above", *p.code));
            return checks;
        }
    std::string looked;
    for (const std::string& line : discovery.Looked()) looked += (looked.empty() ? "" : "; ") + line;
    checks.push_back(CheckFail("controller", "no controller found (" + looked + ")", "see the checks above",
                               ReportCode::NoDevice));
    return checks;
}

void Print(std::ostream& out, const DoctorCheck& check) {
    out << TableLine({CheckStatusName(check.status), check.name, check.found}, kColumns) << '\n';
    if (!check.fix.empty()) out << TableLine({"", "", "fix: " + check.fix}, kColumns) << '\n';
}

// The controller checks, through the transports, of every bus no other program holds, after `checks`; what
// the transports looked at goes into the report. A survey that cannot be made is the failure.
std::optional<VerbFailure> AskControllers(const CliOptions& options, Report& report, Discovery& discovery,
                                          const std::vector<TransportKind>& notAsked,
                                          std::vector<DoctorCheck>& checks,
                                          std::vector<std::string>& updatable) {
    if (ChosenTransports(options, nullptr, notAsked).empty()) {
        report.Set("looked", Json::array());
        return std::nullopt;
    }
    if (std::optional<VerbFailure> failure = discovery.Survey({})) return failure;
    for (const std::string& notice : discovery.Notices()) report.Note("drevik: " + notice);
    const std::vector<DoctorCheck> controllers = ControllerChecks(discovery, updatable);
    checks.insert(checks.end(), controllers.begin(), controllers.end());
    report.Set("looked", discovery.Looked());
    return std::nullopt;
}

// Every check in the report, and for people a line each with its fix below it.
void ReportChecks(const CliOptions& options, Console& console, Report& report,
                  const std::vector<DoctorCheck>& checks) {
    Json list = Json::array();
    for (const DoctorCheck& check : checks) {
        list.push_back(
            CheckJson(check.name, CheckStatusName(check.status), check.found, check.fix, check.i2c));
        if (!options.json) Print(console.out, check);
    }
    report.Set("checks", list);
}

// A controller drevik can update is a success; else the first failing check is the failure.
int Verdict(const CliOptions& options, Console& console, Report& report,
            const std::vector<DoctorCheck>& checks, const std::vector<std::string>& updatable,
            const std::string& driverVersion) {
    if (!updatable.empty()) {
        std::string ids;
        for (const std::string& id : updatable) ids += (ids.empty() ? "" : ", ") + id;
        if (!options.json) console.out << "a controller drevik can update: " << ids << '\n';
        return report.Finish();
    }
    const auto failed = std::find_if(checks.begin(), checks.end(),
                                     [](const DoctorCheck& c) { return c.status == CheckStatus::Fail; });
    if (failed == checks.end())
        return report.Fail(ReportCode::NoDevice, "doctor found no controller drevik can update");
    return report.Fail(
        {failed->code,
         CheckErrorJson(failed->code, "doctor: " + failed->name + ": " + failed->found, driverVersion),
         {"fix: " + failed->fix}});
}

// doctor checks this machine: a replay never reaches it (option_rules.h).
int RunDoctor(const CliOptions& options, const RunState&, Console& console) {
    Report report(console, options, nullptr);
    const MachineChecks machine = CheckMachine(options);

    // Buses another program holds are not asked: their controller is busy with that program.
    std::vector<DoctorCheck> checks = machine.before;
    std::vector<std::string> updatable;
    Discovery discovery(options, nullptr, machine.notAsked);
    if (const std::optional<VerbFailure> failure =
            AskControllers(options, report, discovery, machine.notAsked, checks, updatable))
        return report.Fail(*failure);
    checks.insert(checks.end(), machine.after.begin(), machine.after.end());

    ReportChecks(options, console, report, checks);
    report.Set("updatable", updatable);
    report.Set("driver_version", machine.driverVersion.empty() ? Json(nullptr) : Json(machine.driverVersion));
    return Verdict(options, console, report, checks, updatable, machine.driverVersion);
}

}  // namespace

const char* CheckStatusName(CheckStatus status) {
    switch (status) {
        case CheckStatus::Ok:
            return "ok";
        case CheckStatus::Warn:
            return "warn";
        case CheckStatus::Fail:
            return "fail";
    }
    return "fail";
}

DoctorCheck CheckOk(const std::string& name, const std::string& found) {
    return DoctorCheck{name, CheckStatus::Ok, found, {}, ReportCode::Usage};
}

DoctorCheck CheckWarn(const std::string& name, const std::string& found, const std::string& fix) {
    return DoctorCheck{name, CheckStatus::Warn, found, fix, ReportCode::Usage};
}

DoctorCheck CheckFail(const std::string& name, const std::string& found, const std::string& fix,
                      ReportCode code) {
    return DoctorCheck{name, CheckStatus::Fail, found, fix, code};
}

VerbDefinition DoctorVerb() {
    return {
        Verb::Doctor, "doctor",
        "Check this machine for an update, in order: on Linux i2c-dev and its nodes, the nvidia module and "
        "its version, NVIDIA's adapters with port 1's I2C_FUNCS, this user's access to each port 1 node "
        "and where it comes from, the locks of other Drevik programs, a controller answering on port 1 "
        "(identification only), and the USB controller's hidraw node; on Windows NVAPI in the system "
        "folder, the GPUs it enumerates, a controller on each, and the HID device. Each check says ok, "
        "warn or fail, what it found and the fix. Exits 0 when it found a controller it can update, "
        "otherwise with the code of the first failing check.",
        AddDoctorOptions, RunDoctor};
}
