/*
 * Runs one update on an already found device and turns what happened into the answers a report
 * needs. RunDevice does the talking to the controller and fills a RunReport; the functions after
 * it send nothing and mostly read that finished report. RunFailure builds on RunFailureCode, so
 * the code and the error text of a run cannot disagree on whether it failed.
 */
#include "cli/device_run.h"

#include "cli/failure_text.h"
#include "core/firmware_update.h"
#include "core/iap_frame.h"
#include "framework/clock.h"

RunReport RunDevice(FoundDevice& device, const FlashImage& image, UpdateObserver& display) {
    RunReport report;
    // The recorder stands between the update and the display and keeps the phases, the last status
    // and the elapsed time that are read back once Run returns.
    PhaseRecorder recorder(display);
    report.outcome = FirmwareUpdate(device.bus->Io(), recorder).Run(image);
    report.phases = recorder.Phases();
    report.finalStatus = recorder.LastStatus();
    // Read before the restart wait, so neither the wait nor the second identification counts as
    // update time. The division drops the rest: 1999 microseconds become 1 ms.
    report.durationMs = recorder.ElapsedMicros() / 1000;
    if (report.outcome.result != UpdateResult::Interrupted) {
        fw::SleepMs(APP_RESTART_WAIT_MS);
        report.after = IdentifyController(device.bus->Io(), device.bus->BootBus());
    }
    report.endMicros = fw::NowMicros();
    const Divergence divergence = device.bus->News(BusMoment::RunEnded).divergence;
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

std::optional<ReportCode> RunFailureCode(const RunReport& run) {
    // A divergence outranks the result: even a run that ended in Success is reported as
    // replay-diverged once its text is set.
    if (!run.divergence.empty()) return ReportCode::ReplayDiverged;
    switch (run.outcome.result) {
        case UpdateResult::Success:
            return std::nullopt;
        case UpdateResult::Failed:
            return ReportCode::UpdateFailed;
        case UpdateResult::Interrupted:
            return ReportCode::Interrupted;
    }
    // Reached only by a value outside the enumerators; it counts as a failure rather than a
    // success.
    return ReportCode::UpdateFailed;
}

std::optional<VerbFailure> RunFailure(const FoundDevice& device, const RunReport& run) {
    const std::optional<ReportCode> code = RunFailureCode(run);
    if (!code) return std::nullopt;
    return VerbFailure{*code, RunErrorJson(device, run), {NextStep(run.after)}};
}

std::string RunWarning(const FoundDevice& device, const RunReport& run) {
    // DescribeFailure takes a whole outcome, so the tolerated refusal is put in the failure field
    // of a fresh one and worded like a real failure.
    if (run.outcome.result != UpdateResult::Success || !run.outcome.tolerated) return {};
    UpdateOutcome tolerated;
    tolerated.failure = run.outcome.tolerated;
    return DescribeFailure(tolerated, device.record.transport);
}

bool RunChanged(const RunReport& run) {
    bool erase = false;
    for (const PhaseRecord& phase : run.phases) erase = erase || phase.phase == UpdatePhase::Erase;
    // A stop that came as the erase was about to begin sent nothing of it.
    const std::optional<ExchangeOutcome>& failure = run.outcome.failure;
    // Only a stop at the erase command for FLASH_APP_START itself counts as before the erase. A
    // stop at an erase of a later address leaves this false, and the flash counts as changed.
    const bool stoppedBefore =
        run.outcome.result == UpdateResult::Interrupted && failure &&
        failure->where.phase == UpdatePhase::Erase && failure->where.kind == ExchangeKind::Command &&
        failure->where.command == IAP_CMD_ERASE && failure->where.address == FLASH_APP_START;
    return erase && !stoppedBefore;
}
