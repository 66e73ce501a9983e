// The device lock on Linux: flock on the node itself, never waited for, with its holder's process id.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "link/device_lock.h"

namespace fs = std::filesystem;

namespace {

// Checks the device locks on ordinary files: each test gets its own temporary folder with two
// empty files in place of I2C nodes, so no hardware is touched. A test takes locks by path or by
// name and reads the LockAttempt it gets back: the state, the holder's process id and the message.
// A lock lasts as long as the attempt's lock object or the process holding it, so the tests keep
// an attempt in a variable to hold a node and reset it to free the node.
class DeviceLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // made.
        char pattern[] = "/tmp/drevik-lock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        for (const char* node : {"i2c-3", "i2c-4"}) std::ofstream(m_dir / node).flush();
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Node(const char* name) const { return (m_dir / name).string(); }

    fs::path m_dir;
};

TEST_F(DeviceLockTest, ASecondLockOfOneNodeIsBusyWithTheHolderUntilTheFirstIsGone) {
    LockAttempt first = LockDeviceNode(Node("i2c-3"));
    ASSERT_EQ(first.state, LockState::Taken) << first.message;
    ASSERT_NE(first.lock, nullptr);

    // The same process is refused too, since flock ties a lock to the open file and not to the
    // process; the holder reported is therefore this process itself.
    const LockAttempt second = LockDeviceNode(Node("i2c-3"));
    EXPECT_EQ(second.state, LockState::Busy);
    EXPECT_EQ(second.lock, nullptr);
    EXPECT_EQ(second.holderPid, static_cast<std::uint64_t>(getpid()));
    EXPECT_EQ(second.message, "another program is updating it (process " + std::to_string(getpid()) + ")");

    const LockAttempt other = LockDeviceNode(Node("i2c-4"));
    EXPECT_EQ(other.state, LockState::Taken) << "a lock of another node is its own";

    first.lock.reset();
    // The attempt is a temporary, so the lock it takes is gone again at the end of this statement.
    EXPECT_EQ(LockDeviceNode(Node("i2c-3")).state, LockState::Taken);
}

// Two pipes fix the order: the child reports on one that it has tried the lock, then blocks on the
// other until the parent has seen the node busy.
TEST_F(DeviceLockTest, AHolderInAnotherProcessIsNamedAndItsEndFreesTheNode) {
    int ready[2];
    int finish[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(finish), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // The child must drop its copy of the write end, or its read below would never see the end
        // of the pipe.
        close(finish[1]);
        // The child ends without releasing anything: its lock goes with its descriptors.
        const LockAttempt held = LockDeviceNode(Node("i2c-3"));
        const char taken = held.state == LockState::Taken ? 'T' : 'F';
        char go = 0;
        if (write(ready[1], &taken, 1) != 1 || read(finish[0], &go, 1) < 0) _exit(2);
        // Unlike a return or exit(), _exit runs no destructors, so neither the lock object nor the
        // fixture is cleaned up in the child.
        _exit(0);
    }
    // With the parent's copy closed, a child that dies early makes the read below return 0 instead
    // of blocking.
    close(ready[1]);
    close(finish[0]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    EXPECT_EQ(taken, 'T');

    const LockAttempt busy = LockDeviceNode(Node("i2c-3"));
    EXPECT_EQ(busy.state, LockState::Busy);
    EXPECT_EQ(busy.holderPid, static_cast<std::uint64_t>(child));

    // Closing the last write end makes the child's read return 0, which it does not count as an
    // error, so it exits with 0.
    close(finish[1]);
    int status = 0;
    // Waiting first makes sure the child's descriptors are closed before the node is tried again.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(LockDeviceNode(Node("i2c-3")).state, LockState::Taken);
    close(ready[0]);
}

TEST_F(DeviceLockTest, AMissingNodeFailsWithItsPath) {
    const std::string missing = Node("i2c-9");
    const LockAttempt attempt = LockDeviceNode(missing);
    EXPECT_EQ(attempt.state, LockState::Failed);
    EXPECT_EQ(attempt.lock, nullptr);
    EXPECT_FALSE(attempt.holderPid);
    EXPECT_EQ(attempt.message, "cannot open " + missing + " to lock it: No such file or directory");
}

// A GPU's lock is keyed on its PCI bus and slot where NVAPI tells them, on NVAPI's order only where not.
TEST(GpuLockName, IsThePciPlaceOrTheEnumerationIndex) {
    EXPECT_EQ(GpuLockName(GpuPciPlace{1, 0}, 3), "GPU-PCI-01-00");
    EXPECT_EQ(GpuLockName(GpuPciPlace{0x2b, 0x1f}, 0), "GPU-PCI-2b-1f");
    EXPECT_EQ(GpuLockName(std::nullopt, 3), "NVAPI-GPU-3");
    EXPECT_EQ(GpuPciText(GpuPciPlace{0x41, 0}), "41:00");
    // One or two hex digits on each side of a single colon are accepted, in either case; a domain,
    // a third digit or an empty part is refused.
    const struct {
        const char* text;
        bool ok;
        unsigned bus, slot;
    } cases[] = {{"01:00", true, 1, 0},         {"2B:1f", true, 0x2b, 0x1f}, {"1:0", true, 1, 0},
                 {"0000:01:00.0", false, 0, 0}, {"01", false, 0, 0},         {"001:00", false, 0, 0},
                 {":00", false, 0, 0},          {"0g:00", false, 0, 0}};
    for (const auto& c : cases) {
        // No accepted case expects a 7, so a parse that succeeds without storing its result is
        // caught.
        GpuPciPlace place{7, 7};
        EXPECT_EQ(ParseGpuPci(c.text, place), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(place.bus, c.bus) << c.text;
            EXPECT_EQ(place.slot, c.slot) << c.text;
        }
    }
}

// The native build's named locks, which the dialog's code takes: files in the installed folder.
TEST_F(DeviceLockTest, NamedLocksAreFilesOfTheInstalledFolderAndFailWithoutOne) {
    EXPECT_EQ(NvapiGpuLockName(0), "NVAPI-GPU-0");
    EXPECT_EQ(NvapiGpuLockName(12), "NVAPI-GPU-12");

    NamedLockInstallFolder(m_dir.string());
    LockAttempt first = LockNamedDevice(NvapiGpuLockName(0));
    ASSERT_EQ(first.state, LockState::Taken) << first.message;
    EXPECT_EQ(LockNamedDevice(NvapiGpuLockName(0)).state, LockState::Busy);
    // Busy here shows that the named lock is a lock on the file of that name with the prefix
    // Drevik- in the folder.
    EXPECT_EQ(LockDeviceNode((m_dir / "Drevik-NVAPI-GPU-0").string()).state, LockState::Busy);
    EXPECT_EQ(LockNamedDevice(NvapiGpuLockName(1)).state, LockState::Taken);
    first.lock.reset();
    EXPECT_EQ(LockNamedDevice(NvapiGpuLockName(0)).state, LockState::Taken);

    // The installed folder outlives the test, while TearDown removes m_dir, so it is cleared here
    // as well as tested.
    NamedLockInstallFolder("");
    const LockAttempt none = LockNamedDevice(NvapiGpuLockName(0));
    EXPECT_EQ(none.state, LockState::Failed);
    EXPECT_EQ(none.message, "no folder for the lock NVAPI-GPU-0 is installed");
}

}  // namespace
