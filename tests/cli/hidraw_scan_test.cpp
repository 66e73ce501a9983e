// The USB controller's hidraw nodes as the console program lists them, and the line it shows when none
// can be used: against the model of the kernel's hidraw driver (tests/fakes/hidraw/), in virtual time. And
// a node that another program holds, met by the whole program on the kernel's own flock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/posix/hidraw_scan.h"
#include "cli_fixture.h"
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

// --- a node another program holds, met by the program
// -------------------------------------------------------

namespace cli_test {
namespace {

// The program on the C library's calls, on a system root of the test's own: the model writes the sysfs
// entries of the controller's node, and the node itself is a plain file, which open and flock treat as
// they treat a device node. Another program's lock is a real flock on an open file of the test's own. A
// shared lock of another program passes the listing (which looks with a shared lock) and is met by the
// open; an exclusive one is met by the listing. Either way the controller is busy and nothing is written.
struct HeldCase {
    friend std::ostream& operator<<(std::ostream& os, const HeldCase& c) { return os << c.name; }
    const char* name;
    int lock;
};

class HidrawHeld : public CliTest, public ::testing::WithParamInterface<HeldCase> {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        m_root = Path("system");
        fs::create_directories(m_root);
        sim::FakeHidrawKernel sysfs(m_root);
        sim::FakeHidrawNode controller;
        controller.interfaceNumber = 0;
        ASSERT_EQ(sysfs.AddNode(controller, 1), 1);
        fs::create_directories(m_root + "/dev");
        std::ofstream(m_root + "/dev/hidraw1").close();
        ::setenv("DREVIK_SYS_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("DREVIK_SYS_ROOT");
        CliTest::TearDown();
    }
    std::string Node() const { return m_root + "/dev/hidraw1"; }

    std::string m_root;
};

TEST_P(HidrawHeld, IsBusyAndSentNothing) {
    const int holder = ::open(Node().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, GetParam().lock | LOCK_NB), 0);
    const std::string image = Write("fw.bin", Image(4096));

    const CliRun run = Run({"--transport", "usb", "update", image, "--yes", "--json"});
    EXPECT_EQ(run.code, EXIT_BUSY) << run.out << run.err;
    EXPECT_EQ(At(Document(run), "/error/code"), "busy");
    EXPECT_NE(run.err.find("/dev/hidraw1 is held by another program"), std::string::npos) << run.err;
    EXPECT_EQ(fs::file_size(Node()), 0u) << "not one report went to the held node";

    // Let go, the node is the program's to open: this one is no hidraw node (HIDIOCGRAWINFO fails on a
    // plain file), so no controller is found, and the program is not held up by a lock of its own.
    ::close(holder);
    const CliRun free = Run({"--transport", "usb", "update", image, "--yes", "--json"});
    EXPECT_EQ(free.code, EXIT_NO_DEVICE) << free.out << free.err;
    EXPECT_EQ(fs::file_size(Node()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cli, HidrawHeld,
                         ::testing::Values(HeldCase{"Shared", LOCK_SH}, HeldCase{"Exclusive", LOCK_EX}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace cli_test
