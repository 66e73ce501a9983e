#include "link/linux/i2cdev_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>

#include "framework/clock.h"
#include "link/gpu_i2c_bus.h"

namespace {

// The register byte plus the longest data a RegisterIo request can carry.
constexpr std::size_t kMaxWrite = 1 + 255;
constexpr std::size_t kMaxRead = 255;

std::string SystemText(int errnoValue) {
    return std::string(std::strerror(errnoValue)) + " (errno " + std::to_string(errnoValue) + ")";
}

I2cError Make(I2cErrorKind kind, int errnoValue, std::string message) {
    return I2cError{kind, errnoValue, std::move(message)};
}

I2cError OpenError(int e, const std::string& path) {
    switch (e) {
        case EACCES:
        case EPERM:
            return Make(I2cErrorKind::Permission, e,
                        "no permission to open " + path + ": install the udev rule 70-drevik.rules into " +
                            "/usr/lib/udev/rules.d or /etc/udev/rules.d, load the i2c-dev module " +
                            "(modprobe i2c-dev) and run `udevadm trigger` (or log in again), or run as root");
        case ENOENT:
            return Make(I2cErrorKind::ModuleNotLoaded, e,
                        path +
                            " does not exist: load the i2c-dev module with `modprobe i2c-dev` (list it in " +
                            "/etc/modules-load.d/ to load it at every boot); if it is loaded, there is no " +
                            "such bus: list the adapters");
        case ENODEV:
        case ENXIO:
            return Make(I2cErrorKind::NoSuchDevice, e,
                        path + " has no adapter behind it: the GPU's driver was unloaded or the card is " +
                            "gone; list the adapters again");
        default:
            return Make(I2cErrorKind::Other, e, "cannot open " + path + ": " + SystemText(e));
    }
}

I2cError FunctionsError(int e, const std::string& path) {
    switch (e) {
        case ENOTTY:
        case EINVAL:
            return Make(
                I2cErrorKind::Other, e,
                path + " is not an i2c-dev node (I2C_FUNCS: " + SystemText(e) + "): name a /dev/i2c-N node");
        case ENODEV:
        case ENXIO:
            return Make(I2cErrorKind::NoSuchDevice, e,
                        path + " lost its adapter: the GPU's driver was unloaded or the card is gone");
        default:
            return Make(I2cErrorKind::Other, e, "cannot ask " + path + " what it can do: " + SystemText(e));
    }
}

I2cError TransferError(int e, const std::string& path) {
    const std::string what = "no transaction on " + path + ": ";
    const std::string next =
        ": check that this is the bus of the lighting controller (port 1 of the GPU) and try again";
    switch (e) {
        case EIO:
        case EREMOTEIO:
        case ENXIO:
            return Make(I2cErrorKind::Io, e, what + "nobody acknowledged (" + SystemText(e) + ")" + next);
        case ETIMEDOUT:
            return Make(I2cErrorKind::Io, e, what + "the bus timed out (" + SystemText(e) + ")" + next);
        case EAGAIN:
            return Make(I2cErrorKind::Io, e,
                        what + "the bus was busy or arbitration was lost (" + SystemText(e) +
                            "): stop other programs that use this bus and try again");
        case ENODEV:
            return Make(I2cErrorKind::NoSuchDevice, e,
                        path + " lost its adapter: the GPU's driver was unloaded or the card is gone");
        case EACCES:
        case EPERM:
            return Make(
                I2cErrorKind::Permission, e,
                "the kernel refused the transfer on " + path + ": " + SystemText(e) + "; run as root");
        default:
            return Make(I2cErrorKind::Other, e,
                        "the kernel refused the transfer on " + path + ": " + SystemText(e));
    }
}

// Opens and checks the node; answers the descriptor, or -1 and the error with the node closed again.
int OpenChecked(const std::string& devPath, I2cDevSys& sys, I2cError& error) {
    const int fd = sys.Open(devPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = I2cErrnoError(errno, I2cStep::Open, devPath);
        return -1;
    }
    unsigned long functions = 0;
    if (sys.Ioctl(fd, I2C_FUNCS, &functions) < 0) {
        error = I2cErrnoError(errno, I2cStep::Functions, devPath);
    } else if ((functions & I2C_FUNC_I2C) == 0) {
        error =
            Make(I2cErrorKind::NotPlainI2c, 0,
                 devPath + " cannot do plain I2C transfers (an SMBus-only adapter): the controller is on " +
                     "an NVIDIA i2c adapter, port 1 of the GPU");
    } else {
        error = I2cError{};
        return fd;
    }
    sys.Close(fd);
    return -1;
}

}  // namespace

const char* I2cErrorKindName(I2cErrorKind kind) {
    switch (kind) {
        case I2cErrorKind::None:
            return "none";
        case I2cErrorKind::Permission:
            return "permission";
        case I2cErrorKind::ModuleNotLoaded:
            return "module-not-loaded";
        case I2cErrorKind::NoSuchDevice:
            return "no-such-device";
        case I2cErrorKind::NotPlainI2c:
            return "not-plain-i2c";
        case I2cErrorKind::Io:
            return "io";
        case I2cErrorKind::Other:
            return "other";
    }
    return "other";
}

