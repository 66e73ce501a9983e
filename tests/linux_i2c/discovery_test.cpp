// Discovery and selection against a sysfs tree in a temporary folder, with the nodes served by the fake
// kernel.
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/i2cdev/fake_kernel.h"
#include "link/linux/i2c_discovery.h"
#include "fakes/i2cdev/sysfs_tree.h"

namespace {

// Two NVIDIA GPUs with several ports (bus numbers not in PCI order; the first GPU's names end in two
// newlines, as NVIDIA's driver writes them since 580.65.06), nouveau's adapter on a third NVIDIA GPU, the
// chipset's SMBus controller with a memory module on it, and an adapter whose name points at another GPU
// than its parent. Every adapter has a node; port 1 of the second GPU refuses to open.
class DiscoveryTest : public testing::Test {
  protected:
    // The body runs after all members are constructed, so tree and kernel can be filled here. The
    // adapters are added in plain bus number order; the tests then check that results follow PCI
    // address and port instead.
    DiscoveryTest() {
        const auto gpu1 = tree.AddPciDevice("0000:00:01.0", "0000:01:00.0", 0x10de, 0x2484, 0x1458, 0x404b);
        const auto gpu2 = tree.AddPciDevice("0000:00:03.0", "0000:02:00.0", 0x10de, 0x2204, 0x1462, 0x3881);
        const auto gpu3 = tree.AddPciDevice("0000:00:1c.0", "0000:03:00.0", 0x10de, 0x1b80, 0x10de, 0x119e);
        const auto chipset = tree.AddPciDevice("", "0000:00:1f.4", 0x8086, 0xa323, 0x1458, 0x5001);
        // Buses 1 and 2 hang on the second GPU and buses 3 and 4 on the first, where bus 3 is port
        // 2 and bus 4 is port 1. Sorted by PCI address and then port the buses therefore come out
        // as 4, 3, 1, 2, which no ordering by bus number could give.
        tree.AddAdapter(gpu2, 1, "NVIDIA i2c adapter 1 at 2:00.0");
        tree.AddAdapter(gpu2, 2, "NVIDIA i2c adapter 2 at 2:00.0");
        // The newlines must be gone before the name is parsed: ParseNvidiaAdapterName refuses a
        // name with a trailing newline, yet buses 3 and 4 are expected among the candidates.
        tree.AddAdapter(gpu1, 3, "NVIDIA i2c adapter 2 at 1:00.0", "\n\n");
        tree.AddAdapter(gpu1, 4, "NVIDIA i2c adapter 1 at 1:00.0", "\n\n");
        tree.AddAdapter(chipset, 5, "SMBus I801 adapter at efa0");
        tree.AddClient(chipset, 5, "5-0050");
        tree.AddAdapter(gpu3, 6, "nvkm-0000:03:00.0-bus-0005");
        // The parent is gpu1 at 0000:01:00.0 while the name says 7:00.0, an address no device in
        // this tree has. Only a comparison of the name with the parent can turn this adapter down,
        // since its name parses well.
        tree.AddAdapter(gpu1, 7, "NVIDIA i2c adapter 4 at 7:00.0");
        // One simulated adapter stands behind all seven nodes, so a transfer on whichever bus
        // would show up in the same controller's count.
        for (unsigned bus = 1; bus <= 7; ++bus) kernel.AddNode(tree.Node(bus), &adapter);
        // Bus 1 is port 1 of the second GPU. The refusal must leave it a candidate with its access
        // error recorded, not drop it from the list.
        kernel.DenyOpen(tree.Node(1), EACCES);
        tree.AddNvidiaModule("595.45.04");
    }

    // Both paths are the temporary tree's root and the nodes are opened through the fake kernel,
    // so the result depends on what the constructor set up and not on the GPUs of the machine
    // running the test.
    I2cDiscovery Discover() { return DiscoverI2cAdapters({tree.Root(), tree.Root()}, kernel); }

