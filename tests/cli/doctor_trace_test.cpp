// doctor and --trace on the simulated controller, in virtual time: the checks a user reads and the exit
// code, and the trace's lines against what the simulated controller received.
#include <unistd.h>

#include <algorithm>

#include "cli_fixture.h"
#include "link/device_lock.h"

namespace cli_test {
namespace {

// The machine checks are the platform's (the Linux and Windows suites); on the sim transport doctor checks
// the controller only.
TEST_F(CliTest, DoctorSaysWhetherTheControllerCanBeUpdated) {
    // Scenario file for the last case: with this one line the simulated NVAPI fails to initialise,
    // so the run ends before a controller can be asked.
    const std::string noNvapi = WriteText("nonvapi.txt", "nvapi=0\n");
    // One state of the simulated controller and what doctor must report for it. A null `fix` only
    // skips the check of the fix line; it does not assert that none is printed.
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int exitCode;
        const char* line;  // the controller check's first line
        const char* fix;   // its fix line, or null
        std::vector<std::string> updatable;
    };
    const Case cases[] = {
        {"application",
         {},
         EXIT_OK,
         "ok    controller  sim0 (simulated controller, GPU 0 port 1): N3070-LED-CTRL V2.4 at 0x92 "
         "(application)",
         nullptr,
         {"sim0"}},
        {"bootloader",
         {"--sim-state", "bootloader"},
         EXIT_OK,
         "warn  controller  sim0 (simulated controller, GPU 0 port 1): the controller sits in its bootloader "
         "at "
         "0x90 (IAP mode,Device type:N3070-LED-BOOT V1.0)",
         "drevik update IMAGE --device sim0 recovers it",
         {"sim0"}},
        {"absent",
         {"--sim-state", "absent"},
         EXIT_NO_DEVICE,
         "fail  controller  sim0 (simulated controller, GPU 0 port 1): nothing answered at 0x92 or 0x90 "
         "(NVAPI_ERROR: ",
         "check that this is the card with the lighting controller; 'drevik --trace t.jsonl list' records "
         "every "
         "transfer for a report",
         {}},
        {"no NVAPI",
         {"--sim-scenario", noNvapi},
         EXIT_TRANSPORT,
         "fail  controller  no controller was asked: sim: the simulated NVAPI did not initialise",
         "see the checks above",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The flash file outlives a run, so without this a case would start from whatever the case
        // before it left there.
        fs::remove(Path("flash.bin"));
        std::vector<std::string> args = c.options;
        // The simulator's options come first and the command last, as `Sim` also puts its own
        // options in front of these.
        args.push_back("doctor");
        const CliRun run = Sim(args);
        EXPECT_EQ(run.code, c.exitCode) << run.err;
        EXPECT_TRUE(Contains(run.out, c.line)) << run.out;
        if (c.fix != nullptr) {
            EXPECT_TRUE(Contains(run.out, std::string("fix: ") + c.fix)) << run.out;
        }
        if (c.exitCode == EXIT_OK) {
            EXPECT_TRUE(Contains(run.out, "a controller drevik can update: sim0")) << run.out;
            EXPECT_EQ(run.err, "");
            // This reads the trace of the run just made, so it has to come before the --json run
            // below, which replaces trace.txt. It shows that doctor sends nothing belonging to an
            // update.
            ExpectOnlyIdentification();
        } else {
            EXPECT_TRUE(Contains(run.err, "drevik: doctor: controller: ")) << run.err;
        }

        // The same case again as a JSON document, on the flash file the text run used.
        args.push_back("--json");
        const Json doc = Document(Sim(args));
        EXPECT_EQ(At(doc, "/exit_code"), c.exitCode);
        EXPECT_EQ(At(doc, "/updatable"), Json(c.updatable));
        // The checks below index entry 0, so a different count ends the test here.
        ASSERT_EQ(At(doc, "/checks").size(), 1u);
        EXPECT_EQ(At(doc, "/checks/0/name"), "controller");
        // The expected status can't come from the exit code alone, because the bootloader case
        // warns and still exits with EXIT_OK. The first four characters of the expected line
        // settle it: "warn" gives "warn"; otherwise EXIT_OK gives "ok" and the other codes give
        // "fail".
        EXPECT_EQ(At(doc, "/checks/0/status"), std::string(c.line).substr(0, 4) == "warn" ? "warn"
                                               : c.exitCode == EXIT_OK                    ? "ok"
                                                                                          : "fail");
        if (c.exitCode != EXIT_OK) {
            EXPECT_EQ(At(doc, "/error/code"), c.exitCode == EXIT_TRANSPORT ? "transport" : "no-device");
        }
    }
}

// One transfer as the program's own --trace file records it. `reg` and `error` stay JSON values
// because either can be null.
struct TraceLine {
    std::string dir;
    unsigned address = 0;
    Json reg;
    unsigned length = 0;
    std::string bytes;
    std::string result;
    Json error;
    std::uint64_t time = 0;
};

TEST_F(CliTest, TraceHasOneLinePerTransferAsTheControllerSawIt) {
    const std::string image = Write("fw.bin", Image(2000));
    // The 40th transfer fails on the bus: the run fails there, and the trace says how.
    const CliRun run =
        Sim({"--trace", Path("t.jsonl"), "--sim-fault", "bus-error:40", "update", image, "--yes"});
    EXPECT_EQ(run.code, EXIT_UPDATE_FAILED) << run.err;

    // The header is taken off with its own getline, so the loop further down starts at the first
    // transfer.
    std::vector<TraceLine> lines;
    std::ifstream in(Path("t.jsonl"));
    std::string header;
    std::getline(in, header);
    // The header: the machine as the run found it, before the lines of its transfers.
    const Json machine = Json::parse(header);
    EXPECT_EQ(machine.value("trace_version", 0), 1);
    EXPECT_EQ(At(machine, "/transports/0/devices/0/id"), "sim0");
    // `Sim` puts its options, the history file included, ahead of the test's, which gives the
    // order expected here. The image path that followed "update" is left out.
    EXPECT_EQ(At(machine, "/command"),
              (Json{"--transport", "sim", "--sim-time", "virtual", "--sim-flash", Path("flash.bin"),
                    "--sim-trace", Path("trace.txt"), "--history", Path("history.jsonl"), "--trace",
                    Path("t.jsonl"), "--sim-fault", "bus-error:40", "update", "--yes"}))
        << "the command line, less the image";
    for (std::string text; std::getline(in, text);) {
        const Json line = Json::parse(text);
        EXPECT_EQ(line.value("transport", ""), "sim");
        EXPECT_EQ(line.value("bus", ""), "sim0");
        // The address is hexadecimal text, hence base 16. `at` throws when "register" is absent,
        // so a line must carry that key even when its value is null, while the other fields fall
        // back to defaults that the comparisons below can report.
        lines.push_back({line.value("dir", ""),
                         static_cast<unsigned>(std::stoul(line.value("address", "0"), nullptr, 16)),
                         line.at("register"), line.value("length", 0u), line.value("bytes", ""),
                         line.value("result", ""), line.value("error", Json()),
                         line.value("t_us", std::uint64_t{0})});
    }
    // The simulator's own record of the same run, written separately from the --trace file, is the
    // reference for each line.
    const std::vector<Transfer> seen = Trace();
    // The loop indexes both lists with one counter, so unequal lengths must stop the test here.
    ASSERT_EQ(lines.size(), seen.size());
    int failed = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        const Transfer& t = seen[i];
        const TraceLine& l = lines[i];
        EXPECT_EQ(l.dir, t.dir == 'W' ? "write" : "read");
        EXPECT_EQ(l.address, t.addr);
        char reg[8];
        std::snprintf(reg, sizeof reg, "0x%02X", t.reg);
        // Only a transfer with a one-byte register names it, for example register A0 as "0xA0";
        // with another register size, such as the frames sent with size 0, the field is null.
        EXPECT_EQ(l.reg, t.regSize == 1 ? Json(reg) : Json());
        EXPECT_EQ(l.length, t.length);
        EXPECT_EQ(l.bytes, Hex(t.data));
        EXPECT_EQ(l.result, t.status == 0 ? "ok" : "failed");
        if (t.status != 0) {
            ++failed;
            EXPECT_EQ(l.error.at("space"), "nvapi");
            EXPECT_EQ(l.error.at("code"), -1);
            EXPECT_EQ(l.error.at("name"), "NVAPI_ERROR");
            EXPECT_FALSE(l.error.value("meaning", "").empty());
        }
        // Times may repeat but must not go backwards.
        if (i > 0) {
            EXPECT_GE(l.time, lines[i - 1].time);
        }
    }
    // Without this the error checks in the loop could be passed over unnoticed, if the injected
    // fault never struck.
    EXPECT_GE(failed, 1);
}

// The parent folders don't exist, so the trace file can't be opened, and the run must end with the
// usage exit code and name the path.
TEST_F(CliTest, ATraceFileThatCannotBeWrittenIsAUsageError) {
    const CliRun run = Sim({"--trace", Path("no/such/folder/t.jsonl"), "list"});
    EXPECT_EQ(run.code, EXIT_USAGE);
    EXPECT_TRUE(Contains(run.err, "cannot write the trace file " + Path("no/such/folder/t.jsonl")))
        << run.err;
}

}  // namespace
}  // namespace cli_test

