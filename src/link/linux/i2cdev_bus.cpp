#include "link/linux/i2cdev_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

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
                        "no permission to open " + path +
                            ": the udev rule 70-drevik.rules (in /usr/lib/udev/rules.d or /etc/udev/rules.d) "
                            "gives NVIDIA's I2C nodes to the user at the local seat only (after installing "
                            "it: `modprobe i2c-dev` and `udevadm trigger`, or log in again); " +
                            I2C_REMOTE_ACCESS_FIX);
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
            return Make(I2cErrorKind::Io, e,
                        what + "nothing answered at that address, or the GPU is not initialised (" +
                            SystemText(e) + ")" + next + "; if the GPU is not initialised, " +
                            I2C_GPU_INIT_FIXES);
        case EREMOTEIO:
        case ENXIO:
            return Make(I2cErrorKind::Io, e,
                        what + "nothing answered at that address (" + SystemText(e) + ")" + next);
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

// The client name sysfs gives a device at `address` on the bus of `path`: "3-0049" for /dev/i2c-3.
std::string ClientName(const std::string& path, std::uint16_t address) {
    const std::size_t dash = path.find_last_of('-');
    char text[16];
    std::snprintf(text, sizeof text, "-%04x", static_cast<unsigned>(address));
    return (dash == std::string::npos ? path : path.substr(dash + 1)) + text;
}

I2cError SlaveError(int e, const std::string& path, std::uint16_t address) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(address));
    if (e == EBUSY)
        return Make(I2cErrorKind::AddressBusy, e,
                    std::string("a kernel driver holds address ") + hex + " on " + path +
                        " (I2C_SLAVE answered EBUSY); drevik never forces its way past a driver: see "
                        "which one with `ls -l /sys/bus/i2c/devices/" +
                        ClientName(path, address) + "/driver`, unbind it, and try again");
    return Make(I2cErrorKind::Other, e,
                std::string("the kernel refused address ") + hex + " on " + path +
                    " (I2C_SLAVE: " + SystemText(e) + ")");
}

// Opens and checks the node; answers the descriptor, or -1 and the error with the node closed again.
int OpenChecked(const std::string& devPath, I2cDevSys& sys, I2cError& error, unsigned long& functions) {
    functions = 0;
    const int fd = sys.Open(devPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = I2cErrnoError(errno, I2cStep::Open, devPath);
        return -1;
    }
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

namespace {
// What makes NVIDIA's driver initialise a GPU, for the messages that say it is not.
const char* const kGpuInitialisers =
    "a desktop session, nvidia-persistenced, or NVreg_GpuInitOnProbe=1 with driver 595 or later";
}  // namespace

const char* const I2C_GPU_INIT_FIXES =
    "NVIDIA's driver initialises the GPU when a program first opens it: start a desktop session on it, or "
    "run nvidia-persistenced (`systemctl enable --now nvidia-persistenced`), or with driver 595 or later "
    "load the module with NVreg_GpuInitOnProbe=1 (options nvidia NVreg_GpuInitOnProbe=1 in "
    "/etc/modprobe.d/), then try again";

const char* const I2C_REMOTE_ACCESS_FIX =
    "over ssh or in an Ansible run, join the group i2c (`sudo usermod -aG i2c USER`, then log in again; "
    "Debian's i2c-tools package makes that group and gives it every /dev/i2c-N, and the rule gives it "
    "NVIDIA's nodes wherever the group exists), or run as root (Ansible: become: true)";

const char* I2cAccessName(I2cAccess access) {
    switch (access) {
        case I2cAccess::Rdwr:
            return "i2c-rdwr";
        case I2cAccess::Slave:
            return "i2c-slave";
    }
    return "i2c-rdwr";
}

TransportError I2cGpuDownError() {
    static const std::string meaning =
        "the GPU is not initialised (its port reports only plain I2C), or this port is DisplayPort-only: " +
        std::string(kGpuInitialisers) + " initialises it";
    return {TransportErrorSpace::Errno, EIO, "EIO", meaning.c_str()};
}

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
        case I2cErrorKind::GpuDown:
            return "gpu-down";
        case I2cErrorKind::AddressBusy:
            return "address-busy";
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
            // bus, and a GPU that is not initialised.
            static const std::string eio =
                "nothing answered at that address, or the GPU is not initialised (" +
                std::string(kGpuInitialisers) + " initialises it)";
            meaning = eio.c_str();
            break;
        case EREMOTEIO:
        case ENXIO:
            meaning = "nothing answered at that address";
            break;
        case EBUSY:
            meaning = "a kernel driver holds that address (I2C_SLAVE answered EBUSY); it is not forced";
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
        case I2cStep::Slave:
            return SlaveError(errnoValue, devPath, 0);
    }
    return Make(I2cErrorKind::Other, errnoValue, devPath + ": " + SystemText(errnoValue));
}

I2cDevOpenResult OpenI2cDevBus(const std::string& devPath, I2cDevSys& sys, I2cAdapterKind kind) {
    I2cDevOpenResult result;
    unsigned long functions = 0;
    const int fd = OpenChecked(devPath, sys, result.error, functions);
    if (fd >= 0) result.bus = std::make_unique<I2cDevBus>(sys, fd, devPath, kind, functions);
    return result;
}

I2cError ProbeI2cAdapter(const std::string& devPath, I2cDevSys& sys, unsigned long* functionality) {
    I2cError error;
    unsigned long functions = 0;
    const int fd = OpenChecked(devPath, sys, error, functions);
    if (fd >= 0) sys.Close(fd);
    if (functionality != nullptr) *functionality = functions;
    return error;
}

I2cDevBus::~I2cDevBus() {
    m_sys.Close(m_fd);
}

