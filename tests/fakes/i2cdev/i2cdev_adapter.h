// The simulated controller as an i2c-dev adapter: what the kernel does with the ioctls of a /dev/i2c-N
// node whose adapter is an NVIDIA GPU's port with the controller on it. Shared by the LD_PRELOAD shim
// (shim.cpp) and the fake kernel of the native tests, so both check what the kernel checks.
//
// Contract
// - Ioctl(request, arg) answers >= 0 or -errno, as the kernel's i2c-dev would:
//   I2C_FUNCS      writes the adapter's functionality (I2C_FUNC_I2C unless configured otherwise) to the
//                  unsigned long at `arg`; EFAULT for a null `arg`.
//   I2C_RDWR       checks the whole call before anything reaches the bus: a null `arg` is EFAULT; no
//                  messages, more than I2C_RDWR_IOCTL_MAX_MSGS (42), a message longer than 8192 bytes, an
//                  address above 0x7f or a flag other than I2C_M_RD is EINVAL; a null buffer with a length
//                  is EFAULT. Then the messages go to the controller in order and the call answers their
//                  number. The first message the controller does not take ends the call with EIO (the
//                  NVIDIA driver answers EIO for every failure); as in the kernel, read buffers are filled
//                  only when the whole call succeeded.
//   anything else  ENOTTY: this adapter serves plain I2C transfers only, so a program that strays into
//                  I2C_SLAVE or SMBus calls fails loudly.
// - How messages meet the model's byte-level bus (Controller::BusWrite/BusRead, 8-bit addresses):
//   a one-byte write followed by a read of the same address is a register read (register size 1);
//   a read on its own reads with register size 0;
//   a write whose first byte is the request register 0xA0 goes to that register (register size 1) with
//   the bytes after it, unless it is a 130-byte data block (a block's first byte is image data); every
//   other write goes as it stands (register size 0): bootloader frames and data blocks carry no register.
// - FailNextTransfers(errno, n): the next n I2C_RDWR calls that pass the checks fail with that errno and
//   reach nothing.
// - Calls() records every ioctl with its result and, for I2C_RDWR, its messages (bytes written as sent, bytes
//   read as delivered; none for a read of a failed call).
// Thread rules: one caller at a time (the shim serialises).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/controller.h"

namespace sim {

// Limits of the kernel's i2c-dev for one I2C_RDWR call.
constexpr unsigned kI2cRdwrMaxMessages = 42;
constexpr unsigned kI2cMessageMaxLength = 8192;
constexpr std::uint16_t kI2cMaxAddress = 0x7f;

struct I2cMessageRecord {
    std::uint16_t address = 0;  // 7-bit
    std::uint16_t flags = 0;
    std::uint16_t length = 0;
    std::vector<std::uint8_t> bytes;
};

struct I2cIoctlRecord {
    unsigned long request = 0;
    int result = 0;  // >= 0 or -errno
    std::vector<I2cMessageRecord> messages;
};

class I2cDevAdapter {
  public:
    // `functionality` is what I2C_FUNCS reports.
    explicit I2cDevAdapter(Controller controller, unsigned long functionality = 1 /* I2C_FUNC_I2C */);

    int Ioctl(unsigned long request, void* arg);

    void FailNextTransfers(int errnoValue, int count = 1);
    const std::vector<I2cIoctlRecord>& Calls() const { return m_calls; }
    void ClearCalls() { m_calls.clear(); }
    Controller& Model() { return m_controller; }

  private:
    int ReadWrite(void* arg, I2cIoctlRecord& record);

    Controller m_controller;
    unsigned long m_functionality;
    int m_failErrno = 0;
    int m_failCount = 0;
    std::vector<I2cIoctlRecord> m_calls;
};

}  // namespace sim
