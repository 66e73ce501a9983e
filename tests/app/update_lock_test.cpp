// The dialog and the lock every Drevik program takes on a card: while another program holds GPU 0's lock,
// Update shows a box and starts nothing; the dialog holds the lock itself for its whole run.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/resource.h"
#include "link/device_lock.h"
#include "update_harness.h"

namespace {

using headless::UserAction;

const std::wstring kBusyText =
    L"Another program is updating this card's lighting controller. Wait until it has finished, then press "
    L"Update again.";

// GPU 0's lock, keyed on its PCI place as the simulated NVAPI tells it (bus 1, slot 0), as every Drevik
// program keys it.
const std::string kCardLock = GpuLockName(GpuPciPlace{1, 0}, 0);

// What the world does between two user actions.
UserAction Call(std::function<void()> call) {
    return {UserAction::Call, 0, std::move(call)};
}

// The scene at the moment Update is pressed: the status line, what went over the bus until then, and the
// controller's flash.
struct BeforeClick {
    std::vector<std::wstring> texts;
    std::size_t transfers = 0;
    std::vector<std::uint8_t> flash;
};

enum class Holder { Nobody, AnotherProgram, NoLockPossible };

struct LockCase {
    const char* name;
    Holder holder;
    bool updates;
};

class LockOfTheCard : public UpdateHarness, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockOfTheCard, DecidesWhetherUpdateRuns) {
    const LockCase& c = GetParam();
    MakeController();
    const std::vector<std::uint8_t> image = MakeImage("fw.bin", 300);
    LockAttempt other;
    if (c.holder == Holder::AnotherProgram) {
        other = LockNamedDevice(kCardLock);
        ASSERT_EQ(other.state, LockState::Taken) << other.message;
    }
    // A folder that is not there: the lock cannot be made, as when the system refuses it.
    if (c.holder == Holder::NoLockPossible) NamedLockInstallFolder(m_lockDir + "/missing");
    BeforeClick before;
    desktop().QueueAction(Call([&] {
        before.texts = desktop().TextsOf(IDC_STATIC_STATUS);
        before.transfers = m_controller->Trace().size();
        before.flash = m_controller->ApplicationFlash(300);
    }));
    QueueUpdate("fw.bin");
    Start();

    ASSERT_FALSE(before.texts.empty());
    if (c.updates) {
        EXPECT_TRUE(desktop().Boxes().empty());
        EXPECT_EQ(Status(), L"Update Success!");
        EXPECT_EQ(m_controller->ApplicationFlash(300), image);
        return;
    }
    ASSERT_EQ(desktop().Boxes().size(), 1u);
    EXPECT_EQ(desktop().Boxes()[0].caption, L"Drevik");
    EXPECT_EQ(desktop().Boxes()[0].text, kBusyText);
    EXPECT_EQ(desktop().Boxes()[0].type, static_cast<UINT>(MB_ICONEXCLAMATION | MB_OK));
    EXPECT_EQ(desktop().TextsOf(IDC_STATIC_STATUS), before.texts) << "the status line keeps what it showed";
    EXPECT_EQ(m_controller->Trace().size(), before.transfers) << "nothing on the bus";
    EXPECT_EQ(m_controller->ApplicationFlash(300), before.flash);
}

INSTANTIATE_TEST_SUITE_P(Holders, LockOfTheCard,
                         ::testing::Values(LockCase{"Free", Holder::Nobody, true},
                                           LockCase{"HeldByAnotherProgram", Holder::AnotherProgram, false},
                                           LockCase{"CannotBeMade", Holder::NoLockPossible, true}),
                         [](const ::testing::TestParamInfo<LockCase>& p) { return p.param.name; });

TEST_F(LockOfTheCard, IsHeldForTheWholeRunAndUpdateWorksOnceTheOtherProgramEnds) {
    MakeController();
    const std::vector<std::uint8_t> image = MakeImage("fw.bin", 300);
    LockAttempt other;
    desktop().QueueAction(Call([&] { other = LockNamedDevice(kCardLock); }));
    QueueUpdate("fw.bin");
    desktop().QueueAction(Call([&] { other = LockAttempt{}; }));
    QueueUpdate("fw.bin");
    // Every wait of the run, the first one after "Update start..." included, finds the card taken by the
    // dialog's own process.
    std::size_t waits = 0;
    std::size_t busy = 0;
    desktop().OnSleep([&](std::uint32_t) {
        if (RunTexts().empty()) return;
        ++waits;
        const LockAttempt probe = LockNamedDevice(kCardLock);
        if (probe.state == LockState::Busy && probe.holderPid == static_cast<std::uint64_t>(getpid())) ++busy;
    });
    Start();
    desktop().OnSleep(nullptr);

    ASSERT_EQ(desktop().Boxes().size(), 1u);
    EXPECT_EQ(desktop().Boxes()[0].text, kBusyText);
    EXPECT_EQ(RunTexts().front(), L"Update start...");
    EXPECT_EQ(Status(), L"Update Success!");
    EXPECT_EQ(m_controller->ApplicationFlash(300), image);
    EXPECT_GT(waits, 100u);
    EXPECT_EQ(busy, waits);
    EXPECT_EQ(LockNamedDevice(kCardLock).state, LockState::Taken) << "released after the run";
}

}  // namespace
