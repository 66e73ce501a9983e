// Benchmark (not a test): `drevik update --all` of a 20 KiB image on 1, 2, 4 and 8 simulated cards, in one
// program, as the console program runs it.
//   1. Real time: the whole run's wall time against one card's, and each card's update against its
//      protocol wait floor. Runs side by side should cost what one run costs.
//   2. Virtual time, the same runs with nothing waited for: our CPU time and allocations per data block
//      over all cards (the console's own path: core, link, simulated NVAPI, the progress board, the
//      report), as the difference between a large and a small image.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "core/firmware_update.h"
#include "framework/clock.h"

namespace {

constexpr std::size_t kImageSize = 20480;
constexpr std::size_t kSmallImageSize = 4096;
constexpr int kCards[] = {1, 2, 4, 8};
constexpr double kTargetWallRatio = 1.05;
constexpr double kTargetFloorRatio = 1.01;

std::string g_dir;

std::string WriteImage(const std::string& name, std::size_t size) {
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + 1);
    const std::string path = g_dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
}

struct Run {
    int code = -1;
    nlohmann::json doc;
    std::uint64_t wallMicros = 0;
};

// The program's command line in this process, with the system's interrupts and streams of our own.
Run Drevik(int cards, const std::string& image, bool virtualTime) {
    const std::vector<std::string> args{"drevik",
                                        "--transport",
                                        "sim",
                                        "--sim-time",
                                        virtualTime ? "virtual" : "real",
                                        "--sim-devices",
                                        std::to_string(cards),
                                        "--no-history",
                                        "-q",
                                        "update",
                                        image,
                                        "--all",
                                        "--yes",
                                        "--json"};
    std::istringstream in;
    std::ostringstream out, err;
    Console& system = SystemConsole();
    Console console{in, out, err, false, false, system.interrupts};
    Run run;
    const std::uint64_t start = fw::NowMicros();
    run.code = RunCommandLine(args, console);
    run.wallMicros = fw::NowMicros() - start;
    run.doc = nlohmann::json::parse(out.str(), nullptr, false);
    if (run.code != 0) std::fprintf(stderr, "%s", err.str().c_str());
    return run;
}

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::size_t BlocksFor(std::size_t size) {
    const auto n = static_cast<std::uint32_t>(size);
    return ProgramBlocks(n) + VerifyBlocks(n) + 1;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/drevik-several-bench-XXXXXX";
    g_dir = mkdtemp(pattern);
    const std::string image = WriteImage("fw.bin", kImageSize);
    const std::string small = WriteImage("small.bin", kSmallImageSize);
    bool met = true;

    // 1. Real time.
    std::printf("update --all, %zu bytes, simulated cards, real time\n", kImageSize);
    std::printf("%5s %10s %12s %14s %10s\n", "cards", "wall s", "wall/wall(1)", "worst run/floor", "floor s");
    double wallOne = 0;
    for (int cards : kCards) {
        const Run run = Drevik(cards, image, false);
        const double wall = static_cast<double>(run.wallMicros) / 1e6;
        if (cards == 1) wallOne = wall;
        double worst = 0;
        double floorSeconds = 0;
        for (const auto& device : run.doc.value("devices", nlohmann::json::array())) {
            const double floor = device["plan"]["expected_duration_ms"].get<double>();
            floorSeconds = floor / 1000;
            worst = std::max(worst, device["duration_ms"].get<double>() / floor);
        }
        const double ratio = wall / wallOne;
        met = met && run.code == 0 && ratio <= kTargetWallRatio && worst <= kTargetFloorRatio;
        std::printf("%5d %10.3f %12.4f %14.4f %10.3f%s\n", cards, wall, ratio, worst, floorSeconds,
                    run.code == 0 ? "" : "  (the update failed)");
    }
    std::printf("targets: wall(n)/wall(1) <= %.2f, each run <= %.2f x its floor: %s\n", kTargetWallRatio,
                kTargetFloorRatio, met ? "met" : "missed");

    // 2. Virtual time: our cost per data block, over every card.
    fw::UseVirtualTime();
    const int cards = kCards[sizeof kCards / sizeof kCards[0] - 1];
    double cpuLarge = 1e9, cpuSmall = 1e9;
    long allocLarge = 0, allocSmall = 0;
    for (int i = 0; i < 5; ++i) {
        for (bool large : {true, false}) {
            const long a = AllocationCount();
            const double c = CpuSeconds();
            Drevik(cards, large ? image : small, true);
            const double cpu = CpuSeconds() - c;
            const long allocations = AllocationCount() - a;
            if (large && cpu < cpuLarge) cpuLarge = cpu, allocLarge = allocations;
            if (!large && cpu < cpuSmall) cpuSmall = cpu, allocSmall = allocations;
        }
    }
    const double extra = static_cast<double>((BlocksFor(kImageSize) - BlocksFor(kSmallImageSize)) * cards);
    std::printf(
        "%d cards in virtual time: CPU per data block %.2f us (target <= 5 us), allocations per data "
        "block %.3f (target 0)\n",
        cards, (cpuLarge - cpuSmall) / extra * 1e6, static_cast<double>(allocLarge - allocSmall) / extra);

    std::remove(image.c_str());
    std::remove(small.c_str());
    rmdir(g_dir.c_str());
    return met ? 0 : 1;
}
