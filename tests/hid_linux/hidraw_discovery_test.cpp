// Finding the controller through hidraw: the layer's paths for the nodes sysfs lists, serials and ids,
// report lengths from report descriptors, exclusive opens, and the listing the console program shows.
#include <gtest/gtest.h>

#include <cstring>

#include "hid/linux/hidraw_devices.h"
#include "hidraw_fixture.h"

namespace {

// The layer's path of the controller at hidraw0.
constexpr const char16_t* kNode0 = u"\\\\?\\hid#vid_04d9&pid_8008&mi_00#0#/dev/hidraw0";
constexpr std::uint16_t kUntouched = 0xBEEF;

// --- enumeration ------------------------------------------------------------------------------------------

class HidrawDiscovery : public HidrawTest {
  protected:
    // A keyboard, the controller's two interfaces (one USB device), and a touchpad on I2C with a node
    // number of two digits, so that directory order and number order differ.
    void AddScene(const std::string& serial) {
        kernel->AddNode(Keyboard(), 0);
        kernel->AddNode(Controller(serial, 0, 3), 1);
        kernel->AddNode(Controller(serial, 1, 3), 2);
        sim::FakeHidrawNode touchpad;
        touchpad.bus = 0x0018;
        touchpad.vendorId = 0x04F3;
        touchpad.productId = 0x3098;
        touchpad.interfaceNumber = sim::kFakeNotUsb;
        kernel->AddNode(touchpad, 10);
    }
};

TEST_F(HidrawDiscovery, PathsCarryIdsInterfaceAndNodeInNodeOrder) {
    AddScene("");
    const std::u16string expected[] = {
        u"\\\\?\\hid#vid_046d&pid_c31c&mi_00#0#/dev/hidraw0",
        u"\\\\?\\hid#vid_04d9&pid_8008&mi_00#1#/dev/hidraw1",
        u"\\\\?\\hid#vid_04d9&pid_8008&mi_01#2#/dev/hidraw2",
        u"\\\\?\\hid#vid_04f3&pid_3098#10#/dev/hidraw10",
    };
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::u16string path;
        ASSERT_EQ(primitives->GetInterfacePath(i, path), HidEnumResult::Found) << i;
        EXPECT_EQ(path, expected[i]) << i;
    }
    std::u16string path;
    EXPECT_EQ(primitives->GetInterfacePath(4, path), HidEnumResult::NoInterface);

    // The layer finds the controller's two interfaces, reads "&mi_01" where it looks for the interface
    // number, and so counts one device (both interfaces have the same empty serial).
    EXPECT_EQ(HidCountDevices(kVid, kPid, 1), 2u);
    HidSerialEntry table[HID_MAX_SERIALS] = {};
    EXPECT_EQ(HidGetSerialList(kVid, kPid, table, HID_MAX_SERIALS), 1u);

    auto context = NewContext();
    ASSERT_EQ(HidOpenDevice(*context, kVid, kPid, 0, "", 1, 1), HIDSTAT_OK);
    EXPECT_EQ(context->wInputReportLength, 64);
    EXPECT_EQ(context->wOutputReportLength, 64);
    EXPECT_EQ(HidCloseDevice(*context), HIDSTAT_OK);
    EXPECT_EQ(kernel->OpenDescriptors(), 0);
}

TEST_F(HidrawDiscovery, SerialFromHidUniqAndIdsFromTheNode) {
    AddScene("SN-0042\xC3\xA9");
    std::u16string path;
    ASSERT_EQ(primitives->GetInterfacePath(1, path), HidEnumResult::Found);
    std::uint32_t error = 1;
    HANDLE device = primitives->OpenPath(path.c_str(), false, error);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, 0u);

    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    ASSERT_TRUE(primitives->GetAttributes(device, vid, pid));
    EXPECT_EQ(vid, kVid);
    EXPECT_EQ(pid, kPid);

    char16_t serial[40];
    ASSERT_TRUE(primitives->GetSerialNumberString(device, serial, sizeof serial));
    EXPECT_EQ(std::u16string(serial), u"SN-0042\u00E9");
    // A buffer the serial does not fit holds its first units, unterminated, as the class driver leaves it.
    char16_t cut[4] = {u'x', u'x', u'x', u'x'};
    ASSERT_TRUE(primitives->GetSerialNumberString(device, cut, 3 * sizeof(char16_t)));
    EXPECT_EQ(std::u16string(cut, 4), u"SN-x");

    // The layer picks the device by that serial, converted to the console's UTF-8.
    auto context = NewContext();
    EXPECT_EQ(HidOpenDevice(*context, kVid, kPid, 0, "SN-0042\xC3\xA9", 2, 1), HIDSTAT_OK);
    EXPECT_EQ(HidCloseDevice(*context), HIDSTAT_OK);
    EXPECT_TRUE(primitives->CloseHandle(device));
}

