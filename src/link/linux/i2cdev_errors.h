// What an i2c-dev adapter's failures mean, for people: the kind of each failure, its errno's name, and the
// message that says what failed, where, and what to do next. Kept apart from the bus so that the messages
// can be read (and changed) in one place.
#pragma once

#include <cstdint>
#include <string>

#include "core/transport_error.h"
#include "link/transport_errors.h"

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
    Transfer,   // ioctl I2C_RDWR or I2C_SMBUS, or write and read after I2C_SLAVE
    Slave,      // ioctl I2C_SLAVE
};

// The kind and the message for `errnoValue` (nonzero) at `step` on `devPath`.
I2cError I2cErrnoError(int errnoValue, I2cStep step, const std::string& devPath);

// A failed transfer's errno as the core's TransportError: its symbolic name ("EIO") and what it means on
// an NVIDIA GPU's bus. 0 gives space None.
TransportError I2cTransferError(int errnoValue);

// An adapter's I2C_FUNCS mask as messages show it: "0x0f7f0001".
std::string I2cFunctionsText(unsigned long functionality);

// What initialises an NVIDIA GPU, and with it its I2C adapters: for messages that meet a GPU that is down.
extern const char* const I2C_GPU_INIT_FIXES;
// What gives a user who is not at the seat (ssh, an Ansible run) access to the nodes.
extern const char* const I2C_REMOTE_ACCESS_FIX;

// The EIO of an NVIDIA adapter that reports only plain I2C.
TransportError I2cGpuDownError();

// The message for I2C_SLAVE answering `errnoValue` for the 7-bit `address` on `devPath` (EBUSY: a kernel
// driver holds the address; never forced).
I2cError I2cSlaveError(int errnoValue, const std::string& devPath, std::uint16_t address);

// The message for an SMBus I2C-block read that NVIDIA's driver refused with EINVAL on `devPath` while
// --i2c-reads combined forbids falling back to split reads.
I2cError I2cSmbusRefusedError(const std::string& devPath);

// What an adapter that reports only plain I2C (I2C_FUNCS 0x1) and answered EIO means.
I2cError I2cGpuDownIoError(const std::string& devPath);
