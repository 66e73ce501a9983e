/*
 * Turns the program's structs for devices, identifications, runs, failures and history into
 * ordered JSON, and formats the small hex and name values those objects use. The builders keep no
 * state: small ones for errors, identifications and devices are nested or merged into larger ones
 * for a device's report, a list or a history line. Key order is insertion order, so the sequence
 * of assignments here is the order a reader of the output sees. A field that does not apply is
 * either written as null or left out, and the choice differs by object.
 */
#include "cli/report_json.h"

#include <cstdio>

#include "cli/device_run.h"
#include "cli/discovery.h"
#include "cli/exit_codes.h"
#include "cli/failure_text.h"
#include "cli/history.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/replay.h"
#include "cli/transport.h"
#include "cli/verbs.h"
#include "core/firmware_update.h"
#include "framework/text.h"

// --- values ----------------------------------------------------------------------------------------------

std::string Hex8(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

std::string Hex32(std::uint32_t value) {
    char text[16];
    // Four digits is a minimum, not a limit: 0x804 gives "0x0804" and 0x12345 gives "0x12345". The
    // widest value takes ten characters and the terminator, which the buffer holds.
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
    return text;
}

std::string AckBytes(const std::uint8_t (&ack)[IAP_ACK_SIZE]) {
    std::string text;
    char pair[4];
    for (std::uint8_t b : ack) {
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(b));
        // The space goes before every byte but the first, so the text has no leading or trailing
        // blank.
        text += (text.empty() ? "" : " ") + std::string(pair);
    }
    return text;
}

const char* AnsweredBy(const Identification& id) {
    switch (id.source) {
        case IdSource::DeviceType:
        case IdSource::Region:
        case IdSource::Idle:
            return "application";
        case IdSource::Bootloader:
            return "bootloader";
        case IdSource::NoAnswer:
            return "none";
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // that checks enum switches can point at a newly added source.
    return "none";
}

namespace {
// An empty string means the value is not known, and goes out as null rather than "". The wide
// overload converts first, because JSON text is UTF-8.
Json TextOrNull(const std::wstring& text) {
    return text.empty() ? Json(nullptr) : Json(fw::WideToUtf8(text));
}

Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}
}  // namespace

// --- the document ----------------------------------------------------------------------------------------

Json DocumentStart(const CliOptions& options, const ReplaySession* replay) {
    Json doc;
    doc["tool_version"] = ToolVersion();
    doc["command"] = VerbName(options.verb);
    // history searches nothing: it reads its file alone.
    doc["transport"] =
        options.verb == Verb::History ? Json::array() : TransportNamesJson(ChosenTransports(options, replay));
    // The key exists only when a trace is played; it is not written as null otherwise. The same
    // holds for "changed" below, which only the update verb has.
    if (replay != nullptr) doc["replay"] = replay->Path();
    // For scripts (Ansible's changed_when): whether any flash was written, known once the runs ended.
    if (options.verb == Verb::Update) doc["changed"] = false;
    // Placeholders that fix the position of both keys: replacing a value later leaves its key
    // where it was first inserted, so result and exit code stay ahead of the fields the verb adds.
    doc["result"] = nullptr;
    doc["exit_code"] = nullptr;
    return doc;
}

Json TransportNamesJson(const std::vector<TransportKind>& transports) {
    Json names = Json::array();
    for (TransportKind kind : transports) names.push_back(TransportName(kind));
    return names;
}

// --- the schema's definitions ----------------------------------------------------------------------------

Json ErrorJson(ReportCode code, const std::string& message) {
    return Json{{"code", ReportCodeName(code)}, {"message", message}};
}

// The problem must carry a code, since it is dereferenced here. Where the problem may be empty,
// use the overload below, which takes the code from its caller.
Json ProblemErrorJson(const TransportProblem& p, const std::string& message) {
    return ProblemErrorJson(*p.code, message, p);
}

