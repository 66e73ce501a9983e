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
//   DREVIK_I2CDEV_SHIM_DRIVER      optional, NVIDIA's driver as the adapter plays it (i2cdev_adapter.h):
//                                  nvidia (default: a build that knows I2C_M_DMA_SAFE, the GPU up),
//                                  nvidia-no-dma-safe (a build that answers EINVAL to every I2C_RDWR),
//                                  nvidia-gpu-down (I2C_FUNCS 0x1, EIO for every transfer),
//                                  nvidia-before-525 (I2C_FUNCS 0x037F0001, EINVAL for I2C_BLOCK_DATA),
//                                  nvidia-dp-aux (a DisplayPort-AUX port: I2C_FUNCS 0x1, EIO for SMBus calls,
//                                  plain I2C carried). Words joined with '+' combine modes
//                                  (nvidia-no-dma-safe+nvidia-before-525).
//   DREVIK_I2CDEV_SHIM_FUNCS       optional, what I2C_FUNCS reports instead (decimal or 0x hex).
//   DREVIK_I2CDEV_SHIM_BOUND       optional, 7-bit addresses (comma-separated, decimal or 0x hex) a kernel
//                                  driver is bound to: I2C_SLAVE answers EBUSY for them.
//   DREVIK_I2CDEV_SHIM_LOG         optional, a file that receives one JSON line per call on the node, as
//                                  the kernel saw it: {"call": "I2C_RDWR", "result": 2, "messages": [{"addr":
//                                  73, "flags": 0, "len": 1, "bytes": "A0", "on_bus": true}, ...]}; calls
//                                  "I2C_FUNCS", "I2C_SLAVE" (with "arg"), "I2C_SLAVE_FORCE", "read" and
//                                  "write" (with one message), "I2C_SMBUS" (with "read_write", "command",
//                                  "size" and "count", and the one transaction as its message), or "ioctl"
//                                  with "request" for any other; "violation" where the call would have
//                                  harmed a real kernel.
// The trace's time is the monotonic clock in microseconds since the shim was loaded.
//
// What it intercepts: open, open64, openat, openat64 (and the fortified __open_2, __open64_2,
// __openat_2, __openat64_2), ioctl, read, write (and the fortified __read_chk) and close. An open of the
// served path answers a real descriptor, so that nothing else in the process can be handed the same
// number: of the served file itself where it exists (then flock, which is not intercepted, locks that node
// as on a real system), else of /dev/null. ioctl, read, write and close on such a descriptor are served by
// sim::I2cDevAdapter (i2cdev_adapter.h: i2c-dev in front of NVIDIA's driver; each open file has its own
// I2C_SLAVE address). Every other path and descriptor goes to the next definition (libc). The served path
// need not exist; a program that checks for the node with stat() needs a file there. dup() of a served
// descriptor is not followed. Calls are serialised by one lock.
//
// Running it:
//   LD_PRELOAD=/path/to/libdrevik_i2cdev_shim.so DREVIK_I2CDEV_SHIM_DEV=... DREVIK_SIM_SCENARIO=... program
// In the native build everything is compiled with AddressSanitizer, the shim included (it must carry the
// same sanitizer flags as the program). ASan insists on being the first library in the process, which a
// preloaded shim is not, so run the program with ASAN_OPTIONS=verify_asan_link_order=0 (or preload the
// ASan runtime first: LD_PRELOAD="$(g++ -print-file-name=libasan.so) .../libdrevik_i2cdev_shim.so").
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);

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
    // The i2c-dev client of each served descriptor, made at its first call.
    std::map<int, sim::I2cDevClient> clients;
    std::FILE* log = nullptr;
    std::mutex lock;
};

// Set once the served node was first opened; until then no descriptor is the shim's.
std::atomic<Shim*> g_shim{nullptr};

// Set while this thread serves a call: the simulated controller's host writes its trace and flash files
// meanwhile, and those writes must reach libc without waiting for the lock this thread holds.
thread_local bool t_serving = false;

// The shim while it may serve a call from this thread: null inside a call it serves.
Shim* ShimForCall() {
    return t_serving ? nullptr : g_shim.load();
}

struct ServingCall {
    ServingCall() { t_serving = true; }
    ~ServingCall() { t_serving = false; }
    ServingCall(const ServingCall&) = delete;
    ServingCall& operator=(const ServingCall&) = delete;
};

Shim* CreateShim(const char* path) {
    auto* s = new Shim;
    s->path = path;
    if (const char* e = std::getenv("DREVIK_I2CDEV_SHIM_OPEN_ERRNO")) s->openErrno = std::atoi(e);
    sim::NvidiaDriver driver;
    if (const char* d = std::getenv("DREVIK_I2CDEV_SHIM_DRIVER")) {
        const std::string modes = std::string("+") + d + "+";
        auto has = [&modes](const char* mode) {
            return modes.find(std::string("+") + mode + "+") != std::string::npos;
        };
        driver.knowsDmaSafe = !has("nvidia-no-dma-safe");
        driver.gpuInitialised = !has("nvidia-gpu-down");
        driver.carriesI2cBlock = !has("nvidia-before-525");
        driver.displayPortAux = has("nvidia-dp-aux");
    }
    if (const char* f = std::getenv("DREVIK_I2CDEV_SHIM_FUNCS"))
        driver.functionality = std::strtoul(f, nullptr, 0);
    if (const char* b = std::getenv("DREVIK_I2CDEV_SHIM_BOUND")) {
        for (char* end = nullptr; *b != '\0'; b = *end == ',' ? end + 1 : end) {
            driver.boundAddresses.push_back(static_cast<std::uint16_t>(std::strtoul(b, &end, 0)));
            if (end == b) break;
        }
    }
    if (const char* l = std::getenv("DREVIK_I2CDEV_SHIM_LOG")) s->log = std::fopen(l, "w");
    s->host = std::make_unique<sim::Host>(std::getenv("DREVIK_SIM_SCENARIO"), [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - g_loadTime)
                                              .count());
    });
    s->adapter = std::make_unique<sim::I2cDevAdapter>(s->host->Model(), driver);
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

