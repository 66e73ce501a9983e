// The history file on Linux: O_APPEND, flock, fdatasync.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/history.h"

namespace {

std::string ErrnoText(int error) {
    return std::string(std::strerror(error));
}

// flock is held by the open file; it is let go when the scope ends, whatever happened.
class FileLock {
  public:
    FileLock(int fd, int mode) : m_fd(fd) {
        // Other holders keep it only for one write or one read: waiting is short. EINTR is a signal that
        // arrived meanwhile (Ctrl-C is counted, not fatal, during an update): try again.
        int result;
        do result = ::flock(fd, mode);
        while (result != 0 && errno == EINTR);
        m_error = result == 0 ? 0 : errno;
    }
    ~FileLock() {
        if (m_error == 0) ::flock(m_fd, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    int Error() const { return m_error; }

  private:
    int m_fd;
    int m_error = 0;
};

bool WriteAll(int fd, const std::string& bytes, std::string& error) {
    // One write for the line: with O_APPEND the kernel places it whole at the end, and it never comes
    // short on a regular file short of a full disk, which is an error here rather than half a line.
    ssize_t written;
    do written = ::write(fd, bytes.data(), bytes.size());
    while (written < 0 && errno == EINTR);
    if (written < 0) {
        error = ErrnoText(errno);
        return false;
    }
    if (static_cast<std::size_t>(written) != bytes.size()) {
        error = "only " + std::to_string(written) + " of " + std::to_string(bytes.size()) +
                " bytes were written (is the disk full?)";
        return false;
    }
    return true;
}

class PosixHistoryFile final : public HistoryFile {
  public:
    explicit PosixHistoryFile(int fd) : m_fd(fd) {}
    ~PosixHistoryFile() override { ::close(m_fd); }

    bool Append(const std::string& line, std::string& error) override {
        FileLock lock(m_fd, LOCK_EX);
        if (lock.Error() != 0) {
            error = "cannot lock it: " + ErrnoText(lock.Error());
            return false;
        }
        // A line cut by a crash has no line break: the new line must not run on from it.
        struct stat info {};
        char last = '\n';
        if (::fstat(m_fd, &info) == 0 && info.st_size > 0 && ::pread(m_fd, &last, 1, info.st_size - 1) != 1)
            last = '\n';
        if (!WriteAll(m_fd, last == '\n' ? line : "\n" + line, error)) return false;
        if (::fdatasync(m_fd) != 0) {
            error = "cannot flush it to disk: " + ErrnoText(errno);
            return false;
        }
        return true;
    }

    bool Clear(std::string& error) override {
        FileLock lock(m_fd, LOCK_EX);
        if (lock.Error() != 0) {
            error = "cannot lock it: " + ErrnoText(lock.Error());
            return false;
        }
        if (::ftruncate(m_fd, 0) != 0 || ::fdatasync(m_fd) != 0) {
            error = ErrnoText(errno);
            return false;
        }
        return true;
    }

  private:
    int m_fd;
};

// The folders of the default place: the state folder for its user alone, as the XDG rules ask; the
// system's /var/lib/drevik readable by all, as /var/lib's folders are.
bool MakeFolders(const std::string& path, std::string& error) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string folder = path.substr(0, slash);
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return true;
    if (!MakeFolders(folder, error)) return false;
    const mode_t mode = folder.rfind("/var/lib/", 0) == 0 ? 0755 : 0700;
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
        error = "cannot make the folder " + folder + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<HistoryFile> HistoryFile::OpenForAppend(const std::string& path, bool makeFolders,
                                                        std::string& error) {
    if (makeFolders && !MakeFolders(path, error)) return nullptr;
    // O_RDWR rather than O_WRONLY: the last byte is read to find a cut line.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = ErrnoText(errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        return nullptr;
    }
    // A file just made is found again after a crash only once its folder's entry is on disk too.
    if (info.st_size == 0) {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : path.substr(0, slash);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return std::make_unique<PosixHistoryFile>(fd);
}

bool ReadHistoryFile(const std::string& path, std::string& content, bool& missing, std::string& error) {
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return true;
        }
        error = ErrnoText(errno);
        return false;
    }
    bool ok = true;
    {
        FileLock lock(fd, LOCK_SH);
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = ErrnoText(errno);
                ok = false;
            }
            if (n <= 0) break;
            content.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

std::string DefaultHistoryPath(std::string& error) {
    const std::string path =
        PosixHistoryPath(::geteuid() == 0, std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    if (path.empty()) error = "neither XDG_STATE_HOME nor HOME is set, so there is no place for it";
    return path;
}
