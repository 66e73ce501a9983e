// What the update and the identification report, and to whom: a front end implements the observer.
//
// Contract
// - OnStatus carries every status text of a run, in order, the same texts the dialog's status line
//   shows, with what kind of text it is. A front end that keeps one status line shows each at once.
// - OnBusyBegin comes before the run's first text and OnBusyEnd after its last: in between the run holds
//   the calling thread (the dialog keeps its window painted and drops input meanwhile).
// - OnPhase comes when a phase begins, before any of its traffic; OnBlock after each data block of a pass
//   was exchanged, accepted or not: block k (from 1) of the n blocks the pass has. In the erase phase
//   OnBlock counts the bootloader's settle steps after the erase instead: step k of ERASE_SETTLE_STEPS.
// - StopRequested is asked at every boundary between two exchanges (never inside one). Once it answers
//   true the run sends nothing more and ends Interrupted; the controller then stays where it is (in its
//   bootloader once the start command was accepted), and a later update recovers it.
// - All calls come on the thread that runs the update, and none may call back into it.
#pragma once

#include <cstdint>

enum class UpdatePhase {
    BootEntry,   // the application is asked into its bootloader, which must then accept the start command
    Erase,       // the application and information areas are erased, then the bootloader settles
    Program,     // programming pass
    Verify,      // verify pass
    FirstBlock,  // the closing write of the image's first block, only after an unbroken run
    AppMode,     // back to the application
};

enum class UpdateResult { Success, Failed, Interrupted };

// What a status text is, so that no front end has to guess it from the text.
enum class StatusKind {
    Message,  // what a phase says once: "Update start...", "Boot Mode...", "Write Flash Error!"
    Counter,  // the running count after a data block or a settle step: "Program... 42", "Waiting ... 7"
    Final,    // the run's last text: "Update Success!" or "Update Fail!"
};

class UpdateObserver {
  public:
    virtual ~UpdateObserver() = default;

    virtual void OnStatus(const wchar_t* text, StatusKind kind) = 0;
    virtual void OnBusyBegin() {}
    virtual void OnBusyEnd() {}
    virtual void OnPhase(UpdatePhase /*phase*/) {}
    virtual void OnBlock(UpdatePhase /*pass*/, std::uint32_t /*k*/, std::uint32_t /*n*/) {}
    virtual bool StopRequested() { return false; }
};

// "boot", "erase", "program", "verify", "first-block", "app": names for reports and logs.
const char* UpdatePhaseName(UpdatePhase phase);
