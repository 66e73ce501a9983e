// The wait floor, phase by phase: the console program's percent and remaining time come from it, so on a
// controller that answers at once (virtual time) every phase and block must begin exactly where the floor
// says, and the run must end at the whole floor.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/firmware_update.h"
#include "framework/clock.h"
#include "link/device_link.h"
#include "sim/controller.h"

namespace {

struct Mark {
    UpdatePhase phase;
    std::uint32_t blocksDone;
    std::uint64_t atMs;
};

class Timeline final : public UpdateObserver {
  public:
    void OnStatus(const wchar_t*, StatusKind) override {}
    void OnBusyBegin() override { m_start = fw::NowMicros(); }
    void OnPhase(UpdatePhase phase) override { marks.push_back({phase, 0, Now()}); }
    void OnBlock(UpdatePhase phase, std::uint32_t k, std::uint32_t) override {
        marks.push_back({phase, k, Now()});
    }
    void OnBusyEnd() override { endMs = Now(); }

    std::vector<Mark> marks;
    std::uint64_t endMs = 0;

  private:
    std::uint64_t Now() const { return (fw::NowMicros() - m_start) / 1000; }
    std::uint64_t m_start = 0;
};

class UpdateFloor : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(UpdateFloor, EveryPhaseAndBlockBeginsWhereTheFloorSays) {
    const std::uint32_t size = GetParam();
    sim::Controller controller;
    controller.SetClock([] { return fw::NowMicros(); });
    DeviceLink link(sim::BindNvapiFace(&controller));
    std::vector<std::uint8_t> bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);

    Timeline timeline;
    ASSERT_EQ(FirmwareUpdate(link.Io(), timeline).Run(FlashImage(bytes)).result, UpdateResult::Success);
    sim::BindNvapiFace(nullptr);

    ASSERT_FALSE(timeline.marks.empty());
    for (const Mark& m : timeline.marks) {
        EXPECT_EQ(m.atMs, UpdateFloorBeforeMs(size, LINK_I2C_SETTLE_MS, m.phase, m.blocksDone))
            << UpdatePhaseName(m.phase) << " after " << m.blocksDone;
    }
    EXPECT_EQ(timeline.endMs, UpdateWaitFloorMs(size, LINK_I2C_SETTLE_MS));
}

INSTANTIATE_TEST_SUITE_P(Sizes, UpdateFloor, ::testing::Values(41u, 132u, 300u, 57344u));

}  // namespace
