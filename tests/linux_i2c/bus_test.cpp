// The core's identification and a whole update over I2cDevBus, against the simulated controller behind
// the fake kernel: the messages the kernel received, the flash left behind, the pauses.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "core/firmware_update.h"
#include "core/iap_frame.h"
#include "core/identify.h"
#include "link/gpu_i2c_bus.h"

namespace {

const std::string kRequest = "49 w A0F1000000000000";

class IdentifyTest : public BusFixture {};

TEST_F(IdentifyTest, ApplicationAnswersARepeatedStartRegisterRead) {
    const Identification id = IdentifyController(*bus, *bus);

    EXPECT_EQ(id.source, IdSource::DeviceType);
    EXPECT_EQ(id.text, L"N3070-LED-CTRL V2.4");
    // The address is set with I2C_SLAVE before anything goes out (only there does i2c-dev check that no
    // kernel driver holds it). The register read is one SMBus I2C-block read to that address: one
    // transaction with a repeated start, which reaches the controller as a read with its register.
    EXPECT_EQ(Traffic(), (std::vector<std::string>{"0: slave 49", "1: " + kRequest, "0: smbus 49 A0 r32"}));
    ASSERT_EQ(controller.Trace().size(), 2u);
    EXPECT_EQ(controller.Trace()[1].regSize, 1u);
    EXPECT_EQ(controller.Trace()[1].regByte, 0xA0);
    EXPECT_EQ(ElapsedMs(), 2 * LINK_I2C_SETTLE_MS + ID_REPLY_WAIT_MS);
}

sim::ControllerConfig InBootloader() {
    sim::ControllerConfig config;
    config.initialFlash = {0xFF, 0xFF, 0xFF, 0xFF};  // no application to start
    return config;
}

class BootloaderIdentifyTest : public BusFixture {
  protected:
    BootloaderIdentifyTest() : BusFixture(InBootloader()) {}
};

TEST_F(BootloaderIdentifyTest, BootloaderAnswersAtItsOwnAddressWithAPlainHeadRead) {
    const Identification id = IdentifyController(*bus, *bus);

    EXPECT_EQ(id.source, IdSource::Bootloader);
    EXPECT_EQ(id.text, L"IAP mode,Device type:N3070-LED-BOOT V1.0");
    EXPECT_EQ(Traffic(), (std::vector<std::string>{
                             "0: slave 49",
                             "-5: " + kRequest,
                             "-5: smbus 49 A0 r32",
                             "0: slave 48",
                             "1: 48 w A0F1000000000000",
                             "1: 48 r4",
                             "0: smbus 48 A0 r28",
                         }));
    EXPECT_EQ(bus->LastErrno(), EIO);
    EXPECT_EQ(ElapsedMs(), 3 * LINK_I2C_SETTLE_MS + 2 * ID_REPLY_WAIT_MS);
}

class Statuses final : public UpdateObserver {
  public:
    void OnStatus(const wchar_t* text, StatusKind) override { texts.push_back(text); }
    std::vector<std::wstring> texts;
};

class UpdateTest : public BusFixture {};

TEST_F(UpdateTest, AWholeUpdateLeavesTheImageInFlash) {
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    bytes[0] = 0xA0;  // a data block may begin with the request register's number: still a plain block
    const FlashImage image(bytes);
    Statuses observer;

    EXPECT_EQ(FirmwareUpdate(*bus, observer).Run(image).result, UpdateResult::Success);

    ASSERT_FALSE(observer.texts.empty());
    EXPECT_EQ(observer.texts.back(), L"Update Success!");
    EXPECT_EQ(controller.ApplicationFlash(bytes.size()), bytes);
    EXPECT_EQ(controller.CurrentMode(), sim::Mode::Application);
    EXPECT_EQ(ElapsedMs(), UpdateWaitFloorMs(image.Size(), LINK_I2C_SETTLE_MS));

    // Every I2C_RDWR call one message, 7-bit addresses, no flag but I2C_M_RD; each 130-byte data block one
    // write at the bootloader, followed by a plain 4-byte read of its answer; every register read one SMBus
    // I2C-block read of at most 32 bytes.
    std::size_t blocks = 0;
    std::size_t smbus = 0;
    const std::vector<sim::I2cCallRecord>& calls = adapter.Calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const sim::I2cCallRecord& call = calls[i];
        if (call.request == I2C_SLAVE) continue;
        if (call.request == I2C_SMBUS) {
            ++smbus;
            ASSERT_TRUE(call.smbus);
            EXPECT_EQ(call.smbus->size, static_cast<std::uint32_t>(I2C_SMBUS_I2C_BLOCK_DATA));
            EXPECT_GE(call.smbus->count, 1u);
            EXPECT_LE(call.smbus->count, 32u);
            continue;
        }
        ASSERT_EQ(call.request, static_cast<unsigned long>(I2C_RDWR));
        ASSERT_EQ(call.messages.size(), 1u);
        for (const sim::I2cMessageRecord& m : call.messages) {
            EXPECT_TRUE(m.address == 0x48 || m.address == 0x49) << m.address;
            EXPECT_TRUE(m.flags == 0 || m.flags == I2C_M_RD) << m.flags;
        }
        if (call.messages[0].length == IAP_BLOCK_SIZE) {
            ++blocks;
            EXPECT_EQ(call.messages[0].address, 0x48);
            ASSERT_LT(i + 1, calls.size());
            EXPECT_EQ(Traffic()[i + 1], "1: 48 r4") << i;
        }
    }
    EXPECT_EQ(blocks, ProgramBlocks(image.Size()) + VerifyBlocks(image.Size()) + 1);
    // The identification is not part of the run: the start command's answer, read from the application's
    // reply register, is its one register read.
    EXPECT_EQ(smbus, 1u);
    EXPECT_TRUE(adapter.Violations().empty());
}

