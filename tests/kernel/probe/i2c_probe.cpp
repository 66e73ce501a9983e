// i2c_probe NODE: a table of calls on an i2c-dev node whose adapter is port 1 of an NVIDIA GPU with the
// lighting controller at 0x49, each printed with what it answered, one line per call:
//   NAME: RESULT [errno NAME] [bytes HEX]
// It is run twice by the kernel stage (tests/kernel/scenarios.py): in the virtual machine on the real
// kernel's i2c-dev and the test module's adapter, and on the host under the preloaded i2c-dev shim
// (tests/fakes/i2cdev/shim.cpp), so that the two outputs show where the fake answers otherwise than the
// kernel. The calls are i2c-dev's checks and limits, and the driver's answers to each SMBus size; they send
// nothing to the controller but identification requests and reads.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_fd = -1;

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

const char* ErrnoName(int e) {
    switch (e) {
        case EFAULT:
            return "EFAULT";
        case EINVAL:
            return "EINVAL";
        case EIO:
            return "EIO";
        case ENOTTY:
            return "ENOTTY";
        case EBUSY:
            return "EBUSY";
        case ENOMEM:
            return "ENOMEM";
        case EOPNOTSUPP:
            return "EOPNOTSUPP";
        case ENXIO:
            return "ENXIO";
        case EPROTO:
            return "EPROTO";
        default:
            return "other";
    }
}

void Report(const char* name, long result, const std::uint8_t* bytes = nullptr, std::size_t length = 0) {
    const int e = errno;
    std::printf("%s: %ld", name, result < 0 ? -1L : result);
    if (result < 0) std::printf(" errno %s", ErrnoName(e));
    if (result >= 0 && bytes != nullptr) std::printf(" bytes %s", Hex(bytes, length).c_str());
    std::printf("\n");
}

long Rdwr(std::vector<i2c_msg> messages) {
    i2c_rdwr_ioctl_data data{messages.data(), static_cast<__u32>(messages.size())};
    return ioctl(g_fd, I2C_RDWR, &data);
}

long Smbus(std::uint8_t readWrite, std::uint8_t command, std::uint32_t size, i2c_smbus_data* data) {
    i2c_smbus_ioctl_data request{readWrite, command, size, data};
    return ioctl(g_fd, I2C_SMBUS, &request);
}

