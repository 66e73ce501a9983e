// The kernel side of the syscall seam (link/linux/i2cdev_sys.h) for the native tests: i2c-dev nodes by
// path, each served by a simulated adapter (i2cdev_adapter.h beside it: i2c-dev in front of NVIDIA's
// driver). Tests run as root, so a node that refuses to open is modelled here rather than by chmod.
//
// Errors come back as -errno, as the seam says.
// - Open: a path that was never added answers ENOENT, as the file system does; DenyOpen's errno where set;
//   otherwise a new descriptor (from 3) with a client of its own (the address I2C_SLAVE sets belongs to
//   the open file, as in i2c-dev). The flags are recorded.
// - Ioctl, Read, Write: EBADF for an unknown descriptor; ENOTTY for an ioctl on a node without adapter (a
//   file that is no i2c-dev node), EINVAL for its read and write; otherwise the adapter's answer.
// - Close: EBADF for an unknown descriptor.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fakes/i2cdev/i2cdev_adapter.h"
#include "link/linux/i2cdev_sys.h"

class FakeKernel final : public I2cDevSys {
  public:
    // `adapter` (not owned) may be null: a node that is not an i2c-dev node.
    void AddNode(const std::string& path, sim::I2cDevAdapter* adapter) { m_nodes[path].adapter = adapter; }
    void DenyOpen(const std::string& path, int errnoValue) { m_nodes[path].openErrno = errnoValue; }

    int Open(const char* path, int flags) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    ssize_t Read(int fd, void* buffer, std::size_t count) override;
    ssize_t Write(int fd, const void* buffer, std::size_t count) override;
    int Close(int fd) override;

    // Every path opened or tried, in order, and the flags of each.
    const std::vector<std::string>& Opened() const { return m_opened; }
    const std::vector<int>& OpenFlags() const { return m_openFlags; }
    std::size_t OpenDescriptors() const { return m_descriptors.size(); }

  private:
    struct Node {
        sim::I2cDevAdapter* adapter = nullptr;
        int openErrno = 0;
    };
    struct Descriptor {
        std::string path;
        sim::I2cDevClient client;
    };
    // The adapter behind `fd`, or null with -errno in `error`.
    sim::I2cDevAdapter* Served(int fd, Descriptor*& descriptor, int noAdapterErrno, int& error);

    std::map<std::string, Node> m_nodes;
    std::map<int, Descriptor> m_descriptors;
    std::vector<std::string> m_opened;
    std::vector<int> m_openFlags;
    int m_nextFd = 3;
};
