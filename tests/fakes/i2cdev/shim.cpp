// libdrevik_i2cdev_shim.so: plays one /dev/i2c-N node for a whole process, with the simulated controller
// behind it, so an unchanged program (the `drevik` console program) can run end to end with no GPU.
//
// Configuration, from the environment at the first call the shim sees:
//   DREVIK_I2CDEV_SHIM_DEV         the node path to serve, exactly as the program opens it (for example
//                                  /tmp/run/dev/i2c-3 with the program's /dev root moved to /tmp/run).
//                                  Unset: every call passes through to libc.
//   DREVIK_SIM_SCENARIO            the scenario file (src/sim/README.md): controller, trace and flash files.
//                                  Unset: the default controller, no files.
//   DREVIK_I2CDEV_SHIM_OPEN_ERRNO  optional, a decimal errno that every open of the node fails with (13 for
//                                  EACCES, 2 for ENOENT), to show the program's error paths.
//   DREVIK_I2CDEV_SHIM_FUNCS       optional, what I2C_FUNCS reports (decimal or 0x hex; default 0x1,
//                                  I2C_FUNC_I2C).
// The trace's time is the monotonic clock in microseconds since the shim was loaded.
//
// What it intercepts: open, open64, openat, openat64 (and the fortified __open_2, __open64_2,
// __openat_2, __openat64_2), ioctl and close. An open of the served path answers a real descriptor, so that
// nothing else in the process can be handed the same number: of the served file itself where it exists
// (then flock, which is not intercepted, locks that node as on a real system), else of /dev/null. ioctl
// and close on such a descriptor are served by sim::I2cDevAdapter (i2cdev_adapter.h: the kernel's checks,
// I2C_FUNCS, I2C_RDWR; every other request ENOTTY). Every other path and descriptor goes to the next
// definition (libc). The served path need not exist; a program that checks for the node with stat() needs
// a file there. dup() of a served descriptor is not followed. Calls are serialised by one lock.
//
// Running it:
//   LD_PRELOAD=/path/to/libdrevik_i2cdev_shim.so DREVIK_I2CDEV_SHIM_DEV=... DREVIK_SIM_SCENARIO=... program
// In the native build everything is compiled with AddressSanitizer, the shim included (it must carry the
// same sanitizer flags as the program). ASan insists on being the first library in the process, which a
// preloaded shim is not, so run the program with ASAN_OPTIONS=verify_asan_link_order=0 (or preload the
// ASan runtime first: LD_PRELOAD="$(g++ -print-file-name=libasan.so) .../libdrevik_i2cdev_shim.so").
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "sim/host.h"
#include "fakes/i2cdev/i2cdev_adapter.h"

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

const std::chrono::steady_clock::time_point g_loadTime = std::chrono::steady_clock::now();

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

struct Shim {
    std::string path;
    int openErrno = 0;
    std::unique_ptr<sim::Host> host;
    std::unique_ptr<sim::I2cDevAdapter> adapter;
    std::set<int> descriptors;
    std::mutex lock;
};

// Set once the served node was first opened; until then no descriptor is the shim's.
std::atomic<Shim*> g_shim{nullptr};

Shim* CreateShim(const char* path) {
    auto* s = new Shim;
    s->path = path;
    if (const char* e = std::getenv("DREVIK_I2CDEV_SHIM_OPEN_ERRNO")) s->openErrno = std::atoi(e);
    unsigned long functions = 1;
    if (const char* f = std::getenv("DREVIK_I2CDEV_SHIM_FUNCS")) functions = std::strtoul(f, nullptr, 0);
    s->host = std::make_unique<sim::Host>(std::getenv("DREVIK_SIM_SCENARIO"), [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - g_loadTime)
                                              .count());
    });
    s->adapter = std::make_unique<sim::I2cDevAdapter>(s->host->Model(), functions);
    return s;
}

// The shim when `path` names the served node (a relative path only against the working folder). The
// controller is built at the first such open, not at load: libraries open files in their constructors,
// and the scenario's files are better read once the process runs.
Shim* Serving(int dirfd, const char* path) {
    const char* served = std::getenv("DREVIK_I2CDEV_SHIM_DEV");
    if (served == nullptr || *served == '\0' || path == nullptr) return nullptr;
    if ((path[0] != '/' && dirfd != AT_FDCWD) || std::strcmp(served, path) != 0) return nullptr;
    // Never destroyed: the program may still close descriptors in its static destructors.
    static Shim* const shim = CreateShim(served);
    g_shim.store(shim);
    return shim;
}

int OpenServed(Shim* shim) {
    if (shim->openErrno != 0) {
        errno = shim->openErrno;
        return -1;
    }
    static const OpenFn realOpen = Next<OpenFn>("open");
    // The node itself where it exists as a file, so that flock (which goes to libc) locks this node and no
    // other; read-only is enough for that and never changes the file. /dev/null stands in where it does not.
    int fd = realOpen(shim->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) fd = realOpen("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> guard(shim->lock);
    shim->descriptors.insert(fd);
    return fd;
}

mode_t ModeArgument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int Open(const char* name, const char* path, int flags, mode_t mode) {
    if (Shim* shim = Serving(AT_FDCWD, path)) return OpenServed(shim);
    static const OpenFn realOpen = Next<OpenFn>("open");
    static const OpenFn realOpen64 = Next<OpenFn>("open64");
    return (std::strcmp(name, "open64") == 0 ? realOpen64 : realOpen)(path, flags, mode);
}

int OpenAt(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
    if (Shim* shim = Serving(dirfd, path)) return OpenServed(shim);
    static const OpenAtFn realOpenAt = Next<OpenAtFn>("openat");
    static const OpenAtFn realOpenAt64 = Next<OpenAtFn>("openat64");
    return (std::strcmp(name, "openat64") == 0 ? realOpenAt64 : realOpenAt)(dirfd, path, flags, mode);
}

}  // namespace

extern "C" {

int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    return Open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    return Open("open64", path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    return OpenAt("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    return OpenAt("openat64", dirfd, path, flags, mode);
}

int __open_2(const char* path, int flags) {
    return Open("open", path, flags, 0);
}
int __open64_2(const char* path, int flags) {
    return Open("open64", path, flags, 0);
}
int __openat_2(int dirfd, const char* path, int flags) {
    return OpenAt("openat", dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags) {
    return OpenAt("openat64", dirfd, path, flags, 0);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (Shim* shim = g_shim.load()) {
        std::lock_guard<std::mutex> guard(shim->lock);
        if (shim->descriptors.count(fd) != 0) {
            const int result = shim->adapter->Ioctl(request, arg);
            if (result >= 0) return result;
            errno = -result;
            return -1;
        }
    }
    static const IoctlFn realIoctl = Next<IoctlFn>("ioctl");
    return realIoctl(fd, request, arg);
}

int close(int fd) {
    if (Shim* shim = g_shim.load()) {
        std::lock_guard<std::mutex> guard(shim->lock);
        shim->descriptors.erase(fd);
    }
    static const CloseFn realClose = Next<CloseFn>("close");
    return realClose(fd);
}

}  // extern "C"
