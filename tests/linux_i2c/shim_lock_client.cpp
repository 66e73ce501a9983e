// A program that knows nothing of Drevik: it opens an i2c-dev node through plain libc, tries to lock it as
// drevik does (flock, never waiting) and asks it what it can do, printing one line per step.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

void Report(const char* step, int result) {
    if (result < 0) {
        std::printf("%s: -1 errno %d\n", step, errno);
    } else {
        std::printf("%s: %d\n", step, result);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = open(argv[1], O_RDWR);
    Report("open", fd < 0 ? -1 : 0);
    if (fd < 0) return 0;
    Report("flock", flock(fd, LOCK_EX | LOCK_NB));
    unsigned long functions = 0;
    Report("I2C_FUNCS", ioctl(fd, I2C_FUNCS, &functions));
    std::printf("functions: 0x%lx\n", functions);
    close(fd);
    return 0;
}
