/*
 * Turns the errno of a failed i2c-dev call into words a person can act on, in two forms: an
 * I2cError, which owns a full message with the node's path and the next step, and a
 * TransportError, which carries the errno's name and a short meaning. For the first, I2cErrnoError
 * picks a helper by the step that failed, and that helper picks the kind and text by errno.
 * I2cSlaveError enters the same SlaveMessage helper with the address to name. The second form is
 * built without a step or path, so each errno has one meaning there. Nothing here touches the bus;
 * the only lasting state is constant text.
 */
#include "link/linux/i2cdev_errors.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Copies strerror's text into a string at once, because a later strerror call may overwrite the
// buffer it points to. EIO gives "Input/output error (errno 5)" on Linux in the default locale;
// the number keeps the message searchable when the text is translated.
std::string SystemText(int errnoValue) {
    return std::string(std::strerror(errnoValue)) + " (errno " + std::to_string(errnoValue) + ")";
}

I2cError Make(I2cErrorKind kind, int errnoValue, std::string message) {
    return I2cError{kind, errnoValue, std::move(message)};
}

// Failures before there is a descriptor. Permission problems get both remedies, the udev rule for
// the local seat and I2C_REMOTE_ACCESS_FIX for everyone else, since the errno does not tell which
// kind of user is asking.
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
        // ENOENT looks the same whether i2c-dev is not loaded or the bus number does not exist, so
        // one kind covers both and the message gives both remedies.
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

// The node did open, so ENOTTY or EINVAL here means that whatever was opened does not understand
// I2C_FUNCS, for instance some other device file; the advice is therefore about the path and not
// about the driver.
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
    // Opens only the texts of errnos that mean no transaction took place. The cases for a lost
    // adapter, a permission refusal and the default leave it out and word the failure themselves.
    const std::string what = "no transaction on " + path + ": ";
    const std::string next =
        ": check that this is the bus of the lighting controller (port 1 of the GPU) and try again";
    switch (e) {
        case EIO:
            return Make(I2cErrorKind::Io, e,
                        what + "nothing answered at that address, or the GPU is not initialised (" +
                            SystemText(e) + ")" + next + "; if the GPU is not initialised, " +
                            I2C_GPU_INIT_FIXES);
        // ENXIO means a missing acknowledgement here, but a missing adapter in OpenError and
        // FunctionsError; this is why the step has to be known before the errno is read.
        case EREMOTEIO:
        case ENXIO:
            return Make(I2cErrorKind::Io, e,
                        what + "nothing answered at that address (" + SystemText(e) + ")" + next);
        case ETIMEDOUT:
            return Make(I2cErrorKind::Io, e, what + "the bus timed out (" + SystemText(e) + ")" + next);
        // Leaves out the shared advice about checking the port: a busy bus says nothing against
        // the choice of bus, and the remedy is to stop the other programs.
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
    // For "/dev/i2c-3" the last dash is the one before the number, so the part after it is "3",
    // and address 0x49 adds "-0049". A path without a dash is used whole. The buffer is large
    // enough, as a 16-bit address prints at most four hex digits.
    const std::size_t dash = path.find_last_of('-');
    char text[16];
    std::snprintf(text, sizeof text, "-%04x", static_cast<unsigned>(address));
    return (dash == std::string::npos ? path : path.substr(dash + 1)) + text;
}

// EBUSY has its own kind because its remedy is to unbind a driver. With "/dev/i2c-3" and 0x49 the
// message shows the address as "0x49" and points to /sys/bus/i2c/devices/3-0049/driver; the two
// notations differ because sysfs pads the address to four digits.
I2cError SlaveMessage(int e, const std::string& path, std::uint16_t address) {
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

// What makes NVIDIA's driver initialise a GPU, for the messages that say it is not.
const char* const kGpuInitialisers =
    "a desktop session, nvidia-persistenced, or NVreg_GpuInitOnProbe=1 with driver 595 or later";

}  // namespace

// The header's extern declaration gives this constant external linkage; without it a const at
// namespace scope would be private to this file. The same declaration lets the helpers above use
// it before its definition.
const char* const I2C_GPU_INIT_FIXES =
    "NVIDIA's driver initialises the GPU when a program first opens it: start a desktop session on it, or "
    "run nvidia-persistenced (`systemctl enable --now nvidia-persistenced`), or with driver 595 or later "
    "load the module with NVreg_GpuInitOnProbe=1 (options nvidia NVreg_GpuInitOnProbe=1 in "
    "/etc/modprobe.d/), then try again";

