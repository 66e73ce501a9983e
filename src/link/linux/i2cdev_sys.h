// The system calls that reach an i2c-dev node: open(2), ioctl(2), read(2), write(2) and close(2), and
// nothing else.
//
// Contract, for every implementation (LibcI2cDevSys below, the fake kernel of the tests)
// - Each call answers as the system call of the same name does, with the error in the result instead of in
//   errno (as the hidraw backend's calls do, hid/linux/hidraw_syscalls.h): a value of 0 or more on success,
//   -errno on failure. errno is not to be read.
// - Open(path, flags) answers a new descriptor, or -ENOENT when the node is not there (i2c-dev not loaded,
//   or no such bus), -EACCES/-EPERM without permission, -ENODEV or -ENXIO when the node has no adapter
//   behind it. Opening an i2c-dev node does not block.
// - Ioctl(fd, request, arg) answers what ioctl(2) answers on success. `arg` points at the request's
//   argument: an unsigned long for I2C_FUNCS, an i2c_rdwr_ioctl_data for I2C_RDWR. An
//   I2C_RDWR call blocks until the adapter has carried every message or given up (the adapter driver's own
//   time-out; a controller that does not answer costs that long); on success it answers the number of
//   messages carried and the kernel has copied the bytes read into the messages' buffers; on failure the
//   read buffers are left as they were. I2C_SLAVE takes the 7-bit address as `arg` itself, not a pointer
//   to it: it names the address that read and write on this descriptor reach (-EBUSY when a kernel driver
//   is bound to that address; I2C_SLAVE_FORCE, which would go past that driver, is never used).
// - Read(fd, buffer, count) and Write(fd, buffer, count) answer the bytes moved: on an i2c-dev node each
//   is one transaction of `count` bytes at the I2C_SLAVE address (START to STOP), and blocks like an
//   I2C_RDWR call of one message.
// - Close(fd) answers 0 or -errno; the descriptor is gone either way.
// - No call retries, and none is retried by its callers. (The bus's move to I2C_SLAVE carries a request
//   whose I2C_RDWR call NVIDIA's driver refused before anything went out: a different call, not a retry.)
// Thread rules: the calls are as thread-safe as the system calls; a descriptor is used by one thread at a
// time.
#pragma once

#include <sys/types.h>

#include <cstddef>

class I2cDevSys {
  public:
    virtual ~I2cDevSys() = default;

    virtual int Open(const char* path, int flags) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual ssize_t Read(int fd, void* buffer, std::size_t count) = 0;
    virtual ssize_t Write(int fd, const void* buffer, std::size_t count) = 0;
    virtual int Close(int fd) = 0;
};

// The production side: the libc calls themselves, so a preloaded library or the kernel sees exactly these
// calls.
I2cDevSys& LibcI2cDevSys();
