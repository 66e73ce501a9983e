// Every failure of the i2c-dev path: the kind a console program picks its exit code from, the message it
// prints, and what the bus leaves behind.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_fixture.h"

namespace {

// One row: an errno, the step at which it occurs, and the kind and message parts expected for it.
struct ErrnoCase {
    int errnoValue;
    I2cStep step;
    I2cErrorKind kind;
    std::vector<const char*> phrases;
};

// The step matters as much as the errno: ENXIO at open means that no adapter is behind the node,
// but in a transfer that nothing answered. The rows of kind Other expect the system's own text
// from strerror in the message.
const std::vector<ErrnoCase> kCases = {
    {EACCES,
     I2cStep::Open,
     I2cErrorKind::Permission,
     {"no permission", "70-drevik.rules", "/usr/lib/udev/rules.d", "/etc/udev/rules.d", "i2c-dev",
      "user at the local seat only", "over ssh or in an Ansible run", "sudo usermod -aG i2c",
      "Debian's i2c-tools", "become: true"}},
    {EPERM, I2cStep::Open, I2cErrorKind::Permission, {"70-drevik.rules", "modprobe i2c-dev"}},
    {ENOENT, I2cStep::Open, I2cErrorKind::ModuleNotLoaded, {"does not exist", "modprobe i2c-dev"}},
    {ENODEV, I2cStep::Open, I2cErrorKind::NoSuchDevice, {"no adapter behind it"}},
    {ENXIO, I2cStep::Open, I2cErrorKind::NoSuchDevice, {"no adapter behind it"}},
    {EMFILE, I2cStep::Open, I2cErrorKind::Other, {"cannot open", std::strerror(EMFILE)}},
    {EIO,
     I2cStep::Transfer,
     I2cErrorKind::Io,
     {"nothing answered at that address, or the GPU is not initialised", "port 1", "desktop session",
      "nvidia-persistenced", "NVreg_GpuInitOnProbe=1", "595 or later"}},
    {ENXIO, I2cStep::Transfer, I2cErrorKind::Io, {"nothing answered at that address"}},
    {EREMOTEIO, I2cStep::Transfer, I2cErrorKind::Io, {"nothing answered at that address"}},
    {ETIMEDOUT, I2cStep::Transfer, I2cErrorKind::Io, {"timed out"}},
    {EAGAIN, I2cStep::Transfer, I2cErrorKind::Io, {"busy", "other programs"}},
    {ENODEV, I2cStep::Transfer, I2cErrorKind::NoSuchDevice, {"lost its adapter"}},
    {EINVAL, I2cStep::Transfer, I2cErrorKind::Other, {"refused the transfer", std::strerror(EINVAL)}},
    {EBUSY, I2cStep::Slave, I2cErrorKind::AddressBusy, {"a kernel driver holds address", "never forces"}},
};

// Shared by the open, probe and transfer checks. Besides the phrases, the message must name the
// node, and the raw errno must survive next to the kind.
void ExpectMessage(const I2cError& error, const ErrnoCase& c, const std::string& node) {
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.errnoValue, c.errnoValue);
    EXPECT_NE(error.message.find(node), std::string::npos) << error.message;
    for (const char* phrase : c.phrases)
        EXPECT_NE(error.message.find(phrase), std::string::npos) << error.message;
}

class ErrnoTest : public BusFixture {};

// Open failures are provoked in the fake kernel and take the whole path through OpenI2cDevBus and
// ProbeI2cAdapter; the other steps are checked on I2cErrnoError directly.
TEST_F(ErrnoTest, EveryErrnoHasItsKindAndWhatToDo) {
    for (const ErrnoCase& c : kCases) {
        SCOPED_TRACE(std::string(std::strerror(c.errnoValue)) +
                     (c.step == I2cStep::Open ? " at open" : " in transfer"));
        if (c.step == I2cStep::Open) {
            const std::string node = "/dev/i2c-7";
            // The same path is denied anew in each pass, so the latest errno has to replace the
            // one before.
            kernel.DenyOpen(node, c.errnoValue);
            const I2cDevOpenResult opened = OpenI2cDevBus(node, kernel);
            EXPECT_EQ(opened.bus, nullptr);
            ExpectMessage(opened.error, c, node);
            // The probe must report the same error as the open, so that a listing and a real run
            // give the same advice.
            ExpectMessage(ProbeI2cAdapter(node, kernel), c, node);
            continue;
        }
        // NVIDIA's driver answers EIO only; the others come from adapters of other drivers named by --bus.
        ExpectMessage(I2cErrnoError(c.errnoValue, c.step, kNode), c, kNode);
    }
    EXPECT_EQ(kernel.OpenDescriptors(), 1u);  // the fixture's bus only
}

