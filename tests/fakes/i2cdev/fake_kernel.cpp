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
    m_descriptors[m_nextFd] = Descriptor{path, {}};
    return m_nextFd++;
}

sim::I2cDevAdapter* FakeKernel::Served(int fd, Descriptor*& descriptor, int noAdapterErrno) {
    const auto open = m_descriptors.find(fd);
    if (open == m_descriptors.end()) {
        errno = EBADF;
        return nullptr;
    }
    descriptor = &open->second;
    sim::I2cDevAdapter* adapter = m_nodes[open->second.path].adapter;
    if (adapter == nullptr) errno = noAdapterErrno;
    return adapter;
}

long FakeKernel::Answer(long result) {
    if (result >= 0) return result;
    errno = static_cast<int>(-result);
    return -1;
}

int FakeKernel::Ioctl(int fd, unsigned long request, void* arg) {
    Descriptor* descriptor = nullptr;
    sim::I2cDevAdapter* adapter = Served(fd, descriptor, ENOTTY);
    if (adapter == nullptr) return -1;
    return static_cast<int>(Answer(adapter->Ioctl(descriptor->client, request, arg)));
}

ssize_t FakeKernel::Read(int fd, void* buffer, std::size_t count) {
    Descriptor* descriptor = nullptr;
    sim::I2cDevAdapter* adapter = Served(fd, descriptor, EINVAL);
    if (adapter == nullptr) return -1;
    return Answer(adapter->Read(descriptor->client, buffer, count));
}

ssize_t FakeKernel::Write(int fd, const void* buffer, std::size_t count) {
    Descriptor* descriptor = nullptr;
    sim::I2cDevAdapter* adapter = Served(fd, descriptor, EINVAL);
    if (adapter == nullptr) return -1;
    return Answer(adapter->Write(descriptor->client, buffer, count));
}

int FakeKernel::Close(int fd) {
    if (m_descriptors.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}
