// One update of one controller, as an object of its own: the device found and identified, the update with
// its observer, the identification after it, and what the report needs of all that.
//
// Contract
// - Run(image, display) runs the core's update on the device's bus with `display` showing it, records each
//   phase, and unless the run was stopped waits APP_RESTART_WAIT_MS and identifies the controller again.
//   It touches no other device's bus and nothing global but the clock, so runs of different devices may
//   go on side by side.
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
    std::optional<Identification> after;  // who answered after the run; none when it was stopped
};

class DeviceRun {
  public:
    explicit DeviceRun(FoundDevice& device) : m_device(device) {}

    RunReport Run(const FlashImage& image, UpdateObserver& display);

    FoundDevice& Device() { return m_device; }

  private:
    FoundDevice& m_device;
};

// The report's "phases": each phase's name, texts, duration and outcome (its first exchange that was not
// accepted, or "accepted").
Json PhasesJson(const std::vector<PhaseRecord>& phases, const UpdateOutcome& outcome);
