// The USB device object and the link's USB mode over the fake HID system: what a link write and read put
// on the USB wire, connecting and disconnecting, the failure box, and a whole update over USB against the
// simulated controller's USB face.
#include <gtest/gtest.h>

#include "app/resource.h"
#include "app/link_boxes.h"
#include "app/tessik_app.h"
#include "framework/clock.h"
#include "hid/win32/tarvo_usb_dev.h"
#include "link/device_link.h"
#include "scripted_nvapi.h"
#include "fakes/hid/fake_hid.h"
#include "fakes/hid/usb_face.h"
#include "hid_fixture.h"
#include "update_harness.h"

namespace {

using sim::FakeCall;

// The link's data in these tests counts up from 0x10.
Bytes LinkData(std::size_t n) {
    return Pattern(n, 0x10);
}

// Takes a by value and appends to that copy, so the caller's block stays as it was: Cat({0xA0},
// data) gives the register byte followed by the data.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The returned index names the interface in later calls such as QueueInput, OutputData and
// Interface. Another pid gives a device of the same vendor that the link must not take for its
// controller.
std::size_t AddController(sim::FakeHidSystem& fake, std::uint16_t pid = kPid) {
    sim::FakeHidInterface description;
    description.path = sim::FakeHidPath(kVid, pid, sim::kNoInterfaceNumber, 0);
    description.vendorId = kVid;
    description.productId = pid;
    description.serial = u"";
    return fake.AddInterface(description);
}

// A fresh desktop and process, a link over a scripted NVAPI, and the fake HID system behind the HID layer.
class UsbLink : public DialogHarness {
  protected:
    // ScriptedNvapi is one shared object, so its record is reset here; otherwise I2C calls left by
    // an earlier test would upset the checks that nothing went over the GPU's bus.
    void SetUp() override {
        DialogHarness::SetUp();
        HidInstallPrimitives(&fake);
        ScriptedNvapi::Get().Reset();
        link = std::make_unique<DeviceLink>(ScriptedNvapi::Get().Table());
    }
    // The link goes first, while the fake is still installed, so that HID calls made by its
    // destruction reach the fake and count in the violation check. The text after << is evaluated
    // only on failure, so front() is not called on an empty list. The fake is then uninstalled
    // because it dies with this fixture.
    void TearDown() override {
        link.reset();
        EXPECT_TRUE(fake.Violations().empty()) << fake.Violations().front();
        HidInstallPrimitives(nullptr);
        DialogHarness::TearDown();
    }

    std::vector<NvCall> I2cCalls() const { return ScriptedNvapi::Get().I2cCalls(); }
    // Milliseconds, rounded down. The tests compare differences with the time-out constants for
    // equality, so they rely on a clock that moves with the waits and not with the time a test
    // takes to run.
    std::uint64_t NowMs() const { return fw::NowMicros() / 1000; }

