// Finding the controller through hidraw: the nodes sysfs lists in node order, serials and ids, report
// lengths from report descriptors, and exclusive opens. The listing the console program shows is tested
// with the console program (tests/cli/hidraw_scan_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "hid/linux/hidraw_devices.h"
#include "hidraw_fixture.h"

namespace {

// Fills the length fields of rows whose descriptor is malformed. ReportLengths compares lengths
// only when the result is Ok, so this value is not checked against anything.
constexpr std::uint16_t kUntouched = 0xBEEF;

// --- enumeration ------------------------------------------------------------------------------------------

using HidrawDiscovery = HidrawTest;

TEST_F(HidrawDiscovery, OpensTheFirstControllerNodeInNodeOrder) {
    AddScene("");
    std::vector<int> numbers;
    ASSERT_EQ(HidrawListNumbers(*kernel, root, numbers), 0);
    // The numbers must be sorted as numbers. Sorted as text, hidraw10 would come before hidraw2
    // and the order would be 0, 1, 10, 2.
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 10}));
    HidrawEntry touchpad;
    ASSERT_EQ(HidrawReadEntry(*kernel, root, 10, touchpad), 0);
    EXPECT_EQ(touchpad.vendorId, 0x04F3);
    EXPECT_EQ(touchpad.interfaceNumber, HIDRAW_NO_INTERFACE);

    auto device = NewDevice();
    ASSERT_EQ(device->Open(kVid, kPid), HIDSTAT_OK);
    // Both hidraw1 and hidraw2 carry the controller's ids, and the lower number wins. hidraw0 is
    // passed over because it is the keyboard, with another vendor id.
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
    // The kernel declares these fields as signed 16-bit numbers. Without the cast the product id
    // 0x8008 would be read as -32760 and not equal 32776, although the bits are the same.
    EXPECT_EQ(static_cast<std::uint16_t>(info.vendor), kVid);
    EXPECT_EQ(static_cast<std::uint16_t>(info.product), kPid);
    kernel->Close(fd);
    EXPECT_EQ(OpenedDevice()->Node(), "/dev/hidraw1");
}

TEST_F(HidrawDiscovery, NoHidrawFolderMeansNoDeviceAtAll) {
    std::vector<int> numbers;
    // The system-call layer reports failures as negative errno values. Open turns this one into
    // the same status as a tree without a matching node, so callers need no special case for a
    // system without hidraw.
    EXPECT_EQ(HidrawListNumbers(*kernel, root, numbers), -ENOENT);
    EXPECT_EQ(NewDevice()->Open(kVid, kPid), HIDSTAT_NO_DEVICE);
}

// The C library's calls read the same tree from the same root; the nodes exist only in the model, so
// opening one finds nothing.
TEST_F(HidrawDiscovery, LibcCallsReadSysfsUnderTheirRoot) {
    AddScene("");
    HidrawUsbDev device(HidrawLibcSyscalls(), root, TARVO_READ_TIMEOUT_MS);
    EXPECT_EQ(device.Open(kVid, kPid), HIDSTAT_NO_DEVICE);
    // OpenErrno is positive, unlike the negative results of the listing and the kernel calls.
    // ENOENT shows that the search got as far as opening a node that sysfs lists but that does not
    // exist under this root.
    EXPECT_EQ(device.OpenErrno(), ENOENT);
}

// --- report lengths -----------------------------------------------------------------------------------

struct LengthCase {
    friend std::ostream& operator<<(std::ostream& os, const LengthCase& c) { return os << c.name; }
    const char* name;
    Bytes descriptor;
    // The two lengths below mean something only when this is Ok.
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
    // AddNode without a number made this node hidraw0, the first one in an empty model.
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

// A length is the data bytes plus one for the report id, or for the 0 byte in its place: 63 + 1 =
// 64 for the controller. PushAndPop adds up its input fields: 8 bits make 1 byte, then 63 bytes,
// plus the id, which is 65. With feature reports alone both lengths are 0, not 1, and the result
// is still Ok. ItemCutOffByTheEnd stops inside an item: 0x96 announces two data bytes and one
// follows.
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
    // The descriptor was opened before the unplugging and stays a valid number afterwards:
    // requests on it fail with -ENODEV, but it must still be closed, and closing it succeeds.
    kernel->Unplug(0);
    HidReportLayout layout;
    // Unreadable is kept apart from Malformed: the descriptor could not be fetched, which says
    // nothing about its content.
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
    std::uint8_t open;  // what our open answers
};

