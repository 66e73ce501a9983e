// Finding the controller through hidraw: the nodes sysfs lists in node order, serials and ids, report
// lengths from report descriptors, exclusive opens, and the listing the console program shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "hid/linux/hidraw_devices.h"
#include "hidraw_fixture.h"

namespace {

constexpr std::uint16_t kUntouched = 0xBEEF;

// --- enumeration ------------------------------------------------------------------------------------------

using HidrawDiscovery = HidrawTest;

TEST_F(HidrawDiscovery, OpensTheFirstControllerNodeInNodeOrder) {
    AddScene("");
    std::vector<int> numbers;
    ASSERT_EQ(HidrawListNumbers(*kernel, root, numbers), 0);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 10}));
    HidrawEntry touchpad;
    ASSERT_EQ(HidrawReadEntry(*kernel, root, 10, touchpad), 0);
    EXPECT_EQ(touchpad.vendorId, 0x04F3);
    EXPECT_EQ(touchpad.interfaceNumber, HIDRAW_NO_INTERFACE);

    auto device = NewDevice();
    ASSERT_EQ(device->Open(kVid, kPid), HIDSTAT_OK);
    EXPECT_EQ(device->Node(), "/dev/hidraw1");
    EXPECT_EQ(device->InputReportLength(), 64u);
    EXPECT_EQ(device->OutputReportLength(), 64u);
    device->Close();
    EXPECT_EQ(kernel->OpenDescriptors(), 0);
}

