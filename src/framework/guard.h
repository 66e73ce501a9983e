// The guard around each window message: a CException that leaves a handler is shown in a box with the
// stop icon and the application goes on with the next message.
#pragma once

#include <functional>

namespace fw {
// Runs `handler`; returns false when it ended in a CException (whose box has then been shown).
bool RunGuarded(const std::function<void()>& handler);
}  // namespace fw