const char* CallName(const sim::I2cCallRecord& call) {
    switch (call.kind) {
        case sim::I2cCallKind::Read:
            return "read";
        case sim::I2cCallKind::Write:
            return "write";
        case sim::I2cCallKind::Ioctl:
            break;
    }
    switch (call.request) {
        case I2C_FUNCS:
            return "I2C_FUNCS";
        case I2C_RDWR:
            return "I2C_RDWR";
        case I2C_SLAVE:
            return "I2C_SLAVE";
        case I2C_SLAVE_FORCE:
            return "I2C_SLAVE_FORCE";
        case I2C_SMBUS:
            return "I2C_SMBUS";
        default:
            return "ioctl";
    }
}

// The adapter's record of its last call, as one line of the log (under the shim's lock).
void LogLastCall(Shim& shim) {
    if (shim.log == nullptr || shim.adapter->Calls().empty()) return;
    const sim::I2cCallRecord& call = shim.adapter->Calls().back();
    std::fprintf(shim.log, "{\"call\": \"%s\", \"result\": %ld", CallName(call), call.result);
    if (call.request == I2C_SLAVE || call.request == I2C_SLAVE_FORCE)
        std::fprintf(shim.log, ", \"arg\": %lu", call.argument);
    if (std::strcmp(CallName(call), "ioctl") == 0) std::fprintf(shim.log, ", \"request\": %lu", call.request);
    if (call.smbus)
        std::fprintf(shim.log, ", \"read_write\": \"%s\", \"command\": %u, \"size\": %u, \"count\": %u",
                     call.smbus->readWrite == I2C_SMBUS_READ ? "read" : "write", call.smbus->command,
                     call.smbus->size, call.smbus->count);
    if (!call.violation.empty()) std::fprintf(shim.log, ", \"violation\": \"%s\"", call.violation.c_str());
    if (!call.messages.empty()) {
        std::fputs(", \"messages\": [", shim.log);
        for (std::size_t i = 0; i < call.messages.size(); ++i) {
            const sim::I2cMessageRecord& m = call.messages[i];
            std::fprintf(shim.log, "%s{\"addr\": %u, \"flags\": %u, \"len\": %u, \"bytes\": \"",
                         i ? ", " : "", m.address, m.flags, m.length);
            for (std::uint8_t b : m.bytes) std::fprintf(shim.log, "%02X", b);
            std::fprintf(shim.log, "\", \"on_bus\": %s}", m.onBus ? "true" : "false");
        }
        std::fputs("]", shim.log);
    }
    std::fputs("}\n", shim.log);
    std::fflush(shim.log);
}

// Answers a served call's result as libc does: the value, or -1 with errno.
long Answer(long result) {
    if (result >= 0) return result;
    errno = static_cast<int>(-result);
    return -1;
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
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size);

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
    if (Shim* shim = ShimForCall()) {
        std::lock_guard<std::mutex> guard(shim->lock);
        if (shim->descriptors.count(fd) != 0) {
            const ServingCall serving;
            const int result = shim->adapter->Ioctl(shim->clients[fd], request, arg);
            LogLastCall(*shim);
            return static_cast<int>(Answer(result));
        }
    }
    static const IoctlFn realIoctl = Next<IoctlFn>("ioctl");
    return realIoctl(fd, request, arg);
}

ssize_t read(int fd, void* buffer, size_t count) {
    if (Shim* shim = ShimForCall()) {
        std::lock_guard<std::mutex> guard(shim->lock);
        if (shim->descriptors.count(fd) != 0) {
            const ServingCall serving;
            const long result = shim->adapter->Read(shim->clients[fd], buffer, count);
            LogLastCall(*shim);
            return Answer(result);
        }
    }
    static const ReadFn realRead = Next<ReadFn>("read");
    return realRead(fd, buffer, count);
}

ssize_t __read_chk(int fd, void* buffer, size_t count, size_t) {
    return read(fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    if (Shim* shim = ShimForCall()) {
        std::lock_guard<std::mutex> guard(shim->lock);
        if (shim->descriptors.count(fd) != 0) {
            const ServingCall serving;
            const long result = shim->adapter->Write(shim->clients[fd], buffer, count);
            LogLastCall(*shim);
            return Answer(result);
        }
    }
    static const WriteFn realWrite = Next<WriteFn>("write");
    return realWrite(fd, buffer, count);
}

int close(int fd) {
    if (Shim* shim = ShimForCall()) {
        std::lock_guard<std::mutex> guard(shim->lock);
        shim->descriptors.erase(fd);
        shim->clients.erase(fd);
    }
    static const CloseFn realClose = Next<CloseFn>("close");
    return realClose(fd);
}

}  // extern "C"
