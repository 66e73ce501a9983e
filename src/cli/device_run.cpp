#include "cli/device_run.h"

#include "core/firmware_update.h"
#include "framework/clock.h"

RunReport DeviceRun::Run(const FlashImage& image, UpdateObserver& display) {
    RunReport report;
    PhaseRecorder recorder(display);
    report.outcome = FirmwareUpdate(m_device.bus->Io(), recorder).Run(image);
    report.phases = recorder.Phases();
    report.finalStatus = recorder.LastStatus();
    report.durationMs = recorder.ElapsedMicros() / 1000;
    if (report.outcome.result != UpdateResult::Interrupted) {
        fw::SleepMs(APP_RESTART_WAIT_MS);
        report.after = IdentifyController(m_device.bus->Io(), m_device.bus->BootBus());
    }
    return report;
}

Json PhasesJson(const std::vector<PhaseRecord>& phases, const UpdateOutcome& outcome) {
    Json json = Json::array();
    for (const PhaseRecord& p : phases)
        json.push_back(Json{{"name", UpdatePhaseName(p.phase)},
                            {"texts", p.texts},
                            {"duration_ms", (p.endMicros - p.startMicros) / 1000},
                            {"outcome", OutcomeName(outcome.Phase(p.phase).outcome)}});
    return json;
}
