// Benchmark (not a test): a 57344-byte update, in virtual time.
//   1. Against the simulated controller: the protocol's wait floor for the image and the transfers.
//   2. Against an NVAPI that accepts everything at once: our CPU time and allocations per data block
//      (frame, CRC, link, status text), taken as the difference between a large and a small image so that
//      the start-up and the fixed phases drop out.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "app/resource.h"
#include "app/tessik_app.h"
#include "app/tessik_dlg.h"
#include "core/firmware_update.h"
#include "core/iap_frame.h"
#include "link/gpu_i2c_bus.h"
#include "framework/headless/desktop.h"
#include "link/device_link.h"
#include "sim/controller.h"

namespace {

constexpr std::size_t kImageSize = 57344;
constexpr std::size_t kSmallImageSize = 4096;
constexpr int kRepeats = 5;

std::string g_dir;

void WriteImage(const std::string& name, std::size_t size) {
    std::vector<char> image(size);
    // The value is the low eight bits of i * 13 + 1: 1, 14, 27, and at i = 20 it wraps from 261 to
    // 5. As 13 is odd, every run of 256 bytes holds each value once.
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>(i * 13 + 1);
    std::ofstream(g_dir + "/" + name, std::ios::binary)
        .write(image.data(), static_cast<std::streamsize>(size));
}

// Sets the stage for one dialog run. The click and the file dialog's answer have to be queued
// beforehand, because InitInstance runs the dialog modally and returns only once it has ended.
void Prepare(const std::string& image, bool recording) {
    headless::Desktop& d = headless::Desktop::Get();
    d.Reset();
    d.SetRecording(recording);
    d.DefineTemplate(IDD_TESSIK_DIALOG,
                     {{IDC_STATIC_STATUS, L"", false}, {IDC_BUTTON_UPDATE, L"Update", true}});
    d.SetWorkingDirectory(g_dir);
    d.QueueAction({headless::UserAction::Click, IDC_BUTTON_UPDATE});
    // The name is widened character by character, which is right for ASCII names only; it is
    // relative to the working directory set above.
    d.QueueFileDialogAnswer(std::wstring(image.begin(), image.end()));
    // Zeroing the process-wide count makes each run write its log record with the byte-order mark,
    // so that repeated runs do the same work.
    g_nLogBomCount = 0;
    // The link outlives a dialog, so it is dropped here; callers install their NVAPI table after
    // this and before InitInstance asks for a link again.
    DeviceLink::DiscardInstanceForTests();
}

// An NVAPI whose controller takes everything at once: no trace, no model.
NvAPI_Status AckInit() {
    return NVAPI_OK;
}
NvAPI_Status AckEnum(NvPhysicalGpuHandle* h, NvU32* c) {
    // Only a non-null marker: the Ack functions below ignore the handle they are given.
    h[0] = reinterpret_cast<NvPhysicalGpuHandle>(1);
    *c = 1;
    return NVAPI_OK;
}
NvAPI_Status AckWrite(NvPhysicalGpuHandle, NV_I2C_INFO_V3*) {
    return NVAPI_OK;
}
NvAPI_Status AckRead(NvPhysicalGpuHandle, NV_I2C_INFO_V3* info) {
    // Replies are chosen by length alone: a 4-byte read gets this fixed answer, any other is
    // filled with 0xFF over its whole length. With no state kept, the stub adds next to nothing to
    // the measured cost.
    if (info->cbSize == 4) {
        const std::uint8_t ack[4] = {0x01, 0x5A, 0, 0};
        std::memcpy(info->pbData, ack, 4);
    } else {
        std::memset(info->pbData, 0xFF, info->cbSize);
    }
    return NVAPI_OK;
}

double CpuSeconds() {
    timespec ts{};
    // CPU time of the whole process, so time spent sleeping does not count; only differences
    // between two calls are used.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Cost {
    double cpu;
    long allocations;
};

// Measures one whole dialog run, from start-up to the end of the update. Prepare and the table's
// installation stay outside the two readings, and recording is off.
Cost RunAgainstAck(const std::string& image) {
    Prepare(image, false);
    NvapiInstallTable(NvapiTable{AckInit, AckEnum, AckWrite, AckRead});
    const long allocationsBefore = AllocationCount();
    const double before = CpuSeconds();
    AfxGetApp()->InitInstance();
    return {CpuSeconds() - before, AllocationCount() - allocationsBefore};
}

// Data blocks of a run: both passes and the closing write.
std::size_t BlocksFor(std::size_t size) {
    const auto n = static_cast<std::uint32_t>(size);
    return ProgramBlocks(n) + VerifyBlocks(n) + 1;
}

}  // namespace

