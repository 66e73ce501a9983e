// The GPU's I2C bus on Linux through i2c-dev: one /dev/i2c-N node as the core's RegisterIo.
//
// Contract
// - OpenI2cDevBus(devPath, sys, kind) opens the node read-write and asks I2C_FUNCS; the adapter must offer
//   plain I2C transfers (I2C_FUNC_I2C). On success it answers the bus; on failure no bus, the error (kind
//   and a message that says what to do next) and the node closed again. It sends nothing on the bus.
// - ProbeI2cAdapter(devPath) is the same check without keeping the node open (for listings); it can hand
//   back what I2C_FUNCS answered.
// - I2cDevBus keeps the node open until it is destroyed. The 8-bit device address becomes the 7-bit bus
//   address (0x92 -> 0x49, 0x90 -> 0x48). It starts with one I2C_RDWR call per request, never an SMBus
//   call:
//     Write, register size 1:  one message: the register byte, then the data
//     Write, register size 0:  one message: the data
//     Read,  register size 1:  two messages in one call: the register byte, then the read
//     Read,  register size 0:  one read message
//   Message flags are 0 or I2C_M_RD, nothing else. A register size above 1 is refused at once: the call
//   answers 0 and nothing is sent.
// - On an adapter of NVIDIA's driver (I2cAdapterKind::Nvidia) an I2C_RDWR call that answers EINVAL means a
//   driver build that refuses the I2C_M_DMA_SAFE flag i2c-dev adds to every message (it refuses the first
//   message, so nothing went out). From then on, for the rest of the bus's life, it uses I2C_SLAVE with the
//   controller's address and write()/read(), which reach the same driver call without that flag: the same
//   bytes on the bus, since the driver makes every message a transaction of its own anyway (a register
//   read is a write of the register byte, then a read). The request that met EINVAL is carried that way;
//   TakeNotice() answers the sentence to show once. I2C_SLAVE answering EBUSY means a kernel driver holds
//   the address: the request fails with that error; I2C_SLAVE_FORCE is never used.
// - On an NVIDIA adapter whose I2C_FUNCS answered only I2C_FUNC_I2C (0x1), the GPU is down (or the port
//   is DisplayPort-only): the first EIO stops the bus, and every request after it answers 0 at once with
//   the same error, sending nothing more.
// - Results (RegisterIo): 1 when the kernel carried every message, followed by a pause of
//   LINK_I2C_SETTLE_MS through the framework's clock (the controller needs it, as on the NVAPI bus); 0 at
//   once when it did not. EIO, ENXIO, EREMOTEIO, ETIMEDOUT and EAGAIN all mean that no transaction took
//   place (NVIDIA's driver answers EIO for every failure: no acknowledgement, time-out, busy bus, a GPU
//   that is not initialised). A failed read leaves the caller's buffer untouched: the bytes land in a
//   scratch buffer first. Nothing is retried. LastErrno() and LastError() keep the last failure for
//   reports.
// - A call blocks for as long as the kernel's I2C_RDWR (or write and read) does (see
//   link/linux/i2cdev_sys.h) plus the pause.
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
    GpuDown,          // the GPU is not initialised: an NVIDIA adapter with FUNCS 0x1 answered EIO, or the
                      // nvidia module has made no adapter yet
    AddressBusy,      // I2C_SLAVE answered EBUSY: a kernel driver holds the controller's address
    Other,            // anything else; the message carries the system's text
};

// "none", "permission", "module-not-loaded", "no-such-device", "not-plain-i2c", "io", "gpu-down",
// "address-busy", "other": names for reports and JSON documents.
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
    Transfer,   // ioctl I2C_RDWR, or write and read after I2C_SLAVE
    Slave,      // ioctl I2C_SLAVE
};

// The kind and the message for `errnoValue` (nonzero) at `step` on `devPath`.
I2cError I2cErrnoError(int errnoValue, I2cStep step, const std::string& devPath);

// A failed transfer's errno as the core's TransportError: its symbolic name ("EIO") and what it means on
// an NVIDIA GPU's bus. 0 gives space None.
TransportError I2cTransferError(int errnoValue);
// "EIO", "ENXIO", ...; "errno" for a value without a name here.
const char* ErrnoName(int errnoValue);

