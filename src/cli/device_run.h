// One update of one controller: the device found, locked and identified, the update with its observer, the
// identification after it, and what the report needs of all that.
//
// Contract
// - RunDevice(device, image, display) runs the core's update on the device's bus with `display` showing it,
//   records each phase, and unless the run was stopped waits APP_RESTART_WAIT_MS and identifies the
//   controller again. The device's lock (taken when it was found) is held throughout by the FoundDevice. A
//   run touches no other device's bus and nothing shared but the clock, so runs of different devices may go
//   on side by side, each on a thread of its own.
// - The report of a run (report_json's RunJson and RunErrorJson, and its exit code) is the same whether the
//   run was the only one or one of several.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/discovery.h"
#include "cli/progress.h"
#include "core/flash_image.h"
#include "core/update_outcome.h"

// After the return to the application, the controller restarts; it is given as long as it takes to enter
// its bootloader before it is asked who it is.
constexpr std::uint32_t APP_RESTART_WAIT_MS = 200;

struct RunReport {
    UpdateOutcome outcome;
    std::vector<PhaseRecord> phases;
    std::string finalStatus;  // the last status text, UTF-8
    std::uint64_t durationMs = 0;
    std::uint64_t endMicros = 0;          // the clock's time when the run ended, identification included
    std::optional<Identification> after;  // who answered after the run; none when it was stopped
    std::string divergence;               // --replay: where the run left its trace (replay.h)
};

// One update of `device` with `display` showing it (see the contract above).
RunReport RunDevice(FoundDevice& device, const FlashImage& image, UpdateObserver& display);

// The update's wait floor on this device's bus, in milliseconds.
std::uint64_t DeviceFloorMs(const FoundDevice& device, std::uint32_t imageSize);

// How a run ended: none when it succeeded, else update-failed or interrupted; replay-diverged for a replayed
// run that left its trace.
std::optional<ReportCode> RunFailureCode(const RunReport& run);
// A run that did not succeed as a failure: its code, its error (RunErrorJson) and the next step below it.
std::optional<VerbFailure> RunFailure(const FoundDevice& device, const RunReport& run);
// Whether the run wrote the controller's flash: its erase began.
bool RunChanged(const RunReport& run);
// A run that succeeded with a refusal it went on from: the warning's text, or empty.
std::string RunWarning(const FoundDevice& device, const RunReport& run);
