// The update of several devices at once: every chosen device on a thread and bus of its own, after one
// confirmation, and a summary of how each ended.
#pragma once

#include "cli/report.h"
#include "core/image_file.h"

struct CliOptions;
struct Console;
class UpdateHistory;

// update --all, or several --device: every chosen device on a thread and bus of its own (at most --jobs at
// once), after one confirmation, each run recorded in `history`; the document's `devices` and `summary`,
// and the exit code of the whole.
int UpdateSeveral(const CliOptions& options, ReplaySession* replay, Console& console, Report& report,
                  const ImageFile& image, UpdateHistory& history);
