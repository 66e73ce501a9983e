// The exported face of the drop-in NVAPI DLL. Standard library only: the scenario's path comes from the
// environment, the trace's clock is std::chrono, the files are fstreams (see host.h).
#include <chrono>
#include <cstdlib>

#include "sim/host.h"

namespace {

// Taken while the loader maps the DLL, so trace times count from the DLL's load.
const std::chrono::steady_clock::time_point g_loadTime = std::chrono::steady_clock::now();

sim::Host& TheHost() {
    // Built on the first query rather than at load: reading files under the loader lock invites deadlock.
    // Never destroyed: the program may still call NVAPI from its own static destructors, and every file
    // write is flushed as it happens.
    static sim::Host* host = new sim::Host(std::getenv("DREVIK_SIM_SCENARIO"), [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - g_loadTime)
                                              .count());
    });
    return *host;
}

}  // namespace

extern "C" __declspec(dllexport) void* __cdecl nvapi_QueryInterface(NvU32 id) {
    return TheHost().QueryInterface(id);
}
