// The simulated adapter refuses what the kernel's i2c-dev refuses, with the kernel's errno, before
// anything reaches the controller; the fake kernel and the shim both rest on it.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/i2cdev/i2cdev_adapter.h"

namespace {

TEST(SimulatedAdapter, ChecksWhatTheKernelChecks) {
    static std::uint8_t large[8193];
    std::uint8_t request[] = {0xA0};
    struct Case {
        const char* what;
        std::vector<i2c_msg> messages;
        unsigned long ioctl;
        int result;
        int transfers;  // that reached the controller
    };
    std::vector<i2c_msg> max(42, i2c_msg{0x49, 0, 1, request});
    std::vector<i2c_msg> tooMany(43, i2c_msg{0x49, 0, 1, request});
    const std::vector<Case> cases = {
        {"no message", {}, I2C_RDWR, -EINVAL, 0},
        {"42 messages", max, I2C_RDWR, 42, 42},
        {"43 messages", tooMany, I2C_RDWR, -EINVAL, 0},
        {"8192 bytes", {{0x49, 0, 8192, large}}, I2C_RDWR, 1, 1},
        {"8193 bytes", {{0x49, 0, 8193, large}}, I2C_RDWR, -EINVAL, 0},
        {"address 0x80", {{0x80, 0, 1, request}}, I2C_RDWR, -EINVAL, 0},
        {"ten-bit flag", {{0x49, I2C_M_TEN, 1, request}}, I2C_RDWR, -EINVAL, 0},
        {"no-start flag on a later message",
         {{0x49, 0, 1, request}, {0x49, I2C_M_RD | I2C_M_NOSTART, 1, large}},
         I2C_RDWR,
         -EINVAL,
         0},
        {"a length without a buffer", {{0x49, I2C_M_RD, 4, nullptr}}, I2C_RDWR, -EFAULT, 0},
        {"nobody at 0x48 while the application runs",
         {{0x48, 0, 1, request}, {0x48, I2C_M_RD, 4, large}},
         I2C_RDWR,
         -EIO,
         1},
        {"I2C_SLAVE", {}, I2C_SLAVE, -ENOTTY, 0},
        {"I2C_SMBUS", {}, I2C_SMBUS, -ENOTTY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Controller controller;
        sim::I2cDevAdapter adapter(controller);
        std::memset(large, 0x5C, sizeof large);
        std::vector<i2c_msg> messages = c.messages;
        i2c_rdwr_ioctl_data data{messages.data(), static_cast<__u32>(messages.size())};
        EXPECT_EQ(adapter.Ioctl(c.ioctl, &data), c.result);
        EXPECT_EQ(controller.TransferCount(), c.transfers);
        // A failed call leaves every read buffer as it was.
        if (c.result < 0) {
            EXPECT_EQ(large[0], 0x5C);
        }
    }
}

TEST(SimulatedAdapter, ReportsItsFunctionality) {
    sim::Controller controller;
    unsigned long functions = 0;
    EXPECT_EQ(sim::I2cDevAdapter(controller).Ioctl(I2C_FUNCS, &functions), 0);
    EXPECT_EQ(functions, static_cast<unsigned long>(I2C_FUNC_I2C));
    EXPECT_EQ(sim::I2cDevAdapter(controller).Ioctl(I2C_FUNCS, nullptr), -EFAULT);
}

}  // namespace