TEST_F(ErrnoTest, AFailedTransferLeavesTheBufferAndTakesNoPause) {
    std::uint8_t buffer[32];
    // A filler that shows whether the failed read wrote into the caller's buffer.
    std::memset(buffer, 0x5C, sizeof buffer);
    adapter.FailNextTransactions();
    // 0x92 is the 7-bit address 0x49 shifted left by one. A failed transfer is answered with 0,
    // and the cause is then asked from the bus.
    EXPECT_EQ(bus->Read(0x92, 0xA0, 1, buffer, sizeof buffer), 0);
    for (std::uint8_t b : buffer) ASSERT_EQ(b, 0x5C);
    EXPECT_EQ(bus->LastErrno(), EIO);
    EXPECT_EQ(bus->LastError().kind, I2cErrorKind::Io);
    EXPECT_STREQ(bus->LastTransportError().name, "EIO");

    // Armed again, so that the write fails as well and the checks below cover both directions.
    adapter.FailNextTransactions();
    EXPECT_EQ(bus->Write(0x92, 0xA0, 1, buffer, 7), 0);
    EXPECT_EQ(bus->LastErrno(), EIO);
    // The clock has not moved and the controller has counted nothing, so neither failure added a
    // wait or got through as a transfer.
    EXPECT_EQ(ElapsedMs(), 0u);
    EXPECT_EQ(controller.TransferCount(), 0);
}

TEST_F(ErrnoTest, AnAdapterMustOfferPlainI2c) {
    struct Case {
        const char* what;
        // When false, the node is added with a null adapter and stands for an ordinary file.
        bool i2cDev;
        unsigned long functions;
        I2cErrorKind kind;
        const char* phrase;
    };
    // I2C_FUNC_I2C is the bit that decides. The first row offers SMBus block transfers but lacks
    // that bit, so it is refused even though its ioctls work.
    const std::vector<Case> cases = {
        {"an SMBus-only adapter", true,
         I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_I2C_BLOCK, I2cErrorKind::NotPlainI2c,
         "cannot do plain I2C transfers"},
        {"a file that is no i2c-dev node", false, 0, I2cErrorKind::Other, "is not an i2c-dev node"},
        {"plain I2C with SMBus emulation", true, I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL, I2cErrorKind::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh kernel for each case, so the descriptor count at the end covers this one open.
        // The result is declared last and thus destroyed first, while the kernel its bus uses
        // still exists.
        FakeKernel other;
        sim::NvidiaDriver driver;
        driver.functionality = c.functions;
        sim::I2cDevAdapter limited(controller, driver);
        other.AddNode("/dev/i2c-9", c.i2cDev ? &limited : nullptr);
        const I2cDevOpenResult opened = OpenI2cDevBus("/dev/i2c-9", other);
        EXPECT_EQ(opened.error.kind, c.kind);
        EXPECT_EQ(opened.bus != nullptr, c.kind == I2cErrorKind::None);
        // The empty phrase of the accepted row is found at position 0 of whatever message there
        // is, so that row passes here.
        EXPECT_NE(opened.error.message.find(c.phrase), std::string::npos) << opened.error.message;
        // A node that opens but is then refused must be closed again; only an accepted one keeps
        // its descriptor, held by the bus.
        EXPECT_EQ(other.OpenDescriptors(), opened.bus ? 1u : 0u);
    }
}

}  // namespace
