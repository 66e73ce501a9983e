// The firmware update: bootloader entry, erase, programming pass, verify pass with the closing write of
// the first block, and the return to the application.
//
// Contract
// - Run(image) takes a checked snapshot (41 to 57,344 bytes) and runs every phase in order, each with its
//   frames, blocks, waits and status texts. A phase that fails makes the run fail (the failure is sticky)
//   and the run goes on with the next phase, except that the image's first block is written last, and only
//   when every exchange before it was accepted: an interrupted or failed update leaves the controller in
//   its bootloader, never in half an application that would start.
// - Waits only through the framework's clock; reaches the controller only through `io`; reports only
//   through `observer`.
// - Ends with "Update Success!" or "Update Fail!" (and Success or Failed), or, when the observer asked to
//   stop, at once with Interrupted and no further text.
// - Answers the run's outcome (update_outcome.h): the result, the first failure and where it happened.
#pragma once

#include <cstdint>

#include "core/flash_image.h"
#include "core/register_io.h"
#include "core/update_observer.h"
#include "core/update_outcome.h"

// The controller takes this long to switch from its application to its bootloader.
constexpr std::uint32_t BOOT_ENTRY_WAIT_MS = 200;
// After the erase the bootloader is given 99 steps of this long before programming opens.
constexpr std::uint32_t ERASE_SETTLE_STEP_MS = 50;
constexpr int ERASE_SETTLE_STEPS = 99;

// The programming pass leaves the first four bytes (the application's start record) for the closing
// write; the verify pass leaves out the first 40.
constexpr std::uint32_t PROGRAM_SKIP = 4;
constexpr std::uint32_t VERIFY_SKIP = 40;

// Blocks in the programming and the verify pass of an image of `size` bytes (41 to 57,344).
std::uint32_t ProgramBlocks(std::uint32_t size);
std::uint32_t VerifyBlocks(std::uint32_t size);

// The protocol's wait floor of a successful run, in milliseconds: every fixed wait, 10 ms per block and the
// link's pause after each transfer (`transferPauseMs`, 5 on the GPU bus). A run cannot be shorter.
std::uint64_t UpdateWaitFloorMs(std::uint32_t size, std::uint32_t transferPauseMs);
// The part of that floor that lies before `phase`, plus its first `blocksDone` blocks (its settle steps in
// the erase phase, as UpdateObserver::OnBlock counts them): a run that has come this far has at least the
// rest of the floor ahead of it.
std::uint64_t UpdateFloorBeforeMs(std::uint32_t size, std::uint32_t transferPauseMs, UpdatePhase phase,
                                  std::uint32_t blocksDone);

class FirmwareUpdate {
  public:
    FirmwareUpdate(RegisterIo& io, UpdateObserver& observer) : m_io(io), m_observer(observer) {}

    UpdateOutcome Run(const FlashImage& image);

  private:
    void BeginPhase(UpdatePhase phase);
    bool EnterBootMode();
    bool EraseFlash();
    bool WriteFlash(const FlashImage& image, std::uint8_t mode);
    bool EnterAppMode();
    // True when the observer asks to stop before the exchange at `next`; the run's outcome then says so.
    bool Stopped(const ExchangePlace& next);

    // Judges one exchange at its place: records what it came to, and whether that fails the run. Answers
    // whether it was accepted.
    bool Judge(const ExchangeResult& result, const ExchangePlace& where, bool failsRun);
    void Status(const wchar_t* text, StatusKind kind = StatusKind::Message) {
        m_observer.OnStatus(text, kind);
    }

    RegisterIo& m_io;
    UpdateObserver& m_observer;
    UpdateOutcome m_outcome;
    UpdatePhase m_phase = UpdatePhase::BootEntry;
    bool m_bUpdateOk = false;
    bool m_bStopped = false;
};