// The controller's application prepares its identification reply at register 0xA0 on this request.
void Request() {
    std::uint8_t request[8] = {0xA0, 0xF1};
    Rdwr({{0x49, 0, sizeof request, request}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: i2c_probe NODE\n");
        return 2;
    }
    g_fd = open(argv[1], O_RDWR);
    Report("open", g_fd < 0 ? -1 : 0);
    if (g_fd < 0) return 1;

    unsigned long functions = 0;
    Report("I2C_FUNCS", ioctl(g_fd, I2C_FUNCS, &functions));
    std::printf("functions: 0x%08lx\n", functions);
    Report("I2C_FUNCS null", ioctl(g_fd, I2C_FUNCS, nullptr));

    // I2C_RDWR: i2c-dev's checks, then the driver's, message by message.
    std::uint8_t request[8] = {0xA0, 0xF1};
    Report("I2C_RDWR null", ioctl(g_fd, I2C_RDWR, nullptr));
    Report("I2C_RDWR no messages", Rdwr({}));
    Report("I2C_RDWR 43 messages", Rdwr(std::vector<i2c_msg>(43, i2c_msg{0x49, 0, sizeof request, request})));
    Report("I2C_RDWR 42 messages", Rdwr(std::vector<i2c_msg>(42, i2c_msg{0x49, 0, sizeof request, request})));
    static std::uint8_t big[8193];
    Report("I2C_RDWR 8193 bytes", Rdwr({{0x49, 0, 8193, big}}));
    Report("I2C_RDWR null buffer", Rdwr({{0x49, 0, 4, nullptr}}));
    Report("I2C_RDWR ten-bit flag", Rdwr({{0x49, I2C_M_TEN, sizeof request, request}}));
    Report("I2C_RDWR no-start second",
           Rdwr({{0x49, 0, sizeof request, request}, {0x49, I2C_M_NOSTART, 1, request}}));
    Report("I2C_RDWR address 0xc9", Rdwr({{0xC9, 0, sizeof request, request}}));
    Report("I2C_RDWR nobody at 0x50", Rdwr({{0x50, 0, sizeof request, request}}));
    Report("I2C_RDWR zero-length write", Rdwr({{0x49, 0, 0, request}}));
    std::uint8_t reg = 0xA0;
    std::uint8_t reply[32] = {};
    Request();
    Report("I2C_RDWR register read", Rdwr({{0x49, 0, 1, &reg}, {0x49, I2C_M_RD, 32, reply}}), reply,
           sizeof reply);
    std::uint8_t recv[33] = {};
    Report("I2C_RDWR receive-length flag", Rdwr({{0x49, I2C_M_RD | I2C_M_RECV_LEN, 1, recv}}));

    // I2C_SLAVE and friends.
    Report("I2C_SLAVE 0x80", ioctl(g_fd, I2C_SLAVE, 0x80));
    Report("I2C_SLAVE 0x49", ioctl(g_fd, I2C_SLAVE, 0x49));
    Report("I2C_SLAVE_FORCE 0x49", ioctl(g_fd, I2C_SLAVE_FORCE, 0x49));
    Report("I2C_RETRIES", ioctl(g_fd, I2C_RETRIES, 1));
    Report("I2C_TIMEOUT", ioctl(g_fd, I2C_TIMEOUT, 10));
    Report("I2C_PEC off", ioctl(g_fd, I2C_PEC, 0));
    Report("I2C_TENBIT off", ioctl(g_fd, I2C_TENBIT, 0));
    Report("unknown ioctl", ioctl(g_fd, 0x0799, 0));

    // read() and write() at the address I2C_SLAVE set.
    Report("write identification request", write(g_fd, request, sizeof request));
    std::uint8_t one = 0xA0;
    Report("write register byte", write(g_fd, &one, 1));
    Report("read 32", read(g_fd, reply, sizeof reply), reply, sizeof reply);
    static std::uint8_t large[9000];
    Report("read 9000", read(g_fd, large, sizeof large));
    Report("write 0", write(g_fd, request, 0));

    // I2C_SMBUS: i2c-dev's checks, then each size as the driver carries it.
    i2c_smbus_data data{};
    Report("I2C_SMBUS null", ioctl(g_fd, I2C_SMBUS, nullptr));
    Report("I2C_SMBUS read_write 2", Smbus(2, 0xA0, I2C_SMBUS_BYTE_DATA, &data));
    Report("I2C_SMBUS size 99", Smbus(I2C_SMBUS_READ, 0xA0, 99, &data));
    Report("I2C_SMBUS null data", Smbus(I2C_SMBUS_READ, 0xA0, I2C_SMBUS_BYTE_DATA, nullptr));
    Request();
    data = {};
    data.block[0] = 4;
    Report("I2C_SMBUS I2C block read 4", Smbus(I2C_SMBUS_READ, 0xA0, I2C_SMBUS_I2C_BLOCK_DATA, &data),
           data.block, 5);
    Request();
    data = {};
    data.block[0] = 32;
    Report("I2C_SMBUS I2C block read 32", Smbus(I2C_SMBUS_READ, 0xA0, I2C_SMBUS_I2C_BLOCK_DATA, &data),
           data.block, 33);
    Request();
    data = {};
    Report("I2C_SMBUS I2C block broken", Smbus(I2C_SMBUS_READ, 0xA0, I2C_SMBUS_I2C_BLOCK_BROKEN, &data),
           data.block, 33);
    Request();
    data = {};
    Report("I2C_SMBUS byte data read", Smbus(I2C_SMBUS_READ, 0xA0, I2C_SMBUS_BYTE_DATA, &data), &data.byte,
           1);
    Request();
    data = {};
    Report("I2C_SMBUS word data read", Smbus(I2C_SMBUS_READ, 0xA0, I2C_SMBUS_WORD_DATA, &data), data.block,
           3);
    Request();
    data = {};
    Report("I2C_SMBUS block data read", Smbus(I2C_SMBUS_READ, 0xA0, I2C_SMBUS_BLOCK_DATA, &data), data.block,
           34);
    Report("I2C_SMBUS quick write", Smbus(I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr));
    data = {};
    Report("I2C_SMBUS byte read", Smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), &data.byte, 1);
    data = {};
    data.word = 0x1234;
    Report("I2C_SMBUS process call", Smbus(I2C_SMBUS_WRITE, 0xA0, I2C_SMBUS_PROC_CALL, &data));
    data = {};
    data.block[0] = 1;
    Report("I2C_SMBUS block process call", Smbus(I2C_SMBUS_WRITE, 0xA0, I2C_SMBUS_BLOCK_PROC_CALL, &data));
    data = {};
    data.block[0] = 32;
    Report("I2C_SMBUS block data write 32", Smbus(I2C_SMBUS_WRITE, 0xB0, I2C_SMBUS_BLOCK_DATA, &data));
    data = {};
    data.block[0] = 33;
    Report("I2C_SMBUS block data write 33", Smbus(I2C_SMBUS_WRITE, 0xB0, I2C_SMBUS_BLOCK_DATA, &data));
    // NVIDIA's driver passes an I2C-block count on unchecked: whether the kernel refuses 0 and more than 32
    // before it depends on the release.
    data = {};
    Report("I2C_SMBUS I2C block read 0", Smbus(I2C_SMBUS_READ, 0xA0, I2C_SMBUS_I2C_BLOCK_DATA, &data));
    data = {};
    data.block[0] = 33;
    Report("I2C_SMBUS I2C block read 33", Smbus(I2C_SMBUS_READ, 0xA0, I2C_SMBUS_I2C_BLOCK_DATA, &data));
    data = {};
    data.block[0] = 33;
    Report("I2C_SMBUS I2C block write 33", Smbus(I2C_SMBUS_WRITE, 0xB0, I2C_SMBUS_I2C_BLOCK_DATA, &data));
    Report("I2C_SLAVE 0x50", ioctl(g_fd, I2C_SLAVE, 0x50));
    data = {};
    data.block[0] = 4;
    Report("I2C_SMBUS nobody at 0x50", Smbus(I2C_SMBUS_READ, 0xA0, I2C_SMBUS_I2C_BLOCK_DATA, &data));
    Report("close", close(g_fd));
    return 0;
}