Json ProblemErrorJson(ReportCode code, const std::string& message, const TransportProblem& met) {
    Json error = ErrorJson(code, message);
    // Without an I2C part the error stays at code and message.
    if (met.i2c) met.i2c->AddErrorFields(error);
    return error;
}

Json ImageErrorJson(const ImageReadResult& read) {
    // The code here is a name from the image reader, not one from ReportCodeName, so it does not
    // tell the exit code; that goes by the ReportCode held beside the error.
    return Json{{"code", ImageErrorName(read.error)}, {"message", read.message}};
}

Json OutcomeErrorJson(const UpdateOutcome& outcome) {
    Json error = Json::object();
    // An empty object, not null, so that merging it into another error adds nothing.
    if (!outcome.failure) return error;
    const ExchangeOutcome& failure = *outcome.failure;
    const ExchangePlace& where = failure.where;
    const ExchangeResult& result = failure.result;
    error["cause"] = OutcomeName(result.outcome);
    error["phase"] = UpdatePhaseName(where.phase);
    error["exchange"] = where.kind == ExchangeKind::Block ? "block" : "command";
    // The name can be null even for a command, hence the second test below before it becomes JSON.
    // A block exchange has "command" null, and a command has "block" and "blocks" null, so the
    // keys are the same for both kinds.
    const char* command = where.kind == ExchangeKind::Command ? IapCommandName(where.command) : nullptr;
    error["command"] = command != nullptr ? Json(command) : Json(nullptr);
    error["block"] = where.kind == ExchangeKind::Block ? Json(where.block) : Json(nullptr);
    error["blocks"] = where.kind == ExchangeKind::Block ? Json(where.blocks) : Json(nullptr);
    error["address"] = where.hasAddress ? Json(Hex32(where.address)) : Json(nullptr);
    error["device_address"] = Hex8(where.devAddress);
    // The acknowledgement bytes are reported only for a refusal or a missing answer; for other
    // outcomes the field is null, whatever the buffer holds.
    error["acknowledgement"] = result.outcome == Outcome::Refused || result.outcome == Outcome::NoAnswer
                                   ? Json(AckBytes(result.ack))
                                   : Json(nullptr);
    if (result.transport.Failed())
        error["transport_error"] = Json{{"space", TransportErrorSpaceName(result.transport.space)},
                                        {"code", result.transport.code},
                                        {"name", result.transport.name},
                                        {"meaning", result.transport.meaning}};
    else
        error["transport_error"] = nullptr;
    error["other_failures"] = outcome.otherFailures;
    return error;
}

Json RunErrorJson(const FoundDevice& device, const RunReport& run) {
    const std::optional<ReportCode> code = RunFailureCode(run);
    if (!code) return nullptr;
    // A diverged replay is described by its divergence text alone: no cause, phase or next step is
    // added, so code that reads "next_step" needs a default, as RunSlot has.
    if (*code == ReportCode::ReplayDiverged) return ErrorJson(*code, run.divergence);
    Json error = ErrorJson(*code, DescribeFailure(run.outcome, device.record.transport));
    // Merged at the top level after code and message. The keys do not collide: the transport's own
    // "code" sits inside "transport_error".
    error.update(OutcomeErrorJson(run.outcome));
    error["next_step"] = NextStep(run.after);
    return error;
}

Json IdentificationJson(const Identification& id) {
    // Address 0 stands for no address and becomes null.
    return Json{{"address", id.Address() != 0 ? Json(Hex8(id.Address())) : Json(nullptr)},
                {"answered_by", AnsweredBy(id)},
                {"text", fw::WideToUtf8(id.text)},
                {"device_type", TextOrNull(id.deviceType)},
                {"region", TextOrNull(id.region)}};
}

