// Whole updates against the simulated controller: what the status line shows, what goes over the bus,
// and what the controller's flash holds afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "app/resource.h"
#include "scripted_nvapi.h"
#include "update_harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::wstring>;

// Copies n bytes starting at from. The range must lie inside b, because the iterators are not
// checked.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Leaves off the two CRC bytes that end each 130-byte block.
Bytes Data(const Bytes& block) {
    return Slice(block, 0, 128);
}
// Widens one char at a time, which is right for ASCII text and would split a multi-byte character
// into several.
std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// The erase phase shows 101 texts: one for each of the two erases, then a counter from 1 to 99
// while the flash settles.
Texts EraseTexts() {
    Texts t{L"Erase Flash Suceess!", L"Erase Flash OP Success!"};
    for (int n = 1; n <= 99; ++n) t.push_back(L"Waiting ... " + std::to_wstring(n));
    return t;
}

Texts Join(std::initializer_list<Texts> parts) {
    Texts all;
    for (const Texts& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class Update : public UpdateHarness {};

// The program pass sends the image from byte 4 and the verify pass from byte 40, so 300 bytes give
// 296 and 260 bytes, three blocks each. Bytes 0 to 3 are in neither pass and reach the flash with
// the closing write, the seventh block. The percentage is the bytes done over the image size,
// rounded down: 128/300 gives 42 and 256/300 gives 85.
TEST_F(Update, Image300BytesFlashesAndShowsEveryPhase) {
    MakeController();
    const Bytes image = MakeImage("fw.bin", 300);
    // User actions are queued before Start, which works through them, so the run is over once
    // Start returns.
    QueueUpdate("fw.bin");
    Start();

    EXPECT_EQ(RunTexts(), Join({{L"Update start...", L"Boot Mode..."},
                                EraseTexts(),
                                {L"Program...", L"Program... 0", L"Program... 42", L"Program... 85"},
                                {L"Verify ...", L"Verify... 0", L"Verify... 42", L"Verify... 85"},
                                {L"Update Success!"}}));

    const std::vector<Bytes> blocks = BlocksSent();
    ASSERT_EQ(blocks.size(), 7u);
    EXPECT_EQ(Data(blocks[0]), Slice(image, 4, 128));
    EXPECT_EQ(Data(blocks[1]), Slice(image, 132, 128));
    // The pass buffer is not cleared between blocks. The last block has 40 new bytes, and
    // positions 40 to 127 still hold the block before it, which began at image byte 132; hence the
    // tail starts at 132 + 40 = 172.
    EXPECT_EQ(Data(blocks[2]), Cat(Slice(image, 260, 40), Slice(image, 172, 88))) << "stale tail of block 2";
    EXPECT_EQ(Data(blocks[3]), Slice(image, 40, 128));
    EXPECT_EQ(Data(blocks[4]), Slice(image, 168, 128));
    // The same effect in the verify pass: 4 new bytes, then what the previous block, begun at byte
    // 168, left from position 4 on, so from image byte 172.
    EXPECT_EQ(Data(blocks[5]), Cat(Slice(image, 296, 4), Slice(image, 172, 124))) << "stale tail of block 5";
    EXPECT_EQ(Data(blocks[6]), Slice(image, 0, 128)) << "the closing write carries the first block";

    // The closing write's frame goes right before the last block.
    std::vector<sim::Transfer> io = RunTransfers();
    std::vector<Bytes> writes;
    for (const sim::Transfer& t : io)
        if (t.isWrite) writes.push_back(t.data);
    // Guards the index size() - 3 below. The last three writes are the closing frame, its data
    // block and the return to the application.
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[writes.size() - 3], (Bytes{0x04, 0x81, 0xFB, 0x7E, 0x0C, 0x00, 0xFF, 0xF4, 0x00, 0x10,
                                                0x00, 0x00, 0x7F, 0x10, 0x00, 0x00}));
    EXPECT_EQ(writes.back(), (Bytes{0x02, 0x81, 0xFD, 0x7E})) << "back to the application last";

    const Bytes flash = m_controller->ApplicationFlash(512);
    EXPECT_EQ(Slice(flash, 0, 300), image);
    // The stale tail of the last block does go over the bus, but the 212 bytes from 300 to 511
    // must still read as erased.
    EXPECT_EQ(Slice(flash, 300, 212), Bytes(212, 0xFF)) << "nothing past the image is programmed";
    EXPECT_EQ(m_controller->CurrentMode(), sim::Mode::Application);
}

// 132 bytes leave exactly 128 for the program pass, so one full block without a tail. The verify
// pass has 92 bytes left from byte 40, and the 36 zeros behind them show that it starts with a
// cleared buffer and not with the bytes of the program pass.
TEST_F(Update, Image132BytesSendsOneBlockPerPassWithZeroTail) {
    MakeController();
    const Bytes image = MakeImage("fw.bin", 132);
    QueueUpdate("fw.bin");
    Start();

    const std::vector<Bytes> blocks = BlocksSent();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(Data(blocks[0]), Slice(image, 4, 128));
    EXPECT_EQ(Data(blocks[1]), Cat(Slice(image, 40, 92), Bytes(36, 0)));
    EXPECT_EQ(Status(), L"Update Success!");
    EXPECT_EQ(m_controller->ApplicationFlash(132), image);
}

// A failed phase does not end the run: each later phase is still tried and reports its own error.
// A pass stops at its first block without an acknowledgement, and since the passes failed, the
// closing write is left out.
TEST_F(Update, NoControllerShowsEveryPhaseFailingAndSkipsTheClosingWrite) {
    sim::ControllerConfig config;
    config.present = false;
    MakeController(config);
    MakeImage("fw.bin", 300);
    QueueUpdate("fw.bin");
    Start();

    // The second "Write Flash Error!" equals the first, so the control does not change for it.
    EXPECT_EQ(RunTexts(), (Texts{L"Update start...", L"Boot Mode Error!", L"Erase Flash Error!",
                                 L"Write Flash Error!", L"App Mode Error!", L"Update Fail!"}));
    EXPECT_EQ(BlocksSent().size(), 2u) << "one block per pass, no closing write";
}

// One fault and its visible results. The texts in mustShow need not be adjacent, but they must
// appear in the given order.
struct Refusal {
    const char* name;
    sim::Fault fault;
    Texts mustShow;  // in this order among the run's texts
    std::wstring final;
    std::size_t blocks;  // data blocks sent in the run
};

class Refusals : public UpdateHarness, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, EachPhaseReportsAndTheRunGoesOn) {
    const Refusal& c = GetParam();
    sim::ControllerConfig config;
    config.fault = c.fault;
    MakeController(config);
    const Bytes image = MakeImage("fw.bin", 300);
    QueueUpdate("fw.bin");
    Start();

