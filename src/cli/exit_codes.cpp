#include "cli/exit_codes.h"

const char* const kSummaryKeys[4] = {"succeeded", "failed", "busy", "stopped"};

const Ending& EndingOf(int exitCode) {
    static const Ending kUpdated{"success", "updated", "succeeded"};
    static const Ending kFailed{"failed", "failed", "failed"};
    static const Ending kBusy{"error", "busy", "busy"};
    static const Ending kStopped{"error", "stopped", "stopped"};
    static const Ending kNoAnswer{"error", "no answer", "failed"};
    static const Ending kError{"error", "failed", "failed"};
    switch (exitCode) {
        case EXIT_OK:
            return kUpdated;
        case EXIT_UPDATE_FAILED:
            return kFailed;
        case EXIT_BUSY:
            return kBusy;
        case EXIT_INTERRUPTED:
            return kStopped;
        case EXIT_NO_DEVICE:
            return kNoAnswer;
        default:
            return kError;
    }
}

int ExitCodeOf(UpdateResult result) {
    switch (result) {
        case UpdateResult::Success:
            return EXIT_OK;
        case UpdateResult::Failed:
            return EXIT_UPDATE_FAILED;
        case UpdateResult::Interrupted:
            return EXIT_INTERRUPTED;
    }
    return EXIT_UPDATE_FAILED;
}
