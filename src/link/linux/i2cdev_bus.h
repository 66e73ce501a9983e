// The GPU's I2C bus on Linux through i2c-dev: one /dev/i2c-N node as the core's RegisterIo.
//
// Contract
// - OpenI2cDevBus(devPath) opens the node read-write and asks I2C_FUNCS; the adapter must offer plain I2C
//   transfers (I2C_FUNC_I2C). On success it answers the bus; on failure no bus, the error (kind and a
//   message that says what to do next) and the node closed again. It sends nothing on the bus.
// - ProbeI2cAdapter(devPath) is the same check without keeping the node open (for listings).
// - I2cDevBus keeps the node open until it is destroyed. Every request is one I2C_RDWR call, never an SMBus
//   call; the 8-bit device address becomes the 7-bit bus address (0x92 -> 0x49, 0x90 -> 0x48):
//     Write, register size 1:  one message: the register byte, then the data
//     Write, register size 0:  one message: the data
//     Read,  register size 1:  two messages in one call: the register byte, then the read (repeated start)
//     Read,  register size 0:  one read message
//   Message flags are 0 or I2C_M_RD, nothing else. A register size above 1 is refused at once: the call
//   answers 0 and nothing is sent.
// - Results (RegisterIo): 1 when the kernel carried every message, followed by a pause of
//   LINK_I2C_SETTLE_MS through the framework's clock (the controller needs it, as on the NVAPI bus); 0 at
//   once when it did not. EIO, ENXIO, EREMOTEIO, ETIMEDOUT and EAGAIN all mean that no transaction took
//   place (the NVIDIA driver answers EIO for every failure, a missing acknowledgement included). A failed
//   read leaves the caller's buffer untouched: the bytes land in a scratch buffer first. Nothing is
//   retried. LastErrno() and LastError() keep the last failure for reports.
// - A call blocks for as long as the kernel's I2C_RDWR does (see link/linux/i2cdev_sys.h) plus the pause.
// Thread rules: one request at a time, from one thread; the bus is not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/register_io.h"
#include "link/linux/i2cdev_sys.h"

struct i2c_msg;

// What went wrong with an i2c-dev adapter, coarse enough for a console program to pick its exit code.
enum class I2cErrorKind {
    None,             // nothing went wrong
    Permission,       // the node exists but this user may not open it (udev rule, i2c group, root)
    ModuleNotLoaded,  // no i2c-dev node: the i2c-dev module is not loaded (or there is no such bus)
    NoSuchDevice,     // no adapter behind the node or the selection (driver unloaded, card removed, wrong
                      // PCI address or port, no NVIDIA adapter, no i2c bus in sysfs)
    NotPlainI2c,      // the adapter cannot carry plain I2C transfers (SMBus-only controllers)
    Io,               // the transfer found nobody: no acknowledgement, time-out, lost arbitration
    Other,            // anything else; the message carries the system's text
};

// "none", "permission", "module-not-loaded", "no-such-device", "not-plain-i2c", "io", "other": names for
// reports and JSON documents.
const char* I2cErrorKindName(I2cErrorKind kind);

struct I2cError {
    I2cErrorKind kind = I2cErrorKind::None;
    int errnoValue = 0;   // the errno behind it, 0 when none
    std::string message;  // one sentence or two: what failed, on which node, what to do next

    bool Failed() const { return kind != I2cErrorKind::None; }
};

// The step at which a system call failed; the same errno means different things at each.
enum class I2cStep {
    Open,       // open(2) of the node
    Functions,  // ioctl I2C_FUNCS
    Transfer,   // ioctl I2C_RDWR
};

// The kind and the message for `errnoValue` (nonzero) at `step` on `devPath`.
I2cError I2cErrnoError(int errnoValue, I2cStep step, const std::string& devPath);

// A failed transfer's errno as the core's TransportError: its symbolic name ("EIO") and what it means on
// an NVIDIA GPU's bus. 0 gives space None.
TransportError I2cTransferError(int errnoValue);
// "EIO", "ENXIO", ...; "errno" for a value without a name here.
const char* ErrnoName(int errnoValue);

// The bus address of an 8-bit device address (its upper seven bits).
constexpr std::uint16_t I2cBusAddress(std::uint8_t devAddress) {
    return devAddress >> 1;
}

class I2cDevBus final : public RegisterIo {
  public:
    // Takes over `fd`, an open node of `devPath` that offers plain I2C; OpenI2cDevBus is the usual way in.
    I2cDevBus(I2cDevSys& sys, int fd, std::string devPath)
        : m_sys(sys), m_fd(fd), m_devPath(std::move(devPath)) {}
    ~I2cDevBus() override;
    I2cDevBus(const I2cDevBus&) = delete;
    I2cDevBus& operator=(const I2cDevBus&) = delete;

    int Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, const std::uint8_t* data,
              std::uint8_t length) override;
    int Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
             std::uint8_t length) override;

    const std::string& DevPath() const { return m_devPath; }
    // The errno of the last failed request (EINVAL for a refused register size), 0 while none failed.
    int LastErrno() const { return m_lastError.errnoValue; }
    const I2cError& LastError() const { return m_lastError; }
    TransportError LastTransportError() const override { return I2cTransferError(m_lastError.errnoValue); }

  private:
    int Transfer(struct i2c_msg* messages, unsigned count);

    I2cDevSys& m_sys;
    int m_fd;
    std::string m_devPath;
    I2cError m_lastError;
};

struct I2cDevOpenResult {
    std::unique_ptr<I2cDevBus> bus;  // null on failure
    I2cError error;                  // kind None on success
};

I2cDevOpenResult OpenI2cDevBus(const std::string& devPath, I2cDevSys& sys = LibcI2cDevSys());

// Opens, checks I2C_FUNCS and closes: kind None when the node could be used.
I2cError ProbeI2cAdapter(const std::string& devPath, I2cDevSys& sys = LibcI2cDevSys());