    sim::FakeHidSystem fake;
    std::unique_ptr<DeviceLink> link;
};

struct WriteShapeCase {
    // Test names show the case's name, not its bytes.
    friend std::ostream& operator<<(std::ostream& os, const WriteShapeCase& c) { return os << c.name; }
    const char* name;
    std::uint8_t address;
    std::uint8_t regSize;
    std::size_t length;
    bool registerFirst;
};

class UsbWriteShape : public UsbLink, public ::testing::WithParamInterface<WriteShapeCase> {};

TEST_P(UsbWriteShape, RegisterByteFirstOrTheDataAlone) {
    const WriteShapeCase& c = GetParam();
    const std::size_t device = AddController(fake);
    ASSERT_EQ(link->ToggleUsbLink(), 1);
    Bytes data = LinkData(c.length);

    EXPECT_EQ(link->Write(data.data(), static_cast<std::uint8_t>(c.length), c.address, 0xA0, c.regSize), 1);
    // OutputData is compared with the bare bytes, without report framing. For RegisterSizeOne that
    // is 0xA0 and then 0x10 to 0x16, eight bytes for a length of 7.
    EXPECT_EQ(fake.OutputData(device), c.registerFirst ? Cat({0xA0}, data) : data);
    EXPECT_EQ(fake.OutputReports(device).back()[2], 0) << "the block ends in its last report";
    EXPECT_TRUE(I2cCalls().empty()) << "nothing over the GPU's bus";
}

// The address does not show on the wire: 0x92 and 0x90 reach the same device, and the register
// size alone decides whether 0xA0 leads. A block of 130 bytes cannot fit in two 64-byte reports
// (128), so it has to be split. 255 is the largest length a uint8_t holds, and with the register
// byte 256 bytes go out.
INSTANTIATE_TEST_SUITE_P(Hid, UsbWriteShape,
                         ::testing::Values(WriteShapeCase{"RegisterSizeOne", 0x92, 1, 7, true},
                                           WriteShapeCase{"RegisterSizeZero", 0x92, 0, 7, false},
                                           WriteShapeCase{"BootloaderAddressSameDevice", 0x90, 0, 16, false},
                                           WriteShapeCase{"DataBlock", 0x90, 0, 130, false},
                                           WriteShapeCase{"LongestWithRegister", 0x92, 1, 255, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(UsbLink, ReadSendsNothingAndAnswersTheBytesReceived) {
    const std::size_t device = AddController(fake);
    ASSERT_EQ(link->ToggleUsbLink(), 1);
    // An input report here is the id 0x3F, the number of data bytes, then the data. Read must hand
    // over the four data bytes without the two in front of them.
    fake.QueueInput(device, {0x3F, 4, 0x01, 0x5A, 0x00, 0x00});
    Bytes buffer(4, 0);

    EXPECT_EQ(link->Read(buffer.data(), 4, 0x90, 0xA1, 1), 4);
    EXPECT_EQ(buffer, (Bytes{0x01, 0x5A, 0x00, 0x00}));
    EXPECT_TRUE(fake.OutputReports(device).empty()) << "no register byte goes out before a read";

    // A short answer: what came is counted once the read time-out has passed.
    fake.QueueInput(device, {0x3F, 2, 0xAB, 0xCD});
    // There is room for 32 bytes but two arrive, so the read waits out its time-out and then
    // returns 2, neither the 32 asked for nor 0.
    Bytes longer(32, 0);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(link->Read(longer.data(), 32, 0x92, 0xA0, 1), 2);
    EXPECT_EQ(NowMs() - start, TARVO_READ_TIMEOUT_MS);
    EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 2), (Bytes{0xAB, 0xCD}));

    // Silence: nothing received.
    EXPECT_EQ(link->Read(longer.data(), 4, 0x90, 0xA0, 0), 0);
}

TEST_F(UsbLink, NotOpenSendsNothing) {
    AddController(fake);
    // Sets the mode without opening a device, which a toggle does not leave behind: a failed one
    // stays on the GPU's bus. In this state requests must fail with 0 and not fall back to I2C.
    link->SetTransportForTests(LINK_USB_HID);
    Bytes data = LinkData(7);
    EXPECT_EQ(link->Write(data.data(), 7, 0x92, 0xA0, 1), 0);
    EXPECT_EQ(link->Read(data.data(), 7, 0x92, 0xA0, 1), 0);
    EXPECT_TRUE(fake.Calls().empty());
    EXPECT_TRUE(I2cCalls().empty());
}

struct ConnectFailureCase {
    friend std::ostream& operator<<(std::ostream& os, const ConnectFailureCase& c) { return os << c.name; }
    const char* name;
    bool present;
    std::uint16_t pid;
    std::uint16_t outputReportLength;
};

class ConnectFailure : public UsbLink, public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(ConnectFailure, ShowsTheBoxAndKeepsTheGpuBus) {
    const ConnectFailureCase& c = GetParam();
    if (c.present) fake.Interface(AddController(fake, c.pid)).outputReportLength = c.outputReportLength;

    EXPECT_EQ(ToggleUsbLinkWithBox(*link), 0);
    ASSERT_EQ(desktop().Boxes().size(), 1u);
    const headless::BoxShown& box = desktop().Boxes()[0];
    EXPECT_EQ(box.text, L"USB连接失败。");
    EXPECT_EQ(box.caption, L"Drevik");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
    EXPECT_EQ(link->GetTransport(), LINK_GPU_I2C);
    // A handle opened during the search must be closed again. This matters most for
    // ReportsTooShort, where vendor and product match and the device is turned down for its
    // 32-byte output reports.
    EXPECT_EQ(fake.OpenDeviceHandles(), 0);

    Bytes data = LinkData(7);
    EXPECT_EQ(link->Write(data.data(), 7, 0x92, 0xA0, 1), 1);
    ASSERT_EQ(I2cCalls().size(), 1u) << "the request went over the GPU's bus";
    // The recorded data has no register byte in it although the register size is 1; over USB the
    // same request starts with 0xA0, as the RegisterSizeOne case shows.
    EXPECT_EQ(I2cCalls()[0].data, data);
}

INSTANTIATE_TEST_SUITE_P(Hid, ConnectFailure,
                         ::testing::Values(ConnectFailureCase{"NoDevice", false, kPid, 64},
                                           ConnectFailureCase{"OtherProduct", true, 0x8009, 64},
                                           ConnectFailureCase{"ReportsTooShort", true, kPid, 32}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(UsbLink, DisconnectClosesAndReturnsToTheGpuBus) {
    const std::size_t device = AddController(fake);
    ASSERT_EQ(link->ToggleUsbLink(), 1);
    ASSERT_EQ(link->GetTransport(), LINK_USB_HID);
    ASSERT_EQ(fake.OpenDeviceHandles(), 1);

    EXPECT_EQ(link->ToggleUsbLink(), 1);
    EXPECT_EQ(link->GetTransport(), LINK_GPU_I2C);
    EXPECT_EQ(fake.OpenDeviceHandles(), 0);
    EXPECT_EQ(fake.OpenEvents(), 0);
    EXPECT_TRUE(desktop().Boxes().empty());

    // Connect again: a new list and a new open of the same device.
    EXPECT_EQ(link->ToggleUsbLink(), 1);
    Bytes data = LinkData(3);
    EXPECT_EQ(link->Write(data.data(), 3, 0x90, 0xA0, 0), 1);
    // Nothing was written during the first connection, so the device's whole output must be these
    // three bytes.
    EXPECT_EQ(fake.OutputData(device), data);
    EXPECT_TRUE(desktop().Boxes().empty());
}

// Another program holds the interface that comes first: the device object counts that as open, but
// nothing can pass.
TEST_F(UsbLink, HeldByAnotherProgramConnectsButCarriesNothing) {
    sim::FakeHidInterface held;
    held.path = sim::FakeHidPath(kVid, kPid, 0, 0);
    held.vendorId = kVid;
    held.productId = kPid;
    held.serial = u"";
    held.holder = sim::FakeHolder::Exclusive;
    fake.AddInterface(held);
    held.path = sim::FakeHidPath(kVid, kPid, 1, 0);
    // The second interface is free and has the same ids, yet it does not help: the held one comes
    // first, and the link settles on it.
    held.holder = sim::FakeHolder::None;
    fake.AddInterface(held);

    EXPECT_EQ(link->ToggleUsbLink(), 1);
    EXPECT_EQ(link->GetTransport(), LINK_USB_HID);
    EXPECT_TRUE(desktop().Boxes().empty());
    Bytes data = LinkData(4);
    EXPECT_EQ(link->Write(data.data(), 4, 0x90, 0xA0, 0), 0);
    EXPECT_EQ(link->Read(data.data(), 4, 0x90, 0xA0, 0), 0);
    // Counts cannot be negative, so a sum of 0 means that neither a write nor a read was started
    // on either interface.
    EXPECT_EQ(fake.Count(FakeCall::StartWrite) + fake.Count(FakeCall::StartRead), 0);

    EXPECT_EQ(link->ToggleUsbLink(), 1);
    EXPECT_EQ(link->GetTransport(), LINK_GPU_I2C);
}

// --- the device object itself ----------------------------------------------------------------------------

class UsbDev : public UsbLink {
  protected:
    // The device is closed before the base class checks the fake's violations and uninstalls it.
    // Closing is also fine for tests that did not open it, since Close then makes no HID call.
    void TearDown() override {
        dev.Close();
        UsbLink::TearDown();
    }

    TarvoUsbDev dev;
    // The device works on this array itself: after FindDevices the tests read IsFound from these
    // entries. The tests here plug in kPid alone, so entry 0 stays absent and entry 1 is the
    // controller.
    UsbDeviceId ids[2] = {{kVid, 0x7777}, {kVid, kPid}};
};

TEST_F(UsbDev, FindsThePresentEntryAndOpensIt) {
    const std::size_t device = AddController(fake);
    dev.Init(ids, 2);
    EXPECT_EQ(dev.FindDevices(), 1u);
    EXPECT_EQ(ids[0].IsFound(), 0);
    EXPECT_EQ(ids[1].IsFound(), 1);
    // The index is where the search starts, not the entry to open: entry 0 is not found, so Open
    // goes on to entry 1.
    EXPECT_EQ(dev.Open(0), 1);
    EXPECT_EQ(dev.IsOpen(), 1);
    const Bytes data = LinkData(5);
    EXPECT_EQ(dev.Write(data.data(), 5), 1);
    EXPECT_EQ(fake.OutputData(device), data);
}

TEST_F(UsbDev, OpenWithAStartIndexPastTheListCallsNothing) {
    AddController(fake);
    dev.Init(ids, 2);
    fake.ClearCalls();
    // The list has the indexes 0 and 1, so 2 is the first one past its end.
    EXPECT_EQ(dev.Open(2), 0);
    EXPECT_EQ(dev.IsOpen(), 0);
    EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(UsbDev, OpenWithNothingFoundTriesTheStartEntry) {
    AddController(fake);
    dev.Init(ids, 2);
    EXPECT_EQ(dev.Open(1), 1) << "no FindDevices: the entry at the start index is tried all the same";
}

TEST_F(UsbDev, NotOpenCallsNoHidFunction) {
    AddController(fake);
    dev.Init(ids, 2);
    Bytes data = LinkData(4);
    fake.ClearCalls();
    EXPECT_EQ(dev.Write(data.data(), 4), 0);
    EXPECT_EQ(dev.Read(data.data(), 4), 0);
    dev.Close();
    EXPECT_EQ(dev.IsOpen(), 0);
    EXPECT_TRUE(fake.Calls().empty());
}

// Every read and write ends with a flush: what the device sent before a write, and what a read left over,
// never reaches the next read.
TEST_F(UsbDev, OnlyAnswersAfterTheWriteReachTheRead) {
    const std::size_t device = AddController(fake);
    dev.Init(ids, 2);
    dev.FindDevices();
    ASSERT_EQ(dev.Open(0), 1);

    fake.QueueInput(device, {0x3F, 2, 0xEE, 0xEE});                         // stale, before the write
    fake.QueueInput(device, {0x3F, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1);  // the answer
    const Bytes request = {0xF1};
    ASSERT_EQ(dev.Write(request.data(), 1), 1);
    fw::SleepMs(10);

    Bytes buffer(4, 0);
    EXPECT_EQ(dev.Read(buffer.data(), 4), 4);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4}));
    const std::uint64_t start = NowMs();
    // Four of the answer's ten bytes were read. The six asked for here are just the ones left
    // over, and getting 0 after the full time-out shows that they were dropped and not kept for
    // later.
    EXPECT_EQ(dev.Read(buffer.data(), 6), 0) << "the rest of the answer went with the flush";
    EXPECT_EQ(NowMs() - start, TARVO_READ_TIMEOUT_MS);
}

TEST_F(UsbDev, WriteGivesUpOnAReportAfterFiftyMilliseconds) {
    const std::size_t device = AddController(fake);
    dev.Init(ids, 2);
    dev.FindDevices();
    ASSERT_EQ(dev.Open(0), 1);
    fake.Interface(device).write = sim::FakeWrite::Stall;
    const Bytes data = LinkData(130);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(dev.Write(data.data(), 130), 0);
    // 130 bytes take several reports, but the elapsed time is a single time-out: the first stalled
    // report ends the write, and the remaining ones are not tried.
    EXPECT_EQ(NowMs() - start, TARVO_WRITE_TIMEOUT_MS);
    EXPECT_EQ(fake.Count(FakeCall::CancelAndWait), 1);
}

// --- a whole update over USB -----------------------------------------------------------------------------

class UsbUpdate : public UpdateHarness {
  protected:
    void SetUp() override {
        UpdateHarness::SetUp();
        HidInstallPrimitives(&fake);
    }
    // The update uses the process-wide link, which still has the device open. It is discarded
    // while the fake is installed, so that its closing is checked too and no link outlives the
    // fake.
    void TearDown() override {
        DeviceLink::DiscardInstanceForTests();
        EXPECT_TRUE(fake.Violations().empty()) << fake.Violations().front();
        HidInstallPrimitives(nullptr);
        UpdateHarness::TearDown();
    }

    // Starts the program with the link already switched to USB, as no control of the dialog can.
    void StartOverUsb() {
        // The GPU side is bound to the same simulated controller, so a transfer that strayed onto
        // it would be recorded with its gpu set and be caught. The old link is dropped afterwards,
        // so that the next Instance() is made with this table in place.
        NvapiInstallTable(sim::BindNvapiFace(m_controller.get()));
        DeviceLink::DiscardInstanceForTests();
        ASSERT_EQ(DeviceLink::Instance()->ToggleUsbLink(), 1);
        AfxGetApp()->InitInstance();
    }

    sim::FakeHidSystem fake;
};

TEST_F(UsbUpdate, Image300BytesOverUsbFlashesTheController) {
    sim::Controller& controller = MakeController();
    // Puts the simulated controller into the fake HID system. Without it the toggle in
    // StartOverUsb would find no device. The update steps are likewise queued before the start,
    // because the run is over when StartOverUsb returns.
    sim::UsbFace face(controller, fake);
    const Bytes image = MakeImage("fw.bin", 300);
    QueueUpdate("fw.bin");
    StartOverUsb();

    // The empty text first, then the identification, which went over USB as well.
    const std::vector<std::wstring> texts = desktop().TextsOf(IDC_STATIC_STATUS);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[1], L"N3070-LED-CTRL V2.4");
    const std::vector<std::wstring> run = RunTexts();
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.back(), L"Update Success!");
    // 85 is what 256 of the 300 bytes come to: 85.3 percent, rounded down.
    EXPECT_NE(std::find(run.begin(), run.end(), L"Program... 85"), run.end());
    EXPECT_NE(std::find(run.begin(), run.end(), L"Verify... 85"), run.end());
    EXPECT_TRUE(desktop().Boxes().empty());

    EXPECT_EQ(controller.ApplicationFlash(300), image);
    // Looks at the byte at offset 511. The image ends at offset 299, so this one must still read
    // 0xFF.
    EXPECT_EQ(controller.ApplicationFlash(512).back(), 0xFF) << "nothing past the image is programmed";
    EXPECT_EQ(controller.CurrentMode(), sim::Mode::Application);

    // Every byte of the run came through the USB face, none through NVAPI.
    for (const sim::Transfer& t : RunTransfers()) EXPECT_EQ(t.gpu, nullptr);
    ASSERT_EQ(BlocksSent().size(), 7u);
    // The face also records the final switch to application mode, which BlocksSent leaves out, so
    // the last block sent is the face's last but one.
    EXPECT_EQ(BlocksSent().back(), face.Blocks()[face.Blocks().size() - 2]) << "closing block, then app mode";
    EXPECT_EQ(face.Blocks().back(), (Bytes{0x02, 0x81, 0xFD, 0x7E}));
}

}  // namespace