    Texts texts = RunTexts();
    auto at = texts.begin();
    for (const std::wstring& expected : c.mustShow) {
        // The search resumes at the previous hit, so a text that appears too early is not found.
        // It starts on the hit itself, so two equal entries in a row would match the same text.
        at = std::find(at, texts.end(), expected);
        ASSERT_NE(at, texts.end()) << "missing or out of order: "
                                   << std::string(expected.begin(), expected.end());
    }
    EXPECT_EQ(Status(), c.final);
    EXPECT_EQ(BlocksSent().size(), c.blocks);
    // A failed run must leave the first four bytes different from the image, because they are sent
    // in the closing write alone.
    if (c.final == L"Update Fail!") {
        EXPECT_NE(m_controller->ApplicationFlash(4), Slice(image, 0, 4))
            << "the start record is never written";
    }
}

// Blocks sent follow from the controller: after a refused erase it refuses programming, a verify block
// finds what the programming pass left out, and the closing write needs an unbroken run.
// Commands at 0x90, in order: 1 START, 2 ERASE app, 3 ERASE info, 4 START, 5 WRITE program,
// 6 WRITE verify, 7 WRITE first block, 8 APP_MODE. Blocks: 1-3 program, 4-6 verify, 7 first block.
using sim::FaultKind;
// Full passes send 3 + 3 = 6 blocks, and the closing write makes 7. A refused application erase
// leaves one block per pass, so 2. With program block 2 refused, the program pass sends 2 and
// flash from byte 132 on stays unwritten; the first verify block covers bytes 40 to 167 and fails
// there, making 3. A refused APP_MODE still ends in success, since the flash is complete by then.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(Refusal{"boot_start",
                              {FaultKind::RefuseCommand, 1},
                              {L"Boot Mode Error!", L"Erase Flash Suceess!"},
                              L"Update Fail!",
                              6},
                      Refusal{"first_erase",
                              {FaultKind::RefuseCommand, 2},
                              {L"Boot Mode...", L"Erase Flash Error!", L"Program..."},
                              L"Update Fail!",
                              2},
                      Refusal{"second_erase",
                              {FaultKind::RefuseCommand, 3},
                              {L"Erase Flash Suceess!", L"Erase Flash Error!", L"Program..."},
                              L"Update Fail!",
                              6},
                      Refusal{"iap_start",
                              {FaultKind::RefuseCommand, 4},
                              {L"Waiting ... 99", L"IAP Start Error!", L"Program..."},
                              L"Update Fail!",
                              6},
                      Refusal{"program_block",
                              {FaultKind::RefuseBlock, 2},
                              {L"Program... 0", L"Verify ..."},
                              L"Update Fail!",
                              3},
                      Refusal{
                          "first_block", {FaultKind::RefuseBlock, 7}, {L"Verify... 85"}, L"Update Fail!", 7},
                      Refusal{"app_mode",
                              {FaultKind::RefuseCommand, 8},
                              {L"Verify... 85", L"App Mode Error!"},
                              L"Update Success!",
                              7}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return p.param.name; });

