// The simulated controller as the program meets it on the bus: identification, frames, the reply register,
// flash rules, the power-up rule, and the NVAPI face.
#include <gtest/gtest.h>

#include <string>

#include "sim/controller.h"
#include "bus.h"

using namespace simtest;
using sim::Controller;
using sim::ControllerConfig;
using sim::Mode;

namespace {

// Exercises a simulated controller from the outside: a test builds a Controller, sends it bytes
// through NvBus, the bound NVAPI table or the byte bus, and compares replies, flash, mode and
// trace with expected values. Erased flash is the usual starting point for bootloader tests,
// because it makes the controller power up there. State carries over between transfers, so order
// matters: an accepted write frame opens a pass before blocks can follow, and a reply stays
// readable until something replaces it. Expected identification texts are zero-padded to the full
// reply length, since whole buffers are compared.
Bytes TextBytes(const std::string& text, std::size_t length) {
    Bytes b(text.begin(), text.end());
    b.resize(length, 0);
    return b;
}

// Seven bytes, and the direct BusWrite call below passes that length as a literal 7, so the two
// must change together. The application gives its identification only after this request has been
// written.
const Bytes kIdRequest = {0xF1, 0, 0, 0, 0, 0, 0};

// ---- Identification -------------------------------------------------------------------------------------

TEST(Identification, ApplicationAnswersItsDeviceTypeOrConfiguredReply) {
    // A reply with zeros between its non-zero bytes shows that a configured reply is delivered
    // byte for byte over all 32 positions, not cut at the first zero as a text might be. It also
    // takes the place of the device type text.
    Bytes region(32, 0);
    region[0] = 0x03;
    region[27] = 1;
    region[28] = 1;
    region[31] = 5;
    struct Case {
        const char* name;
        ControllerConfig config;
        Bytes expected;
    };
    ControllerConfig custom;
    custom.deviceType = "N9999";
    ControllerConfig regionConfig;
    regionConfig.applicationReply = region;
    // Expected texts are taken from a default ControllerConfig, so a change of the default device
    // type does not break these cases.
    const Case cases[] = {
        {"default text", ControllerConfig{}, TextBytes(ControllerConfig{}.deviceType, 32)},
        {"configured text", custom, TextBytes("N9999", 32)},
        {"configured reply", regionConfig, region},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The configuration goes in at construction, so each case needs its own controller, and a
        // request left over from the previous case cannot answer for this one.
        Controller controller(c.config);
        NvBus bus(controller);
        // The write has to come first: it is what gives the following read something to return.
        EXPECT_EQ(bus.Write(kApp, 1, 0xA0, kIdRequest), NVAPI_OK);
        const ReadResult r = bus.Read(kApp, 1, 0xA0, 32);
        EXPECT_EQ(r.status, NVAPI_OK);
        EXPECT_EQ(r.bytes, c.expected);
    }
}

// The 0xFF bytes also prove that the read went through. A failed read would have left NvBus's fill
// of 0xEE in the buffer.
TEST(Identification, ApplicationWithNothingAskedReadsAsIdleBus) {
    Controller controller;
    NvBus bus(controller);
    EXPECT_EQ(bus.Read(kApp, 1, 0xA0, 32).bytes, Bytes(32, 0xFF));
}

// The bootloader's 32-byte answer is collected in two reads of different kinds. The plain read
// (register size 0) returns the first 4 bytes, and the read that names register 0xA0 (size 1)
// returns the other 28, so the sizes must add up to 32 and the split must stay at 4.
TEST(Identification, BootloaderAnswersHeadThenRest) {
    Controller controller(ErasedConfig());
    NvBus bus(controller);
    const Bytes text = TextBytes(ControllerConfig{}.bootloaderDeviceType, 32);
    EXPECT_EQ(bus.Write(kBoot, 1, 0xA0, kIdRequest), NVAPI_OK);
    EXPECT_EQ(bus.Read(kBoot, 0, 0xA0, 4).bytes, Bytes(text.begin(), text.begin() + 4));
    EXPECT_EQ(bus.Read(kBoot, 1, 0xA0, 28).bytes, Bytes(text.begin() + 4, text.end()));
}

// NVIDIA's Linux driver makes the register byte and the read two transactions; the controller keeps the
// register it was given across the STOP between them (an assumption: sim/controller.h).
TEST(Identification, ARegisterSelectedByAOneByteWriteIsReadByThePlainReadAfterIt) {
    // Uses BusWrite and BusRead directly, since the point is the exact split into transactions:
    // the register byte travels here as the data of its own write and not as part of the read.
    Controller controller(ErasedConfig());
    const Bytes text = TextBytes(ControllerConfig{}.bootloaderDeviceType, 32);
    const std::uint8_t reg = 0xA0;
    Bytes head(4), rest(28), ack(4);
    ASSERT_EQ(controller.BusWrite(kBoot, 1, 0xA0, kIdRequest.data(), 7), NVAPI_OK);
    ASSERT_EQ(controller.BusRead(kBoot, 0, 0, head.data(), 4), NVAPI_OK);
    // With register size 0 the single data byte is itself the register selection. It makes the
    // next plain read return the remaining 28 bytes instead of the reply register.
    ASSERT_EQ(controller.BusWrite(kBoot, 0, 0, &reg, 1), NVAPI_OK);
    ASSERT_EQ(controller.BusRead(kBoot, 0, 0, rest.data(), 28), NVAPI_OK);
    // The selection is spent: the next plain read is the reply register's again.
    ASSERT_EQ(controller.BusRead(kBoot, 0, 0, ack.data(), 4), NVAPI_OK);

    EXPECT_EQ(head, Bytes(text.begin(), text.begin() + 4));
    EXPECT_EQ(rest, Bytes(text.begin() + 4, text.end()));
    // The reply register still holds the first four bytes of the text, because selecting a
    // register and reading the rest did not replace it.
    EXPECT_EQ(ack, head);
}

// The simulated controller answers at one address at a time, and which one depends on its mode. A
// transfer to the other address fails like one to an empty bus, and the caller's buffer keeps its
// fill.
TEST(Identification, OnlyTheAddressOfTheRunningFirmwareAnswers) {
    struct Case {
        const char* name;
        ControllerConfig config;
        std::uint8_t silent;
    };
    const Case cases[] = {{"application running", ControllerConfig{}, kBoot},
                          {"bootloader running", ErasedConfig(), kApp}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Controller controller(c.config);
        NvBus bus(controller);
        EXPECT_EQ(bus.Write(c.silent, 1, 0xA0, kIdRequest), NVAPI_ERROR);
        const ReadResult r = bus.Read(c.silent, 1, 0xA0, 32);
        EXPECT_EQ(r.status, NVAPI_ERROR);
        EXPECT_EQ(r.bytes, Bytes(32, kUntouched));
    }
}

// ---- Bootloader entry and command frames ----------------------------------------------------------------

TEST(BootloaderEntry, StartAtTheApplicationSendsItToTheBootloader) {
    Controller controller;
    NvBus bus(controller);
    // The rest of the test means nothing unless the application is running, so a wrong starting
    // mode stops it here.
    ASSERT_EQ(controller.CurrentMode(), Mode::Application);
    // The frame is written out as literal bytes: command 0x8101 low byte first, then its
    // complement 0x7EFE low byte first. It goes to the application's address, and the mode changes
    // within this one write, with no reply needed.
    EXPECT_EQ(bus.Write(kApp, 0, 0xA0, {0x01, 0x81, 0xFE, 0x7E}), NVAPI_OK);
    EXPECT_EQ(controller.CurrentMode(), Mode::Bootloader);
    EXPECT_EQ(controller.CurrentAddress(), kBoot);
    // The program's reply read after the frame finds nobody at 0x92 any more.
    EXPECT_EQ(bus.Read(kApp, 1, 0xA1, 4).status, NVAPI_ERROR);
    // The frame that caused the switch leaves no acknowledgement behind. Ack also returns 0 when
    // its read fails, so it is the accepted start frame on the next line that shows the bootloader
    // answering.
    EXPECT_EQ(bus.Ack(), 0x0000);
    EXPECT_EQ(bus.Send({0x01, 0x81, 0xFE, 0x7E}), sim::kAckOk);
}

// The last byte should be 0x7E. The write itself still reports success, because the bytes did
// arrive; the application just does not act on them, so only the mode tells the difference.
TEST(BootloaderEntry, ApplicationIgnoresAStartWithAWrongComplement) {
    Controller controller;
    NvBus bus(controller);
    EXPECT_EQ(bus.Write(kApp, 0, 0xA0, {0x01, 0x81, 0xFE, 0x7F}), NVAPI_OK);
    EXPECT_EQ(controller.CurrentMode(), Mode::Application);
}

// Most other tests build their frames with Frame, so it is pinned here against literal bytes. For
// the first erase frame, 0x8103 gives 03 81 and its complement 0x7EFC gives FC 7E. Then come
// length 12, mode 0, the CRC 0xE6A4 as A4 E6, the start 0x1000 and the end 0xEFFF, all low byte
// first. The CRC is computed over the 12 bytes from the length on while its own field is still
// zero.
TEST(Frames, BuilderReproducesTheWireBytes) {
    EXPECT_EQ(Frame(kStart), (Bytes{0x01, 0x81, 0xFE, 0x7E}));
    EXPECT_EQ(Frame(kAppMode), (Bytes{0x02, 0x81, 0xFD, 0x7E}));
    EXPECT_EQ(Frame(kErase, 0, 0x1000, 0xEFFF), (Bytes{0x03, 0x81, 0xFC, 0x7E, 0x0C, 0x00, 0xA4, 0xE6, 0x00,
                                                       0x10, 0x00, 0x00, 0xFF, 0xEF, 0x00, 0x00}));
    // An address that fills all four bytes checks the byte order of the range: 0x1FF00000 travels
    // as 00 00 F0 1F.
    EXPECT_EQ(Frame(kErase, 0, 0x1FF00000, 0x1FF001FF),
              (Bytes{0x03, 0x81, 0xFC, 0x7E, 0x0C, 0x00, 0xEF, 0x6A, 0x00, 0x00, 0xF0, 0x1F, 0xFF, 0x01, 0xF0,
                     0x1F}));
    EXPECT_EQ(Frame(kWrite, 0, 0x1000, 0x107F), (Bytes{0x04, 0x81, 0xFB, 0x7E, 0x0C, 0x00, 0xFF, 0xF4, 0x00,
                                                       0x10, 0x00, 0x00, 0x7F, 0x10, 0x00, 0x00}));
}

// Two kinds of rejection are kept apart. A frame that is malformed, by its length, complement, CRC
// or command, gets kAckBadFrame; one that is well formed but asks for a range or mode that is not
// allowed gets kAckRefused.
TEST(Frames, EachFrameIsJudged) {
    // Takes the frame by value, so each case damages its own copy.
    auto with = [](Bytes f, std::size_t index, std::uint8_t value) {
        f[index] = value;
        return f;
    };
    // Turns a valid erase frame into a start command that carries a range. Bytes 1 and 3 are the
    // same for both commands, so changing bytes 0 and 2 keeps the complement right, and the CRC
    // covers only the bytes from 4 on. The one thing left wrong is a 16-byte length for a command
    // that takes 4.
    Bytes longStart = Frame(kErase, 0, 0x1000, 0xEFFF);
    longStart[0] = 0x01;
    longStart[2] = 0xFE;
    // Byte 12 is the low byte of the end address, so the frame now says 0xEFFE. That range would
    // be refused even with a good CRC; the expected kAckBadFrame shows that the CRC is judged
    // before the range.
    const Bytes badCrcLater = with(Frame(kErase, 0, 0x1000, 0xEFFF), 12, 0xFE);  // range changed, CRC not
    struct Case {
        const char* name;
        Bytes frame;
        std::uint16_t ack;
    };
    // Ranges include their end address, so 0x1000 to 0x107F is one block of 128 bytes. An erase is
    // accepted for exactly one of the two whole areas, while a write may cover part of an area,
    // such as 0x1004 to 0x112B, as long as it stays inside.
    const Case cases[] = {
        {"start", Frame(kStart), sim::kAckOk},
        {"app mode", Frame(kAppMode), sim::kAckOk},
        {"erase application area", Frame(kErase, 0, 0x1000, 0xEFFF), sim::kAckOk},
        {"erase information area", Frame(kErase, 0, 0x1FF00000, 0x1FF001FF), sim::kAckOk},
        {"write program", Frame(kWrite, 0, 0x1004, 0x112B), sim::kAckOk},
        {"write verify", Frame(kWrite, 1, 0x1028, 0x112B), sim::kAckOk},
        {"write in information area", Frame(kWrite, 0, 0x1FF00000, 0x1FF0007F), sim::kAckOk},
        {"wrong complement", with(Frame(kStart), 3, 0x7F), sim::kAckBadFrame},
        {"wrong crc", with(Frame(kErase, 0, 0x1000, 0xEFFF), 6, 0xA5), sim::kAckBadFrame},
        {"range changed under its crc", badCrcLater, sim::kAckBadFrame},
        {"unknown command", Frame(0x8105), sim::kAckBadFrame},
        {"start with a range", longStart, sim::kAckBadFrame},
        {"erase without a range", Frame(kErase), sim::kAckBadFrame},
        {"byLen disagrees with the length", with(Frame(kWrite, 0, 0x1000, 0x107F), 4, 8), sim::kAckBadFrame},
        {"too short", Bytes{0x01, 0x81, 0xFE}, sim::kAckBadFrame},
        {"erase of another range", Frame(kErase, 0, 0x1000, 0x1FFF), sim::kAckRefused},
        {"erase with a mode", Frame(kErase, 1, 0x1000, 0xEFFF), sim::kAckRefused},
        {"write past the application area", Frame(kWrite, 0, 0x1004, 0xF0FF), sim::kAckRefused},
        {"write with end before start", Frame(kWrite, 0, 0x1100, 0x1000), sim::kAckRefused},
        {"write with an unknown mode", Frame(kWrite, 2, 0x1000, 0x107F), sim::kAckRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller per case keeps a pass opened by one write frame, or an erase, from
        // influencing how the next frame is judged.
        Controller controller(ErasedConfig());
        NvBus bus(controller);
        EXPECT_EQ(bus.Send(c.frame), c.ack);
    }
}

// ---- The reply register ---------------------------------------------------------------------------------

TEST(ReplyRegister, HoldsTheLastReplyUntilReplacedAndPowerClearsIt) {
    // With erased flash the controller comes back in its bootloader after PowerCycle, so the last
    // read still finds a device at kBoot.
    Controller controller(ErasedConfig());
    NvBus bus(controller);
    EXPECT_EQ(bus.Read(kBoot, 0, 0xA0, 4).bytes, Bytes(4, 0x00)) << "nothing said since power-up";
    EXPECT_EQ(bus.Send(Frame(0x8105)), sim::kAckBadFrame);
    EXPECT_EQ(bus.Read(kBoot, 0, 0xA0, 4).bytes, (Bytes{0x02, 0x5A, 0x00, 0x00}))
        << "read again, nothing new";
    // A new reply overwrites the old one. Ack on the next line reads it a second time, which shows
    // that reading does not empty the register.
    EXPECT_EQ(bus.Send(Frame(kStart)), sim::kAckOk);
    EXPECT_EQ(bus.Ack(), sim::kAckOk);
    controller.PowerCycle();
    EXPECT_EQ(bus.Read(kBoot, 0, 0xA0, 4).bytes, Bytes(4, 0x00));
}

// ---- Flash ------------------------------------------------------------------------------------------------

class Flash : public ::testing::Test {
  protected:
    // The controller must be declared before the bus, since members are constructed in declaration
    // order and NvBus binds to the controller in its constructor. GoogleTest builds a new fixture
    // for each TEST_F, so every flash test begins erased.
    Flash() : controller(ErasedConfig()), bus(controller) {}

    // The step of 7 is odd, so values repeat only after 256 bytes, and bytes 128 apart always
    // differ (128 * 7 is 128 modulo 256). A block written at the wrong multiple of 128 therefore
    // cannot match the expected flash.
    Bytes Pattern(std::size_t length, std::uint8_t seed) {
        Bytes b(length);
        for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
        return b;
    }

    Controller controller;
    NvBus bus;
};

TEST_F(Flash, BlocksGoToStartPlus128kAndOnlyTheRangeIsUsed) {
    // 300 bytes from 0x1004 to 0x112F: the third block carries 44 bytes of the range and 84 of nothing.
    const Bytes image = Pattern(300, 0x10);
    // The range end is inclusive, hence the - 1. The three blocks land at 0x1004, 0x1084 and
    // 0x1104, which shows that the block addresses follow the start of the pass and not a 128-byte
    // grid.
    ASSERT_EQ(bus.Send(Frame(kWrite, 0, 0x1004, 0x1004 + 300 - 1)), sim::kAckOk);
    for (std::size_t k = 0; k < 3; ++k) {
        const Bytes part(
            image.begin() + static_cast<std::ptrdiff_t>(128 * k),
            image.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(300, 128 * (k + 1))));
        // Padding with 0x00 is deliberate: if the 84 surplus bytes were programmed, they would
        // turn erased 0xFF into 0x00 and show in the comparison below.
        EXPECT_EQ(bus.Send(Block(part, 0x00)), sim::kAckOk) << "block " << k;
    }
    // The four bytes before the pass must still be erased, and so must the 128 bytes after it,
    // which is more than the 84 padding bytes would reach.
    Bytes expected(4, 0xFF);
    expected.insert(expected.end(), image.begin(), image.end());
    expected.resize(4 + 300 + 128, 0xFF);
    EXPECT_EQ(controller.ApplicationFlash(expected.size()), expected);
    EXPECT_EQ(bus.Send(Block({}, 0x00)), sim::kAckBadFrame) << "past the pass's end";
}

TEST_F(Flash, ProgrammingOnlyClearsBitsAndVerifyCompares) {
    // The range holds two blocks but only one is sent. The write frame after it opens a new pass
    // that starts at 0x1000 again.
    ASSERT_EQ(bus.Send(Frame(kWrite, 0, 0x1000, 0x10FF)), sim::kAckOk);
    ASSERT_EQ(bus.Send(Block(Bytes(128, 0xF0))), sim::kAckOk);
    // A second pass over the same addresses: one byte that needs a bit back at 1 refuses the whole block.
    ASSERT_EQ(bus.Send(Frame(kWrite, 0, 0x1000, 0x107F)), sim::kAckOk);
    // 0xF1 needs bit 0 set where the flash holds 0xF0, and programming can only turn 1 into 0. The
    // byte is the last of the block, so the check has to cover all 128 before the block is
    // accepted.
    Bytes needsSet(128, 0xF0);
    needsSet[127] = 0xF1;
    EXPECT_EQ(bus.Send(Block(needsSet)), sim::kAckRefused);
    EXPECT_EQ(controller.ApplicationFlash(128), Bytes(128, 0xF0)) << "nothing of a refused block is written";
    // 0x30 has no bit that 0xF0 lacks, so it can be programmed without an erase. No new write
    // frame is sent: the refused block neither closed the pass nor moved it on, and this one still
    // goes to 0x1000.
    EXPECT_EQ(bus.Send(Block(Bytes(128, 0x30))), sim::kAckOk) << "clearing more bits is fine";

    struct Case {
        const char* name;
        Bytes data;
        std::uint16_t ack;
    };
    // 0x31 against 0x30 is the smallest difference possible, a single bit in the middle of the
    // block.
    Bytes oneOff(128, 0x30);
    oneOff[64] = 0x31;
    const Case verifies[] = {{"equal", Bytes(128, 0x30), sim::kAckOk},
                             {"one byte differs", oneOff, sim::kAckRefused}};
    for (const Case& c : verifies) {
        SCOPED_TRACE(c.name);
        // Mode 1 opens a verify pass. The range has room for one block only, so each case needs a
        // frame of its own.
        ASSERT_EQ(bus.Send(Frame(kWrite, 1, 0x1000, 0x107F)), sim::kAckOk);
        EXPECT_EQ(bus.Send(Block(c.data)), c.ack);
    }
    // Neither verify pass, matching or not, may have changed the flash.
    EXPECT_EQ(controller.ApplicationFlash(128), Bytes(128, 0x30));
}

TEST_F(Flash, EraseSetsBothAreasToFF) {
    // Programs zeros into both areas first; on a flash that is still erased, an erase could not be
    // told from doing nothing.
    ASSERT_EQ(bus.Send(Frame(kWrite, 0, 0x1000, 0x107F)), sim::kAckOk);
    ASSERT_EQ(bus.Send(Block(Bytes(128, 0x00))), sim::kAckOk);
    ASSERT_EQ(bus.Send(Frame(kWrite, 0, 0x1FF00000, 0x1FF0007F)), sim::kAckOk);
    ASSERT_EQ(bus.Send(Block(Bytes(128, 0x00))), sim::kAckOk);
    EXPECT_EQ(bus.Send(Frame(kErase, 0, 0x1000, 0xEFFF)), sim::kAckOk);
    // 0xE000 bytes is the whole application area, 0x1000 to 0xEFFF.
    EXPECT_EQ(controller.ApplicationFlash(0xE000), Bytes(0xE000, 0xFF));
    // The information area keeps its zeros until its own erase frame arrives: one erase covers one
    // area.
    EXPECT_EQ(controller.InfoFlash()[0], 0x00);
    EXPECT_EQ(bus.Send(Frame(kErase, 0, 0x1FF00000, 0x1FF001FF)), sim::kAckOk);
    EXPECT_EQ(controller.InfoFlash(), Bytes(512, 0xFF));
}

TEST_F(Flash, BlocksOutsideAnOpenPassOrWithABadCrcAreRefused) {
    Bytes badCrc = Block(Bytes(128, 0x00));
    // A block is 130 bytes, so index 129 is the high byte of its CRC. For 128 zeros the CRC is
    // 0x0000, and this makes it 0x0100.
    badCrc[129] ^= 0x01;
    struct Case {
        const char* name;
        std::vector<Bytes> before;  // frames and blocks sent first, each accepted or not
        Bytes block;
    };
    // The two cases with a closed pass show that any of these later frames ends it, whether
    // accepted or not. In the last case the range runs past 0xEFFF, so the write is refused and no
    // pass exists.
    const Case cases[] = {
        {"no pass opened", {}, Block(Bytes(128, 0x00))},
        {"bad crc", {Frame(kWrite, 0, 0x1000, 0x10FF)}, badCrc},
        {"pass closed by an accepted frame",
         {Frame(kWrite, 0, 0x1000, 0x10FF), Frame(kStart)},
         Block(Bytes(128, 0))},
        {"pass closed by a refused frame",
         {Frame(kWrite, 0, 0x1000, 0x10FF), Frame(0x8105)},
         Block(Bytes(128, 0))},
        {"pass not opened by a refused write", {Frame(kWrite, 0, 0x1000, 0xF0FF)}, Block(Bytes(128, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Controller fresh(ErasedConfig());
        NvBus freshBus(fresh);
        // The acknowledgements are not checked, since some of these frames are meant to be turned
        // down.
        for (const Bytes& b : c.before) freshBus.Send(b);
        EXPECT_EQ(freshBus.Send(c.block), sim::kAckBadFrame);
        // The blocks carry zeros, so a single byte written anywhere in the application area would
        // show against 0xFF.
        EXPECT_EQ(fresh.ApplicationFlash(0xE000), Bytes(0xE000, 0xFF));
    }
}

// ---- Power-up rule ----------------------------------------------------------------------------------------

TEST(PowerUp, TheFirstFourApplicationBytesDecide) {
    struct Case {
        Bytes firstBytes;
        Mode mode;
    };
    // The first case has data in its fifth byte, which does not count. The second and third differ
    // from erased in the first and last of the four bytes, the third by one bit, and that is
    // enough to start the application. An empty initial flash is the same as an erased one.
    const Case cases[] = {{{0xFF, 0xFF, 0xFF, 0xFF, 0x00}, Mode::Bootloader},
                          {{0x00, 0xFF, 0xFF, 0xFF}, Mode::Application},
                          {{0xFF, 0xFF, 0xFF, 0xFE}, Mode::Application},
                          {{}, Mode::Bootloader}};
    for (const Case& c : cases) {
        ControllerConfig config;
        config.initialFlash = c.firstBytes;
        Controller controller(config);
        EXPECT_EQ(controller.CurrentMode(), c.mode) << ::testing::PrintToString(c.firstBytes);
    }
}

TEST(PowerUp, AppModeIsAcknowledgedThenTheControllerRestartsByTheRule) {
    struct Case {
        const char* name;
        Bytes flash;  // programmed at 0x1000 before IAP_CMD_APP_MODE
        Mode mode;
    };
    const Case cases[] = {{"application present", {0x00, 0x20, 0x00, 0x20}, Mode::Application},
                          {"first bytes still erased", {0xFF, 0xFF, 0xFF, 0xFF, 0x00}, Mode::Bootloader}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Controller controller(ErasedConfig());
        NvBus bus(controller);
        ASSERT_EQ(bus.Send(Frame(kWrite, 0, 0x1000, 0x107F)), sim::kAckOk);
        // Padding with 0xFF leaves the rest of the block as erased, so only the bytes in the table
        // differ between cases.
        ASSERT_EQ(bus.Send(Block(c.flash, 0xFF)), sim::kAckOk);
        // Uses Write and not Send, because Send would read the acknowledgement at once, and that
        // read is what lets the restart happen. The mode must be looked at in between.
        bus.Write(kBoot, 0, 0xA0, Frame(kAppMode));
        EXPECT_EQ(controller.CurrentMode(), Mode::Bootloader) << "still there to be read";
        EXPECT_EQ(bus.Ack(), sim::kAckOk);
        // The restart uses the same rule as power-up: without a programmed byte among the first
        // four, the controller returns to its bootloader although it accepted the command.
        EXPECT_EQ(controller.CurrentMode(), c.mode);
        EXPECT_EQ(controller.ApplicationFlash(c.flash.size()), c.flash);
    }
}

// ---- A whole update, as the dialog runs it
// -----------------------------------------------------------------

TEST(Update, TheDialogsSequenceLeavesTheImageInFlashAndStartsIt) {
    Controller controller;  // running an older application
    NvBus bus(controller);
    Bytes image(300);
    // The first byte is 0x01 and not 0xFF, so the finished image passes the power-up rule.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
    // Last address of the image, inclusive: 300 + 0xFFF = 0x112B, which is 0x1000 + 299.
    const std::uint32_t end = static_cast<std::uint32_t>(image.size()) + 0xFFF;
    // Sends one write (mode 0) or verify (mode 1) pass over the image from offset skip to its end.
    // The frame's start address and the first offset must move together, because the controller
    // places blocks by counting from that start.
    auto pass = [&](std::uint8_t mode, std::size_t skip) {
        EXPECT_EQ(bus.Send(Frame(kWrite, mode, 0x1000 + static_cast<std::uint32_t>(skip), end)), sim::kAckOk);
        Bytes buffer(128, 0);  // keeps stale bytes between blocks, as the dialog's buffer does
        for (std::size_t offset = skip; offset < image.size(); offset += 128) {
            // With skip 4 the offsets are 4, 132 and 260, and the last block has 40 image bytes.
            // With skip 40 they are 40, 168 and 296, and the last has 4. The rest of the buffer is
            // left from the block before, and the controller must ignore it in both modes.
            const std::size_t n = std::min<std::size_t>(128, image.size() - offset);
            std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
            EXPECT_EQ(bus.Send(Block(buffer)), sim::kAckOk) << "mode " << int(mode) << " offset " << offset;
        }
    };
    // The application leaves for the bootloader on this frame, so the read after it finds no one
    // at that address. Its result is ignored, and the sequence goes on at the bootloader.
    bus.Write(kApp, 0, 0xA0, Frame(kStart));
    bus.Read(kApp, 1, 0xA1, 4);
    EXPECT_EQ(bus.Send(Frame(kStart)), sim::kAckOk);
    EXPECT_EQ(bus.Send(Frame(kErase, 0, 0x1000, 0xEFFF)), sim::kAckOk);
    EXPECT_EQ(bus.Send(Frame(kErase, 0, 0x1FF00000, 0x1FF001FF)), sim::kAckOk);
    EXPECT_EQ(bus.Send(Frame(kStart)), sim::kAckOk);
    // Leaves 0x1000 to 0x1003 erased. As long as those four bytes are 0xFF, a power loss brings
    // the controller back in its bootloader and not in a partly written application.
    pass(0, 4);
    // Compares 0x1028 to 0x112B with the image before the bytes that make the application
    // startable are written.
    pass(1, 40);
    // The last write fills in the first four bytes. The other 124 bytes of the block are already
    // in flash, and programming them with the same values is allowed because no bit has to return
    // to 1.
    EXPECT_EQ(bus.Send(Frame(kWrite, 0, 0x1000, 0x107F)), sim::kAckOk);
    EXPECT_EQ(bus.Send(Block(Bytes(image.begin(), image.begin() + 128))), sim::kAckOk);
    // Send also reads the acknowledgement, so the restart has taken place by the time the mode is
    // checked.
    EXPECT_EQ(bus.Send(Frame(kAppMode)), sim::kAckOk);
    EXPECT_EQ(controller.CurrentMode(), Mode::Application);
    EXPECT_EQ(controller.ApplicationFlash(image.size()), image);
    EXPECT_EQ(controller.InfoFlash(), Bytes(512, 0xFF));
}

// ---- NVAPI face and trace
// -----------------------------------------------------------------------------------

TEST(NvapiFace, OneGpuAndRecordsCheckedBeforeTheBus) {
    Controller controller;
    NvBus bus(controller);
    EXPECT_EQ(bus.initStatus, NVAPI_OK);
    EXPECT_EQ(bus.enumStatus, NVAPI_OK);
    ASSERT_NE(bus.handles[0], nullptr);
    // The handle array starts out null, so a null second entry means that only one GPU was
    // reported.
    EXPECT_EQ(bus.handles[1], nullptr);

    std::uint8_t reg = 0xA0;
    Bytes data(7, 0xF1);
    struct Case {
        const char* name;
        // A plain function pointer is enough, since none of the lambdas captures anything. Each
        // one breaks a single field or the handle in an otherwise valid call.
        void (*spoil)(NV_I2C_INFO_V3&, NvPhysicalGpuHandle&);
        NvAPI_Status status;
    };
    const Case cases[] = {
        {"wrong version", [](NV_I2C_INFO_V3& r, NvPhysicalGpuHandle&) { r.version = 0x3002C + 4; },
         NVAPI_INCOMPATIBLE_STRUCT_VERSION},
        {"wrong handle", [](NV_I2C_INFO_V3&, NvPhysicalGpuHandle& g) { g = nullptr; }, NVAPI_INVALID_HANDLE},
        {"register of two bytes", [](NV_I2C_INFO_V3& r, NvPhysicalGpuHandle&) { r.regAddrSize = 2; },
         NVAPI_INVALID_ARGUMENT},
        {"no data", [](NV_I2C_INFO_V3& r, NvPhysicalGpuHandle&) { r.pbData = nullptr; },
         NVAPI_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both record and handle are made anew for each case, so one case's damage does not reach
        // the next.
        NV_I2C_INFO_V3 record = bus.Record(kApp, &reg, 1, data.data(), data.size());
        NvPhysicalGpuHandle gpu = bus.handles[0];
        c.spoil(record, gpu);
        EXPECT_EQ(bus.Table().I2CWrite(gpu, &record), c.status);
        EXPECT_EQ(bus.Table().I2CRead(gpu, &record), c.status);
    }
    EXPECT_EQ(bus.Table().I2CWrite(bus.handles[0], nullptr), NVAPI_INVALID_ARGUMENT);
    // Rejected calls are traced but not counted as transfers: four cases with a write and a read
    // each, plus the null record, give 9 trace entries and a count of 0.
    EXPECT_EQ(controller.TransferCount(), 0) << "none of these reached the bus";
    EXPECT_EQ(controller.Trace().size(), 2 * std::size(cases) + 1);
    EXPECT_FALSE(controller.Trace().front().onBus);
}

TEST(NvapiFace, WithoutInitializeOrWhenUnboundNothingWorks) {
    Controller controller;
    // Takes the table directly, because NvBus would call Initialize in its constructor.
    const NvapiTable table = sim::BindNvapiFace(&controller);
    NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
    NvU32 count = 0;
    EXPECT_EQ(table.EnumPhysicalGPUs(handles, &count), NVAPI_API_NOT_INITIALIZED);
    NV_I2C_INFO_V3 record{};
    record.version = NV_I2C_INFO_VER3;
    // The handle is null and the record has no data pointer, yet the answer is
    // NVAPI_API_NOT_INITIALIZED: that check comes before those on the arguments.
    EXPECT_EQ(table.I2CRead(handles[0], &record), NVAPI_API_NOT_INITIALIZED);
    // The record now gets real data, so that the trace entry has bytes to show for a call that was
    // turned away.
    Bytes request = {0xF1, 0, 0, 0, 0, 0, 0};
    record.pbData = request.data();
    record.cbSize = 7;
    EXPECT_EQ(table.I2CWrite(handles[0], &record), NVAPI_API_NOT_INITIALIZED);
    EXPECT_EQ(controller.Trace().back().data, request) << "the attempt is traced with its bytes";
    EXPECT_EQ(controller.TransferCount(), 0);

    // Binding null still yields a table that can be called. Initialize reports a missing library,
    // and the other calls behave as they do before initialization.
    const NvapiTable unbound = sim::BindNvapiFace(nullptr);
    EXPECT_EQ(unbound.Initialize(), NVAPI_LIBRARY_NOT_FOUND);
    EXPECT_EQ(unbound.EnumPhysicalGPUs(handles, &count), NVAPI_API_NOT_INITIALIZED);
    EXPECT_EQ(unbound.I2CWrite(handles[0], &record), NVAPI_API_NOT_INITIALIZED);
}

TEST(NvapiFace, TheBindingOutlivesTheControllerObject) {
    // Declared outside the inner block so that it is still there when the controller has been
    // destroyed; the call after the block must succeed without that object.
    NvapiTable table{};
    {
        Controller controller;
        table = sim::BindNvapiFace(&controller);
    }
    EXPECT_EQ(table.Initialize(), NVAPI_OK);
    // Binds null so that the test does not end with its destroyed controller as the latest one
    // bound.
    sim::BindNvapiFace(nullptr);
}

TEST(Trace, EachTransferWithTimeRecordAndHandle) {
    Controller controller;
    std::uint64_t clock = 1000;
    // Advances by 250 on every call, so the time stamps also count the calls. The first transfer
    // at 1250 and the second at 1500 mean one clock reading per transfer and none during
    // Initialize or EnumPhysicalGPUs.
    controller.SetClock([&clock] { return clock += 250; });
    NvBus bus(controller);
    bus.Write(kApp, 1, 0xA0, kIdRequest);
    bus.Read(kApp, 1, 0xA0, 32);
    // Nobody answers at the bootloader's address while the application runs, but the attempt goes
    // onto the bus and is both traced and counted.
    bus.Read(kBoot, 0, 0xA0, 4);

    const std::vector<sim::Transfer>& trace = controller.Trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(controller.TransferCount(), 3);
    EXPECT_EQ(trace[0].timeMicros, 1250u);
    EXPECT_TRUE(trace[0].isWrite);
    EXPECT_EQ(trace[0].devAddress, kApp);
    EXPECT_EQ(trace[0].regSize, 1u);
    EXPECT_EQ(trace[0].regByte, 0xA0);
    EXPECT_EQ(trace[0].data, kIdRequest);
    EXPECT_EQ(trace[0].length, 7u);
    EXPECT_EQ(trace[0].status, NVAPI_OK);
    EXPECT_EQ(trace[0].record.cbSize, 7u);
    EXPECT_EQ(trace[0].record.portId, 1);
    EXPECT_EQ(trace[0].gpu, bus.handles[0]);
    EXPECT_EQ(trace[1].timeMicros, 1500u);
    EXPECT_FALSE(trace[1].isWrite);
    // For a read, the trace holds the bytes that were delivered to the host.
    EXPECT_EQ(trace[1].data, TextBytes(ControllerConfig{}.deviceType, 32));
    EXPECT_EQ(trace[2].status, NVAPI_ERROR);
    EXPECT_TRUE(trace[2].data.empty()) << "a failed read delivers nothing";
    controller.ClearTrace();
    EXPECT_TRUE(controller.Trace().empty());
    // Clearing the trace leaves the transfer count alone, so the count covers the controller's
    // whole life.
    EXPECT_EQ(controller.TransferCount(), 3);
}

TEST(ByteBus, UsbFaceReachesTheSameControllerAtItsCurrentAddress) {
    Controller controller;
    ASSERT_EQ(controller.CurrentAddress(), kApp);
    const Bytes start = Frame(kStart);
    // The address is asked for again before each transfer, because this very frame moves the
    // controller from one address to the other.
    EXPECT_EQ(controller.BusWrite(controller.CurrentAddress(), 0, 0xA0, start.data(), 4), NVAPI_OK);
    ASSERT_EQ(controller.CurrentAddress(), kBoot);
    EXPECT_EQ(controller.BusWrite(controller.CurrentAddress(), 0, 0xA0, start.data(), 4), NVAPI_OK);
    Bytes ack(4, 0);
    EXPECT_EQ(controller.BusRead(controller.CurrentAddress(), 0, 0xA0, ack.data(), 4), NVAPI_OK);
    EXPECT_EQ(ack, (Bytes{0x01, 0x5A, 0x00, 0x00}));
    EXPECT_EQ(controller.BusRead(kApp, 0, 0xA0, ack.data(), 4), NVAPI_ERROR);
    ASSERT_EQ(controller.Trace().size(), 4u);
    // ack still has the bytes of the third transfer, since the failed read just before left the
    // buffer alone.
    EXPECT_EQ(controller.Trace()[2].data, ack);
    // No GPU handle is involved when a transfer does not come through the NVAPI table.
    EXPECT_EQ(controller.Trace()[2].gpu, nullptr);
    EXPECT_EQ(controller.TransferCount(), 4);
}

}  // namespace
