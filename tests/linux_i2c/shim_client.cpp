// A program that knows nothing of Drevik: it talks to an i2c-dev node through plain libc open, ioctl, read,
// write and close and prints what it got, one line per step. The shim test runs it under
// libdrevik_i2cdev_shim.so. `shim_client NODE lock` instead opens the node, tries to lock it as drevik does
// (flock, never waiting) and asks it what it can do.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void Report(const char* step, int result) {
    if (result < 0) {
        std::printf("%s: -1 errno %d\n", step, errno);
    } else {
        std::printf("%s: %d\n", step, result);
    }
}

int Rdwr(int fd, std::vector<i2c_msg>& messages) {
    i2c_rdwr_ioctl_data data{messages.data(), static_cast<__u32>(messages.size())};
    return ioctl(fd, I2C_RDWR, &data);
}

}  // namespace

int main(int argc, char** argv) {
    const bool lock = argc == 3 && std::string(argv[2]) == "lock";
    if (argc != 2 && !lock) return 2;
    const int fd = open(argv[1], O_RDWR);
    Report("open", fd < 0 ? -1 : 0);
    if (fd < 0) return 0;
    if (lock) Report("flock", flock(fd, LOCK_EX | LOCK_NB));

    unsigned long functions = 0;
    Report("I2C_FUNCS", ioctl(fd, I2C_FUNCS, &functions));
    std::printf("functions: 0x%lx\n", functions);
    if (lock) {
        close(fd);
        return 0;
    }

    std::uint8_t request[8] = {0xA0, 0xF1};
    std::vector<i2c_msg> write = {{0x49, 0, sizeof request, request}};
    Report("identification request", Rdwr(fd, write));

    std::uint8_t reg = 0xA0;
    char reply[33] = {};
    std::vector<i2c_msg> read = {{0x49, 0, 1, &reg},
                                 {0x49, I2C_M_RD, 32, reinterpret_cast<std::uint8_t*>(reply)}};
    Report("identification read", Rdwr(fd, read));
    std::printf("device type: %s\n", reply);

    std::vector<i2c_msg> tooMany(43, i2c_msg{0x49, 0, 1, &reg});
    Report("43 messages", Rdwr(fd, tooMany));
    // The same register read through I2C_SLAVE, write() and read().
    Report("I2C_SLAVE", ioctl(fd, I2C_SLAVE, 0x49));
    Report("write", static_cast<int>(::write(fd, &reg, 1)));
    char reread[33] = {};
    Report("read", static_cast<int>(::read(fd, reread, 32)));
    std::printf("device type again: %s\n", reread);

    const int again = openat(AT_FDCWD, argv[1], O_RDWR);
    Report("openat", again < 0 ? -1 : 0);
    Report("I2C_FUNCS after openat", ioctl(again, I2C_FUNCS, &functions));
    Report("close openat", close(again));
    Report("close", close(fd));
    // Closed descriptors and other files are the system's again.
    Report("I2C_FUNCS after close", ioctl(fd, I2C_FUNCS, &functions));
    const int other = open("/dev/null", O_RDWR);
    Report("I2C_FUNCS on /dev/null", ioctl(other, I2C_FUNCS, &functions));
    close(other);
    return 0;
}