// What initialises an NVIDIA GPU, and with it its I2C adapters: for messages that meet a GPU that is down.
extern const char* const I2C_GPU_INIT_FIXES;
// What gives a user who is not at the seat (ssh, an Ansible run) access to the nodes.
extern const char* const I2C_REMOTE_ACCESS_FIX;

// What I2C_FUNCS answers on an NVIDIA adapter whose GPU is down, or on a DisplayPort-only port.
constexpr unsigned long I2C_FUNCS_PLAIN_ONLY = 0x1;

// The EIO of an NVIDIA adapter that reports only plain I2C.
TransportError I2cGpuDownError();

// Whose adapter the node is: NVIDIA's driver's (by its name) decides what EINVAL and FUNCS 0x1 mean.
enum class I2cAdapterKind { Other, Nvidia };

// How the bus reaches the adapter.
enum class I2cAccess {
    Rdwr,   // I2C_RDWR, one call per request
    Slave,  // I2C_SLAVE, then write() and read(): one transaction each
};
// "i2c-rdwr" or "i2c-slave": names for reports.
const char* I2cAccessName(I2cAccess access);

// The bus address of an 8-bit device address (its upper seven bits).
constexpr std::uint16_t I2cBusAddress(std::uint8_t devAddress) {
    return devAddress >> 1;
}

class I2cDevBus final : public RegisterIo {
  public:
    // Takes over `fd`, an open node of `devPath` that offers plain I2C and answered `functionality`;
    // OpenI2cDevBus is the usual way in.
    I2cDevBus(I2cDevSys& sys, int fd, std::string devPath, I2cAdapterKind kind = I2cAdapterKind::Other,
              unsigned long functionality = 1)
        : m_sys(sys), m_fd(fd), m_devPath(std::move(devPath)), m_kind(kind), m_functionality(functionality) {}
    ~I2cDevBus() override;
    I2cDevBus(const I2cDevBus&) = delete;
    I2cDevBus& operator=(const I2cDevBus&) = delete;

    int Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, const std::uint8_t* data,
              std::uint8_t length) override;
    int Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
             std::uint8_t length) override;

    const std::string& DevPath() const { return m_devPath; }
    unsigned long Functionality() const { return m_functionality; }
    I2cAccess Access() const { return m_access; }
    // The sentence that says the bus changed its access, once; empty otherwise.
    std::string TakeNotice();
    // The errno of the last failed request (EINVAL for a refused register size), 0 while none failed.
    int LastErrno() const { return m_lastError.errnoValue; }
    const I2cError& LastError() const { return m_lastError; }
    TransportError LastTransportError() const override;

  private:
    // Each answers true when every transaction was made; false with m_lastError set.
    bool Rdwr(struct i2c_msg* messages, unsigned count);
    bool SlaveWrite(std::uint16_t address, const std::uint8_t* bytes, std::size_t size);
    bool SlaveRead(std::uint16_t address, std::uint8_t* bytes, std::size_t size);
    bool SelectSlave(std::uint16_t address);
    // Whether an I2C_RDWR that failed with `errnoValue` moves the bus to I2C_SLAVE.
    bool FallsBack(int errnoValue);
    // After a failure: stops the bus when it tells that the GPU is down.
    void Judge();

    I2cDevSys& m_sys;
    int m_fd;
    std::string m_devPath;
    I2cAdapterKind m_kind;
    unsigned long m_functionality;
    I2cAccess m_access = I2cAccess::Rdwr;
    int m_slaveAddress = -1;  // what I2C_SLAVE last set on this descriptor
    bool m_gpuDown = false;
    std::string m_notice;
    I2cError m_lastError;
};

struct I2cDevOpenResult {
    std::unique_ptr<I2cDevBus> bus;  // null on failure
    I2cError error;                  // kind None on success
};

I2cDevOpenResult OpenI2cDevBus(const std::string& devPath, I2cDevSys& sys = LibcI2cDevSys(),
                               I2cAdapterKind kind = I2cAdapterKind::Other);

// Opens, checks I2C_FUNCS and closes: kind None when the node could be used. `functionality`, when given,
// receives what I2C_FUNCS answered (0 when it was not asked).
I2cError ProbeI2cAdapter(const std::string& devPath, I2cDevSys& sys = LibcI2cDevSys(),
                         unsigned long* functionality = nullptr);
