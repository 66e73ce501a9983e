// A failed or stopped update in words: one line that says what failed, where and why, and one that says
// what to do next.
#pragma once

#include <optional>
#include <string>

#include "cli/device.h"
#include "core/identify.h"
#include "core/update_outcome.h"

// "block 17 of 160 (0x1804) was refused by the controller in the program pass (acknowledgement 03 5A 00 00)"
// "the bus answered EIO when block 3 of 8 (0x1104) was sent in the verify pass: nothing acknowledged, or
//  the GPU is not initialised"
// The count of other failed exchanges follows in brackets when there are any.
std::string DescribeFailure(const UpdateOutcome& outcome, TransportKind transport);

// What to do after a run that did not succeed, from who answered the identification after it (none when
// the run was stopped and nothing was asked).
std::string NextStep(const std::optional<Identification>& after);
