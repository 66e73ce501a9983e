/*
 * Plays the system calls for i2c-dev nodes: Open maps a path to a numbered descriptor, and Served
 * turns that number back into the adapter for Ioctl, Read and Write. Each descriptor holds its own
 * client state, so two opens of one path keep separate addresses while sharing the adapter.
 */
#include "fakes/i2cdev/fake_kernel.h"

#include <cerrno>

int FakeKernel::Open(const char* path, int flags) {
    // Recorded before the lookup, so refused opens are listed too and both lists stay the same
    // length.
    m_opened.push_back(path);
    m_openFlags.push_back(flags);
    const auto node = m_nodes.find(path);
    if (node == m_nodes.end()) return -ENOENT;
    if (node->second.openErrno != 0) return -node->second.openErrno;
    m_descriptors[m_nextFd] = Descriptor{path, {}};
    return m_nextFd++;
}

sim::I2cDevAdapter* FakeKernel::Served(int fd, Descriptor*& descriptor, int noAdapterErrno, int& error) {
    const auto open = m_descriptors.find(fd);
    if (open == m_descriptors.end()) {
        error = -EBADF;
        return nullptr;
    }
    descriptor = &open->second;
    // Looked up by path at each call, so a later AddNode takes effect on descriptors already open;
    // the entry exists because Open found it.
    sim::I2cDevAdapter* adapter = m_nodes[open->second.path].adapter;
    if (adapter == nullptr) error = -noAdapterErrno;
    return adapter;
}

int FakeKernel::Ioctl(int fd, unsigned long request, void* arg) {
    Descriptor* descriptor = nullptr;
    int error = 0;
    sim::I2cDevAdapter* adapter = Served(fd, descriptor, ENOTTY, error);
    if (adapter == nullptr) return error;
    return static_cast<int>(adapter->Ioctl(descriptor->client, request, arg));
}

ssize_t FakeKernel::Read(int fd, void* buffer, std::size_t count) {
    Descriptor* descriptor = nullptr;
    int error = 0;
    sim::I2cDevAdapter* adapter = Served(fd, descriptor, EINVAL, error);
    if (adapter == nullptr) return error;
    return adapter->Read(descriptor->client, buffer, count);
}

ssize_t FakeKernel::Write(int fd, const void* buffer, std::size_t count) {
    Descriptor* descriptor = nullptr;
    int error = 0;
    sim::I2cDevAdapter* adapter = Served(fd, descriptor, EINVAL, error);
    if (adapter == nullptr) return error;
    return adapter->Write(descriptor->client, buffer, count);
}

int FakeKernel::Close(int fd) {
    return m_descriptors.erase(fd) == 0 ? -EBADF : 0;
}