int main() {
    // Must exist before AfxGetApp() is used; this one object serves every run below.
    CTessikApp app;
    char pattern[] = "/tmp/drevik-bench-XXXXXX";
    g_dir = mkdtemp(pattern);
    WriteImage("large.bin", kImageSize);
    WriteImage("small.bin", kSmallImageSize);

    // 1. The protocol's floor, against the simulated controller.
    sim::Controller controller;
    // The controller stamps its trace with the desktop's clock, so transfer times can be compared
    // with event times.
    controller.SetClock([] { return headless::Desktop::Get().NowMicros(); });
    Prepare("large.bin", true);
    NvapiInstallTable(sim::BindNvapiFace(&controller));
    AfxGetApp()->InitInstance();
    headless::Desktop& d = headless::Desktop::Get();
    std::uint64_t runStart = 0;
    // The run is counted from this status text on, which leaves out start-up and the first
    // identification.
    for (const headless::Event& e : d.Events())
        if (e.kind == headless::Event::Text && e.text == L"Update start...") runStart = e.timeMicros;
    std::size_t transfers = 0, successful = 0;
    for (const sim::Transfer& t : controller.Trace())
        if (t.timeMicros >= runStart) {
            ++transfers;
            // Adds 1 for a success and 0 otherwise; the settle time below is charged to successful
            // transfers only.
            successful += t.status == NVAPI_OK;
        }
    const std::size_t blocks = BlocksFor(kImageSize);
    const std::uint64_t floorMs =
        UpdateWaitFloorMs(static_cast<std::uint32_t>(kImageSize), LINK_I2C_SETTLE_MS);
    // What is left of the floor after the waits per block and per successful transfer. The three
    // printed parts therefore add up to the floor by construction; the real check is the
    // comparison with runMs at the end.
    const std::uint64_t fixedMs = floorMs - IAP_BLOCK_WAIT_MS * blocks - LINK_I2C_SETTLE_MS * successful;
    const std::uint64_t runMs = (d.NowMicros() - runStart) / 1000;
    std::printf("image: %zu bytes, %zu data blocks, final status: %ls\n", kImageSize, blocks,
                d.ControlText(IDC_STATIC_STATUS).c_str());
    std::printf(
        "protocol wait floor: %llu ms (fixed %llu + %u x %zu blocks + %u x %zu successful transfers)\n",
        static_cast<unsigned long long>(floorMs), static_cast<unsigned long long>(fixedMs),
        static_cast<unsigned>(IAP_BLOCK_WAIT_MS), blocks, static_cast<unsigned>(LINK_I2C_SETTLE_MS),
        successful);
    std::printf("virtual run time: %llu ms; transfers in the run: %zu\n",
                static_cast<unsigned long long>(runMs), transfers);
    sim::BindNvapiFace(nullptr);

    // 2. Our own cost per data block.
    Cost best{1e9, 0}, bestSmall{1e9, 0};
    // The cheapest of the repeats counts, as other load on the machine can only add CPU time.
    // Large and small alternate so that a slow drift touches both.
    for (int i = 0; i < kRepeats; ++i) {
        Cost large = RunAgainstAck("large.bin");
        Cost small = RunAgainstAck("small.bin");
        if (large.cpu < best.cpu) best = large;
        if (small.cpu < bestSmall.cpu) bestSmall = small;
    }
    const double extraBlocks = static_cast<double>(BlocksFor(kImageSize) - BlocksFor(kSmallImageSize));
    std::printf("CPU per data block: %.2f us (target <= 5 us)\n",
                (best.cpu - bestSmall.cpu) / extraBlocks * 1e6);
    std::printf("allocations per data block: %.3f (target 0)\n",
                static_cast<double>(best.allocations - bestSmall.allocations) / extraBlocks);
    std::remove((g_dir + "/large.bin").c_str());
    std::remove((g_dir + "/small.bin").c_str());
    // Written by the dialog into its working directory; rmdir removes the directory only when it
    // is empty.
    std::remove((g_dir + "/FwVersionLog.txt").c_str());
    rmdir(g_dir.c_str());
    // Only the match between virtual run time and floor decides the exit code; the CPU and
    // allocation targets are just printed.
    return runMs == floorMs ? 0 : 1;
}
