/*
 * Takes an exclusive flock on a device node without waiting and reports the outcome as a
 * LockAttempt. On success the open descriptor passes to a NodeLock, and the lock lasts as long as
 * that object. When another open file holds the lock, the kernel's lock table is searched for the
 * holder's process id, which goes into the message.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "link/device_lock.h"

namespace {

class NodeLock final : public DeviceLock {
  public:
    explicit NodeLock(int fd) : m_fd(fd) {}
    // Closing the descriptor releases the flock, which belongs to this open file; copying is
    // deleted so that it is closed once.
    ~NodeLock() override { ::close(m_fd); }
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;

  private:
    int m_fd;
};

// The process that holds a flock on the file `fd` is open on, from the kernel's list of locks:
//   "1: FLOCK  ADVISORY  WRITE 4242 00:05:1234 0 EOF"
std::optional<std::uint64_t> FlockHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, file;
        std::uint64_t pid = 0;
        // A waiting request has "->" before its kind, so its line is skipped and the holder is not
        // confused with a waiter.
        if (!(fields >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // The device numbers are hexadecimal, the inode decimal.
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino) return pid;
    }
    return std::nullopt;
}

}  // namespace

LockAttempt LockDeviceNode(const std::string& nodePath) {
    LockAttempt attempt;
    // Read-only is enough for flock, and never truncates or creates anything.
    const int fd = ::open(nodePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        attempt.message = "cannot open " + nodePath + " to lock it: " + std::strerror(errno);
        return attempt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        attempt.state = LockState::Taken;
        attempt.lock = std::make_unique<NodeLock>(fd);
        return attempt;
    }
    // Saved first, because the calls below may change errno.
    const int e = errno;
    if (e == EWOULDBLOCK) {
        attempt.state = LockState::Busy;
        attempt.holderPid = FlockHolder(fd);
        attempt.message =
            "another program is updating it" +
            (attempt.holderPid ? " (process " + std::to_string(*attempt.holderPid) + ")" : std::string());
    } else {
        attempt.message = "cannot lock " + nodePath + ": " + std::strerror(e);
    }
    ::close(fd);
    return attempt;
}
