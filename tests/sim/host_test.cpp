// The host of the drop-in NVAPI DLL: scenario file in, trace and flash files out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "sim/host.h"
#include "bus.h"

using namespace simtest;
using sim::FaultKind;
using sim::Host;
using sim::Scenario;

namespace {

// Binary mode returns the bytes as stored, which the size and substring checks on flash.bin depend
// on. A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The newline that ends the last line adds no empty entry, so size() is the number of lines in a
// trace. An empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The stream closes on return, so a Host built right after the call finds the whole content.
// Binary mode keeps an image byte that equals a newline unchanged.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A folder of its own per test, under GoogleTest's temporary folder.
std::string TestDir() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The folder is named after the test alone, without its suite, so tests that call this need
    // names that differ across suites too.
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("drevik_sim_" + std::string(info->name()));
    // Leftovers of an earlier run have to go first: with flash_resume=1 an old flash.bin would be
    // taken up instead of the image.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

// The entries are positional and must follow the field order of NvapiTable. The casts accept any
// pointer, so the compiler does not notice an ID paired with the wrong function type.
NvapiTable TableOf(const Host& host) {
    return NvapiTable{
        reinterpret_cast<PFN_NvAPI_Initialize>(host.QueryInterface(NVAPI_ID_INITIALIZE)),
        reinterpret_cast<PFN_NvAPI_EnumPhysicalGPUs>(host.QueryInterface(NVAPI_ID_ENUM_PHYSICAL_GPUS)),
        reinterpret_cast<PFN_NvAPI_I2CWrite>(host.QueryInterface(NVAPI_ID_I2C_WRITE)),
        reinterpret_cast<PFN_NvAPI_I2CRead>(host.QueryInterface(NVAPI_ID_I2C_READ))};
}

// The odd spacing is deliberate: a carriage return and the blanks around a value are dropped,
// while the blank inside "N4090 LED" stays. Reply bytes may be parted by blanks or commas.
TEST(Scenario, EveryKeyReachesTheModel) {
    std::istringstream text(
        "# a comment\n"
        "\n"
        "present = 0\r\n"
        "nvapi=no\n"
        "device_type= N4090 LED \n"
        "application_reply=03 00 00,01\n"
        "bootloader_device_type=NBOOT\n"
        "flash_image=images/app.bin\n"
        "flash=/abs/flash.bin\n"
        "flash_resume=1\n"
        "trace=C:\\sim\\trace.txt\n"
        "trace_append=true\n"
        "fault=power-loss\n"
        "fault_at=0x10\n"
        "fault_byte=3\n");
    std::vector<std::string> problems;
    const Scenario s = sim::ParseScenario(text, "Z:\\tmp\\run", problems);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    EXPECT_FALSE(s.config.present);
    EXPECT_FALSE(s.config.nvapiAvailable);
    EXPECT_EQ(s.config.deviceType, "N4090 LED");
    EXPECT_EQ(s.config.applicationReply, (Bytes{0x03, 0x00, 0x00, 0x01}));
    EXPECT_EQ(s.config.bootloaderDeviceType, "NBOOT");
    // A relative path is joined to the given folder with a slash. The two absolute forms below, a
    // leading slash and a drive letter, stay as written.
    EXPECT_EQ(s.flashImagePath, "Z:\\tmp\\run/images/app.bin");
    EXPECT_EQ(s.flashPath, "/abs/flash.bin");
    EXPECT_TRUE(s.flashResume);
    EXPECT_EQ(s.tracePath, "C:\\sim\\trace.txt");
    EXPECT_TRUE(s.traceAppend);
    EXPECT_EQ(s.config.fault.kind, FaultKind::PowerLoss);
    // fault_at is given as 0x10, so this also checks that numbers may be hexadecimal.
    EXPECT_EQ(s.config.fault.at, 16);
    EXPECT_EQ(s.config.fault.byteIndex, 3);
}

// Six of the seven lines are bad, each in its own way; "4E3" fails because three hex digits do not
// make whole bytes. Parsing carries on after a bad line, which the good last line proves.
TEST(Scenario, LinesThatCannotBeUsedAreNamed) {
    std::istringstream text(
        "present=maybe\n"
        "colour=blue\n"
        "no equals sign\n"
        "fault=meteor\n"
        "fault_at=-1\n"
        "application_reply=4E3\n"
        "device_type=N1\n");
    std::vector<std::string> problems;
    const Scenario s = sim::ParseScenario(text, "", problems);
    // This has to be an ASSERT, since the checks below index into the list.
    ASSERT_EQ(problems.size(), 6u) << ::testing::PrintToString(problems);
    EXPECT_EQ(problems[0], "line 1: bad value \"maybe\" for present");
    EXPECT_EQ(problems[1], "line 2: unknown key \"colour\"");
    EXPECT_EQ(problems[2], "line 3: no '=' in \"no equals sign\"");
    EXPECT_EQ(s.config.deviceType, "N1") << "the good lines still count";
    // The rejected "maybe" leaves the default in place.
    EXPECT_TRUE(s.config.present);
}

TEST(TraceLine, OneLinePerTransfer) {
    sim::Transfer t;
    t.timeMicros = 1234567;
    t.isWrite = true;
    t.devAddress = 0x90;
    t.regSize = 0;
    t.regByte = 0xA0;
    t.data = {0x01, 0x81, 0xFE, 0x7E};
    t.length = 4;
    // The fields are time, direction, device address, register size, register byte, length, status
    // and data. Address, register and data are hexadecimal; time and length are decimal.
    EXPECT_EQ(sim::FormatTraceLine(t), "1234567 W 90 0 A0 4 0 0181FE7E");
    t.isWrite = false;
    t.data.clear();
    t.status = NVAPI_ERROR;
    t.fault = FaultKind::BusError;
    // Empty data is printed as a dash so that the column stays filled. The length still reads 4
    // because it comes from t.length, not from the size of data. The fault name is a further
    // column, absent from the line above, where no fault was set.
    EXPECT_EQ(sim::FormatTraceLine(t), "1234567 R 90 0 A0 4 -1 - bus-error");
}

TEST(Host, ResolvesTheFourCallsOnly) {
    // A null scenario path means that no file was asked for: it is not reported as a problem,
    // unlike a path that cannot be read.
    Host host(nullptr, [] { return std::uint64_t{0}; });
    for (NvU32 id :
         {NVAPI_ID_INITIALIZE, NVAPI_ID_ENUM_PHYSICAL_GPUS, NVAPI_ID_I2C_WRITE, NVAPI_ID_I2C_READ}) {
        EXPECT_NE(host.QueryInterface(id), nullptr) << std::hex << id;
    }
    // The unload ID is a real NVAPI ID, yet it is answered with null just like the made-up one
    // below.
    EXPECT_EQ(host.QueryInterface(NVAPI_ID_UNLOAD), nullptr);
    EXPECT_EQ(host.QueryInterface(0x12345678), nullptr);
    EXPECT_TRUE(host.Problems().empty());
    EXPECT_EQ(TableOf(host).Initialize(), NVAPI_OK);
}

TEST(Host, WritesTraceAndFlashAsTheRunGoesAndASecondStartResumes) {
    const std::string dir = TestDir();
    Bytes image(200);
    // The values run from 0x80 to 0xFF and then wrap, so byte 128 is 0x00. The image starts with
    // 80 81 82 83, not with erased bytes, which lets the mode check after the restart tell image
    // and flash file apart.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(0x80 + i);
    WriteFile(dir + "/image.bin", std::string(image.begin(), image.end()));
    WriteFile(dir + "/scenario.txt",
              "device_type=N-HOST\n"
              "flash_image=image.bin\n"
              "flash=flash.bin\n"
              "flash_resume=1\n"
              "trace=trace.txt\n");
    const std::string scenario = dir + "/scenario.txt";
    std::uint64_t clock = 0;
    {
        // The clock moves 1000 on each reading and is read once per transfer, so the nth transfer
        // is stamped n * 1000. It is captured by reference and must outlive the host.
        Host host(scenario.c_str(), [&clock] { return clock += 1000; });
        ASSERT_TRUE(host.Problems().empty()) << ::testing::PrintToString(host.Problems());
        NvapiTable table = TableOf(host);
        ASSERT_EQ(table.Initialize(), NVAPI_OK);
        NvPhysicalGpuHandle gpus[NVAPI_MAX_PHYSICAL_GPUS] = {};
        NvU32 count = 0;
        ASSERT_EQ(table.EnumPhysicalGPUs(gpus, &count), NVAPI_OK);
        // Drive it through a bus bound to the host's own controller, as the program would.
        NvBus bus(host.Model());
        bus.Write(0x92, 1, 0xA0, {0xF1, 0, 0, 0, 0, 0, 0});
        bus.Write(0x92, 0, 0xA0, Frame(kStart));
        bus.Send(Frame(kErase, 0, 0x1000, 0xEFFF));
        // The end address is inclusive: 0x1080 to 0x10FF is 128 bytes, exactly the block sent
        // next.
        bus.Send(Frame(kWrite, 0, 0x1080, 0x10FF));
        bus.Send(Block(Bytes(128, 0x5A)));

        // The files are read while the host is still alive, so the content must have reached the
        // disk without help from its destructor.
        const std::vector<std::string> lines = Lines(ReadText(dir + "/trace.txt"));
        // One header line, one line for each of the two Write calls, and a write plus a reply read
        // for each of the three Send calls: 1 + 2 + 6.
        ASSERT_EQ(lines.size(), 1u + 8u);
        EXPECT_EQ(lines[0][0], '#');
        EXPECT_EQ(lines[1], "1000 W 92 1 A0 7 0 F1000000000000");
        // This is the erase frame. Its last eight bytes are the two addresses, low byte first:
        // 00100000 is 0x1000 and FFEF0000 is 0xEFFF.
        EXPECT_EQ(lines[3], "3000 W 90 0 A0 16 0 0381FC7E0C00A4E600100000FFEF0000");
        EXPECT_EQ(lines[4], "4000 R 90 0 A0 4 0 015A0000");

        const std::string flash = ReadText(dir + "/flash.bin");
        ASSERT_EQ(flash.size(), sim::kFlashFileSize);
        // File offset 0 stands for address 0x1000, so the block written at 0x1080 starts at offset
        // 0x80. The 0x80 bytes before it held image data until the erase.
        EXPECT_EQ(flash.substr(0, 0x80), std::string(0x80, '\xFF')) << "erased";
        EXPECT_EQ(flash.substr(0x80, 0x80), std::string(0x80, '\x5A'));
        EXPECT_EQ(flash.substr(sim::kFlashFileInfoOffset), std::string(512, '\xFF'));
    }
    // The first host is gone by now, so what this one knows of the flash can come from the files
    // alone.
    Host second(scenario.c_str(), [] { return std::uint64_t{0}; });
    EXPECT_EQ(second.Model().CurrentMode(), sim::Mode::Bootloader) << "the first four bytes were left erased";
    EXPECT_EQ(second.Model().FlashBytes(0x1080, 128), Bytes(128, 0x5A));
    EXPECT_EQ(Lines(ReadText(dir + "/trace.txt")).size(), 1u + 8u) << "untouched until the first transfer";
    NvBus(second.Model()).Write(0x90, 1, 0xA0, {0xF1, 0, 0, 0, 0, 0, 0});
    // The header and the one new transfer; the nine old lines are gone because the scenario does
    // not set trace_append.
    EXPECT_EQ(Lines(ReadText(dir + "/trace.txt")).size(), 2u) << "a new start begins a new trace";
}

TEST(Host, FirstStartTakesTheImageAndProblemsGoToTheTrace) {
    const std::string dir = TestDir();
    // The explicit length is needed because the content starts with a zero byte, where a plain
    // literal would end.
    WriteFile(dir + "/image.bin", std::string("\x00\x20\x00\x20\x11", 5));
    WriteFile(dir + "/scenario.txt",
              "flash_image=image.bin\n"
              "flash=flash.bin\n"
              "trace=trace.txt\n"
              "fault=sometimes\n");
    const std::string scenario = dir + "/scenario.txt";
    Host host(scenario.c_str(), [] { return std::uint64_t{0}; });
    // The first four image bytes are not all 0xFF, so the controller starts in the application.
    EXPECT_EQ(host.Model().CurrentMode(), sim::Mode::Application);
    // A card's files are written from its first transfer on: until then another program may hold them.
    EXPECT_FALSE(std::filesystem::exists(dir + "/flash.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/trace.txt"));
    NvBus(host.Model()).Write(0x92, 1, 0xA0, {0xF1, 0, 0, 0, 0, 0, 0});
    const std::string flash = ReadText(dir + "/flash.bin");
    // The sixth byte lies past the five-byte image and reads as erased flash.
    EXPECT_EQ(flash.substr(0, 6), std::string("\x00\x20\x00\x20\x11\xFF", 6));
    const std::vector<std::string> lines = Lines(ReadText(dir + "/trace.txt"));
    // Header, problem, transfer: problems found while parsing are written ahead of the first
    // transfer.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "# problem: line 4: bad value \"sometimes\" for fault");
    EXPECT_EQ(lines[2], "0 W 92 1 A0 7 0 F1000000000000");
}

TEST(Host, AMissingScenarioFileIsAProblemAndTheDefaultsRun) {
    // TestDir has just emptied the folder, so the file is certain to be missing.
    const std::string missing = TestDir() + "/no-such-scenario.txt";
    Host host(missing.c_str(), [] { return std::uint64_t{0}; });
    ASSERT_EQ(host.Problems().size(), 1u);
    EXPECT_EQ(host.Problems()[0], "cannot read the scenario file " + missing);
    EXPECT_EQ(host.Model().CurrentMode(), sim::Mode::Application);
}

}  // namespace