class Sharing : public HidrawTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(Sharing, OurOpenIsExclusive) {
    const SharingCase& c = GetParam();
    kernel->AddNode(Controller());
    auto first = NewDevice();
    // Take contains an ASSERT, which leaves only Take itself when it fails. The macro around it
    // stops this test as well, so the checks below do not run on a scene that was not set up.
    ASSERT_NO_FATAL_FAILURE(Take(c.holder, *first));

    auto second = NewDevice();
    EXPECT_EQ(second->Open(kVid, kPid), c.open);
    // IsOpen gives 0 or 1, so the sum is the number of descriptors we should hold: 0 + 1 for
    // Nobody, 1 + 0 for AfterOurOpen, and 0 for the two cases where another program holds the
    // node.
    const int ours = first->IsOpen() + second->IsOpen();
    EXPECT_EQ(kernel->OpenDescriptors(), ours) << "a refused open leaves no descriptor behind";
    second->Close();
    first->Close();

    // Once ours are closed and the other program has let go, the open succeeds.
    kernel->Release(0);
    EXPECT_EQ(NewDevice()->Open(kVid, kPid), HIDSTAT_OK);
}

// A shared lock of another program is enough to refuse us, because our open asks for the node
// exclusively. Our own first open blocks the second in the same way, even within one process.
INSTANTIATE_TEST_SUITE_P(
    Hidraw, Sharing,
    ::testing::Values(SharingCase{"Nobody", Holder::Nobody, HIDSTAT_OK},
                      SharingCase{"AfterOurOpen", Holder::Ours, HIDSTAT_IN_USE},
                      SharingCase{"WhileOtherShares", Holder::OtherShared, HIDSTAT_IN_USE},
                      SharingCase{"WhileOtherExcludes", Holder::OtherExclusive, HIDSTAT_IN_USE}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HidrawTest, InterfaceHeldByAnotherProgramIsInUse) {
    kernel->AddNode(Controller());
    kernel->Hold(0, true);
    auto device = NewDevice();
    EXPECT_EQ(device->Open(kVid, kPid), HIDSTAT_IN_USE);
    EXPECT_EQ(device->IsOpen(), 0);
    EXPECT_EQ(device->FailedNode(), "/dev/hidraw0") << "the node that is held, for the user's message";
    EXPECT_EQ(kernel->OpenDescriptors(), 0);
    kernel->Release(0);
    // The same object is used again: a refused open leaves it ready for another try once the node
    // is free.
    EXPECT_EQ(device->Open(kVid, kPid), HIDSTAT_OK);
    device->Close();
}

TEST_F(HidrawTest, OpenErrorsSayWhy) {
    sim::FakeHidrawNode denied = Controller();
    denied.accessDenied = true;
    kernel->AddNode(denied);
    auto device = NewDevice();
    EXPECT_EQ(device->Open(kVid, kPid), HIDSTAT_NO_DEVICE);
    // The status is the same as for a missing device, so the errno is what tells a user without
    // permission from a user without a controller.
    EXPECT_EQ(device->OpenErrno(), EACCES);
    // A device whose reports do not fit the buffers is refused and let go again.
    sim::FakeHidrawNode small = Controller();
    // One report length is the usual 64 and the other is 8, while the ids still match, so the node
    // is refused for its lengths and not passed over as a different device.
    small.descriptor = sim::FakeVendorReportDescriptor(kId, 64, 8);
    kernel->AddNode(small, 1);
    // The denied hidraw0 is still there. The search goes on past it to hidraw1, and the answer
    // changes from HIDSTAT_NO_DEVICE to HIDSTAT_OTHER because that node could be opened but not
    // used.
    EXPECT_EQ(device->Open(kVid, kPid), HIDSTAT_OTHER);
    EXPECT_EQ(kernel->OpenDescriptors(), 0);
}

}  // namespace
