// The console program's exit codes: the same on every system, listed in --help and the README.
#pragma once

#include "core/update_observer.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_UPDATE_FAILED = 1;  // the update ran and failed
constexpr int EXIT_USAGE = 2;          // the command line cannot be carried out as given
constexpr int EXIT_NO_DEVICE = 3;      // no controller, or several and none chosen
constexpr int EXIT_BAD_IMAGE = 4;      // the image was refused before any traffic
constexpr int EXIT_TRANSPORT = 5;      // a transport could not be used: missing driver, permission
constexpr int EXIT_SOME_FAILED = 6;    // several devices, and they did not all end alike
constexpr int EXIT_BUSY = 7;           // another Drevik program is updating the device; nothing was sent
constexpr int EXIT_INTERRUPTED = 130;  // stopped by the user (Ctrl-C twice, or the confirmation declined)

// How a device's run or a verb ended, in the words each place shows it, from its exit code.
struct Ending {
    const char* result;  // the document's `result`: "success", "failed" (an update ran and failed), "error"
    const char* word;    // the summary table's: "updated", "failed", "busy", "stopped", "no answer"
    const char* summaryKey;  // the count it adds to in the summary of several: "succeeded", "failed", ...
};
const Ending& EndingOf(int exitCode);
// The counts of the summary of several, in the document's order.
extern const char* const kSummaryKeys[4];

// The exit code of an update's result: 0, EXIT_UPDATE_FAILED or EXIT_INTERRUPTED.
int ExitCodeOf(UpdateResult result);