TEST_F(Update, RefusedWriteFrameWithAcceptedBlocksKeepsTheRunGood) {
    // A controller (scripted) that refuses the programming pass's frame but takes its blocks.
    ScriptedNvapi& nv = ScriptedNvapi::Get();
    nv.Reset();
    const Bytes ok{0x01, 0x5A, 0, 0}, no{0x02, 0x5A, 0, 0};
    // Replies at 0x92 are taken in order, so the one for the identification has to come first. As
    // it is all 0xFF, the bootloader is not asked and the replies for 0x90 stay untouched until
    // the update.
    nv.QueueRead(0x92, Bytes(32, 0xFF));  // identification: no answer
    nv.QueueRead(0x92, Bytes(4, 0));      // reply of the start command sent without acknowledgement
    // The fifth reply refuses the program pass's WRITE frame, after START, the two erases and the
    // second START. The replies after it accept the blocks, and these decide the result: the error
    // text is shown, yet the run ends in success.
    for (const Bytes& r : {ok, ok, ok, ok, no, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok})
        nv.QueueRead(0x90, r);
    MakeImage("fw.bin", 300);
    QueueUpdate("fw.bin");
    StartProgram(nv.Table());

    Texts texts = RunTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), L"Write Flash Error!"), texts.end());
    EXPECT_EQ(Status(), L"Update Success!");
}

// An empty choice stands for closing the dialog without a file. The status line must keep the text
// from the identification, and the dialog's settings are compared exactly.
TEST_F(Update, CancellingTheFileDialogSendsNothing) {
    MakeController();
    QueueUpdate(std::nullopt);
    Start();
    const std::size_t atStart = 2;  // the identification's write and read
    EXPECT_EQ(m_controller->Trace().size(), atStart);
    EXPECT_EQ(Status(), L"N3070-LED-CTRL V2.4");
    ASSERT_EQ(desktop().FileDialogs().size(), 1u);
    const headless::FileDialogShown& fd = desktop().FileDialogs()[0];
    EXPECT_TRUE(fd.open);
    EXPECT_EQ(fd.fileName, L"*.*");
    EXPECT_EQ(fd.defExt, L"*");
    EXPECT_EQ(fd.filter, L"bin file(*.*)|*.*|");
    EXPECT_EQ(fd.flags, static_cast<UINT>(OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT));
    EXPECT_TRUE(fd.hasOwner);
}

