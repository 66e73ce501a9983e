// Why an update failed, as a user and a script see it: the one line on the error stream, what to do next,
// and the error's fields in the JSON document, for each kind of fault the simulated controller can inject.
// The faults that strike a transfer are placed by a clean run's trace, so each strikes exactly the
// exchange the case names.
#include <algorithm>

#include "cli_fixture.h"

namespace cli_test {
namespace {

// The transfers of a clean update after its first identification: the n-th (from 1, as the simulator
// counts them) of the whole run is found by what it carries.
class FailureTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        m_image = Write("fw.bin", Image(kImageSize));
        ASSERT_EQ(Sim({"update", m_image, "--yes", "-q"}).code, EXIT_OK);
        m_clean = Trace();
        fs::remove(Path("flash.bin"));
    }

    // The number of the transfer that is the `nth` (from 1) data block write, or the read that follows it.
    int BlockTransfer(int nth, bool ackRead) const {
        int blocks = 0;
        for (std::size_t i = 0; i < m_clean.size(); ++i)
            if (m_clean[i].dir == 'W' && m_clean[i].length == 130 && ++blocks == nth)
                return static_cast<int>(i) + 1 + (ackRead ? 1 : 0);
        ADD_FAILURE() << "the clean run has no block " << nth;
        return 0;
    }
    // The number of the transfer that asks the application (at 0x92) into its bootloader.
    int ApplicationStart() const {
        for (std::size_t i = 0; i < m_clean.size(); ++i)
            if (m_clean[i].dir == 'W' && m_clean[i].addr == 0x92 && m_clean[i].regSize == 0)
                return static_cast<int>(i) + 1;
        ADD_FAILURE() << "the clean run never asked the application into its bootloader";
        return 0;
    }
    // The number of the transfer that reads the acknowledgement of the `nth` command frame at 0x90.
    int CommandAckRead(int nth) const {
        int commands = 0;
        for (std::size_t i = 0; i + 1 < m_clean.size(); ++i)
            if (m_clean[i].dir == 'W' && m_clean[i].addr == 0x90 && m_clean[i].regSize == 0 &&
                m_clean[i].length != 130 && ++commands == nth)
                return static_cast<int>(i) + 2;
        ADD_FAILURE() << "the clean run has no command " << nth;
        return 0;
    }

    std::string m_image;
    std::vector<Transfer> m_clean;
};

struct FailureCase {
    const char* name;
    std::string fault;  // --sim-fault
    std::string line;   // the message after "drevik: "
    Json error;         // the error's fields that say where and why
    const char* after;  // who answers after the run
};

TEST_F(FailureTest, EachFaultIsNamedWithItsPlaceAndCause) {
    const Json noTransportError = nullptr;
    const Json nvapiError = {
        {"space", "nvapi"},
        {"code", -1},
        {"name", "NVAPI_ERROR"},
        {"meaning", "nothing acknowledged on the GPU's I2C bus, or the driver refused the transfer"}};
    const std::vector<FailureCase> cases = {
        {"a block refused in the program pass",
         "refuse-block:3",
         "block 3 of 8 (0x1104) was refused by the controller in the program pass (acknowledgement 03 5A 00 "
         "00) "
         "(and 1 more exchange failed after it)",
         {{"cause", "refused"},
          {"phase", "program"},
          {"exchange", "block"},
          {"block", 3},
          {"blocks", 8},
          {"address", "0x1104"},
          {"acknowledgement", "03 5A 00 00"},
          {"transport_error", noTransportError},
          {"other_failures", 1}},
         "bootloader"},
        {"a block refused in the verify pass",
         "refuse-block:13",  // 8 program blocks, then the verify pass's fifth
         "block 5 of 8 (0x1228) was refused by the controller in the verify pass (acknowledgement 03 5A 00 "
         "00)",
         {{"cause", "refused"},
          {"phase", "verify"},
          {"exchange", "block"},
          {"block", 5},
          {"blocks", 8},
          {"address", "0x1228"},
          {"acknowledgement", "03 5A 00 00"},
          {"transport_error", noTransportError},
          {"other_failures", 0}},
         "bootloader"},
        {"the first erase refused",
         "refuse-command:2",
         "the erase command (0x1000..0xEFFF) was refused by the controller in the erase phase "
         "(acknowledgement "
         "03 5A 00 00) (and 2 more exchanges failed after it)",
         {{"cause", "refused"},
          {"phase", "erase"},
          {"exchange", "command"},
          {"command", "IAP_CMD_ERASE"},
          {"block", nullptr},
          {"address", "0x1000"},
          {"acknowledgement", "03 5A 00 00"},
          {"other_failures", 2}},
         // Nothing was erased, so the old start record still starts the application.
         "application"},
    };
    const std::vector<FailureCase> transferCases = {
        {"a bus error at the acknowledgement of the bootloader's start",
         "bus-error:" + std::to_string(CommandAckRead(1)),
         "NVAPI answered NVAPI_ERROR when the acknowledgement of the start command was read in the "
         "bootloader "
         "entry: nothing acknowledged on the GPU's I2C bus, or the driver refused the transfer",
         {{"cause", "no-answer"},
          {"phase", "boot"},
          {"exchange", "command"},
          {"command", "IAP_CMD_START"},
          {"address", nullptr},
          {"acknowledgement", "00 00 00 00"},
          {"transport_error", nvapiError},
          {"other_failures", 0}},
         "bootloader"},
        {"a lost block write in the verify pass",
         "bus-error:" + std::to_string(BlockTransfer(10, false)),
         "NVAPI answered NVAPI_ERROR when block 2 of 8 (0x10A8) was sent in the verify pass: nothing "
         "acknowledged on the GPU's I2C bus, or the driver refused the transfer",
         {{"cause", "not-delivered"},
          {"phase", "verify"},
          {"block", 2},
          {"address", "0x10A8"},
          {"acknowledgement", nullptr},
          {"transport_error", nvapiError},
          {"other_failures", 0}},
         "bootloader"},
        {"power lost at a block's acknowledgement",
         "power-loss:" + std::to_string(BlockTransfer(4, true)),
         "NVAPI answered NVAPI_ERROR when the acknowledgement of block 4 of 8 (0x1184) was read in the "
         "program "
         "pass: nothing acknowledged on the GPU's I2C bus, or the driver refused the transfer (and 1 more "
         "exchange failed after it)",
         {{"cause", "no-answer"},
          {"phase", "program"},
          {"block", 4},
          {"address", "0x1184"},
          {"transport_error", nvapiError}},
         "bootloader"},
    };
    std::vector<FailureCase> all = cases;
    all.insert(all.end(), transferCases.begin(), transferCases.end());
    for (const FailureCase& c : all) {
        SCOPED_TRACE(c.name);
        fs::remove(Path("flash.bin"));
        const CliRun run = Sim({"--sim-fault", c.fault, "update", m_image, "--yes", "--json"});
        EXPECT_EQ(run.code, EXIT_UPDATE_FAILED);
        const std::string line = "drevik: " + c.line + "\n";
        EXPECT_NE(run.err.find(line), std::string::npos) << "wanted:\n" << line << "got:\n" << run.err;
        const Json doc = Document(run);
        const Json error = At(doc, "/error");
        EXPECT_EQ(error.value("code", ""), "update-failed");
        EXPECT_EQ(error.value("message", ""), c.line);
        for (const auto& [key, value] : c.error.items()) EXPECT_EQ(error.value(key, Json()), value) << key;
        EXPECT_EQ(At(doc, "/device/after/answered_by"), c.after);
        EXPECT_EQ(error.value("next_step", "").empty(), false);
    }
}