TEST_F(HidrawDiscovery, NoHidrawFolderMeansNoInterfaceAtAll) {
    std::u16string path;
    EXPECT_EQ(primitives->GetInterfacePath(0, path), HidEnumResult::NoInterface);
    EXPECT_EQ(HidCountDevices(kVid, kPid, 1), 0u);
}

// The process's primitives over the C library read the same tree from the same root; the nodes exist only
// in the model, so opening one finds nothing.
TEST_F(HidrawDiscovery, InstalledPrimitivesReadSysfsUnderTheirRoot) {
    AddScene("");
    HidPrimitives& installed = HidUseHidraw(root);
    EXPECT_EQ(&HidSystemPrimitives(), &installed);
    std::u16string path;
    ASSERT_EQ(installed.GetInterfacePath(2, path), HidEnumResult::Found);
    EXPECT_EQ(path, u"\\\\?\\hid#vid_04d9&pid_8008&mi_01#2#/dev/hidraw2");
    std::uint32_t error = 0;
    EXPECT_EQ(installed.OpenPath(path.c_str(), false, error), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

// --- report lengths -----------------------------------------------------------------------------------

struct LengthCase {
    friend std::ostream& operator<<(std::ostream& os, const LengthCase& c) { return os << c.name; }
    const char* name;
    Bytes descriptor;
    HidCapsResult result;
    std::uint16_t input;
    std::uint16_t output;
};

class ReportLengths : public HidrawTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReportLengths, CountedAsWindowsCountsThem) {
    const LengthCase& c = GetParam();
    sim::FakeHidrawNode node = Controller();
    node.descriptor = c.descriptor;
    kernel->AddNode(node);
    std::uint32_t error = 0;
    HANDLE device = primitives->OpenPath(kNode0, false, error);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::uint16_t input = kUntouched;
    std::uint16_t output = kUntouched;
    EXPECT_EQ(primitives->GetCaps(device, input, output), c.result);
    EXPECT_EQ(input, c.input);
    EXPECT_EQ(output, c.output);
    primitives->CloseHandle(device);
}

INSTANTIATE_TEST_SUITE_P(
    Hidraw, ReportLengths,
    ::testing::Values(LengthCase{"ControllerReportId3F", kControllerDescriptor, HidCapsResult::Ok, 64, 64},
                      // The boot keyboard: no report ids, so a 0 byte stands in front of its 8-byte input and
                      // 1-byte output (5 LED bits and 3 of padding).
                      LengthCase{
                          "BootKeyboardWithoutIds",
                          {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
                           0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
                           0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91,
                           0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
                           0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0},
                          HidCapsResult::Ok,
                          9,
                          2},
                      // Several reports: the longest of each kind counts; a 255-byte feature report does not.
                      LengthCase{"LongestReportOfEachKind",
                                 {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x15, 0x00, 0x26,
                                  0xFF, 0x00, 0x85, 0x01, 0x95, 0x07, 0x09, 0x01, 0x81, 0x02,   // in 1: 7
                                  0x85, 0x02, 0x95, 0x1F, 0x09, 0x01, 0x81, 0x02,               // in 2: 31
                                  0x95, 0x3F, 0x09, 0x01, 0x91, 0x02,                           // out 2: 63
                                  0x85, 0x03, 0x96, 0xFF, 0x00, 0x09, 0x01, 0xB1, 0x02, 0xC0},  // feature 3
                                 HidCapsResult::Ok,
                                 32,
                                 64},
                      // A pushed state ends with its pop: 8 one-bit fields, then 63 bytes again.
                      LengthCase{"PushAndPop",
                                 {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x3F, 0x75, 0x08,
                                  0x95, 0x3F, 0xA4, 0x75, 0x01, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02,
                                  0xB4, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0},
                                 HidCapsResult::Ok,
                                 65,
                                 64},
                      LengthCase{"LongItemSteppedOver",
                                 {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
                                  0x85, 0x3F, 0x75, 0x08, 0x95, 0x3F, 0x81, 0x02, 0x91, 0x02, 0xC0},
                                 HidCapsResult::Ok,
                                 64,
                                 64},
                      LengthCase{"FeatureReportsOnly",
                                 {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x20, 0x09,
                                  0x01, 0xB1, 0x02, 0xC0},
                                 HidCapsResult::Ok,
                                 0,
                                 0},
                      LengthCase{"ItemCutOffByTheEnd",
                                 {0x06, 0x00, 0xFF, 0x85, 0x3F, 0x75, 0x08, 0x96, 0x3F},
                                 HidCapsResult::CapsFailed,
                                 kUntouched,
                                 kUntouched},
                      LengthCase{"ReportIdZero",
                                 {0x85, 0x00, 0x75, 0x08, 0x95, 0x3F, 0x81, 0x02},
                                 HidCapsResult::CapsFailed,
                                 kUntouched,
                                 kUntouched},
                      LengthCase{"PopWithNothingPushed",
                                 {0x75, 0x08, 0xB4, 0x95, 0x3F, 0x81, 0x02},
                                 HidCapsResult::CapsFailed,
                                 kUntouched,
                                 kUntouched}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HidrawTest, DescriptorOfAnUnpluggedDeviceCannotBeHad) {
    kernel->AddNode(Controller());
    std::uint32_t error = 0;
    HANDLE device = primitives->OpenPath(kNode0, false, error);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    kernel->Unplug(0);
    std::uint16_t input = kUntouched;
    std::uint16_t output = kUntouched;
    EXPECT_EQ(primitives->GetCaps(device, input, output), HidCapsResult::NoPreparsedData);
    EXPECT_EQ(input, kUntouched);
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    EXPECT_FALSE(primitives->GetAttributes(device, vid, pid));
    char16_t serial[8];
    EXPECT_FALSE(primitives->GetSerialNumberString(device, serial, sizeof serial));
    EXPECT_EQ(primitives->OpenPath(kNode0, false, error), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(primitives->CloseHandle(device));
}

// --- sharing ----------------------------------------------------------------------------------------------

enum class Holder { OursShared, OursExclusive, OtherShared, OtherExclusive };

struct SharingCase {
    friend std::ostream& operator<<(std::ostream& os, const SharingCase& c) { return os << c.name; }
    const char* name;
    Holder holder;
    bool exclusive;
    std::uint32_t error;
};

class Sharing : public HidrawTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(Sharing, ExclusiveOpensExcludeEveryOther) {
    const SharingCase& c = GetParam();
    kernel->AddNode(Controller());
    const char16_t* path = kNode0;
    HANDLE first = INVALID_HANDLE_VALUE;
    std::uint32_t error = 0;
    if (c.holder == Holder::OursShared || c.holder == Holder::OursExclusive) {
        first = primitives->OpenPath(path, c.holder == Holder::OursExclusive, error);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
    } else {
        kernel->Hold(0, c.holder == Holder::OtherExclusive);
    }

    HANDLE second = primitives->OpenPath(path, c.exclusive, error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.error == 0);
    const int ours = (first != INVALID_HANDLE_VALUE ? 1 : 0) + (second != INVALID_HANDLE_VALUE ? 1 : 0);
    EXPECT_EQ(kernel->OpenDescriptors(), ours) << "a refused open leaves no descriptor behind";
    if (second != INVALID_HANDLE_VALUE) primitives->CloseHandle(second);
    if (first != INVALID_HANDLE_VALUE) primitives->CloseHandle(first);

    // Once ours are closed and the other program has let go, an exclusive open succeeds.
    kernel->Release(0);
    HANDLE again = primitives->OpenPath(path, true, error);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    primitives->CloseHandle(again);
}

constexpr std::uint32_t kShared = ERROR_SHARING_VIOLATION;

INSTANTIATE_TEST_SUITE_P(
    Hidraw, Sharing,
    ::testing::Values(SharingCase{"ExclusiveAfterOurShared", Holder::OursShared, true, kShared},
                      SharingCase{"SharedAfterOurExclusive", Holder::OursExclusive, false, kShared},
                      SharingCase{"ExclusiveAfterOurExclusive", Holder::OursExclusive, true, kShared},
                      SharingCase{"SharedAfterOurShared", Holder::OursShared, false, 0},
                      SharingCase{"ExclusiveWhileOtherShares", Holder::OtherShared, true, kShared},
                      SharingCase{"SharedWhileOtherShares", Holder::OtherShared, false, 0},
                      SharingCase{"SharedWhileOtherExcludes", Holder::OtherExclusive, false, kShared}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HidrawTest, InterfaceHeldByAnotherProgramIsInUse) {
    kernel->AddNode(Controller());
    kernel->Hold(0, true);
    auto context = NewContext();
    EXPECT_EQ(HidOpenDevice(*context, kVid, kPid, 0, "", 1, 1), HIDSTAT_IN_USE);
    EXPECT_EQ(HidCountDevices(kVid, kPid, 1), 1u) << "held, but present";
    kernel->Release(0);
    EXPECT_EQ(HidOpenDevice(*context, kVid, kPid, 0, "", 1, 1), HIDSTAT_OK);
    EXPECT_EQ(HidCloseDevice(*context), HIDSTAT_OK);
}

TEST_F(HidrawTest, OpenErrorsSayWhy) {
    sim::FakeHidrawNode denied = Controller();
    denied.accessDenied = true;
    kernel->AddNode(denied);
    std::uint32_t error = 0;
    EXPECT_EQ(primitives->OpenPath(kNode0, false, error), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(primitives->OpenPath(u"\\\\?\\hid#vid_04d9&pid_8008&mi_00#0#/dev/hidraw7", false, error),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    // Only paths of our form name a node: a bare node or a path to elsewhere is not one.
    for (const char16_t* other : {u"/dev/hidraw0", u"\\\\?\\hid#vid_04d9&pid_8008#0#/etc/passwd"}) {
        EXPECT_EQ(primitives->OpenPath(other, false, error), INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    }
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
    EXPECT_EQ(scan.devices[0].path, u"\\\\?\\hid#vid_04d9&pid_8008&mi_00#1#/dev/hidraw1");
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
