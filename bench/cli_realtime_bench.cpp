// Benchmark (not a test): the console program's update of a 20 KiB image on the built-in simulated
// controller in real time, against the protocol's wait floor. What the ratio shows is our own cost on top
// of the waits: the sleeps' lateness, the link, the core and the simulator.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/console.h"
#include "core/firmware_update.h"
#include "framework/clock.h"
#include "link/gpu_i2c_bus.h"

namespace {
constexpr std::size_t kImageSize = 20480;
// The wall time may exceed the floor by at most this factor.
constexpr double kTargetRatio = 1.005;
}  // namespace

int main() {
    char pattern[] = "/tmp/drevik-cli-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string image = dir + "/fw.bin";
    {
        std::vector<char> bytes(kImageSize);
        for (std::size_t i = 0; i < kImageSize; ++i) bytes[i] = static_cast<char>(i * 13 + 1);
        std::ofstream(image, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    const std::vector<std::string> args{"drevik", "--transport", "sim", "--no-history",
                                        "-q",     "update",      image, "--yes"};
    std::istringstream in;
    std::ostringstream out, err;
    Console& system = SystemConsole();
    Console console{in, out, err, false, false, system.interrupts};
    const std::uint64_t start = fw::NowMicros();
    const int code = RunCommandLine(args, console);
    const std::uint64_t wallMicros = fw::NowMicros() - start;
    if (code != 0) std::fprintf(stderr, "%s", err.str().c_str());

    const std::uint64_t floorMs = UpdateWaitFloorMs(kImageSize, LINK_I2C_SETTLE_MS);
    // The run also holds the identification before and after and the wait for the restart between them.
    const std::uint64_t aroundMs = 2 * (5 + 1 + 5) + BOOT_ENTRY_WAIT_MS;
    const double ratio = static_cast<double>(wallMicros) / 1000.0 / static_cast<double>(floorMs + aroundMs);
    std::printf("console update, %zu bytes on the simulated controller, real time: exit %d\n", kImageSize,
                code);
    std::printf(
        "wall %.3f s; floor %.3f s (update %llu ms + identification and restart %llu ms); ratio %.4f "
        "(target <= %.3f: %s)\n",
        static_cast<double>(wallMicros) / 1e6, static_cast<double>(floorMs + aroundMs) / 1000.0,
        static_cast<unsigned long long>(floorMs), static_cast<unsigned long long>(aroundMs), ratio,
        kTargetRatio, ratio <= kTargetRatio ? "met" : "missed");
    std::remove(image.c_str());
    rmdir(dir.c_str());
    return code;
}
