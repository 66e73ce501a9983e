// The bootloader's command frames on the wire, the CRC, and how acknowledgements are judged.
#include <gtest/gtest.h>

#include <cstring>

#include "core/bootloader.h"
#include "dialog_harness.h"
#include "link/device_link.h"
#include "scripted_nvapi.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// These are properties of the CRC as well as sample values. With seed 0, a run of zero bytes
// leaves the result at 0, so an all-zero block has CRC 0. The entry for 0x01 is the polynomial
// 0x1021 itself, because the single set bit is shifted out once, on the last of eight steps.
TEST(Crc16, MatchesTheXmodemCheckValues) {
    const char* check = "123456789";
    EXPECT_EQ(Crc16(0, reinterpret_cast<const std::uint8_t*>(check), 9), 0x31C3);
    Bytes zeros(128, 0);
    EXPECT_EQ(Crc16(0, zeros.data(), zeros.size()), 0);
    EXPECT_EQ(Crc16Byte(0x101), Crc16Byte(0x01)) << "only the low 8 bits count";
    EXPECT_EQ(Crc16Byte(0x01), 0x1021);
}

class Iap : public DialogHarness {
  public:
    // The scripted table has to be installed before the link is obtained, so that the link talks
    // to the script. The call log is emptied last, so index 0 is the first transfer the test
    // itself causes.
    void SetUp() override {
        DialogHarness::SetUp();
        ScriptedNvapi::Get().Reset();
        NvapiInstallTable(ScriptedNvapi::Get().Table());
        link = DeviceLink::Instance();
        ScriptedNvapi::Get().calls.clear();
    }
    // Static, because the parameter tables below build their frames without a fixture object. The
    // record is zeroed first, so a field left at its default goes out as zero and not as stack
    // contents.
    static IapFrame Frame(std::uint16_t cmd, std::uint8_t len = 0, std::uint8_t mode = 0,
                          std::uint32_t start = 0, std::uint32_t end = 0) {
        IapFrame f;
        std::memset(&f, 0, sizeof f);
        f.SetCmd(cmd);
        f.SetLen(len);
        f.SetMode(mode);
        f.SetStartAddr(start);
        f.SetEndAddr(end);
        return f;
    }
    // The index counts reads as well as writes. A command is one write and one read, so the first
    // command's bytes are at 0 and the second's at 2. An index past the log throws from at().
    Bytes SentBytes(std::size_t i = 0) const { return ScriptedNvapi::Get().I2cCalls().at(i).data; }
    // The bootloader exchange over the link, as the update runs it.
    Bootloader Boot() { return Bootloader(link->Io()); }
    DeviceLink* link = nullptr;
};

// One command record and the exact bytes expected for it. The name becomes part of the test name,
// so it must be unique and hold only letters, digits and underscores.
struct FrameCase {
    const char* name;
    IapFrame frame;
    Bytes wire;
};

class Frames : public Iap, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, GoOnTheWireByteForByte) {
    IapFrame frame = GetParam().frame;
    ScriptedNvapi::Get().QueueRead(0x90, {0x01, 0x5A, 0, 0});
    EXPECT_TRUE(Boot().Command(0x90, frame, frame.byLen(), TRUE).Accepted());
    // Comparing whole vectors checks the length too: 4 bytes for a command without payload, 16 for
    // one with length 12.
    EXPECT_EQ(SentBytes(0), GetParam().wire);
    // Sending the same record again puts the same bytes on the bus: nothing accumulates.
    ScriptedNvapi::Get().QueueRead(0x90, {0x01, 0x5A, 0, 0});
    Boot().Command(0x90, frame, frame.byLen(), TRUE);
    EXPECT_EQ(SentBytes(2), GetParam().wire);
}

// The loop also overwrites the length, which is the fifth byte on the wire, so the length is set
// back to 0 afterwards. The 0xEE bytes must then stay off the bus, leaving just the four command
// bytes.
IapFrame WithJunkTail(IapFrame f) {
    for (std::size_t i = 4; i < 16; ++i) f.bytes[i] = 0xEE;
    f.SetLen(0);
    return f;
}

