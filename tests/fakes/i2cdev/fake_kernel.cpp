#include "fakes/i2cdev/fake_kernel.h"

#include <cerrno>

int FakeKernel::Open(const char* path, int flags) {
    m_opened.push_back(path);
    m_openFlags.push_back(flags);
    const auto node = m_nodes.find(path);
    if (node == m_nodes.end() || node->second.openErrno != 0) {
        errno = node == m_nodes.end() ? ENOENT : node->second.openErrno;
        return -1;
    }
    m_descriptors[m_nextFd] = path;
    return m_nextFd++;
}

int FakeKernel::Ioctl(int fd, unsigned long request, void* arg) {
    const auto open = m_descriptors.find(fd);
    if (open == m_descriptors.end()) {
        errno = EBADF;
        return -1;
    }
    sim::I2cDevAdapter* adapter = m_nodes[open->second].adapter;
    const int result = adapter != nullptr ? adapter->Ioctl(request, arg) : -ENOTTY;
    if (result >= 0) return result;
    errno = -result;
    return -1;
}

int FakeKernel::Close(int fd) {
    if (m_descriptors.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}