Json DeviceJson(const DeviceRecord& device) {
    Json json{{"id", device.id}, {"transport", TransportName(device.transport)}, {"where", device.where}};
    json["pci"] = TextOrNull(device.pci);
    // This has to come before the recorded fields are merged: the loop below fills only keys that
    // are absent or null, so what this build sets itself wins over the trace. A null "pci" from
    // the line above can still be filled.
    if (device.i2c) device.i2c->AddReportFields(json);
    // A replayed device's fields from a later drevik: as the trace has them, where this build says nothing.
    for (const auto& [name, value] : device.recordedFields)
        if (!json.contains(name) || json[name].is_null()) json[name] = Json::parse(value, nullptr, false);
    return json;
}

Json ListedDevicesJson(const std::vector<FoundDevice*>& devices,
                       const std::vector<const HistoryRun*>& interrupted) {
    Json json = Json::array();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const FoundDevice* f = devices[i];
        Json d = DeviceJson(f->record);
        // A busy device keeps the "identification" key, as null, and says why in "busy_message";
        // the two busy keys are absent on other devices.
        if (f->busy) {
            d["busy"] = true;
            d["busy_message"] = f->busyMessage;
            d["identification"] = nullptr;
        } else {
            d["identification"] = IdentificationJson(f->id);
        }
        // The interrupted runs are matched to devices by index. The list may be shorter, or empty
        // as by default, and a null entry means that device has none.
        if (i < interrupted.size() && interrupted[i] != nullptr)
            d["interrupted_update"] = InterruptedUpdateJson(*interrupted[i]);
        json.push_back(d);
    }
    return json;
}

Json UpdatedDeviceJson(const FoundDevice& device, const RunReport* run) {
    Json json = DeviceJson(device.record);
    json["before"] = device.busy ? Json(nullptr) : IdentificationJson(device.id);
    // Null both when the device was never run and when its run has no identification afterwards.
    json["after"] = run != nullptr && run->after ? IdentificationJson(*run->after) : Json(nullptr);
    if (device.busy) json["busy"] = true;
    return json;
}

Json ImageJson(const std::string& path, const ImageFile* image) {
    Json json{{"path", path}};
    // With no image read, only the path is known, and the other keys are left out.
    if (image == nullptr) return json;
    json["format"] = image->format;
    json["size"] = image->size;
    json["sha256"] = image->sha256;
    return json;
}

Json PlanJson(std::uint32_t size, std::uint64_t floorMs) {
    return Json{{"program_blocks", ProgramBlocks(size)},
                {"verify_blocks", VerifyBlocks(size)},
                {"expected_duration_ms", floorMs}};
}

namespace {
// Texts and times come from the phase's record, its outcome from the update's result for that
// phase. Microseconds are divided as integers, so a phase of 2,900 µs is reported as 2 ms.
Json PhasesJson(const std::vector<PhaseRecord>& phases, const UpdateOutcome& outcome) {
    Json json = Json::array();
    for (const PhaseRecord& p : phases)
        json.push_back(Json{{"name", UpdatePhaseName(p.phase)},
                            {"texts", p.texts},
                            {"duration_ms", (p.endMicros - p.startMicros) / 1000},
                            {"outcome", OutcomeName(outcome.Phase(p.phase).outcome)}});
    return json;
}
}  // namespace

Json RunJson(const RunReport& run) {
    return Json{{"phases", PhasesJson(run.phases, run.outcome)},
                {"final_status", run.finalStatus},
                {"duration_ms", run.durationMs}};
}

Json DeviceReportJson(const FoundDevice& device, const VerbFailure* failure, const std::optional<Json>& plan,
                      const RunReport* run) {
    // No failure is passed on as an empty code, which gives the ending of a success, so result and
    // exit code come from one lookup either way.
    const Ending& ending =
        EndingOf(failure != nullptr ? std::optional<ReportCode>(failure->code) : std::nullopt);
    Json doc;
    doc["device"] = UpdatedDeviceJson(device, run);
    doc["transport"] = TransportName(device.record.transport);
    doc["result"] = ending.result;
    doc["exit_code"] = ending.exitCode;
    doc["changed"] = run != nullptr && RunChanged(*run);
    if (plan) doc["plan"] = *plan;
    // The run's fields are merged into the device's report itself, not nested under a key. A
    // device that was skipped has none of them.
    if (run != nullptr) doc.update(RunJson(*run));
    if (failure != nullptr) doc["error"] = failure->error;
    return doc;
}