TEST_F(FailureTest, WhatToDoFollowsWhoAnswersAfterTheRun) {
    // The request into the bootloader lost on the bus: the controller never left its application.
    const CliRun lostEntry =
        Sim({"--sim-fault", "bus-error:" + std::to_string(ApplicationStart()), "update", m_image, "--yes"});
    EXPECT_EQ(lostEntry.code, EXIT_UPDATE_FAILED);
    EXPECT_NE(lostEntry.err.find("drevik: NVAPI answered NVAPI_ERROR when the start command was sent in the "
                                 "bootloader entry"),
              std::string::npos)
        << lostEntry.err;
    EXPECT_NE(lostEntry.err.find("  the controller still runs its application: check the image and the bus, "
                                 "and run the update again\n"),
              std::string::npos)
        << lostEntry.err;
    // A refused block leaves it in its bootloader, which the next update recovers.
    fs::remove(Path("flash.bin"));
    const CliRun refusedBlock = Sim({"--sim-fault", "refuse-block:1", "update", m_image, "--yes"});
    EXPECT_NE(
        refusedBlock.err.find("  the controller is in its bootloader: run the update again to recover it\n"),
        std::string::npos)
        << refusedBlock.err;
    const CliRun recovered = Sim({"update", m_image, "--yes", "--json"});
    EXPECT_EQ(recovered.code, EXIT_OK);
    EXPECT_FALSE(Document(recovered).contains("error"));
}

TEST_F(FailureTest, ARefusalTheRunGoesOnFromIsAWarningNotAFailure) {
    // The eighth command is the return to the application: the image is whole, the run succeeds.
    const CliRun run = Sim({"--sim-fault", "refuse-command:8", "update", m_image, "--yes"});
    EXPECT_EQ(run.code, EXIT_OK);
    EXPECT_NE(run.err.find("drevik: warning: the command to return to the application was refused by the "
                           "controller in the return to the application (acknowledgement 03 5A 00 00)\n"),
              std::string::npos)
        << run.err;
}

TEST_F(FailureTest, TwoInterruptsStopAtABlockBoundaryAndSaySo) {
    TestConsole console;
    // The run asks whether to stop at every boundary between exchanges: 2 in the bootloader entry, 102 in
    // the erase phase, then 9 in the program pass. The first press comes in the settle steps, the second in
    // the program pass.
    console.interrupts.PressAfter({50, 110});
    const CliRun run = Sim({"update", m_image, "--yes", "--json"}, console);
    EXPECT_EQ(run.code, EXIT_INTERRUPTED);
    EXPECT_FALSE(console.interrupts.Armed()) << "the handler is removed after the run";
    const Json doc = Document(run);
    const Json error = At(doc, "/error");
    EXPECT_EQ(error.value("code", ""), "interrupted");
    EXPECT_EQ(error.value("cause", ""), "stopped");
    EXPECT_EQ(error.value("phase", ""), "program");
    EXPECT_NE(run.err.find("drevik: stopped before block "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("stopping now leaves the controller in its bootloader"), std::string::npos)
        << "the first press warns";
    EXPECT_TRUE(At(doc, "/device/after").is_null());
    // Stopped between exchanges: every block the trace shows was answered.
    const std::vector<Transfer> trace = Trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_TRUE(trace.back().dir == 'R') << "the run ends after a whole exchange";
}

}  // namespace
}  // namespace cli_test
