// The core's identification and a whole update over I2cDevBus, against the simulated controller behind
// the fake kernel: the messages the kernel received, the flash left behind, the pauses.
#include <cerrno>
#include <cstring>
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
    EXPECT_EQ(Traffic(), (std::vector<std::string>{"1: " + kRequest, "2: 49 w A0 + 49 r32"}));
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
                             "-5: " + kRequest,
                             "-5: 49 w A0 + 49 r32",
                             "1: 48 w A0F1000000000000",
                             "1: 48 r4",
                             "2: 48 w A0 + 48 r28",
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

    // Every call: at most the register write and its read, 7-bit addresses, no flag but I2C_M_RD; each
    // 130-byte data block one write at the bootloader, followed by a plain 4-byte read of its answer.
    std::size_t blocks = 0;
    std::size_t pairs = 0;
    const std::vector<sim::I2cIoctlRecord>& calls = adapter.Calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const sim::I2cIoctlRecord& call = calls[i];
        ASSERT_EQ(call.request, static_cast<unsigned long>(I2C_RDWR));
        ASSERT_GE(call.messages.size(), 1u);
        ASSERT_LE(call.messages.size(), 2u);
        for (const sim::I2cMessageRecord& m : call.messages) {
            EXPECT_TRUE(m.address == 0x48 || m.address == 0x49) << m.address;
            EXPECT_TRUE(m.flags == 0 || m.flags == I2C_M_RD) << m.flags;
        }
        if (call.messages.size() == 2) {
            ++pairs;
            EXPECT_EQ(call.messages[0].flags, 0);
            EXPECT_EQ(call.messages[0].length, 1);
            EXPECT_EQ(call.messages[1].flags, I2C_M_RD);
        }
        if (call.messages[0].length == IAP_BLOCK_SIZE) {
            ++blocks;
            EXPECT_EQ(call.messages[0].address, 0x48);
            ASSERT_LT(i + 1, calls.size());
            EXPECT_EQ(Traffic()[i + 1], "1: 48 r4") << i;
        }
    }
    EXPECT_EQ(blocks, ProgramBlocks(image.Size()) + VerifyBlocks(image.Size()) + 1);
    EXPECT_EQ(pairs, 1u);  // the start command's answer, read from the application's reply register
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