// What the controller received, transfer by transfer, without the times.
std::vector<std::string> BusBytes(const sim::Controller& controller) {
    std::vector<std::string> lines;
    for (const sim::Transfer& t : controller.Trace()) {
        char head[32];
        std::snprintf(head, sizeof head, "%c %02X %u %02X %u %d ", t.isWrite ? 'W' : 'R', t.devAddress,
                      t.regSize, t.regByte, t.length, t.status);
        std::string line = head;
        for (std::uint8_t b : t.data) {
            std::snprintf(head, sizeof head, "%02X", b);
            line += head;
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::uint8_t> TestImage() {
    std::vector<std::uint8_t> bytes(700);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return bytes;
}

sim::NvidiaDriver RefusesDmaSafe() {
    sim::NvidiaDriver driver;
    driver.knowsDmaSafe = false;
    return driver;
}

class FallbackTest : public BusFixture {
  protected:
    FallbackTest() : BusFixture({}, RefusesDmaSafe()) {}
};

TEST_F(FallbackTest, ABuildThatRefusesI2cRdwrIsUpdatedThroughI2cSlaveWithTheSameBytesOnTheBus) {
    const std::vector<std::uint8_t> bytes = TestImage();
    Statuses observer;
    EXPECT_EQ(IdentifyController(*bus, *bus).source, IdSource::DeviceType);
    EXPECT_EQ(FirmwareUpdate(*bus, observer).Run(FlashImage(bytes)).result, UpdateResult::Success);

    EXPECT_EQ(controller.ApplicationFlash(bytes.size()), bytes);
    EXPECT_EQ(bus->Access(), I2cAccess::Slave);
    EXPECT_EQ(ElapsedMs(),
              2 * LINK_I2C_SETTLE_MS + ID_REPLY_WAIT_MS + UpdateWaitFloorMs(700, LINK_I2C_SETTLE_MS));
    // The address set first; one refused I2C_RDWR, carried again through I2C_SLAVE's address; write() and
    // read() from then on.
    const std::vector<std::string> traffic = Traffic();
    ASSERT_GE(traffic.size(), 4u);
    EXPECT_EQ(traffic[0], "0: slave 49");
    EXPECT_EQ(traffic[1], "-22: 49 w A0F1000000000000");
    EXPECT_EQ(traffic[2], "8: write 49 w A0F1000000000000");
    // The register read is combined: an SMBus call needs no I2C_RDWR.
    EXPECT_EQ(traffic[3], "0: smbus 49 A0 r32");
    std::size_t rdwr = 0;
    for (const sim::I2cCallRecord& call : adapter.Calls()) {
        rdwr += call.kind == sim::I2cCallKind::Ioctl && call.request == I2C_RDWR;
        EXPECT_NE(call.request, static_cast<unsigned long>(I2C_SLAVE_FORCE));
    }
    EXPECT_EQ(rdwr, 1u);
    const std::string notice = bus->TakeNotice();
    EXPECT_NE(notice.find("refused I2C_RDWR (EINVAL"), std::string::npos) << notice;
    EXPECT_NE(notice.find("I2C_SLAVE"), std::string::npos) << notice;
    EXPECT_EQ(bus->TakeNotice(), "");

    // A build that knows the flag, given the same run, puts the same bytes on the bus.
    sim::Controller other;
    sim::I2cDevAdapter normal(other);
    FakeKernel kernel2;
    kernel2.AddNode(kNode, &normal);
    I2cDevOpenResult opened = OpenI2cDevBus(kNode, kernel2, I2cAdapterKind::Nvidia);
    ASSERT_TRUE(opened.bus);
    EXPECT_EQ(IdentifyController(*opened.bus, *opened.bus).source, IdSource::DeviceType);
    EXPECT_EQ(FirmwareUpdate(*opened.bus, observer).Run(FlashImage(bytes)).result, UpdateResult::Success);
    EXPECT_EQ(opened.bus->Access(), I2cAccess::Rdwr);
    EXPECT_EQ(BusBytes(controller), BusBytes(other));
}

// On a build that takes I2C_RDWR too: i2c-dev checks a bound driver only in I2C_SLAVE, which comes first,
// so nothing goes out (on the real kernel the identification write went out before this, and the EBUSY was
// lost behind the EIO of the bootloader's address: tests/kernel/).
TEST_F(FallbackTest, AnAddressAKernelDriverHoldsIsReportedNeverForced) {
    for (bool refusesRdwr : {true, false}) {
        SCOPED_TRACE(refusesRdwr ? "a build that refuses I2C_RDWR" : "a build that takes I2C_RDWR");
        sim::NvidiaDriver held = refusesRdwr ? RefusesDmaSafe() : sim::NvidiaDriver{};
        held.boundAddresses = {0x49, 0x48};
        sim::Controller model;
        sim::I2cDevAdapter busy(model, held);
        FakeKernel other;
        other.AddNode(kNode, &busy);
        I2cDevOpenResult opened = OpenI2cDevBus(kNode, other, I2cAdapterKind::Nvidia);
        ASSERT_TRUE(opened.bus);

        EXPECT_EQ(IdentifyController(*opened.bus, *opened.bus).source, IdSource::NoAnswer);

        EXPECT_EQ(opened.bus->LastError().kind, I2cErrorKind::AddressBusy);
        EXPECT_NE(opened.bus->LastError().message.find("a kernel driver holds address 0x48 on /dev/i2c-4"),
                  std::string::npos)
            << opened.bus->LastError().message;
        EXPECT_NE(opened.bus->LastError().message.find("/sys/bus/i2c/devices/4-0048/driver"),
                  std::string::npos);
        EXPECT_STREQ(opened.bus->LastTransportError().name, "EBUSY");
        EXPECT_EQ(model.TransferCount(), 0);
        for (const sim::I2cCallRecord& call : busy.Calls()) {
            EXPECT_NE(call.request, static_cast<unsigned long>(I2C_SLAVE_FORCE));
            EXPECT_NE(call.request, static_cast<unsigned long>(I2C_RDWR));
        }
    }
}

sim::NvidiaDriver GpuDown() {
    sim::NvidiaDriver driver;
    driver.gpuInitialised = false;
    return driver;
}

class GpuDownTest : public BusFixture {
  protected:
    GpuDownTest() : BusFixture({}, GpuDown()) {}
};

TEST_F(GpuDownTest, TheFirstEioOnAPlainOnlyNvidiaPortStopsTheBus) {
    EXPECT_EQ(IdentifyController(*bus, *bus).source, IdSource::NoAnswer);

    EXPECT_EQ(Traffic(), (std::vector<std::string>{"0: slave 49", "-5: 49 w A0F1000000000000"}));
    EXPECT_EQ(bus->LastError().kind, I2cErrorKind::GpuDown);
    for (const char* phrase : {"I2C_FUNCS 0x1", "not initialised", "DisplayPort-only", "desktop session",
                               "nvidia-persistenced", "NVreg_GpuInitOnProbe=1"})
        EXPECT_NE(bus->LastError().message.find(phrase), std::string::npos) << phrase;
    EXPECT_STREQ(bus->LastTransportError().name, "EIO");
    EXPECT_NE(std::string(bus->LastTransportError().meaning).find("not initialised"), std::string::npos);
}

// The read path each adapter gets, by what I2C_FUNCS answers, what the driver does with the SMBus call, and
// --i2c-reads; what the identification finds with a controller that keeps or forgets its register pointer
// at a STOP; how the last register read went.
struct ReadPathCase {
    const char* name;
    sim::NvidiaDriver driver;
    I2cReadsChoice choice;
    bool keepsPointer;
    I2cRegisterReads before;  // after the open
    I2cRegisterReads after;   // after the identification
    IdSource found;
    I2cReadVia via;
    const char* notice;  // a phrase of the notice, or "" for none
};

sim::NvidiaDriver Driver(bool dmaSafe, bool i2cBlock, bool dpAux, std::optional<unsigned long> funcs = {}) {
    sim::NvidiaDriver driver;
    driver.knowsDmaSafe = dmaSafe;
    driver.carriesI2cBlock = i2cBlock;
    driver.displayPortAux = dpAux;
    driver.functionality = funcs;
    return driver;
}

TEST(ReadPath, FollowsFuncsRefusalsAndTheChoice) {
    using R = I2cRegisterReads;
    using V = I2cReadVia;
    const ReadPathCase cases[] = {
        {"525.53 or later, strict controller", Driver(true, true, false), I2cReadsChoice::Auto, false,
         R::Combined, R::Combined, IdSource::DeviceType, V::SmbusI2cBlock, ""},
        {"split forced, strict controller: the idle bus", Driver(true, true, false), I2cReadsChoice::Split,
         false, R::Split, R::Split, IdSource::Idle, V::Rdwr, ""},
        {"split forced, controller keeps its pointer", Driver(true, true, false), I2cReadsChoice::Split, true,
         R::Split, R::Split, IdSource::DeviceType, V::Rdwr, ""},
        {"before 525.53 (FUNCS 0x037F0001)", Driver(true, false, false), I2cReadsChoice::Auto, true, R::Split,
         R::Split, IdSource::DeviceType, V::Rdwr, ""},
        {"DisplayPort-AUX port (FUNCS 0x1)", Driver(true, true, true), I2cReadsChoice::Auto, true, R::Split,
         R::Split, IdSource::DeviceType, V::Rdwr, ""},
        {"FUNCS offers it, the driver refuses it", Driver(true, false, false, 0x0F7F0001),
         I2cReadsChoice::Auto, true, R::Combined, R::Split, IdSource::DeviceType, V::Rdwr,
         "refused the combined register read"},
        // The last read is the bootloader's plain head read, after the refused register read.
        {"combined forced on a driver that refuses it", Driver(true, false, false), I2cReadsChoice::Combined,
         true, R::Combined, R::Combined, IdSource::NoAnswer, V::Rdwr, ""},
        {"no I2C_M_DMA_SAFE, 525.53 or later", Driver(false, true, false), I2cReadsChoice::Auto, false,
         R::Combined, R::Combined, IdSource::DeviceType, V::SmbusI2cBlock, "refused I2C_RDWR"},
        {"no I2C_M_DMA_SAFE, before 525.53", Driver(false, false, false), I2cReadsChoice::Auto, true,
         R::Split, R::Split, IdSource::DeviceType, V::Slave, "refused I2C_RDWR"},
    };
    for (const ReadPathCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ControllerConfig config;
        config.keepsRegisterPointer = c.keepsPointer;
        sim::Controller controller(config);
        sim::I2cDevAdapter adapter(controller, c.driver);
        FakeKernel kernel;
        kernel.AddNode("/dev/i2c-4", &adapter);
        I2cDevOpenResult opened = OpenI2cDevBus("/dev/i2c-4", kernel, I2cAdapterKind::Nvidia, c.choice);
        ASSERT_TRUE(opened.bus);
        EXPECT_EQ(opened.bus->RegisterReads(), c.before);

        EXPECT_EQ(IdentifyController(*opened.bus, *opened.bus).source, c.found);

        EXPECT_EQ(opened.bus->RegisterReads(), c.after);
        EXPECT_STREQ(I2cReadViaName(opened.bus->LastReadVia()), I2cReadViaName(c.via));
        const std::string notice = opened.bus->TakeNotice();
        if (*c.notice == '\0')
            EXPECT_EQ(notice, "");
        else
            EXPECT_NE(notice.find(c.notice), std::string::npos) << notice;
        if (c.choice == I2cReadsChoice::Combined && c.found == IdSource::NoAnswer) {
            std::uint8_t reply[4] = {};
            EXPECT_EQ(opened.bus->Read(0x92, 0xA1, 1, reply, sizeof reply), 0);
            EXPECT_NE(opened.bus->LastError().message.find("--i2c-reads auto"), std::string::npos)
                << opened.bus->LastError().message;
        }
        EXPECT_TRUE(adapter.Violations().empty());
    }
}

// NVIDIA's driver passes block[0] on unchecked: the bus never sends more than 32 bytes as an SMBus call.
TEST_F(UpdateTest, ARegisterReadLongerThanAnSmbusBlockIsSplit) {
    std::uint8_t buffer[40] = {};
    EXPECT_EQ(bus->Read(0x92, 0xA0, 1, buffer, sizeof buffer), 1);
    EXPECT_EQ(bus->LastReadVia(), I2cReadVia::Rdwr);
    EXPECT_EQ(Traffic(), (std::vector<std::string>{"0: slave 49", "2: 49 w A0 + 49 r40"}));
    EXPECT_EQ(bus->RegisterReads(), I2cRegisterReads::Combined);
}

class StrictUpdateTest : public BusFixture {
  protected:
    static sim::ControllerConfig Strict() {
        sim::ControllerConfig config;
        config.keepsRegisterPointer = false;
        return config;
    }
    StrictUpdateTest() : BusFixture(Strict()) {}
};

// Combined reads update a controller that forgets its register pointer at a STOP: each register read one
// SMBus call, one transaction at the controller with its register.
TEST_F(StrictUpdateTest, CombinedReadsUpdateAControllerThatForgetsItsPointer) {
    const std::vector<std::uint8_t> bytes = TestImage();
    Statuses observer;
    EXPECT_EQ(IdentifyController(*bus, *bus).source, IdSource::DeviceType);
    EXPECT_EQ(FirmwareUpdate(*bus, observer).Run(FlashImage(bytes)).result, UpdateResult::Success);
    EXPECT_EQ(controller.ApplicationFlash(bytes.size()), bytes);

    std::size_t smbus = 0;
    for (const sim::I2cCallRecord& call : adapter.Calls()) smbus += call.request == I2C_SMBUS;
    std::size_t registerReads = 0;
    for (const sim::Transfer& t : controller.Trace()) registerReads += !t.isWrite && t.regSize == 1;
    EXPECT_EQ(smbus, registerReads);
    EXPECT_EQ(smbus, 2u);  // the identification's and the start command's reply
}

TEST_F(UpdateTest, RegisterSizesAboveOneAreRefusedBeforeTheBus) {
    std::uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(bus->Write(0x92, 0xA0, 2, buffer, sizeof buffer), 0);
    EXPECT_EQ(bus->Read(0x92, 0xA0, 2, buffer, sizeof buffer), 0);
    EXPECT_EQ(bus->LastErrno(), EINVAL);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_TRUE(adapter.Calls().empty());
    EXPECT_EQ(ElapsedMs(), 0u);
}

}  // namespace
