/*
 * Forwards device calls to the C library and folds errno into the return value, so a caller sees 0
 * or more on success and -errno on failure. ListDirectory and ReadTextFile instead open, drain and
 * close their own handle within one call, and take errno before closing, since the close may
 * overwrite it. Nothing is kept between calls, and HidrawLibcSyscalls hands every caller the same
 * instance.
 */
#include "hid/linux/hidraw_syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// sysfs serves an attribute in one page; a file that keeps going past this is not one.
constexpr std::size_t kTextFileMaxBytes = 64 * 1024;
constexpr std::size_t kTextReadChunk = 4096;

int Result(int value) {
    return value < 0 ? -errno : value;
}

// A second overload, so that a byte count from read or write is not narrowed to int.
ssize_t Result(ssize_t value) {
    return value < 0 ? -static_cast<ssize_t>(errno) : value;
}

}  // namespace

int LibcHidrawSyscalls::Open(const std::string& path, int flags) {
    return Result(::open(path.c_str(), flags));
}

int LibcHidrawSyscalls::Close(int fd) {
    return Result(::close(fd));
}

ssize_t LibcHidrawSyscalls::Read(int fd, void* buffer, std::size_t length) {
    return Result(::read(fd, buffer, length));
}

ssize_t LibcHidrawSyscalls::Write(int fd, const void* data, std::size_t length) {
    return Result(::write(fd, data, length));
}

int LibcHidrawSyscalls::Poll(pollfd* fds, std::size_t count, int timeoutMs) {
    return Result(::poll(fds, static_cast<nfds_t>(count), timeoutMs));
}

int LibcHidrawSyscalls::Ioctl(int fd, unsigned long request, void* argument) {
    return Result(::ioctl(fd, request, argument));
}

int LibcHidrawSyscalls::Flock(int fd, int operation) {
    return Result(::flock(fd, operation));
}

int LibcHidrawSyscalls::ListDirectory(const std::string& path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return -errno;
    // Cleared only once the folder is open: after a failed opendir the caller's list is as it was.
    names.clear();
    // readdir returns null both at the end and on an error; only an errno that was 0 beforehand
    // tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    const int error = errno;
    ::closedir(dir);
    return -error;
}

int LibcHidrawSyscalls::ReadTextFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    text.clear();
    char chunk[kTextReadChunk];
    int result = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal before any byte arrived is no failure, so the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = -errno;
            break;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        // Checked after the append: exactly 65536 bytes pass, and on -EFBIG the text holds up to
        // one chunk more than that.
        if (text.size() > kTextFileMaxBytes) {
            result = -EFBIG;
            break;
        }
    }
    ::close(fd);
    return result;
}

HidrawSyscalls& HidrawLibcSyscalls() {
    static LibcHidrawSyscalls syscalls;
    return syscalls;
}
