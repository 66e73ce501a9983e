// What one run of the console program holds beside its options, made by RunCommandLine and handed to the
// verb: the options say what the user asked; this is what the run has taken up since (the trace a --replay
// plays, read once).
#pragma once

#include <memory>

#include "cli/replay.h"

struct RunState {
    std::unique_ptr<ReplaySession> replay;  // null without --replay
};