// The serial comes from HID_UNIQ as the kernel writes it (UTF-8), and the ids from the node itself.
TEST_F(HidrawDiscovery, SerialFromHidUniqAndIdsFromTheNode) {
    AddScene("SN-0042\xC3\xA9");
    HidrawEntry entry;
    ASSERT_EQ(HidrawReadEntry(*kernel, root, 1, entry), 0);
    EXPECT_EQ(entry.uniq, "SN-0042\xC3\xA9");
    EXPECT_EQ(entry.interfaceNumber, 0);

    const int fd = kernel->Open(root + "/dev/hidraw1", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    hidraw_devinfo info{};
    ASSERT_EQ(kernel->Ioctl(fd, HIDIOCGRAWINFO, &info), 0);
    EXPECT_EQ(static_cast<std::uint16_t>(info.vendor), kVid);
    EXPECT_EQ(static_cast<std::uint16_t>(info.product), kPid);
    kernel->Close(fd);
    EXPECT_EQ(OpenedDevice()->Node(), "/dev/hidraw1");
}

TEST_F(HidrawDiscovery, NoHidrawFolderMeansNoDeviceAtAll) {
    std::vector<int> numbers;
    EXPECT_EQ(HidrawListNumbers(*kernel, root, numbers), -ENOENT);
    EXPECT_EQ(NewDevice()->Open(kVid, kPid), HIDSTAT_NO_DEVICE);
}

// The C library's calls read the same tree from the same root; the nodes exist only in the model, so
// opening one finds nothing.
TEST_F(HidrawDiscovery, LibcCallsReadSysfsUnderTheirRoot) {
    AddScene("");
    HidrawUsbDev device(HidrawLibcSyscalls(), root, TARVO_READ_TIMEOUT_MS);
    EXPECT_EQ(device.Open(kVid, kPid), HIDSTAT_NO_DEVICE);
    EXPECT_EQ(device.OpenErrno(), ENOENT);
    const HidrawScan scan = HidrawListDevices(kVid, kPid, root);
    ASSERT_EQ(scan.devices.size(), 2u);
    EXPECT_EQ(scan.devices[1].entry.node, "/dev/hidraw2");
    EXPECT_EQ(scan.devices[1].access, HidrawAccess::Missing);
}

// --- report lengths -----------------------------------------------------------------------------------

struct LengthCase {
    friend std::ostream& operator<<(std::ostream& os, const LengthCase& c) { return os << c.name; }
    const char* name;
    Bytes descriptor;
    HidrawLayoutResult result;
    std::uint16_t input;  // kUntouched: not counted
    std::uint16_t output;
};

class ReportLengths : public HidrawTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReportLengths, CountedAsWindowsCountsThem) {
    const LengthCase& c = GetParam();
    sim::FakeHidrawNode node = Controller();
    node.descriptor = c.descriptor;
    kernel->AddNode(node);
    const int fd = kernel->Open(root + "/dev/hidraw0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    HidReportLayout layout;
    EXPECT_EQ(HidrawReadLayout(*kernel, fd, layout), c.result);
    if (c.result == HidrawLayoutResult::Ok) {
        EXPECT_EQ(layout.InputReportLength(), c.input);
        EXPECT_EQ(layout.OutputReportLength(), c.output);
    }
    kernel->Close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Hidraw, ReportLengths,
    ::testing::Values(
        LengthCase{"ControllerReportId3F", kControllerDescriptor, HidrawLayoutResult::Ok, 64, 64},
        // The boot keyboard: no report ids, so a 0 byte stands in front of its 8-byte input and
        // 1-byte output (5 LED bits and 3 of padding).
        LengthCase{
            "BootKeyboardWithoutIds",
            {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
             0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
             0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
             0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0},
            HidrawLayoutResult::Ok,
            9,
            2},
        // Several reports: the longest of each kind counts; a 255-byte feature report does not.
        LengthCase{"LongestReportOfEachKind",
                   {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x15, 0x00,
                    0x26, 0xFF, 0x00, 0x85, 0x01, 0x95, 0x07, 0x09, 0x01, 0x81, 0x02,  // in 1: 7
                    0x85, 0x02, 0x95, 0x1F, 0x09, 0x01, 0x81, 0x02,                    // in 2: 31
                    0x95, 0x3F, 0x09, 0x01, 0x91, 0x02,                                // out 2: 63
                    0x85, 0x03, 0x96, 0xFF, 0x00, 0x09, 0x01, 0xB1, 0x02, 0xC0},       // feature 3
                   HidrawLayoutResult::Ok,
                   32,
                   64},
        // A pushed state ends with its pop: 8 one-bit fields, then 63 bytes again.
        LengthCase{
            "PushAndPop",
            {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x3F, 0x75, 0x08, 0x95, 0x3F, 0xA4, 0x75, 0x01,
             0x95, 0x08, 0x09, 0x01, 0x81, 0x02, 0xB4, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0},
            HidrawLayoutResult::Ok,
            65,
            64},
        LengthCase{"LongItemSteppedOver",
                   {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
                    0x85, 0x3F, 0x75, 0x08, 0x95, 0x3F, 0x81, 0x02, 0x91, 0x02, 0xC0},
                   HidrawLayoutResult::Ok,
                   64,
                   64},
        LengthCase{
            "FeatureReportsOnly",
            {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x20, 0x09, 0x01, 0xB1, 0x02, 0xC0},
            HidrawLayoutResult::Ok,
            0,
            0},
        LengthCase{"ItemCutOffByTheEnd",
                   {0x06, 0x00, 0xFF, 0x85, 0x3F, 0x75, 0x08, 0x96, 0x3F},
                   HidrawLayoutResult::Malformed,
                   kUntouched,
                   kUntouched},
        LengthCase{"ReportIdZero",
                   {0x85, 0x00, 0x75, 0x08, 0x95, 0x3F, 0x81, 0x02},
                   HidrawLayoutResult::Malformed,
                   kUntouched,
                   kUntouched},
        LengthCase{"PopWithNothingPushed",
                   {0x75, 0x08, 0xB4, 0x95, 0x3F, 0x81, 0x02},
                   HidrawLayoutResult::Malformed,
                   kUntouched,
                   kUntouched}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HidrawTest, DescriptorOfAnUnpluggedDeviceCannotBeHad) {
    kernel->AddNode(Controller());
    const int fd = kernel->Open(root + "/dev/hidraw0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    kernel->Unplug(0);
    HidReportLayout layout;
    EXPECT_EQ(HidrawReadLayout(*kernel, fd, layout), HidrawLayoutResult::Unreadable);
    hidraw_devinfo info{};
    EXPECT_EQ(kernel->Ioctl(fd, HIDIOCGRAWINFO, &info), -ENODEV);
    EXPECT_EQ(NewDevice()->Open(kVid, kPid), HIDSTAT_NO_DEVICE);
    EXPECT_EQ(kernel->Close(fd), 0);
}

// --- sharing ----------------------------------------------------------------------------------------------

struct SharingCase {
    friend std::ostream& operator<<(std::ostream& os, const SharingCase& c) { return os << c.name; }
    const char* name;
    Holder holder;
    std::uint8_t open;     // what our open answers
    HidrawAccess listing;  // what the listing, with its shared lock, finds
};

class Sharing : public HidrawTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(Sharing, OurOpenIsExclusive) {
    const SharingCase& c = GetParam();
    kernel->AddNode(Controller());
    auto first = NewDevice();
    ASSERT_NO_FATAL_FAILURE(Take(c.holder, *first));

    auto second = NewDevice();
    EXPECT_EQ(second->Open(kVid, kPid), c.open);
    const int ours = first->IsOpen() + second->IsOpen();
    EXPECT_EQ(kernel->OpenDescriptors(), ours) << "a refused open leaves no descriptor behind";
    if (c.open != HIDSTAT_OK) {
        const HidrawScan scan = HidrawListDevices(kVid, kPid, root, *kernel);
        ASSERT_EQ(scan.devices.size(), 1u);
        EXPECT_EQ(scan.devices[0].access, c.listing);
    }
    second->Close();
    first->Close();

    // Once ours are closed and the other program has let go, the open succeeds.
    kernel->Release(0);
    EXPECT_EQ(NewDevice()->Open(kVid, kPid), HIDSTAT_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Hidraw, Sharing,
    ::testing::Values(SharingCase{"Nobody", Holder::Nobody, HIDSTAT_OK, HidrawAccess::Ok},
                      SharingCase{"AfterOurOpen", Holder::Ours, HIDSTAT_IN_USE, HidrawAccess::InUse},
                      SharingCase{"WhileOtherShares", Holder::OtherShared, HIDSTAT_IN_USE, HidrawAccess::Ok},
                      SharingCase{"WhileOtherExcludes", Holder::OtherExclusive, HIDSTAT_IN_USE,
                                  HidrawAccess::InUse}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HidrawTest, InterfaceHeldByAnotherProgramIsInUse) {
    kernel->AddNode(Controller());
    kernel->Hold(0, true);
    auto device = NewDevice();
    EXPECT_EQ(device->Open(kVid, kPid), HIDSTAT_IN_USE);
    EXPECT_EQ(device->IsOpen(), 0);
    kernel->Release(0);
    EXPECT_EQ(device->Open(kVid, kPid), HIDSTAT_OK);
    device->Close();
}

TEST_F(HidrawTest, OpenErrorsSayWhy) {
    sim::FakeHidrawNode denied = Controller();
    denied.accessDenied = true;
    kernel->AddNode(denied);
    auto device = NewDevice();
    EXPECT_EQ(device->Open(kVid, kPid), HIDSTAT_NO_DEVICE);
    EXPECT_EQ(device->OpenErrno(), EACCES);
    // A device whose reports do not fit the buffers is refused and let go again.
    sim::FakeHidrawNode small = Controller();
    small.descriptor = sim::FakeVendorReportDescriptor(kId, 64, 8);
    kernel->AddNode(small, 1);
    EXPECT_EQ(device->Open(kVid, kPid), HIDSTAT_OTHER);
    EXPECT_EQ(kernel->OpenDescriptors(), 0);
}

// --- listing and diagnosis for the console program ------------------------------------------------------

TEST_F(HidrawTest, ListsEachControllerWithNodeSerialAndInterface) {
    kernel->AddNode(Keyboard());
    kernel->AddNode(Controller("A1", 0));
    kernel->AddNode(Controller("B2", 1, 5));
    const HidrawScan scan = HidrawListDevices(kVid, kPid, root, *kernel);
    EXPECT_EQ(scan.problem, HidrawProblem::None);
    EXPECT_EQ(scan.hidrawCount, 3);
    ASSERT_EQ(scan.devices.size(), 2u);
    EXPECT_EQ(scan.devices[0].entry.node, "/dev/hidraw1");
    EXPECT_EQ(scan.devices[0].entry.uniq, "A1");
    EXPECT_EQ(scan.devices[0].entry.interfaceNumber, 0);
    EXPECT_EQ(scan.devices[0].access, HidrawAccess::Ok);
    EXPECT_EQ(scan.devices[1].entry.node, "/dev/hidraw2");
    EXPECT_EQ(scan.devices[1].entry.uniq, "B2");
    EXPECT_EQ(scan.devices[1].entry.interfaceNumber, 1);
    EXPECT_EQ(HidrawScanMessage(scan), "");
    EXPECT_EQ(kernel->OpenDescriptors(), 0) << "the listing closes what it tried";
}

enum class Scene { Nothing, KeyboardOnly, Denied, Held, DeniedAndUsable };

struct DiagnosisCase {
    friend std::ostream& operator<<(std::ostream& os, const DiagnosisCase& c) { return os << c.name; }
    const char* name;
    Scene scene;
    HidrawProblem problem;
    std::vector<const char*> says;
};

class Diagnosis : public HidrawTest, public ::testing::WithParamInterface<DiagnosisCase> {};

TEST_P(Diagnosis, TellsWhatIsWrongAndWhatToDo) {
    const DiagnosisCase& c = GetParam();
    if (c.scene != Scene::Nothing) kernel->AddNode(Keyboard());
    sim::FakeHidrawNode controller = Controller();
    controller.accessDenied = c.scene == Scene::Denied || c.scene == Scene::DeniedAndUsable;
    if (c.scene == Scene::Denied || c.scene == Scene::Held || c.scene == Scene::DeniedAndUsable)
        kernel->AddNode(controller);
    if (c.scene == Scene::DeniedAndUsable) kernel->AddNode(Controller("2"));
    if (c.scene == Scene::Held) kernel->Hold(1, true);

    const HidrawScan scan = HidrawListDevices(kVid, kPid, root, *kernel);
    EXPECT_EQ(scan.problem, c.problem);
    const std::string message = HidrawScanMessage(scan);
    EXPECT_EQ(message.empty(), c.says.empty()) << message;
    for (const char* part : c.says) EXPECT_NE(message.find(part), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Hidraw, Diagnosis,
    ::testing::Values(
        DiagnosisCase{"NoHidrawAtAll", Scene::Nothing, HidrawProblem::NoHidraw, {"no hidraw device at all"}},
        DiagnosisCase{"OnlyOtherDevices",
                      Scene::KeyboardOnly,
                      HidrawProblem::NoDevice,
                      {"no USB controller 04D9:8008", "1 hidraw"}},
        DiagnosisCase{"PermissionDenied",
                      Scene::Denied,
                      HidrawProblem::PermissionDenied,
                      {"permission denied on /dev/hidraw1", "70-drevik.rules"}},
        DiagnosisCase{
            "HeldByAnotherProgram", Scene::Held, HidrawProblem::InUse, {"/dev/hidraw1", "another program"}},
        DiagnosisCase{"OneUsableIsEnough", Scene::DeniedAndUsable, HidrawProblem::None, {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