// Multi-byte fields go low byte first. The start command is 01 81, followed by its complement FE
// 7E. With a payload come the length 0x0C, then at bytes 6 and 7 a value that changes with the
// addresses, then the start and end address: 0x1000 appears as 00 10 00 00 and 0xEFFF as FF EF 00
// 00.
INSTANTIATE_TEST_SUITE_P(
    Commands, Frames,
    ::testing::Values(
        FrameCase{"start", Iap::Frame(IAP_CMD_START), {0x01, 0x81, 0xFE, 0x7E}},
        FrameCase{"start_with_junk_tail", WithJunkTail(Iap::Frame(IAP_CMD_START)), {0x01, 0x81, 0xFE, 0x7E}},
        FrameCase{"app_mode", Iap::Frame(IAP_CMD_APP_MODE), {0x02, 0x81, 0xFD, 0x7E}},
        FrameCase{
            "erase_application",
            Iap::Frame(IAP_CMD_ERASE, 12, 0, 0x1000, 0xEFFF),
            {0x03, 0x81, 0xFC, 0x7E, 0x0C, 0x00, 0xA4, 0xE6, 0x00, 0x10, 0x00, 0x00, 0xFF, 0xEF, 0x00, 0x00}},
        FrameCase{
            "erase_information",
            Iap::Frame(IAP_CMD_ERASE, 12, 0, 0x1FF00000, 0x1FF001FF),
            {0x03, 0x81, 0xFC, 0x7E, 0x0C, 0x00, 0xEF, 0x6A, 0x00, 0x00, 0xF0, 0x1F, 0xFF, 0x01, 0xF0, 0x1F}},
        FrameCase{"write_first_block",
                  Iap::Frame(IAP_CMD_WRITE, 12, 0, 0x1000, 0x107F),
                  {0x04, 0x81, 0xFB, 0x7E, 0x0C, 0x00, 0xFF, 0xF4, 0x00, 0x10, 0x00, 0x00, 0x7F, 0x10, 0x00,
                   0x00}}),
    [](const ::testing::TestParamInfo<FrameCase>& p) { return p.param.name; });

TEST_F(Iap, CommandExchangeTiming) {
    IapFrame f = Frame(IAP_CMD_START);
    ScriptedNvapi::Get().QueueRead(0x90, {0x01, 0x5A, 0, 0});
    Boot().Command(0x90, f, 0, TRUE);
    std::vector<NvCall> io = ScriptedNvapi::Get().I2cCalls();
    ASSERT_EQ(io.size(), 2u);
    EXPECT_EQ(io[0].regSize, 0u);
    EXPECT_EQ(io[1].regSize, 0u);
    // The register is still filled in although its size is 0, which keeps it off the bus. The
    // exchange without acknowledgement differs here: it names 0xA1 with size 1.
    EXPECT_EQ(io[1].regByte, 0xA0);
    EXPECT_EQ(io[1].length, 4u);
    EXPECT_EQ(io[1].timeMicros - io[0].timeMicros, 1005000u) << "5 ms link pause, then the 1000 ms wait";
}

// One reply to an exchange and the verdict it must lead to. A delivered reply needs "" as its
// error and not a null pointer, since EXPECT_STREQ treats the two as different.
struct AckCase {
    const char* name;
    std::optional<Bytes> reply;  // nullopt: the read fails
    Outcome outcome;
    const char* transportError;  // the failed read's status name, "" when the read delivered
};

class Acks : public Iap, public ::testing::WithParamInterface<AckCase> {};

// The first two reply bytes form a status word, low byte first, so 01 5A reads as 0x5A01. Each
// case runs once as a command and once as a data block, because both must judge a reply by the
// same rule.
TEST_P(Acks, OnlyStatusWord5A01IsAcceptedAndEveryOtherReplySaysWhy) {
    const AckCase& c = GetParam();
    for (bool block : {false, true}) {
        ScriptedNvapi::Get().calls.clear();
        if (c.reply)
            ScriptedNvapi::Get().QueueRead(0x90, *c.reply);
        else
            ScriptedNvapi::Get().QueueReadFailure(0x90, NVAPI_ERROR);
        ExchangeResult result;
        if (block) {
            // 128 data bytes plus two for the CRC, the size DataBlock puts on the bus.
            std::uint8_t buffer[130] = {};
            result = Boot().DataBlock(buffer);
        } else {
            IapFrame f = Frame(IAP_CMD_APP_MODE);
            result = Boot().Command(0x90, f, 0, TRUE);
        }
        const char* what = block ? "data block" : "command";
        EXPECT_EQ(OutcomeName(result.outcome), std::string(OutcomeName(c.outcome))) << what;
        // After a failed read the four acknowledgement bytes are zero, so nothing from an earlier
        // exchange can be mistaken for a reply.
        EXPECT_EQ(Bytes(result.ack, result.ack + 4), c.reply.value_or(Bytes(4, 0x00))) << what;
        EXPECT_STREQ(result.transport.name, c.transportError) << what;
    }
}