const char* const I2C_REMOTE_ACCESS_FIX =
    "over ssh or in an Ansible run, join the group i2c (`sudo usermod -aG i2c USER`, then log in again; "
    "Debian's i2c-tools package makes that group and gives it every /dev/i2c-N, and the rule gives it "
    "NVIDIA's nodes wherever the group exists), or run as root (Ansible: become: true)";

TransportError I2cGpuDownError() {
    // Static, so that the pointer from c_str() still points to live text after the return. It is
    // built once, on the first call.
    static const std::string meaning =
        "the GPU is not initialised (its port reports only plain I2C), or this port is DisplayPort-only: " +
        std::string(kGpuInitialisers) + " initialises it";
    return {TransportErrorSpace::Errno, EIO, "EIO", meaning.c_str()};
}

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a name. The return after it catches a value outside the enum.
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

std::string I2cFunctionsText(unsigned long functionality) {
    // Room for "0x", the 16 digits of a 64-bit mask and the terminator, 19 characters in all.
    // Shorter masks are padded to eight digits: 0x1 becomes "0x00000001".
    char text[24];
    std::snprintf(text, sizeof text, "0x%08lx", functionality);
    return text;
}

TransportError I2cTransferError(int errnoValue) {
    // Zero has to leave here, or it would fall to the default case and be reported as a refused
    // transfer.
    if (errnoValue == 0) return {};
    const char* meaning = "the kernel refused the transfer";
    switch (errnoValue) {
        case EIO:
            // NVIDIA's driver answers EIO for every failure: a missing acknowledgement, a time-out, a busy
            // bus, and a GPU that is not initialised.
            static const std::string eio =
                "nothing answered at that address, or the GPU is not initialised (" +
                std::string(kGpuInitialisers) + " initialises it)";
            // The string must stay static. An automatic one would be destroyed at the end of the
            // switch, before the return reads `meaning`, and the case labels below could not
            // legally jump past its initialisation.
            meaning = eio.c_str();
            break;
        case EREMOTEIO:
        case ENXIO:
            meaning = "nothing answered at that address";
            break;
        // No step is passed in, so EBUSY is taken as I2C_SLAVE's answer, whereas TransferError has
        // no case of its own for it.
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

// The same errno can come out as different kinds: ENXIO is NoSuchDevice at Open and Functions, Io
// at Transfer and Other at Slave. A caller that passes the wrong step therefore gets the wrong
// advice as well as the wrong wording.
I2cError I2cErrnoError(int errnoValue, I2cStep step, const std::string& devPath) {
    switch (step) {
        case I2cStep::Open:
            return OpenError(errnoValue, devPath);
        case I2cStep::Functions:
            return FunctionsError(errnoValue, devPath);
        case I2cStep::Transfer:
            return TransferError(errnoValue, devPath);
        case I2cStep::Slave:
            return SlaveMessage(errnoValue, devPath, 0);
    }
    return Make(I2cErrorKind::Other, errnoValue, devPath + ": " + SystemText(errnoValue));
}

I2cError I2cSlaveError(int errnoValue, const std::string& devPath, std::uint16_t address) {
    return SlaveMessage(errnoValue, devPath, address);
}

// The errno is fixed because the text itself names EINVAL; the message fits no other refusal.
I2cError I2cSmbusRefusedError(const std::string& devPath) {
    return Make(I2cErrorKind::Other, EINVAL,
                "NVIDIA's driver refused the combined register read on " + devPath +
                    " (I2C_SMBUS with I2C_SMBUS_I2C_BLOCK_DATA answered EINVAL: driver builds before 525.53 "
                    "do not carry it): use --i2c-reads auto, which then splits register reads, or update the "
                    "driver");
}

// The same EIO through TransferError would be kind Io with two possible causes. This one is for a
// caller that has already seen I2C_FUNCS answer 0x1, which narrows it to GpuDown. I2cGpuDownError
// says the same as a TransportError, so a change of meaning belongs in both.
I2cError I2cGpuDownIoError(const std::string& devPath) {
    return Make(
        I2cErrorKind::GpuDown, EIO,
        devPath +
            " answered EIO and reports only plain I2C (I2C_FUNCS 0x1): the GPU is not initialised, or "
            "this port is DisplayPort-only; " +
            I2C_GPU_INIT_FIXES);
}
