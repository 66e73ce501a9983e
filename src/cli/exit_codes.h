// The console program's exit codes, the same on every system and listed in --help and the README, and the
// one table that gives each report code its exit code and the words its end is shown in.
#pragma once

#include <optional>
#include <string>

#include "cli/report_code.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_UPDATE_FAILED = 1;  // the update ran and failed
constexpr int EXIT_USAGE = 2;          // the command line cannot be carried out as given
constexpr int EXIT_NO_DEVICE = 3;      // no controller, or several and none chosen
constexpr int EXIT_BAD_IMAGE = 4;      // the image was refused before any traffic
constexpr int EXIT_TRANSPORT = 5;      // a transport could not be used: missing driver, permission
constexpr int EXIT_SOME_FAILED = 6;    // several devices, and they did not all end alike
constexpr int EXIT_BUSY = 7;           // another Drevik program is updating the device; nothing was sent
constexpr int EXIT_INTERRUPTED = 130;  // stopped by the user (Ctrl-C twice, or the confirmation declined)

// How a verb or one device's run ended, in the words each place shows it: a success (no code), or a
// failure with its report code.
struct Ending {
    std::optional<ReportCode> code;
    // The document's error code ("no-device"); null for a success, and for a refused image, whose error
    // names the image reader's reason instead.
    const char* name;
    int exitCode;
    const char* result;  // the document's `result`: "success", "failed" (an update ran and failed), "error"
    const char* word;    // the summary table's: "updated", "failed", "busy", "stopped", "no answer"
    const char* summaryKey;  // the count it adds to in the summary of several: "succeeded", "failed", ...
};
// A success's ending (no code), or the ending of a failure with this code.
const Ending& EndingOf(std::optional<ReportCode> failure);
// The word of an exit code read back (a history line's): the first of the table's with that exit code;
// "failed" for an exit code not in it.
const char* WordOfExitCode(int exitCode);
// The counts of the summary of several, in the document's order.
extern const char* const kSummaryKeys[4];

// "no-device": the code as the document writes it (never asked of BadImage).
const char* ReportCodeName(ReportCode code);
// The code a document's text names ("no-device"), or none when it names none: a trace read back.
std::optional<ReportCode> ReportCodeFrom(const std::string& name);