const char* ErrnoName(int errnoValue) {
    switch (errnoValue) {
        case EIO:
            return "EIO";
        case EREMOTEIO:
            return "EREMOTEIO";
        case ENXIO:
            return "ENXIO";
        case ETIMEDOUT:
            return "ETIMEDOUT";
        case EAGAIN:
            return "EAGAIN";
        case ENODEV:
            return "ENODEV";
        case ENOENT:
            return "ENOENT";
        case EACCES:
            return "EACCES";
        case EPERM:
            return "EPERM";
        case EINVAL:
            return "EINVAL";
        case EBUSY:
            return "EBUSY";
        case EFAULT:
            return "EFAULT";
        case ENOTTY:
            return "ENOTTY";
        case EOPNOTSUPP:
            return "EOPNOTSUPP";
        case ENOMEM:
            return "ENOMEM";
        case EBADF:
            return "EBADF";
        default:
            return "errno";
    }
}

TransportError I2cTransferError(int errnoValue) {
    if (errnoValue == 0) return {};
    const char* meaning = "the kernel refused the transfer";
    switch (errnoValue) {
        case EIO:
            // NVIDIA's driver answers EIO for every failure: a missing acknowledgement, a time-out, a busy
            // bus, and a GPU whose driver was never brought up.
            meaning = "nothing acknowledged, or the GPU is not initialised";
            break;
        case EREMOTEIO:
        case ENXIO:
            meaning = "nothing acknowledged at that address";
            break;
        case ETIMEDOUT:
            meaning = "the bus timed out";
            break;
        case EAGAIN:
            meaning = "the bus was busy or arbitration was lost";
            break;
        case ENODEV:
            meaning = "the adapter is gone: the GPU's driver was unloaded or the card removed";
            break;
        case EACCES:
        case EPERM:
            meaning = "no permission for the transfer";
            break;
        case EINVAL:
            meaning = "the adapter refused the request as made";
            break;
        default:
            break;
    }
    return {TransportErrorSpace::Errno, errnoValue, ErrnoName(errnoValue), meaning};
}

I2cError I2cErrnoError(int errnoValue, I2cStep step, const std::string& devPath) {
    switch (step) {
        case I2cStep::Open:
            return OpenError(errnoValue, devPath);
        case I2cStep::Functions:
            return FunctionsError(errnoValue, devPath);
        case I2cStep::Transfer:
            return TransferError(errnoValue, devPath);
    }
    return Make(I2cErrorKind::Other, errnoValue, devPath + ": " + SystemText(errnoValue));
}

I2cDevOpenResult OpenI2cDevBus(const std::string& devPath, I2cDevSys& sys) {
    I2cDevOpenResult result;
    const int fd = OpenChecked(devPath, sys, result.error);
    if (fd >= 0) result.bus = std::make_unique<I2cDevBus>(sys, fd, devPath);
    return result;
}

I2cError ProbeI2cAdapter(const std::string& devPath, I2cDevSys& sys) {
    I2cError error;
    const int fd = OpenChecked(devPath, sys, error);
    if (fd >= 0) sys.Close(fd);
    return error;
}

I2cDevBus::~I2cDevBus() {
    m_sys.Close(m_fd);
}

int I2cDevBus::Transfer(i2c_msg* messages, unsigned count) {
    i2c_rdwr_ioctl_data request{messages, count};
    const int carried = m_sys.Ioctl(m_fd, I2C_RDWR, &request);
    if (carried < 0 || static_cast<unsigned>(carried) != count) {
        // An adapter that stops after part of the messages has not done what was asked either.
        m_lastError = I2cErrnoError(carried < 0 ? errno : EIO, I2cStep::Transfer, m_devPath);
        return 0;
    }
    return 1;
}

int I2cDevBus::Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                     const std::uint8_t* data, std::uint8_t length) {
    if (regSize > 1) {
        m_lastError = Make(I2cErrorKind::Other, EINVAL,
                           "register size " + std::to_string(regSize) + " is not carried on " + m_devPath);
        return 0;
    }
    std::uint8_t bytes[kMaxWrite];
    std::size_t size = 0;
    if (regSize == 1) bytes[size++] = regByte;
    if (length > 0) std::memcpy(bytes + size, data, length);
    size += length;

    i2c_msg message{I2cBusAddress(devAddress), 0, static_cast<__u16>(size), bytes};
    if (!Transfer(&message, 1)) return 0;
    fw::SleepMs(LINK_I2C_SETTLE_MS);
    return 1;
}

int I2cDevBus::Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
                    std::uint8_t length) {
    if (regSize > 1) {
        m_lastError = Make(I2cErrorKind::Other, EINVAL,
                           "register size " + std::to_string(regSize) + " is not carried on " + m_devPath);
        return 0;
    }
    std::uint8_t scratch[kMaxRead];
    const __u16 address = I2cBusAddress(devAddress);
    i2c_msg messages[2] = {
        {address, 0, 1, &regByte},
        {address, I2C_M_RD, length, scratch},
    };
    // Without a register byte the read stands alone.
    const unsigned first = regSize == 1 ? 0 : 1;
    if (!Transfer(messages + first, 2 - first)) return 0;
    if (length > 0) std::memcpy(buffer, scratch, length);
    fw::SleepMs(LINK_I2C_SETTLE_MS);
    return 1;
}
