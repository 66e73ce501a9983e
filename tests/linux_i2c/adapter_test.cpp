// The simulated adapter answers as i2c-dev in front of NVIDIA's driver (595.45.04) does: i2c-dev's checks
// before anything, then the driver message by message, each its own transaction; the fake kernel and the
// shim both rest on it.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/i2cdev/i2cdev_adapter.h"

namespace {

long Rdwr(sim::I2cDevAdapter& adapter, sim::I2cDevClient& client, std::vector<i2c_msg> messages) {
    i2c_rdwr_ioctl_data data{messages.data(), static_cast<__u32>(messages.size())};
    return adapter.Ioctl(client, I2C_RDWR, &data);
}

long Smbus(sim::I2cDevAdapter& adapter, sim::I2cDevClient& client, std::uint8_t readWrite,
           std::uint8_t command, std::uint32_t size, i2c_smbus_data* data) {
    i2c_smbus_ioctl_data request{readWrite, command, size, data};
    return adapter.Ioctl(client, I2C_SMBUS, &request);
}

void* Address(unsigned long address) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

TEST(SimulatedAdapter, AnswersAsI2cDevInFrontOfNvidiasDriver) {
    static std::uint8_t large[8193];
    static std::uint8_t reply[32];
    std::uint8_t reg[] = {0xA0};
    std::uint8_t request[] = {0xA0, 0xF1, 0, 0, 0, 0, 0, 0};
    sim::NvidiaDriver normal;
    sim::NvidiaDriver noDmaSafe;
    noDmaSafe.knowsDmaSafe = false;
    sim::NvidiaDriver down;
    down.gpuInitialised = false;
    sim::NvidiaDriver bound;
    bound.boundAddresses = {0x49};
    sim::NvidiaDriver before525;
    before525.carriesI2cBlock = false;
    sim::NvidiaDriver dpAux;
    dpAux.displayPortAux = true;
    // A kernel whose I2C core hands block counts to the driver as they are.
    sim::NvidiaDriver oldCore;
    oldCore.coreChecksBlockCounts = false;
    static i2c_smbus_data block;
    // I2C_SLAVE 0x49, then one SMBus call with block[0] = count.
    auto smbus = [&](std::uint32_t size, std::uint8_t count, std::uint8_t readWrite = I2C_SMBUS_READ) {
        return [=](sim::I2cDevAdapter& a, sim::I2cDevClient& c) -> long {
            block = i2c_smbus_data{};
            block.block[0] = count;
            return a.Ioctl(c, I2C_SLAVE, Address(0x49)) + Smbus(a, c, readWrite, 0xA0, size, &block);
        };
    };
    using Call = std::function<long(sim::I2cDevAdapter&, sim::I2cDevClient&)>;
    const Call registerRead = [&](sim::I2cDevAdapter& a, sim::I2cDevClient& c) {
        return Rdwr(a, c, {{0x49, 0, 1, reg}, {0x49, I2C_M_RD, 32, reply}});
    };
    struct Case {
        const char* what;
        sim::NvidiaDriver driver;
        Call call;
        long result;
        int transactions;  // that reached the controller
    };
    const std::vector<Case> cases = {
        // i2c-dev, before the driver sees anything.
        {"no message", normal, [&](auto& a, auto& c) { return Rdwr(a, c, {}); }, -EINVAL, 0},
        {"42 messages", normal,
         [&](auto& a, auto& c) {
             return Rdwr(a, c, std::vector<i2c_msg>(42, i2c_msg{0x49, 0, 1, reg}));
         },
         42, 42},
        {"43 messages", normal,
         [&](auto& a, auto& c) {
             return Rdwr(a, c, std::vector<i2c_msg>(43, i2c_msg{0x49, 0, 1, reg}));
         },
         -EINVAL, 0},
        {"a message of 8193 bytes", normal,
         [&](auto& a, auto& c) {
             return Rdwr(a, c, {{0x49, 0, 8193, large}});
         },
         -EINVAL, 0},
        {"a length without a buffer", normal,
         [&](auto& a, auto& c) {
             return Rdwr(a, c, {{0x49, I2C_M_RD, 4, nullptr}});
         },
         -EFAULT, 0},
        // The driver: each message a transaction, flags checked message by message, EIO for every failure.
        {"a register read", normal, registerRead, 2, 2},
        {"the address masked to 7 bits", normal,
         [&](auto& a, auto& c) {
             return Rdwr(a, c, {{0xC9, 0, sizeof request, request}});
         },
         1, 1},
        {"a message of 4096 bytes", normal,
         [&](auto& a, auto& c) {
             return Rdwr(a, c, {{0x49, 0, 4096, large}});
         },
         1, 1},
        {"a message of 4097 bytes", normal,
         [&](auto& a, auto& c) {
             return Rdwr(a, c, {{0x49, 0, 4097, large}});
         },
         -EIO, 0},
        {"a ten-bit flag", normal,
         [&](auto& a, auto& c) {
             return Rdwr(a, c, {{0x49, I2C_M_TEN, 1, reg}});
         },
         -EINVAL, 0},
        {"a no-start flag on the second message: the first went out", normal,
         [&](auto& a, auto& c) {
             return Rdwr(a, c, {{0x49, 0, 1, reg}, {0x49, I2C_M_RD | I2C_M_NOSTART, 32, reply}});
         },
         -EINVAL, 1},
        {"nobody at 0x48 while the application runs", normal,
         [&](auto& a, auto& c) {
             return Rdwr(a, c, {{0x48, 0, 1, reg}, {0x48, I2C_M_RD, 4, reply}});
         },
         -EIO, 1},
        {"a build that refuses I2C_M_DMA_SAFE", noDmaSafe, registerRead, -EINVAL, 0},
        {"a GPU that is down", down, registerRead, -EIO, 0},
        // I2C_SLAVE, then read() and write(): no flag but I2C_M_RD, so every build takes them.
        {"I2C_SLAVE and a write, on a build that refuses I2C_M_DMA_SAFE", noDmaSafe,
         [&](auto& a, auto& c) {
             return a.Ioctl(c, I2C_SLAVE, Address(0x49)) + a.Write(c, request, sizeof request);
         },
         8, 1},
        {"I2C_SLAVE, a write of the register and a read", noDmaSafe,
         [&](auto& a, auto& c) {
             return a.Ioctl(c, I2C_SLAVE, Address(0x49)) + a.Write(c, reg, 1) + a.Read(c, reply, 32);
         },
         33, 2},
        {"a write before I2C_SLAVE goes to address 0", normal,
         [&](auto& a, auto& c) { return a.Write(c, request, sizeof request); }, -EIO, 1},
        {"a read of 9000 bytes is cut to 8192, longer than the driver takes", normal,
         [&](auto& a, auto& c) { return a.Ioctl(c, I2C_SLAVE, Address(0x49)) + a.Read(c, large, 9000); },
         -EIO, 0},
        {"a write with the GPU down", down,
         [&](auto& a, auto& c) { return a.Ioctl(c, I2C_SLAVE, Address(0x49)) + a.Write(c, reg, 1); }, -EIO,
         0},
        {"I2C_SLAVE above 0x7f", normal,
         [&](auto& a, auto& c) { return a.Ioctl(c, I2C_SLAVE, Address(0x80)); }, -EINVAL, 0},
        // Settings i2c-dev keeps: 0, as the kernel answers them.
        {"I2C_RETRIES, I2C_TIMEOUT and I2C_PEC", normal,
         [&](auto& a, auto& c) {
             return a.Ioctl(c, I2C_RETRIES, Address(1)) + a.Ioctl(c, I2C_TIMEOUT, Address(10)) +
                    a.Ioctl(c, I2C_PEC, Address(1));
         },
         0, 0},
        {"I2C_TENBIT: ten-bit addresses, and read() carries a flag the driver refuses", normal,
         [&](auto& a, auto& c) {
             return a.Ioctl(c, I2C_TENBIT, Address(1)) + a.Ioctl(c, I2C_SLAVE, Address(0x3ff)) +
                    a.Read(c, reply, 4);
         },
         -EINVAL, 0},
        {"I2C_SLAVE at an address a kernel driver holds", bound,
         [&](auto& a, auto& c) { return a.Ioctl(c, I2C_SLAVE, Address(0x49)); }, -EBUSY, 0},
        {"I2C_SLAVE_FORCE past that driver", bound,
         [&](auto& a, auto& c) { return a.Ioctl(c, I2C_SLAVE_FORCE, Address(0x49)); }, 0, 0},
        // I2C_SMBUS: i2c-dev's checks, then nv_i2c_algo_smbus_xfer, each call one transaction.
        {"I2C_SMBUS without its data", normal,
         [&](auto& a, auto& c) { return a.Ioctl(c, I2C_SMBUS, nullptr); }, -EFAULT, 0},
        {"an SMBus size i2c-dev does not know", normal, smbus(99, 4), -EINVAL, 0},
        {"an I2C-block read of 32 bytes: one transaction", normal, smbus(I2C_SMBUS_I2C_BLOCK_DATA, 32), 0, 1},
        {"an I2C-block read of 1 byte", normal, smbus(I2C_SMBUS_I2C_BLOCK_DATA, 1), 0, 1},
        {"an I2C-block write", normal, smbus(I2C_SMBUS_I2C_BLOCK_DATA, 4, I2C_SMBUS_WRITE), 0, 1},
        {"a byte-data read", normal, smbus(I2C_SMBUS_BYTE_DATA, 0), 0, 1},
        {"a word-data read", normal, smbus(I2C_SMBUS_WORD_DATA, 0), 0, 1},
        {"an SMBus block read", normal, smbus(I2C_SMBUS_BLOCK_DATA, 0), 0, 1},
        {"an SMBus block write counting 32 bytes", normal, smbus(I2C_SMBUS_BLOCK_DATA, 32, I2C_SMBUS_WRITE),
         0, 1},
        {"an SMBus block write counting 33 bytes: the I2C core refuses it", normal,
         smbus(I2C_SMBUS_BLOCK_DATA, 33, I2C_SMBUS_WRITE), -EINVAL, 0},
        {"an SMBus block write counting 33 bytes, no check in the core: the driver takes it", oldCore,
         smbus(I2C_SMBUS_BLOCK_DATA, 33, I2C_SMBUS_WRITE), 0, 1},
        {"an SMBus block write counting 34 bytes, no check in the core: the driver refuses it", oldCore,
         smbus(I2C_SMBUS_BLOCK_DATA, 34, I2C_SMBUS_WRITE), -EIO, 0},
        {"a process call: the driver maps it to nothing", normal, smbus(I2C_SMBUS_PROC_CALL, 0), -EINVAL, 0},
        {"a process call on a DisplayPort-AUX port: still mapped to nothing", dpAux,
         smbus(I2C_SMBUS_PROC_CALL, 0), -EINVAL, 0},
        {"a quick command on a DisplayPort-AUX port", dpAux, smbus(I2C_SMBUS_QUICK, 0, I2C_SMBUS_WRITE), -EIO,
         0},
        {"an I2C-block read on a build before 525.53", before525, smbus(I2C_SMBUS_I2C_BLOCK_DATA, 32),
         -EINVAL, 0},
        {"an I2C-block read on a DisplayPort-AUX port", dpAux, smbus(I2C_SMBUS_I2C_BLOCK_DATA, 32), -EIO, 0},
        {"a byte read on a DisplayPort-AUX port: a plain read", dpAux, smbus(I2C_SMBUS_BYTE, 0), 0, 1},
        {"an I2C-block read with the GPU down", down, smbus(I2C_SMBUS_I2C_BLOCK_DATA, 32), -EIO, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Controller controller;
        sim::I2cDevAdapter adapter(controller, c.driver);
        sim::I2cDevClient client;
        std::memset(reply, 0x5C, sizeof reply);
        EXPECT_EQ(c.call(adapter, client), c.result);
        EXPECT_EQ(controller.TransferCount(), c.transactions);
        // A failed call leaves every read buffer as it was.
        if (c.result < 0) {
            EXPECT_EQ(reply[0], 0x5C);
        }
    }
}

// block[0] outside 1 to 32 would be a fault in a kernel that hands it to the driver (which passes it on
// unchecked into i2c-dev's 34-byte buffer on the kernel's stack): noted, and nothing reaches the bus. A
// kernel whose I2C core checks it (Debian 12's 6.1) refuses it with EINVAL first; it is noted all the same.
TEST(SimulatedAdapter, AnI2cBlockCountOutsideOneTo32IsAViolation) {
    for (bool coreChecks : {true, false}) {
        for (std::uint8_t count : {0, 33, 255}) {
            SCOPED_TRACE(std::to_string(count) +
                         (coreChecks ? ", the core checks" : ", no check in the core"));
            sim::Controller controller;
            sim::NvidiaDriver driver;
            driver.coreChecksBlockCounts = coreChecks;
            sim::I2cDevAdapter adapter(controller, driver);
            sim::I2cDevClient client;
            i2c_smbus_data data{};
            data.block[0] = count;
            EXPECT_EQ(Smbus(adapter, client, I2C_SMBUS_READ, 0xA0, I2C_SMBUS_I2C_BLOCK_DATA, &data),
                      coreChecks ? -EINVAL : -EIO);
            EXPECT_EQ(controller.TransferCount(), 0);
            ASSERT_EQ(adapter.Violations().size(), 1u);
            EXPECT_NE(adapter.Violations()[0].find("block[0] = " + std::to_string(count)), std::string::npos);
        }
    }
}

// A word-data read: the driver makes the word of the two bytes it read, and i2c-dev copies back only the
// word, as the kernel stage saw (I2C_SMBUS word data read: the bytes 4e 33, the third left as it was).
TEST(SimulatedAdapter, AWordDataReadAnswersTheWordAndOnlyTheWord) {
    sim::Controller controller;
    sim::I2cDevAdapter adapter(controller);
    sim::I2cDevClient client;
    std::uint8_t request[] = {0xA0, 0xF1, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(adapter.Ioctl(client, I2C_SLAVE, Address(0x49)), 0);
    ASSERT_EQ(adapter.Write(client, request, sizeof request), 8);
    i2c_smbus_data data{};
    data.block[2] = 0x5C;
    ASSERT_EQ(Smbus(adapter, client, I2C_SMBUS_READ, 0xA0, I2C_SMBUS_WORD_DATA, &data), 0);
    EXPECT_EQ(data.word, 0x334E);  // "N3", low byte first
    EXPECT_EQ(data.block[2], 0x5C);
}

// An I2C-block read reaches the controller as one transaction with its register: it reads the register
// even from a controller that forgets its pointer at a STOP.
TEST(SimulatedAdapter, AnI2cBlockReadIsOneTransactionWithARepeatedStart) {
    sim::ControllerConfig strict;
    strict.keepsRegisterPointer = false;
    sim::Controller controller(strict);
    sim::I2cDevAdapter adapter(controller);
    sim::I2cDevClient client;
    std::uint8_t request[] = {0xA0, 0xF1, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(adapter.Ioctl(client, I2C_SLAVE, Address(0x49)), 0);
    ASSERT_EQ(adapter.Write(client, request, sizeof request), 8);
    i2c_smbus_data data{};
    data.block[0] = 32;
    ASSERT_EQ(Smbus(adapter, client, I2C_SMBUS_READ, 0xA0, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);

    EXPECT_STREQ(reinterpret_cast<const char*>(data.block + 1), "N3070-LED-CTRL V2.4");
    const std::vector<sim::Transfer>& trace = controller.Trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_FALSE(trace[1].isWrite);
    EXPECT_EQ(trace[1].regSize, 1u);
    EXPECT_EQ(trace[1].regByte, 0xA0);
    EXPECT_EQ(trace[1].length, 32u);

    // Split, the same controller reads the idle bus: the STOP took its pointer.
    std::uint8_t reg = 0xA0;
    char reply[33] = {};
    ASSERT_EQ(adapter.Write(client, request, sizeof request), 8);
    ASSERT_EQ(Rdwr(adapter, client,
                   {{0x49, 0, 1, &reg}, {0x49, I2C_M_RD, 32, reinterpret_cast<std::uint8_t*>(reply)}}),
              2);
    EXPECT_EQ(static_cast<unsigned char>(reply[0]), 0xFF);
}

TEST(SimulatedAdapter, ARegisterReadIsTwoTransactionsTheControllerAnswersAcrossTheStop) {
    sim::Controller controller;
    sim::I2cDevAdapter adapter(controller);
    sim::I2cDevClient client;
    std::uint8_t request[] = {0xA0, 0xF1, 0, 0, 0, 0, 0, 0};
    std::uint8_t reg = 0xA0;
    char reply[33] = {};
    ASSERT_EQ(Rdwr(adapter, client, {{0x49, 0, sizeof request, request}}), 1);
    ASSERT_EQ(Rdwr(adapter, client,
                   {{0x49, 0, 1, &reg}, {0x49, I2C_M_RD, 32, reinterpret_cast<std::uint8_t*>(reply)}}),
              2);

    EXPECT_STREQ(reply, "N3070-LED-CTRL V2.4");
    const std::vector<sim::Transfer>& trace = controller.Trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_TRUE(trace[1].isWrite);
    EXPECT_EQ(trace[1].regSize, 0u);
    EXPECT_EQ(trace[1].data, std::vector<std::uint8_t>{0xA0});
    EXPECT_FALSE(trace[2].isWrite);
    EXPECT_EQ(trace[2].regSize, 0u);
    EXPECT_EQ(trace[2].length, 32u);
}

TEST(SimulatedAdapter, ReportsTheDriversFunctionality) {
    sim::Controller controller;
    sim::I2cDevClient client;
    sim::NvidiaDriver down;
    down.gpuInitialised = false;
    unsigned long functions = 0;
    EXPECT_EQ(sim::I2cDevAdapter(controller).Ioctl(client, I2C_FUNCS, &functions), 0);
    EXPECT_EQ(functions, 0x0F7F0001ul);
    EXPECT_EQ(sim::I2cDevAdapter(controller, down).Ioctl(client, I2C_FUNCS, &functions), 0);
    EXPECT_EQ(functions, 0x1ul);
    sim::NvidiaDriver before525;
    before525.carriesI2cBlock = false;
    EXPECT_EQ(sim::I2cDevAdapter(controller, before525).Ioctl(client, I2C_FUNCS, &functions), 0);
    EXPECT_EQ(functions, 0x037F0001ul);
    sim::NvidiaDriver dpAux;
    dpAux.displayPortAux = true;
    // A kernel whose I2C core hands block counts to the driver as they are.
    sim::NvidiaDriver oldCore;
    oldCore.coreChecksBlockCounts = false;
    EXPECT_EQ(sim::I2cDevAdapter(controller, dpAux).Ioctl(client, I2C_FUNCS, &functions), 0);
    EXPECT_EQ(functions, 0x1ul);
    EXPECT_EQ(sim::I2cDevAdapter(controller).Ioctl(client, I2C_FUNCS, nullptr), -EFAULT);
}

}  // namespace