Json SummaryJson(const std::vector<std::optional<ReportCode>>& endings, std::uint64_t wallMs) {
    Json summary{{"total", endings.size()}};
    // Every key starts at zero, so each is present even when no device ended that way, and in the
    // order of kSummaryKeys whatever order the endings come in.
    for (const char* key : kSummaryKeys) summary[key] = 0;
    for (const std::optional<ReportCode>& failure : endings) {
        const char* key = EndingOf(failure).summaryKey;
        // Two successes and one busy device give a total of 3, with 2 under the success key and 1
        // under the key of the busy ending.
        summary[key] = summary.value(key, 0) + 1;
    }
    summary["duration_ms"] = wallMs;
    return summary;
}

Json CheckErrorJson(ReportCode code, const std::string& message, const std::string& driverVersion) {
    Json error = ErrorJson(code, message);
    // Wrapping the version in an I2cPart lets doctor's error get its driver fields from the same
    // method as a transport problem's.
    I2cPart::Driver(driverVersion).AddErrorFields(error);
    return error;
}

Json CheckJson(const std::string& name, const char* status, const std::string& found, const std::string& fix,
               const std::optional<I2cPart>& i2c) {
    Json json{{"name", name}, {"status", status}, {"found", found}, {"fix", TextOrNull(fix)}};
    if (i2c) i2c->AddCheckFields(json);
    return json;
}

Json HistoryLineJson(const char* event, const std::string& runId, const std::string& time,
                     const FoundDevice& device, const Json& image, const RunReport* run) {
    Json json{{"history_version", 1},
              {"event", event},
              {"run_id", runId},
              {"time", time},
              {"tool_version", ToolVersion()}};
    // Starts from the device object the reports use, then adds the GPU index, port and I2C place
    // fields that DeviceJson does not itself set. The first two are left out when the record lacks
    // them.
    Json place = DeviceJson(device.record);
    if (device.record.gpuIndex) place["gpu_index"] = *device.record.gpuIndex;
    if (device.record.port) place["port"] = *device.record.port;
    if (device.record.i2c) device.record.i2c->AddPlaceFields(place);
    json["device"] = std::move(place);
    json["before"] = IdentificationJson(device.id);
    json["image"] = image;
    // A start line ends here. It has no "after", result or error keys at all, whereas an end line
    // has them all, with null for those that do not apply.
    if (run == nullptr) return json;
    json["after"] = run->after ? IdentificationJson(*run->after) : Json(nullptr);
    const Ending& ending = EndingOf(RunFailureCode(*run));
    json["result"] = ending.result;
    json["exit_code"] = ending.exitCode;
    json["changed"] = RunChanged(*run);
    json["error"] = RunErrorJson(device, *run);
    json["duration_ms"] = run->durationMs;
    return json;
}

Json HistoryRunJson(const HistoryRun& run) {
    // Either line may be null, but not both: the id is taken from the start line if there is one,
    // else from the end line. HistoryLineJson writes "run_id" into both kinds.
    const Json& any = run.start.is_null() ? run.end : run.start;
    return Json{
        {"run_id", any["run_id"]}, {"outcome", RunOutcome(run)}, {"start", run.start}, {"end", run.end}};
}

// The run must have its start line with these three keys. They are read through a const reference,
// which cannot add a missing key as a mutable lookup would.
Json InterruptedUpdateJson(const HistoryRun& run) {
    return Json{
        {"run_id", run.start["run_id"]}, {"image", run.start["image"]}, {"started", run.start["time"]}};
}
