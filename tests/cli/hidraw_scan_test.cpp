// The USB controller's hidraw nodes as the console program lists them, and the line it shows when none
// can be used: against the model of the kernel's hidraw driver (tests/fakes/hidraw/), in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/posix/hidraw_scan.h"
#include "hidraw_fixture.h"

namespace {

using HidrawScanTest = HidrawTest;

TEST_F(HidrawScanTest, ListsEachControllerWithNodeSerialAndInterface) {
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

// The C library's calls read the same tree from the same root; the nodes exist only in the model, so
// opening one finds nothing.
TEST_F(HidrawScanTest, LibcCallsReadSysfsUnderTheirRoot) {
    AddScene("");
    const HidrawScan scan = HidrawListDevices(kVid, kPid, root);
    ASSERT_EQ(scan.devices.size(), 2u);
    EXPECT_EQ(scan.devices[1].entry.node, "/dev/hidraw2");
    EXPECT_EQ(scan.devices[1].access, HidrawAccess::Missing);
}

// --- sharing ----------------------------------------------------------------------------------------------

struct ListingCase {
    friend std::ostream& operator<<(std::ostream& os, const ListingCase& c) { return os << c.name; }
    const char* name;
    Holder holder;
    HidrawAccess listing;  // what the listing, with its shared lock, finds
};

class ListingSharing : public HidrawTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingSharing, SeesOnlyExclusiveHolders) {
    const ListingCase& c = GetParam();
    kernel->AddNode(Controller());
    auto ours = NewDevice();
    ASSERT_NO_FATAL_FAILURE(Take(c.holder, *ours));
    const HidrawScan scan = HidrawListDevices(kVid, kPid, root, *kernel);
    ASSERT_EQ(scan.devices.size(), 1u);
    EXPECT_EQ(scan.devices[0].access, c.listing);
    ours->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Hidraw, ListingSharing,
    ::testing::Values(ListingCase{"Nobody", Holder::Nobody, HidrawAccess::Ok},
                      ListingCase{"AfterOurOpen", Holder::Ours, HidrawAccess::InUse},
                      ListingCase{"WhileOtherShares", Holder::OtherShared, HidrawAccess::Ok},
                      ListingCase{"WhileOtherExcludes", Holder::OtherExclusive, HidrawAccess::InUse}),
    [](const auto& p) { return std::string(p.param.name); });

// --- diagnosis --------------------------------------------------------------------------------------------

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