namespace cli_test {
namespace {

// Another Drevik program holds the node's lock: doctor names it and leaves the controller alone. The node
// is a plain file in a sysfs and /dev tree of the test's own, so nothing answers I2C_FUNCS on it; the lock
// is what is looked at.
class DoctorLockTest : public CliTest {
  protected:
    // The base class goes first because it makes the temporary folder that `Path` builds on. Each
    // directory is created before the files in it, as an ofstream does not create folders.
    void SetUp() override {
        CliTest::SetUp();
        const fs::path root = Path("system");
        const fs::path gpu = root / "sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0";
        fs::create_directories(gpu / "i2c-3");
        std::ofstream(gpu / "vendor") << "0x10de\n";
        std::ofstream(gpu / "device") << "0x2484\n";
        std::ofstream(gpu / "i2c-3/name") << "NVIDIA i2c adapter 1 at 1:00.0\n\n";
        fs::create_directories(root / "sys/bus/i2c/devices");
        // The target is relative to the link's own folder: three steps up from sys/bus/i2c/devices
        // is sys, so the link stays inside this tree wherever the temporary folder lies.
        fs::create_directory_symlink("../../../devices/pci0000:00/0000:00:01.0/0000:01:00.0/i2c-3",
                                     root / "sys/bus/i2c/devices/i2c-3");
        fs::create_directories(root / "sys/class/i2c-dev");
        fs::create_directories(root / "sys/module/nvidia");
        // The JSON document must give this text back as its driver_version, without the line end.
        std::ofstream(root / "sys/module/nvidia/version") << "595.45.04\n";
        fs::create_directories(root / "dev");
        std::ofstream(root / "dev/i2c-3").close();
        m_node = (root / "dev/i2c-3").string();
        ::setenv("DREVIK_SYS_ROOT", root.c_str(), 1);
        ::setenv("DREVIK_DEV_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("DREVIK_SYS_ROOT");
        ::unsetenv("DREVIK_DEV_ROOT");
        // The variables belong to the whole process, so they are cleared before the base class
        // deletes the tree they point to; later tests must not inherit them.
        CliTest::TearDown();
    }
    std::string m_node;
};

TEST_F(DoctorLockTest, ANodeAnotherProgramHoldsIsNamedWithItsHolderAndNotAsked) {
    // The lock is taken by this very process, and `held` stays in scope through both runs below,
    // so each finds the node locked.
    const LockAttempt held = LockDeviceNode(m_node);
    ASSERT_EQ(held.state, LockState::Taken) << held.message;
    // The command line runs inside the test's process, so the holder doctor names must be the
    // test's own process id.
    const std::string pid = std::to_string(::getpid());

    // `Run` is used rather than `Sim`, which would add the simulated transport and its files.
    const CliRun run = Run({"--transport", "i2c", "doctor"});

    EXPECT_EQ(run.code, EXIT_BUSY) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "fail  lock        " + m_node + ": process " + pid + " holds its lock"))
        << run.out;
    EXPECT_TRUE(Contains(run.out, "fix: let that program finish (ps -p " + pid + ")")) << run.out;
    // The two spaces match the name column of a controller check's line, so the word may still
    // appear in other text.
    EXPECT_FALSE(Contains(run.out, "controller  ")) << run.out;
    EXPECT_TRUE(Contains(run.err, "drevik: doctor: lock: ")) << run.err;
    const Json doc = Document(Run({"--transport", "i2c", "doctor", "--json"}));
    EXPECT_EQ(At(doc, "/error/code"), "busy");
    EXPECT_EQ(At(doc, "/driver_version"), "595.45.04");
}

}  // namespace
}  // namespace cli_test