// A high byte of 5A marks a real answer: low byte 01 accepts, while 02 and 03 refuse. Without it
// there is no answer, as with the swapped pair, which reads as 0x015A. The last two bytes play no
// part in the verdict, as the FF tail shows.
INSTANTIATE_TEST_SUITE_P(
    Words, Acks,
    ::testing::Values(AckCase{"ok", Bytes{0x01, 0x5A, 0x00, 0x00}, Outcome::Accepted, ""},
                      AckCase{"ok_with_ff_tail", Bytes{0x01, 0x5A, 0xFF, 0xFF}, Outcome::Accepted, ""},
                      AckCase{"bytes_swapped", Bytes{0x5A, 0x01, 0x00, 0x00}, Outcome::NoAnswer, ""},
                      AckCase{"refused_5a02", Bytes{0x02, 0x5A, 0x00, 0x00}, Outcome::Refused, ""},
                      AckCase{"refused_5a03", Bytes{0x03, 0x5A, 0x00, 0x00}, Outcome::Refused, ""},
                      AckCase{"zeros", Bytes{0x00, 0x00, 0x00, 0x00}, Outcome::NoAnswer, ""},
                      AckCase{"idle_bus", Bytes{0xFF, 0xFF, 0xFF, 0xFF}, Outcome::NoAnswer, ""},
                      AckCase{"read_fails", std::nullopt, Outcome::NoAnswer, "NVAPI_ERROR"}),
    [](const ::testing::TestParamInfo<AckCase>& p) { return p.param.name; });

TEST_F(Iap, WithoutAcknowledgementTheReplyIsReadFromA1AndIgnored) {
    IapFrame f = Frame(IAP_CMD_START);
    ScriptedNvapi::Get().QueueRead(0x92, {0x01, 0x5A, 0, 0});
    // The queued reply would count as an acceptance if it were judged. With FALSE the exchange
    // still performs the read but does not report Accepted.
    EXPECT_FALSE(Boot().Command(0x92, f, 0, FALSE).Accepted());
    std::vector<NvCall> io = ScriptedNvapi::Get().I2cCalls();
    ASSERT_EQ(io.size(), 2u);
    EXPECT_EQ(io[1].devAddress, 0x92);
    EXPECT_EQ(io[1].regByte, 0xA1);
    EXPECT_EQ(io[1].regSize, 1u);
}

TEST_F(Iap, AnUndeliveredWriteIsRefusedWhateverTheReplyRegisterHolds) {
    // The bootloader never saw this command: its reply register still holds the last acknowledgement.
    ScriptedNvapi::Get().SetAbsent(0x90);
    IapFrame f = Frame(IAP_CMD_APP_MODE);
    const ExchangeResult result = Boot().Command(0x90, f, 0, TRUE);
    // The outcome comes from the failed write, so it is kept apart from NoAnswer, where the write
    // went out and the reply was missing or unusable. The transport part keeps the status of the
    // failed call.
    EXPECT_EQ(result.outcome, Outcome::NotDelivered);
    EXPECT_EQ(result.transport.space, TransportErrorSpace::Nvapi);
    EXPECT_STREQ(result.transport.name, "NVAPI_ERROR");
}

TEST_F(Iap, DataBlockCarriesItsCrcLowByteFirstOver130Bytes) {
    std::uint8_t buffer[130];
    // Since 7 is odd, the 128 values are all different (byte 36 is 252, byte 37 wraps to 3), so a
    // shifted or repeated stretch would show up in the CRC comparison.
    for (int i = 0; i < 128; ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
    // Filler in the CRC positions: the two bytes seen on the wire must have been computed, not
    // passed through from the caller.
    buffer[128] = buffer[129] = 0xCC;
    ScriptedNvapi::Get().QueueRead(0x90, {0x01, 0x5A, 0, 0});
    EXPECT_TRUE(Boot().DataBlock(buffer).Accepted());
    std::vector<NvCall> io = ScriptedNvapi::Get().I2cCalls();
    ASSERT_EQ(io.size(), 2u);
    const std::uint16_t crc = Crc16(0, buffer, 128);
    EXPECT_EQ(io[0].length, 130u);
    EXPECT_EQ(io[0].devAddress, 0x90);
    EXPECT_EQ(io[0].regSize, 0u);
    EXPECT_EQ(io[0].data[128], crc & 0xFF);
    EXPECT_EQ(io[0].data[129], crc >> 8);
    EXPECT_EQ(io[1].timeMicros - io[0].timeMicros, 15000u) << "5 ms link pause, then the 10 ms wait";
}

}  // namespace
