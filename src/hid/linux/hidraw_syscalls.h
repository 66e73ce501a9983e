// The system calls of the hidraw backend: the one place where it meets the kernel, so that its tests can
// put a model of the kernel's hidraw driver in the kernel's place (tests/fakes/hidraw/).
//
// Contract, for every implementation
// - Each call answers as the system call of the same name does, with the error in the result instead of
//   in errno: a value of 0 or more on success, -errno on failure. Nothing throws; errno is not to be read.
// - Open(path, flags): a file descriptor. Close(fd): 0. Read(fd, buffer, length) and Write(fd, data,
//   length): the bytes moved. Ioctl(fd, request, argument): the request's result. Flock(fd, operation):
//   0, or -EWOULDBLOCK for a lock that another open file holds when LOCK_NB is given.
// - Poll(fds, count, timeoutMs): the number of entries with events in `revents`, 0 once the time-out has
//   passed with none, -EINTR when a signal came first. A negative time-out waits without limit. Poll is the
//   only call that waits (a hidraw node is opened non-blocking); an implementation that models time moves
//   the framework's clock (fw::SleepMs) by the time it waited.
// - ListDirectory(path, names): the entry names of a folder except "." and "..", in no particular order.
//   ReadTextFile(path, text): the whole content of a small file (a sysfs attribute is at most one page).
//   These two read sysfs only; they never touch a device node and never block on a device.
// Thread rules: none of their own; the callers use them from one thread at a time.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

class HidrawSyscalls {
  public:
    virtual ~HidrawSyscalls() = default;

    virtual int Open(const std::string& path, int flags) = 0;
    virtual int Close(int fd) = 0;
    virtual ssize_t Read(int fd, void* buffer, std::size_t length) = 0;
    virtual ssize_t Write(int fd, const void* data, std::size_t length) = 0;
    virtual int Poll(pollfd* fds, std::size_t count, int timeoutMs) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual int Flock(int fd, int operation) = 0;

    virtual int ListDirectory(const std::string& path, std::vector<std::string>& names) = 0;
    virtual int ReadTextFile(const std::string& path, std::string& text) = 0;
};

// The C library's calls, for the real kernel. Not final: a test kernel keeps its sysfs reads (a tree in a
// temporary folder) and replaces the device calls.
class LibcHidrawSyscalls : public HidrawSyscalls {
  public:
    int Open(const std::string& path, int flags) override;
    int Close(int fd) override;
    ssize_t Read(int fd, void* buffer, std::size_t length) override;
    ssize_t Write(int fd, const void* data, std::size_t length) override;
    int Poll(pollfd* fds, std::size_t count, int timeoutMs) override;
    int Ioctl(int fd, unsigned long request, void* argument) override;
    int Flock(int fd, int operation) override;

    int ListDirectory(const std::string& path, std::vector<std::string>& names) override;
    int ReadTextFile(const std::string& path, std::string& text) override;
};

// The process's C library calls.
HidrawSyscalls& HidrawLibcSyscalls();