std::string I2cDevBus::TakeNotice() {
    return std::exchange(m_notice, std::string());
}

TransportError I2cDevBus::LastTransportError() const {
    if (m_gpuDown) return I2cGpuDownError();
    return I2cTransferError(m_lastError.errnoValue);
}

bool I2cDevBus::FallsBack(int errnoValue) {
    if (errnoValue != EINVAL || m_kind != I2cAdapterKind::Nvidia || m_access != I2cAccess::Rdwr) return false;
    m_access = I2cAccess::Slave;
    m_notice = m_devPath +
               ": NVIDIA's driver refused I2C_RDWR (EINVAL: this driver build does not take the "
               "I2C_M_DMA_SAFE flag that i2c-dev adds to every message); using I2C_SLAVE with write() and "
               "read() on this adapter for the rest of the run, which puts the same bytes on the bus";
    return true;
}

void I2cDevBus::Judge() {
    // NVIDIA's adapters report only plain I2C while their GPU is down; an EIO then is that, not a
    // controller that did not answer, and nothing sent after it could get through either.
    if (m_kind == I2cAdapterKind::Nvidia && m_functionality == I2C_FUNCS_PLAIN_ONLY &&
        m_lastError.errnoValue == EIO) {
        m_gpuDown = true;
        m_lastError = Make(I2cErrorKind::GpuDown, EIO,
                           m_devPath +
                               " answered EIO and reports only plain I2C (I2C_FUNCS 0x1): the GPU is not "
                               "initialised, or this port is DisplayPort-only; " +
                               I2C_GPU_INIT_FIXES);
    }
}

bool I2cDevBus::Rdwr(i2c_msg* messages, unsigned count) {
    i2c_rdwr_ioctl_data request{messages, count};
    const int carried = m_sys.Ioctl(m_fd, I2C_RDWR, &request);
    if (carried < 0 || static_cast<unsigned>(carried) != count) {
        // An adapter that stops after part of the messages has not done what was asked either.
        m_lastError = I2cErrnoError(carried < 0 ? errno : EIO, I2cStep::Transfer, m_devPath);
        return false;
    }
    return true;
}

bool I2cDevBus::SelectSlave(std::uint16_t address) {
    if (m_slaveAddress == address) return true;
    // I2C_SLAVE takes the address itself as its argument.
    if (m_sys.Ioctl(m_fd, I2C_SLAVE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(address))) < 0) {
        m_lastError = SlaveError(errno, m_devPath, address);
        m_slaveAddress = -1;
        return false;
    }
    m_slaveAddress = address;
    return true;
}

bool I2cDevBus::SlaveWrite(std::uint16_t address, const std::uint8_t* bytes, std::size_t size) {
    if (!SelectSlave(address)) return false;
    const ssize_t written = m_sys.Write(m_fd, bytes, size);
    if (written < 0 || static_cast<std::size_t>(written) != size) {
        m_lastError = I2cErrnoError(written < 0 ? errno : EIO, I2cStep::Transfer, m_devPath);
        return false;
    }
    return true;
}

bool I2cDevBus::SlaveRead(std::uint16_t address, std::uint8_t* bytes, std::size_t size) {
    if (!SelectSlave(address)) return false;
    const ssize_t read = m_sys.Read(m_fd, bytes, size);
    if (read < 0 || static_cast<std::size_t>(read) != size) {
        m_lastError = I2cErrnoError(read < 0 ? errno : EIO, I2cStep::Transfer, m_devPath);
        return false;
    }
    return true;
}

int I2cDevBus::Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                     const std::uint8_t* data, std::uint8_t length) {
    if (m_gpuDown) return 0;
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

    const __u16 address = I2cBusAddress(devAddress);
    bool carried = false;
    if (m_access == I2cAccess::Rdwr) {
        i2c_msg message{address, 0, static_cast<__u16>(size), bytes};
        carried = Rdwr(&message, 1);
        if (!carried && FallsBack(m_lastError.errnoValue)) carried = SlaveWrite(address, bytes, size);
    } else {
        carried = SlaveWrite(address, bytes, size);
    }
    if (!carried) {
        Judge();
        return 0;
    }
    fw::SleepMs(LINK_I2C_SETTLE_MS);
    return 1;
}

int I2cDevBus::Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
                    std::uint8_t length) {
    if (m_gpuDown) return 0;
    if (regSize > 1) {
        m_lastError = Make(I2cErrorKind::Other, EINVAL,
                           "register size " + std::to_string(regSize) + " is not carried on " + m_devPath);
        return 0;
    }
    std::uint8_t scratch[kMaxRead];
    const __u16 address = I2cBusAddress(devAddress);
    // Through I2C_SLAVE the register byte is a write of its own, then the read: the same two transactions
    // NVIDIA's driver makes of the two messages.
    auto slaveRead = [&] {
        return (regSize == 0 || SlaveWrite(address, &regByte, 1)) && SlaveRead(address, scratch, length);
    };
    bool carried = false;
    if (m_access == I2cAccess::Rdwr) {
        i2c_msg messages[2] = {
            {address, 0, 1, &regByte},
            {address, I2C_M_RD, length, scratch},
        };
        // Without a register byte the read stands alone.
        const unsigned first = regSize == 1 ? 0 : 1;
        carried = Rdwr(messages + first, 2 - first);
        if (!carried && FallsBack(m_lastError.errnoValue)) carried = slaveRead();
    } else {
        carried = slaveRead();
    }
    if (!carried) {
        Judge();
        return 0;
    }
    if (length > 0) std::memcpy(buffer, scratch, length);
    fw::SleepMs(LINK_I2C_SETTLE_MS);
    return 1;
}