    SysfsTree tree;
    // Declared before adapter, which is built from it: members are constructed in declaration
    // order and destroyed in reverse.
    sim::Controller controller;
    sim::I2cDevAdapter adapter{controller};
    FakeKernel kernel;
};

// Checks one discovery from all sides: the accepted adapters and their order, the reasons for the
// rejected ones, the traces the probing left in the fake kernel, and the grouping by GPU built on
// top.
TEST_F(DiscoveryTest, FindsTheNvidiaDriversAdaptersAndProbesOnlyThem) {
    const I2cDiscovery found = Discover();

    // One node that cannot be opened is no problem of the discovery as a whole; the EACCES of bus
    // 1 appears only in that candidate's access field.
    EXPECT_EQ(found.problem, DiscoveryProblem::None);
    EXPECT_FALSE(found.error.Failed());
    EXPECT_TRUE(found.nvidia.loaded);
    EXPECT_EQ(found.nvidia.version, "595.45.04");
    struct Expected {
        unsigned bus, port;
        const char* pci;
        PciIds ids;
        I2cErrorKind access;
        // The mask from the adapter's I2C_FUNCS; it stays 0 for the refused node, because an
        // adapter can only be asked through an open descriptor.
        unsigned long functionality;
    };
    // Ordered by PCI address, then port. The loop below compares by position, so the order is part
    // of what is tested.
    const std::vector<Expected> expected = {
        {4, 1, "0000:01:00.0", {0x10de, 0x2484, 0x1458, 0x404b}, I2cErrorKind::None, 0x0F7F0001},
        {3, 2, "0000:01:00.0", {0x10de, 0x2484, 0x1458, 0x404b}, I2cErrorKind::None, 0x0F7F0001},
        {1, 1, "0000:02:00.0", {0x10de, 0x2204, 0x1462, 0x3881}, I2cErrorKind::Permission, 0},
        {2, 2, "0000:02:00.0", {0x10de, 0x2204, 0x1462, 0x3881}, I2cErrorKind::None, 0x0F7F0001},
    };
    // An ASSERT, as the loop indexes candidates by the length of expected and would read past the
    // end of a shorter list.
    ASSERT_EQ(found.candidates.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const I2cCandidate& c = found.candidates[i];
        EXPECT_EQ(c.devPath, tree.Node(expected[i].bus));
        EXPECT_EQ(c.busNumber, expected[i].bus);
        EXPECT_EQ(c.port, expected[i].port);
        EXPECT_EQ(c.pciAddress, expected[i].pci);
        EXPECT_EQ(c.ids.vendor, expected[i].ids.vendor);
        EXPECT_EQ(c.ids.device, expected[i].ids.device);
        EXPECT_EQ(c.ids.subsystemVendor, expected[i].ids.subsystemVendor);
        EXPECT_EQ(c.ids.subsystemDevice, expected[i].ids.subsystemDevice);
        EXPECT_EQ(c.access.kind, expected[i].access) << c.access.message;
        EXPECT_EQ(c.functionality, expected[i].functionality);
    }
    EXPECT_EQ(found.candidates[0].name, "NVIDIA i2c adapter 1 at 1:00.0");
    // Candidate 2 is bus 1, the one whose open was denied; its message has to point the user to
    // the udev rule.
    EXPECT_NE(found.candidates[2].access.message.find("70-drevik.rules"), std::string::npos);

    // The rejected adapters are expected in bus number order, 5, 6, 7, each with a reason of its
    // own.
    ASSERT_EQ(found.skipped.size(), 3u);
    EXPECT_EQ(found.skipped[0].busNumber, 5u);
    EXPECT_EQ(found.skipped[0].name, "SMBus I801 adapter at efa0");
    EXPECT_NE(found.skipped[0].reason.find("not an adapter of the NVIDIA driver"), std::string::npos);
    EXPECT_EQ(found.skipped[1].busNumber, 6u);
    // This adapter's parent is an NVIDIA GPU too (vendor 0x10de), so the vendor ID alone cannot
    // decide; the name shows whose adapter it is.
    EXPECT_NE(found.skipped[1].reason.find("nouveau"), std::string::npos);
    EXPECT_EQ(found.skipped[2].busNumber, 7u);
    // The bus number from the name is padded to two digits, 7:00.0 becoming 07:00.0, and has no
    // domain because the driver's name carries none.
    EXPECT_EQ(found.skipped[2].reason, "its name says 07:00.0 but its parent device is 0000:01:00.0");

    // Only the candidates were opened (read-write), and every probe closed its node again.
    EXPECT_EQ(kernel.Opened(),
              (std::vector<std::string>{tree.Node(4), tree.Node(3), tree.Node(1), tree.Node(2)}));
    // O_ACCMODE masks out other open flags, so only the access mode is compared.
    for (int flags : kernel.OpenFlags()) EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(kernel.OpenDescriptors(), 0u);
    // Probing must stay off the wire: opening a node and asking for its functionality needs no
    // transfer to the controller.
    EXPECT_EQ(controller.TransferCount(), 0);

    // Four candidates become two GPUs, which keep the order by PCI address.
    const std::vector<NvidiaGpu> gpus = GroupByGpu(found);
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].pciAddress, "0000:01:00.0");
    ASSERT_NE(gpus[0].ControllerAdapter(), nullptr);
    EXPECT_EQ(gpus[0].ControllerAdapter()->busNumber, 4u);
    EXPECT_EQ(gpus[1].pciAddress, "0000:02:00.0");
    ASSERT_NE(gpus[1].ControllerAdapter(), nullptr);
    // Port 1 is the controller's adapter even when its node refused to open. Falling back to bus
    // 2, the readable port 2, would hide the permission error behind a wrong port.
    EXPECT_EQ(gpus[1].ControllerAdapter()->busNumber, 1u);
}

