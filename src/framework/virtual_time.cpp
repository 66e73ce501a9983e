// The clock's switches to virtual time, the same for both real clocks (clock_posix.cpp, clock_win32.cpp);
// the headless backend is virtual throughout and has its own.
#include "framework/clock.h"
#include "framework/virtual_time.h"

namespace fw {

void UseVirtualTime() {
    VirtualTime::Use();
}

void AdoptTime(std::uint64_t micros) {
    VirtualTime::Adopt(micros);
}

void AdvanceTime(std::uint64_t micros) {
    VirtualTime::AdvanceMicros(micros);
}

}  // namespace fw
