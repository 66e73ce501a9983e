// update of several controllers at once (--all, several --device) on simulated cards, in virtual time:
// each card's flash and trace, the report of each device and of the whole, the exit code, the lock that a
// second program meets, and two Ctrl-C.
#include <algorithm>

#include "cli_fixture.h"
#include "link/device_lock.h"

namespace cli_test {
namespace {

class SeveralTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        m_image = Image(kImageSize);
        m_path = Write("fw.bin", m_image);
    }

    // Card k's flash file and trace, as the simulator names them with several cards.
    std::string Flash(int card) const { return "flash-sim" + std::to_string(card) + ".bin"; }
    std::string TraceOf(int card) const { return "trace-sim" + std::to_string(card) + ".txt"; }

    bool HoldsImage(int card) const {
        const Bytes flash = Read(Flash(card));
        return flash.size() >= m_image.size() && std::equal(m_image.begin(), m_image.end(), flash.begin());
    }

    CliRun Cards(int cards, std::vector<std::string> args, TestConsole& console) const {
        const std::vector<std::string> sim{"--sim-devices", std::to_string(cards)};
        args.insert(args.begin(), sim.begin(), sim.end());
        return Sim(args, console);
    }
    CliRun Cards(int cards, std::vector<std::string> args) const {
        TestConsole console;
        return Cards(cards, std::move(args), console);
    }

    Bytes m_image;
    std::string m_path;
};

TEST_F(SeveralTest, ThreeCardsOneRefusingABlock) {
    const CliRun run =
        Cards(3, {"--sim-fault", "sim1:refuse-block:3", "update", m_path, "--all", "--yes", "--json"});
    EXPECT_EQ(run.code, EXIT_SOME_FAILED) << run.err;
    EXPECT_TRUE(HoldsImage(0));
    EXPECT_TRUE(HoldsImage(2));
    EXPECT_FALSE(HoldsImage(1));
    const Bytes third = Read(Flash(1));
    ASSERT_GE(third.size(), 4u);
    EXPECT_EQ(Bytes(third.begin(), third.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}))
        << "the failing controller is left in its bootloader";

    const Json doc = Document(run);
    EXPECT_EQ(doc.value("result", ""), "error");
    EXPECT_EQ(At(doc, "/error/code"), "some-failed");
    Json summary = At(doc, "/summary");
    summary.erase("duration_ms");
    EXPECT_EQ(summary, (Json{{"total", 3}, {"succeeded", 2}, {"failed", 1}, {"busy", 0}, {"stopped", 0}}));
    const Json devices = At(doc, "/devices");
    ASSERT_EQ(devices.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Json& d = devices[static_cast<std::size_t>(k)];
        EXPECT_EQ(At(d, "/device/id"), "sim" + std::to_string(k));
        EXPECT_EQ(At(d, "/device/before/answered_by"), "application");
        EXPECT_EQ(At(d, "/exit_code"), k == 1 ? EXIT_UPDATE_FAILED : EXIT_OK);
        EXPECT_EQ(At(d, "/final_status"), k == 1 ? "Update Fail!" : "Update Success!");
        EXPECT_EQ(At(d, "/device/after/answered_by"), k == 1 ? "bootloader" : "application");
    }
    EXPECT_EQ(At(devices[1], "/error/cause"), "refused");
    EXPECT_EQ(At(devices[1], "/error/block"), 3);
    EXPECT_EQ(At(devices[1], "/error/phase"), "program");
    // Side by side: the whole takes as long as one run, not three.
    EXPECT_EQ(At(devices[0], "/duration_ms"), At(devices[0], "/plan/expected_duration_ms"));

    // The same as a person reads it: the summary on standard output, one failure's cause on error.
    for (int k = 0; k < 3; ++k) fs::remove(Path(Flash(k)));
    const CliRun again = Cards(3, {"--sim-fault", "sim1:refuse-block:3", "update", m_path, "--all", "--yes"});
    EXPECT_NE(again.out.find("\n2 updated, 1 failed in 0:1"), std::string::npos) << again.out;
    EXPECT_NE(
        again.out.find("sim1    0x92 N3070-LED-CTRL V2.4 -> 0x90 IAP mode,Device type:N3070-LED-BOOT V1.0  "
                       "failed"),
        std::string::npos)
        << again.out;
    EXPECT_NE(
        again.err.find("drevik: sim1: block 3 of 8 (0x1104) was refused by the controller in the program "
                       "pass"),
        std::string::npos)
        << again.err;
}

TEST_F(SeveralTest, ExitCodeOfTheWhole) {
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        int exitCode;
        const char* errorCode;  // "" for none
    };
    const Case cases[] = {
        {"every card updated", {}, EXIT_OK, ""},
        {"every card refused a block",
         {"sim0:refuse-block:1", "sim1:refuse-block:1"},
         EXIT_UPDATE_FAILED,
         "update-failed"},
        {"one of two refused", {"sim1:refuse-block:1"}, EXIT_SOME_FAILED, "some-failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& f : c.faults) args.insert(args.end(), {"--sim-fault", f});
        args.insert(args.end(),
                    {"update", m_path, "--device", "sim0", "--device", "sim1", "--yes", "--json"});
        const CliRun run = Cards(2, args);
        EXPECT_EQ(run.code, c.exitCode);
        EXPECT_EQ(At(Document(run), "/error/code"), *c.errorCode ? Json(c.errorCode) : Json());
    }
}