// Runs each text through ParseI2cSelector and then SelectI2cAdapter, so parsing and choosing are
// tested together against the same discovery result.
TEST_F(DiscoveryTest, SelectsByBusPathOrByPciAddressAndPort) {
    const I2cDiscovery found = Discover();
    struct Case {
        const char* text;  // nullptr: no selection
        // Counts only together with a PCI address; a /dev path already names one bus.
        unsigned port;
        std::optional<unsigned> bus;  // none: refused
        I2cErrorKind kind;
        const char* phrase;  // in the selection's name, or its message
    };
    // With no selection the first GPU's port 1 wins, bus 4. A path is taken at its word: bus 5 was
    // skipped by the discovery and bus 9 is not in the tree at all, yet both are selected, the
    // latter with an empty name. Bus 1 is selected although its open was denied, so the selection
    // itself reports no access error.
    const std::vector<Case> cases = {
        {nullptr, 1, 4, I2cErrorKind::None, "NVIDIA i2c adapter 1 at 1:00.0"},
        {"0000:01:00.0", 1, 4, I2cErrorKind::None, "NVIDIA i2c adapter 1 at 1:00.0"},
        {"0000:01:00.0", 2, 3, I2cErrorKind::None, "NVIDIA i2c adapter 2 at 1:00.0"},
        {"0000:02:00.0", 1, 1, I2cErrorKind::None, "NVIDIA i2c adapter 1 at 2:00.0"},
        {"/dev/i2c-5", 1, 5, I2cErrorKind::None, "SMBus I801 adapter at efa0"},
        {"/dev/i2c-9", 1, 9, I2cErrorKind::None, ""},
        {"0000:09:00.0", 1, std::nullopt, I2cErrorKind::NoSuchDevice,
         "there are: 0000:01:00.0, 0000:02:00.0"},
        {"0000:01:00.0", 7, std::nullopt, I2cErrorKind::NoSuchDevice,
         "no i2c adapter on port 7; its ports are: 1, 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        // Left at its default when the case has no text, which is how no selection is expressed.
        I2cSelector selector;
        std::string message;
        if (c.text != nullptr) {
            ASSERT_TRUE(ParseI2cSelector(c.text, c.port, selector, message)) << message;
        }
        const I2cSelection selection = SelectI2cAdapter(found, selector);
        EXPECT_EQ(selection.error.kind, c.kind);
        if (c.bus) {
            EXPECT_EQ(selection.devPath, tree.Node(*c.bus));
            EXPECT_EQ(selection.busNumber, *c.bus);
            // On success the phrase is the whole name and must match exactly; in the refused cases
            // it is only a part of the message.
            EXPECT_EQ(selection.name, c.phrase);
        } else {
            EXPECT_EQ(selection.devPath, "");
            EXPECT_NE(selection.error.message.find(c.phrase), std::string::npos) << selection.error.message;
        }
    }

    // Near misses: a path without a number or with a letter after it, an address without its
    // function, and function 8 where PCI ends at 7. The message must repeat the text so that the
    // user sees what was refused.
    for (const char* text : {"foo", "/dev/i2c-", "/dev/i2c-3x", "0000:01:00", "0000:01:00.8", "/dev/sda"}) {
        I2cSelector selector;
        std::string message;
        EXPECT_FALSE(ParseI2cSelector(text, 1, selector, message)) << text;
        EXPECT_NE(message.find(text), std::string::npos);
    }
}

// What the program can say when there is nothing to use.
TEST(DiscoveryProblems, SayWhyNothingWasFound) {
    // Each flag adds one thing to an otherwise equal tree, so two rows that differ in one flag
    // show what that flag decides.
    struct Case {
        const char* what;
        bool i2cBus;
        bool smbus;
        bool nvidiaAdapters;
        bool nvidiaModule;
        bool nouveau;
        DiscoveryProblem problem;
        I2cErrorKind kind;
        std::vector<const char*> phrases;
    };
    // The chipset SMBus row and the row after it differ only in nvidiaModule, which turns
    // NoNvidiaAdapter into GpuNotInitialised: a loaded driver without adapters calls for different
    // advice than a missing driver.
    const std::vector<Case> cases = {
        {"no i2c bus in sysfs",
         false,
         false,
         false,
         false,
         false,
         DiscoveryProblem::NoI2cBus,
         I2cErrorKind::ModuleNotLoaded,
         {"I2C core is not loaded", "modprobe i2c-dev"}},
        {"an empty i2c bus",
         true,
         false,
         false,
         false,
         false,
         DiscoveryProblem::NoNvidiaAdapter,
         I2cErrorKind::NoSuchDevice,
         {"no i2c adapter of NVIDIA's driver", "no nvidia module loaded"}},
        {"only a chipset SMBus",
         true,
         true,
         false,
         false,
         false,
         DiscoveryProblem::NoNvidiaAdapter,
         I2cErrorKind::NoSuchDevice,
         {"no i2c adapter of NVIDIA's driver"}},
        {"the nvidia module loaded without adapters",
         true,
         true,
         false,
         true,
         false,
         DiscoveryProblem::GpuNotInitialised,
         I2cErrorKind::GpuDown,
         {"NVIDIA driver 595.45.04 is loaded", "when it first initialises a GPU", "desktop session",
          "nvidia-persistenced", "NVreg_GpuInitOnProbe=1", "595 or later"}},
        {"only nouveau's adapters",
         true,
         false,
         false,
         false,
         true,
         DiscoveryProblem::NouveauOnly,
         I2cErrorKind::ModuleNotLoaded,
         {"only nouveau's i2c adapters", "port 1", "install and load NVIDIA's driver"}},
        {"NVIDIA adapters without nodes",
         true,
         true,
         true,
         true,
         false,
         DiscoveryProblem::ModuleNotLoaded,
         I2cErrorKind::ModuleNotLoaded,
         {"modprobe i2c-dev"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysfsTree tree;
        if (c.i2cBus) tree.AddEmptyI2cBus();
        if (c.smbus)
            tree.AddAdapter(tree.AddPciDevice("", "0000:00:1f.4", 0x8086, 0xa323, 0, 0), 0,
                            "SMBus I801 adapter at efa0");
        // The GPU is present in every case, even where no I2C bus is, so the outcome rests on the
        // adapters and the modules and not on the PCI device.
        const auto gpu = tree.AddPciDevice("0000:00:01.0", "0000:01:00.0", 0x10de, 0x2484, 0x1458, 0x404b);
        if (c.nvidiaAdapters) {
            tree.AddAdapter(gpu, 1, "NVIDIA i2c adapter 1 at 1:00.0");
            tree.AddAdapter(gpu, 2, "NVIDIA i2c adapter 2 at 1:00.0");
        }
        if (c.nouveau) tree.AddAdapter(gpu, 3, "nvkm-0000:01:00.0-bus-0005");
        if (c.nvidiaModule) tree.AddNvidiaModule("595.45.04");
        // This matters for the row with NVIDIA adapters: sysfs lists them, but their nodes do not
        // exist, which is reported as ModuleNotLoaded.
        FakeKernel kernel;  // no nodes at all
        const I2cDiscovery found = DiscoverI2cAdapters({tree.Root(), tree.Root()}, kernel);
        EXPECT_EQ(found.problem, c.problem);
        EXPECT_EQ(found.error.kind, c.kind);
        for (const char* phrase : c.phrases)
            EXPECT_NE(found.error.message.find(phrase), std::string::npos) << found.error.message;
        // Selecting from it tells the same.
        const I2cSelection selection = SelectI2cAdapter(found, I2cSelector{});
        EXPECT_EQ(selection.devPath, "");
        EXPECT_EQ(selection.error.message, found.error.message);
    }
}

TEST(AdapterName, ParsesOnlyTheNvidiaDriversNames) {
    struct Case {
        const char* name;
        // Empty where the name must be refused.
        std::optional<NvidiaAdapterName> parsed;
    };
    // The port is decimal and the address hexadecimal: a1:1f.7 gives bus 161, device 31, function
    // 7. The refused rows step just over the limits (bus 100, device 20, function 8), overflow the
    // port with twenty nines, or add a space or newline, since the whole string has to match.
    const std::vector<Case> cases = {
        {"NVIDIA i2c adapter 1 at 1:00.0", NvidiaAdapterName{1, 1, 0, 0}},
        {"NVIDIA i2c adapter 12 at a1:1f.7", NvidiaAdapterName{12, 0xa1, 0x1f, 7}},
        {"NVIDIA i2c adapter 0 at 0:0.0", NvidiaAdapterName{0, 0, 0, 0}},
        {"NVIDIA i2c adapter 1 at 1:00.0 ", std::nullopt},
        {"NVIDIA i2c adapter 1 at 1:00.0\n", std::nullopt},
        {" NVIDIA i2c adapter 1 at 1:00.0", std::nullopt},
        {"NVIDIA i2c adapter at 1:00.0", std::nullopt},
        {"NVIDIA i2c adapter -1 at 1:00.0", std::nullopt},
        {"NVIDIA i2c adapter 1 at 0000:01:00.0", std::nullopt},
        {"NVIDIA i2c adapter 1 at 100:00.0", std::nullopt},
        {"NVIDIA i2c adapter 1 at 1:20.0", std::nullopt},
        {"NVIDIA i2c adapter 1 at 1:00.8", std::nullopt},
        {"NVIDIA i2c adapter 1 at 1:00.", std::nullopt},
        {"NVIDIA i2c adapter 1 at 1:00", std::nullopt},
        {"NVIDIA i2c adapter 99999999999999999999 at 1:00.0", std::nullopt},
        {"NVIDIA i2c adapter 1 at g:00.0", std::nullopt},
        {"nvidia i2c adapter 1 at 1:00.0", std::nullopt},
        {"nvkm-0000:03:00.0-bus-0005", std::nullopt},
        {"SMBus I801 adapter at efa0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<NvidiaAdapterName> parsed = ParseNvidiaAdapterName(c.name);
        // Ends the test on a mismatch, so past the next line both optionals are known to hold a
        // value and can be dereferenced.
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->port, c.parsed->port);
        EXPECT_EQ(parsed->bus, c.parsed->bus);
        EXPECT_EQ(parsed->device, c.parsed->device);
        EXPECT_EQ(parsed->function, c.parsed->function);
    }
}

}  // namespace
