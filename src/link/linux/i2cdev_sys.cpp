/*
 * Forwards each call straight to libc and turns a failure into a negative errno in the result.
 */
#include "link/linux/i2cdev_sys.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace {

template <class Result>
Result WithErrno(Result value) {
    // errno is read straight after the call, before anything can overwrite it: ::open failing with
    // ENOENT (2) returns -1, and the caller gets -2.
    return value < 0 ? static_cast<Result>(-errno) : value;
}

class LibcSys final : public I2cDevSys {
  public:
    int Open(const char* path, int flags) override { return WithErrno(::open(path, flags)); }
    int Ioctl(int fd, unsigned long request, void* arg) override {
        return WithErrno(::ioctl(fd, request, arg));
    }
    ssize_t Read(int fd, void* buffer, std::size_t count) override {
        return WithErrno(::read(fd, buffer, count));
    }
    ssize_t Write(int fd, const void* buffer, std::size_t count) override {
        return WithErrno(::write(fd, buffer, count));
    }
    int Close(int fd) override { return WithErrno(::close(fd)); }
};

}  // namespace

I2cDevSys& LibcI2cDevSys() {
    // Built on first use and stateless, so all callers can share it.
    static LibcSys sys;
    return sys;
}