// The verify pass begins at byte 40, so an image of 40 bytes would leave it nothing to send. The
// size is judged before the first transfer of an update.
TEST_F(Update, ImagesOf40BytesOrFewerAreTurnedAway) {
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{40}}) {
        // A new controller for each size, so its trace holds that start's identification and
        // nothing from the sizes before.
        MakeController();
        MakeImage("fw.bin", size);
        QueueUpdate("fw.bin");
        Start();
        EXPECT_EQ(Status(), L"Invalid image size!") << size;
        EXPECT_EQ(m_controller->Trace().size(), 2u) << "no traffic after the identification";
    }
}

TEST_F(Update, AnImageThatCannotBeOpenedShowsTheFileErrorAndRunsNoPhase) {
    MakeController();
    QueueUpdate("missing.bin");
    Start();
    ASSERT_EQ(desktop().Boxes().size(), 1u);
    // The message contains the full path. Wide converts it byte by byte, so this comparison relies
    // on an ASCII path.
    EXPECT_EQ(desktop().Boxes()[0].text, L"未找到 " + Wide(Path("missing.bin")) + L"。");
    EXPECT_EQ(desktop().Boxes()[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONSTOP));
    EXPECT_EQ(m_controller->Trace().size(), 2u);
}

// The image has to be held in memory from the moment it is chosen. If a pass or the closing write
// went back to the file, it would find it empty.
TEST_F(Update, AnImageChangedAfterItWasChosenIsWrittenAsChosen) {
    MakeController();
    const Bytes chosen = MakeImage("fw.bin", 300);
    // Another program empties the file while the erase settles, before either pass has read a byte of it.
    desktop().OnSleep([this](std::uint32_t ms) {
        // Waits of 50 ms belong to the settling after the erase, so the file is emptied after the
        // choice and before the first block. The hook runs again on each such wait, which changes
        // nothing more.
        if (ms == 50) WriteFileBytes("fw.bin", {});
    });
    QueueUpdate("fw.bin");
    Start();

    EXPECT_EQ(Status(), L"Update Success!");
    EXPECT_TRUE(desktop().Boxes().empty());
    EXPECT_EQ(m_controller->ApplicationFlash(300), chosen);
    const std::vector<Bytes> blocks = BlocksSent();
    ASSERT_EQ(blocks.size(), 7u);
    EXPECT_EQ(Data(blocks[6]), Slice(chosen, 0, 128));
}

// A file length and whether it must be accepted. The size has 64 bits so that a length beyond 4
// GiB can be expressed.
struct SizeCase {
    const char* name;
    std::uint64_t size;
    bool accepted;
};

class ImageSizes : public UpdateHarness, public ::testing::WithParamInterface<SizeCase> {};

