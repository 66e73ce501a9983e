#include "cli/device_run.h"

#include "cli/exit_codes.h"
#include "cli/failure_text.h"
#include "core/firmware_update.h"
#include "core/iap_frame.h"
#include "framework/clock.h"

RunReport RunDevice(FoundDevice& device, const FlashImage& image, UpdateObserver& display) {
    RunReport report;
    PhaseRecorder recorder(display);
    report.outcome = FirmwareUpdate(device.bus->Io(), recorder).Run(image);
    report.phases = recorder.Phases();
    report.finalStatus = recorder.LastStatus();
    report.durationMs = recorder.ElapsedMicros() / 1000;
    if (report.outcome.result != UpdateResult::Interrupted) {
        fw::SleepMs(APP_RESTART_WAIT_MS);
        report.after = IdentifyController(device.bus->Io(), device.bus->BootBus());
    }
    report.endMicros = fw::NowMicros();
    const Divergence divergence = device.bus->Diverged(true);
    const std::optional<ExchangeOutcome>& failure = report.outcome.failure;
    // A request that differs inside a block: the block is named, as the trace and the progress count it.
    if (divergence.atRequest && divergence.length == IAP_BLOCK_SIZE && failure &&
        failure->where.kind == ExchangeKind::Block)
        report.divergence = divergence.Text(" (block " + std::to_string(failure->where.block) + " of " +
                                            std::to_string(failure->where.blocks) + ")");
    else if (!divergence.Empty())
        report.divergence = divergence.Text();
    return report;
}

std::uint64_t DeviceFloorMs(const FoundDevice& device, std::uint32_t imageSize) {
    return UpdateWaitFloorMs(imageSize, device.bus->PauseMs());
}

namespace {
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

Json UpdatedDeviceJson(const FoundDevice& device) {
    Json json = DeviceJson(device.record);
    json["before"] = device.busy ? Json(nullptr) : IdentificationJson(device.id);
    json["after"] = nullptr;
    if (device.busy) json["busy"] = true;
    return json;
}

void AddRunJson(Json& doc, const RunReport& run) {
    doc["phases"] = PhasesJson(run.phases, run.outcome);
    doc["final_status"] = run.finalStatus;
    doc["duration_ms"] = run.durationMs;
    doc["device"]["after"] = run.after ? IdentificationJson(*run.after) : Json(nullptr);
}

int RunExitCode(const RunReport& run) {
    if (!run.divergence.empty()) return EXIT_TRANSPORT;
    return ExitCodeOf(run.outcome.result);
}

Json RunErrorJson(const FoundDevice& device, const RunReport& run) {
    if (!run.divergence.empty())
        return Json{{"code", ReportCodeName(ReportCode::ReplayDiverged)}, {"message", run.divergence}};
    const bool stopped = run.outcome.result == UpdateResult::Interrupted;
    Json error{{"code", ReportCodeName(stopped ? ReportCode::Interrupted : ReportCode::UpdateFailed)},
               {"message", DescribeFailure(run.outcome, device.record.transport)}};
    error.update(OutcomeErrorJson(run.outcome));
    error["next_step"] = NextStep(run.after);
    return error;
}

std::string RunWarning(const FoundDevice& device, const RunReport& run) {
    if (run.outcome.result != UpdateResult::Success || !run.outcome.tolerated) return {};
    UpdateOutcome tolerated;
    tolerated.failure = run.outcome.tolerated;
    return DescribeFailure(tolerated, device.record.transport);
}
