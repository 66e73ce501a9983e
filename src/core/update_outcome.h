// What an update's exchanges came to, and where each one happened: for reports and tests. The dialog shows
// none of it (its status texts say what it always said); the console program says why a run failed.
//
// Contract
// - Every judged exchange of a run (each command at 0x90 and each data block; not the request at 0x92 that
//   sends the application to its bootloader, whose answer is never judged) has a place: its phase, whether
//   it was a command frame (with its command and, for a range, the range) or a data block (k of n, and the
//   flash address of its first byte), and the device address it went to.
// - `failure` is the first exchange whose outcome failed the run, or the place where the run was stopped
//   (Outcome::Stopped: the exchange that was not made); `otherFailures` counts the later ones that failed
//   the run too. An exchange the run goes on from without failing (a refused write command, after which
//   the pass still sends its blocks; a refused return to the application) is `tolerated`: the first such,
//   and how many. A successful run has no failure.
// - `phases[p]` says how phase p went: whether it ran, and the outcome of its first exchange that was not
//   accepted (Accepted when all were).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/bootloader.h"
#include "core/update_observer.h"

enum class ExchangeKind : std::uint8_t { Command, Block };

struct ExchangePlace {
    UpdatePhase phase = UpdatePhase::BootEntry;
    ExchangeKind kind = ExchangeKind::Command;
    std::uint16_t command = 0;     // Command: the frame's IAP_CMD_ value
    std::uint32_t block = 0;       // Block: k, from 1
    std::uint32_t blocks = 0;      // Block: n, the blocks the pass has
    bool hasAddress = false;       // a block, or a command that carries a range
    std::uint32_t address = 0;     // a block's first flash address, or the range's start
    std::uint32_t endAddress = 0;  // the range's end (inclusive), or the block's last address
    std::uint8_t devAddress = 0;   // 0x90 or 0x92
};

struct ExchangeOutcome {
    ExchangeResult result;
    ExchangePlace where;
};

constexpr std::size_t UPDATE_PHASE_COUNT = 6;

struct PhaseOutcome {
    bool ran = false;
    Outcome outcome = Outcome::Accepted;
};

struct UpdateOutcome {
    UpdateResult result = UpdateResult::Failed;
    std::optional<ExchangeOutcome> failure;
    std::uint32_t otherFailures = 0;
    std::optional<ExchangeOutcome> tolerated;
    std::uint32_t toleratedCount = 0;
    std::array<PhaseOutcome, UPDATE_PHASE_COUNT> phases{};

    const PhaseOutcome& Phase(UpdatePhase phase) const { return phases[static_cast<std::size_t>(phase)]; }
};

// "IAP_CMD_START", "IAP_CMD_ERASE", ...: a command's name for reports ("command 0x8105" style for others is
// the caller's business: this answers null).
const char* IapCommandName(std::uint16_t command);