TEST_F(SeveralTest, ABusyCardFailsAloneAndIsSentNothing) {
    // Another program holds card 1: its lock is taken here, as that program would take it.
    ASSERT_EQ(Cards(3, {"list"}).code, EXIT_OK);  // the cards' flash files exist
    fs::remove(Path(TraceOf(1)));
    const LockAttempt other = LockDeviceNode(Path(Flash(1)));
    ASSERT_EQ(other.state, LockState::Taken);

    const CliRun run = Cards(3, {"update", m_path, "--all", "--yes", "--json"});
    EXPECT_EQ(run.code, EXIT_SOME_FAILED);
    const Json doc = Document(run);
    EXPECT_EQ(At(doc, "/summary/busy"), 1);
    EXPECT_EQ(At(doc, "/summary/succeeded"), 2);
    EXPECT_EQ(At(doc, "/devices/1/exit_code"), EXIT_BUSY);
    EXPECT_EQ(At(doc, "/devices/1/error/code"), "busy");
    EXPECT_EQ(At(doc, "/devices/1/device/busy"), true);
    EXPECT_NE(run.err.find("drevik: sim1: another program is updating it (process "), std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(Path(TraceOf(1)))) << "not one transfer went to the busy card";
    EXPECT_TRUE(HoldsImage(0));
    EXPECT_TRUE(HoldsImage(2));

    // Alone, the busy card is exit 7; list shows it busy and asks it nothing.
    const CliRun one = Cards(3, {"update", m_path, "--device", "sim1", "--yes", "--json"});
    EXPECT_EQ(one.code, EXIT_BUSY);
    EXPECT_EQ(At(Document(one), "/error/code"), "busy");
    const CliRun list = Cards(3, {"list"});
    EXPECT_EQ(list.code, EXIT_OK);
    EXPECT_NE(list.out.find("busy: another program is updating it"), std::string::npos) << list.out;
    EXPECT_FALSE(fs::exists(Path(TraceOf(1))));
}

TEST_F(SeveralTest, TwoInterruptsStopEveryCardAtABlockBoundary) {
    TestConsole console;
    // Each card asks at every boundary between exchanges: the first to have asked 50 times (in the erase's
    // settle steps) presses once, the first to have asked 60 times twice, and every card stops at its next
    // boundary, whichever got there.
    console.interrupts.PressAfter({50, 60});
    const CliRun run = Cards(3, {"update", m_path, "--all", "--yes", "--json"}, console);
    EXPECT_EQ(run.code, EXIT_INTERRUPTED);
    const Json doc = Document(run);
    EXPECT_EQ(At(doc, "/summary/stopped"), 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(At(doc, "/devices/" + std::to_string(k) + "/error/cause"), "stopped");
        // Between exchanges: each card's last transfer is the read that ended an exchange.
        const std::vector<Transfer> trace = Trace(TraceOf(k));
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back().dir, 'R') << "card " << k;
    }
    EXPECT_NE(run.err.find("stopping now leaves every controller being updated in its bootloader"),
              std::string::npos);
    EXPECT_EQ(run.err.find("stopping now leaves every controller being updated in its bootloader"),
              run.err.rfind("stopping now leaves every controller being updated in its bootloader"))
        << "the first press warns once, for all of them";

    const CliRun after = Cards(3, {"update", m_path, "--all", "--yes"});
    EXPECT_EQ(after.code, EXIT_OK) << after.err;
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(HoldsImage(k)) << k;
}

TEST_F(SeveralTest, JobsBoundHowManyRunAtOnce) {
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        const CliRun run = Cards(3, {"update", m_path, "--all", "--jobs", jobs, "--yes", "--json"});
        EXPECT_EQ(run.code, EXIT_OK);
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(HoldsImage(k)) << k;
        const Json doc = Document(run);
        const auto one = At(doc, "/devices/0/duration_ms").get<std::uint64_t>();
        const auto whole = At(doc, "/summary/duration_ms").get<std::uint64_t>();
        // One at a time, the whole is three runs long; side by side, one run long (and the identification
        // after it).
        if (std::string(jobs) == "1")
            EXPECT_GE(whole, 3 * one);
        else
            EXPECT_LT(whole, 2 * one);
    }
}

TEST_F(SeveralTest, ChoosingSeveral) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string part;
    };
    const Case cases[] = {
        {"several without choosing", {"update", m_path, "--yes"}, EXIT_NO_DEVICE, "choose one with --device"},
        {"--all with --device",
         {"update", m_path, "--all", "--device", "sim0", "--yes"},
         EXIT_USAGE,
         "--all and --device"},
        {"a device that is not there",
         {"update", m_path, "--device", "sim0", "--device", "sim7", "--yes"},
         EXIT_NO_DEVICE,
         "no device 'sim7'"},
        {"info with two devices",
         {"info", "--device", "sim0", "--device", "sim1"},
         EXIT_USAGE,
         "give --device once"},
        {"a fault on a card that is not there",
         {"--sim-fault", "sim5:refuse-block:1", "list"},
         EXIT_USAGE,
         "only 3 simulated cards"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = Cards(3, c.args);
        EXPECT_EQ(run.code, c.exitCode);
        EXPECT_NE(run.err.find(c.part), std::string::npos) << run.err;
        if (fs::exists(Path(TraceOf(0)))) ExpectOnlyIdentification(TraceOf(0));
    }
}

}  // namespace
}  // namespace cli_test
