// Named locks of the native build: files in a folder the program (a test) installs, locked with flock as
// a device node is, so that a test can hold the lock the dialog's code asks for.
#include <fcntl.h>
#include <unistd.h>

#include "link/device_lock.h"

namespace {
std::string& InstalledFolder() {
    static std::string folder;
    return folder;
}
}  // namespace

void NamedLockInstallFolder(const std::string& folder) {
    InstalledFolder() = folder;
}

LockAttempt LockNamedDevice(const std::string& name) {
    const std::string& folder = InstalledFolder();
    if (folder.empty()) {
        LockAttempt attempt;
        attempt.message = "no folder for the lock " + name + " is installed";
        return attempt;
    }
    const std::string path = folder + "/Drevik-" + name;
    // The file only names the lock: made empty once, never written. A failure here shows in the lock's
    // own open below, with its reason.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    return LockDeviceNode(path);
}
