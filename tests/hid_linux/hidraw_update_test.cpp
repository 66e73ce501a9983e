// Whole runs over USB through hidraw, as the console program makes them: the USB link (UsbIo) on the
// controller's hidraw node, the model of the kernel's driver, and the simulated controller's USB face
// behind it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/firmware_update.h"
#include "core/transport_error.h"
#include "core/flash_image.h"
#include "core/identify.h"
#include "hidraw_fixture.h"
#include "link/usb_io.h"
#include "sim/controller.h"
#include "fakes/hidraw/hidraw_usb_face.h"

namespace {

class StatusTexts final : public UpdateObserver {
  public:
    void OnStatus(const wchar_t* text, StatusKind) override { texts.emplace_back(text); }
    std::vector<std::wstring> texts;
};

Bytes Image(std::size_t size) {
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>((i * 31 + 7) ^ (i >> 8));
    image[0] = 0x00;  // a start record that the power-up rule takes for an application
    return image;
}

class HidrawUpdate : public HidrawTest {
  protected:
    void SetUp() override {
        HidrawTest::SetUp();
        controller.SetClock([] { return fw::NowMicros(); });
        kernel->AddNode(Keyboard());
        node = kernel->AddNode(face.Node());
    }
    void TearDown() override {
        EXPECT_TRUE(face.Violations().empty()) << face.Violations().front();
        HidrawTest::TearDown();
    }

    sim::Controller controller;
    sim::HidrawUsbFace face{controller};
    int node = -1;
};

TEST_F(HidrawUpdate, Image300BytesFlashesTheController) {
    auto device = OpenedDevice();
    UsbIo io(*device);

    EXPECT_EQ(IdentifyController(io, io).text, L"N3070-LED-CTRL V2.4");
    const Bytes image = Image(300);
    StatusTexts observer;
    EXPECT_EQ(FirmwareUpdate(io, observer).Run(FlashImage(image)).result, UpdateResult::Success);
    ASSERT_FALSE(observer.texts.empty());
    EXPECT_EQ(observer.texts.back(), L"Update Success!");

    EXPECT_EQ(controller.ApplicationFlash(300), image);
    EXPECT_EQ(controller.ApplicationFlash(512).back(), 0xFF) << "nothing past the image is programmed";
    EXPECT_EQ(controller.CurrentMode(), sim::Mode::Application);
    EXPECT_EQ(face.Blocks().back(), (Bytes{0x02, 0x81, 0xFD, 0x7E}))
        << "the last block returns to the application";

    // Every byte went over hidraw in whole 64-byte reports with id 0x3F, none over the GPU's bus.
    ASSERT_FALSE(kernel->Writes(node).empty());
    for (const Bytes& report : kernel->Writes(node)) {
        EXPECT_EQ(report.size(), 64u);
        EXPECT_EQ(report[0], kId);
    }
    for (const sim::Transfer& transfer : controller.Trace()) EXPECT_EQ(transfer.gpu, nullptr);

    device->Close();
    EXPECT_EQ(kernel->OpenDescriptors(), 0);
}

// The cable comes out during the programming pass: the run fails, and the start record is never written,
// so the controller stays in its bootloader for the next update.
TEST_F(HidrawUpdate, UnpluggedMidwayFailsAndLeavesNoStartableApplication) {
    constexpr std::uint32_t kUnplugMs = 6000;
    auto device = OpenedDevice();
    UsbIo io(*device);
    kernel->Unplug(node, kUnplugMs);
    StatusTexts observer;
    const std::uint64_t start = NowMs();

    EXPECT_EQ(FirmwareUpdate(io, observer).Run(FlashImage(Image(4096))).result, UpdateResult::Failed);
    EXPECT_EQ(observer.texts.back(), L"Update Fail!");
    EXPECT_GT(NowMs() - start, kUnplugMs) << "the unplug came during the run";
    EXPECT_EQ(controller.CurrentMode(), sim::Mode::Bootloader);
    EXPECT_EQ(controller.ApplicationFlash(4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // The kernel's own errno reaches the user, with what it means for the controller.
    const TransportError error = io.LastTransportError();
    EXPECT_EQ(error.space, TransportErrorSpace::Errno);
    EXPECT_EQ(error.code, EIO);
    EXPECT_EQ(error.name, std::string("EIO"));
    EXPECT_NE(std::string(error.meaning).find("unplugged"), std::string::npos) << error.meaning;
    device->Close();
    EXPECT_EQ(kernel->OpenDescriptors(), 0);
}

}  // namespace