// The flash from 0x1000 to 0xEFFF holds 57,344 bytes; the size is judged on the file's whole length.
TEST_P(ImageSizes, OnlyImagesThatFitTheApplicationAreaAreSent) {
    const SizeCase& c = GetParam();
    MakeController();
    Bytes image;
    // Sizes up to 60000 are written out in full; the larger one is just a length, so the test does
    // not have to write gigabytes.
    if (c.size <= 60000) {
        image = MakeImage("fw.bin", static_cast<std::size_t>(c.size));
    } else {
        // A sparse file: its low 32 bits of length are 300.
        image = MakeImage("fw.bin", 300);
        // Extends the 300-byte file to its full length without writing data. A size check that
        // kept only 32 bits would see 300 and accept the file.
        ASSERT_EQ(truncate(Path("fw.bin").c_str(), static_cast<off_t>(c.size)), 0);
    }
    QueueUpdate("fw.bin");
    Start();

    if (c.accepted) {
        EXPECT_EQ(Status(), L"Update Success!");
        EXPECT_EQ(m_controller->ApplicationFlash(image.size()), image);
    } else {
        EXPECT_EQ(Status(), L"Invalid image size!");
        EXPECT_EQ(m_controller->Trace().size(), 2u) << "no traffic after the identification";
        // The flash must still begin with a default controller's initial contents, which shows
        // that a refused image does not even cause an erase.
        EXPECT_EQ(m_controller->ApplicationFlash(8), Slice(sim::ControllerConfig{}.initialFlash, 0, 8));
    }
    EXPECT_TRUE(desktop().Boxes().empty());
}

// The sizes sit on both sides of each limit: 40 and 41 at the lower end, 57344 and 57345 at the
// upper, where 0xEFFF - 0x1000 + 1 = 0xE000 = 57344.
INSTANTIATE_TEST_SUITE_P(Table, ImageSizes,
                         ::testing::Values(SizeCase{"b40", 40, false}, SizeCase{"b41", 41, true},
                                           SizeCase{"b57344", 57344, true}, SizeCase{"b57345", 57345, false},
                                           SizeCase{"b60000", 60000, false},
                                           SizeCase{"b4GiB_plus_300", (std::uint64_t{1} << 32) + 300, false}),
                         [](const ::testing::TestParamInfo<SizeCase>& p) { return p.param.name; });

class Waits : public UpdateHarness, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(Waits, OfARunAddUpToTheProtocolFloor) {
    MakeController();
    MakeImage("fw.bin", GetParam());
    QueueUpdate("fw.bin");
    Start();
    ASSERT_EQ(Status(), L"Update Success!");

    // Fixed waits: start at 0x92 (1000) + 200 + start at 0x90 (1000); two erases, 99 x 50, start
    // (3 x 1000 + 4950); two pass frames, the closing frame, app mode (4 x 1000). Each block 10 ms,
    // each successful transfer 5 ms.
    std::uint64_t successful = 0;
    // Failed transfers add nothing, because the 5 ms pause follows a successful transfer only.
    for (const sim::Transfer& t : RunTransfers()) successful += t.status == NVAPI_OK;
    const std::uint64_t blocks = BlocksSent().size();
    // The fixed part is 14,150 ms. For 300 bytes, 7 blocks add 70 ms, giving 14,220 ms before the
    // 5 ms for each successful transfer.
    const std::uint64_t floorMs = 2200 + 7950 + 4000 + 10 * blocks + 5 * successful;
    std::uint64_t runStart = 0;
    for (const headless::Event& e : desktop().Events())
        if (e.kind == headless::Event::Text && e.text == L"Update start...") runStart = e.timeMicros;
    // The times must be equal, so the test fails on a wait that was dropped and also on one that
    // was added. The clock is the simulated desktop's, so the result does not depend on the speed
    // of the machine.
    EXPECT_EQ(desktop().NowMicros() - runStart, floorMs * 1000);
    const std::size_t size = GetParam();
    // Adding 127 before dividing rounds up to whole blocks. For 41 bytes the passes have 37 and 1
    // bytes, one block each, so 3 blocks with the closing one.
    EXPECT_EQ(blocks, (size - 4 + 127) / 128 + (size - 40 + 127) / 128 + 1) << "program, verify, first block";
}

// 41 is the smallest accepted size, 132 fills one program block exactly, 300 ends both passes in a
// partial block, and 20480 gives 160 + 160 + 1 = 321 blocks, so an error in the time per block
// would add up.
INSTANTIATE_TEST_SUITE_P(Sizes, Waits, ::testing::Values(41, 132, 300, 20480));

}  // namespace
