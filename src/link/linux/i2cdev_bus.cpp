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
#include "link/linux/i2cdev_errors.h"

namespace {

// The register byte plus the longest data a RegisterIo request can carry.
constexpr std::size_t kMaxWrite = 1 + 255;
constexpr std::size_t kMaxRead = 255;

// Opens and checks the node; answers the descriptor, or -1 and the error with the node closed again.
// `opened`: whether the open itself succeeded.
int OpenChecked(const std::string& devPath, I2cDevSys& sys, I2cError& error, unsigned long& functions,
                bool& opened) {
    functions = 0;
    const int fd = sys.Open(devPath.c_str(), O_RDWR | O_CLOEXEC);
    opened = fd >= 0;
    if (fd < 0) {
        error = I2cErrnoError(-fd, I2cStep::Open, devPath);
        return -1;
    }
    if (const int asked = sys.Ioctl(fd, I2C_FUNCS, &functions); asked < 0) {
        error = I2cErrnoError(-asked, I2cStep::Functions, devPath);
    } else if ((functions & I2C_FUNC_I2C) == 0) {
        error = I2cError{I2cErrorKind::NotPlainI2c, 0,
                         devPath +
                             " cannot do plain I2C transfers (an SMBus-only adapter): the controller is on " +
                             "an NVIDIA i2c adapter, port 1 of the GPU"};
    } else {
        error = I2cError{};
        return fd;
    }
    sys.Close(fd);
    return -1;
}

}  // namespace

const char* I2cAccessName(I2cAccess access) {
    switch (access) {
        case I2cAccess::Rdwr:
            return "i2c-rdwr";
        case I2cAccess::Slave:
            return "i2c-slave";
    }
    return "i2c-rdwr";
}

const char* I2cRegisterReadsName(I2cRegisterReads reads) {
    switch (reads) {
        case I2cRegisterReads::Combined:
            return "combined";
        case I2cRegisterReads::Split:
            return "split";
    }
    return "split";
}

const char* I2cReadViaName(I2cReadVia via) {
    switch (via) {
        case I2cReadVia::SmbusI2cBlock:
            return "smbus-i2c-block";
        case I2cReadVia::Rdwr:
            return "i2c-rdwr";
        case I2cReadVia::Slave:
            return "i2c-slave";
    }
    return "i2c-rdwr";
}

I2cReadsChoice I2cReadsChoiceNamed(const std::string& name) {
    if (name == "combined") return I2cReadsChoice::Combined;
    if (name == "split") return I2cReadsChoice::Split;
    return I2cReadsChoice::Auto;
}

I2cRegisterReads ChooseRegisterReads(unsigned long functionality, I2cReadsChoice choice) {
    switch (choice) {
        case I2cReadsChoice::Combined:
            return I2cRegisterReads::Combined;
        case I2cReadsChoice::Split:
            return I2cRegisterReads::Split;
        case I2cReadsChoice::Auto:
            break;
    }
    // NVIDIA's driver reports the bit from 525.53, when it began to carry the call, and only on ports that
    // can do SMBus: a DisplayPort-AUX port (or a GPU that is down) reports 0x1.
    return (functionality & I2C_FUNC_SMBUS_READ_I2C_BLOCK) != 0 ? I2cRegisterReads::Combined
                                                                : I2cRegisterReads::Split;
}

I2cDevOpenResult OpenI2cDevBus(const std::string& devPath, I2cDevSys& sys, I2cAdapterKind kind,
                               I2cReadsChoice reads) {
    I2cDevOpenResult result;
    unsigned long functions = 0;
    bool opened = false;
    const int fd = OpenChecked(devPath, sys, result.error, functions, opened);
    if (fd >= 0) result.bus = std::make_unique<I2cDevBus>(sys, fd, devPath, kind, functions, reads);
    return result;
}

I2cError ProbeI2cAdapter(const std::string& devPath, I2cDevSys& sys, unsigned long* functionality,
                         bool* opened) {
    I2cError error;
    unsigned long functions = 0;
    bool wasOpened = false;
    const int fd = OpenChecked(devPath, sys, error, functions, wasOpened);
    if (fd >= 0) sys.Close(fd);
    if (functionality != nullptr) *functionality = functions;
    if (opened != nullptr) *opened = wasOpened;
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

void I2cDevBus::Notice(const std::string& sentence) {
    m_notice += (m_notice.empty() ? "" : "\n") + sentence;
}

bool I2cDevBus::FallsBack(int errnoValue) {
    if (errnoValue != EINVAL || m_kind != I2cAdapterKind::Nvidia || m_access != I2cAccess::Rdwr) return false;
    m_access = I2cAccess::Slave;
    Notice(
        m_devPath +
        ": NVIDIA's driver refused I2C_RDWR (EINVAL: this driver build does not take the I2C_M_DMA_SAFE flag "
        "that i2c-dev adds to every message); using I2C_SLAVE with write() and read() on this adapter for "
        "the rest of the run, which puts the same bytes on the bus");
    return true;
}

bool I2cDevBus::SplitsFromNowOn(int errnoValue) {
    if (errnoValue != EINVAL || m_readsChoice != I2cReadsChoice::Auto) return false;
    m_reads = I2cRegisterReads::Split;
    Notice(
        m_devPath +
        ": the driver refused the combined register read (I2C_SMBUS with I2C_SMBUS_I2C_BLOCK_DATA answered "
        "EINVAL although I2C_FUNCS offers it); register reads are split for the rest of the run: the "
        "register byte and the read in two transactions, which works only with a controller that keeps its "
        "register pointer across a STOP");
    return true;
}

void I2cDevBus::Judge() {
    // NVIDIA's adapters report only plain I2C while their GPU is down; an EIO then is that, not a
    // controller that did not answer, and nothing sent after it could get through either.
    if (m_kind == I2cAdapterKind::Nvidia && m_functionality == I2C_FUNCS_PLAIN_ONLY &&
        m_lastError.errnoValue == EIO) {
        m_gpuDown = true;
        m_lastError = I2cGpuDownIoError(m_devPath);
    }
}

bool I2cDevBus::Rdwr(i2c_msg* messages, unsigned count) {
    i2c_rdwr_ioctl_data request{messages, count};
    const int carried = m_sys.Ioctl(m_fd, I2C_RDWR, &request);
    if (carried < 0 || static_cast<unsigned>(carried) != count) {
        // An adapter that stops after part of the messages has not done what was asked either.
        m_lastError = I2cErrnoError(carried < 0 ? -carried : EIO, I2cStep::Transfer, m_devPath);
        return false;
    }
    return true;
}

bool I2cDevBus::SelectSlave(std::uint16_t address) {
    if (m_slaveAddress == address) return true;
    // I2C_SLAVE takes the address itself as its argument.
    const int selected =
        m_sys.Ioctl(m_fd, I2C_SLAVE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)));
    if (selected < 0) {
        m_lastError = I2cSlaveError(-selected, m_devPath, address);
        m_slaveAddress = -1;
        return false;
    }
    m_slaveAddress = address;
    return true;
}

bool I2cDevBus::SmbusBlockRead(std::uint16_t address, std::uint8_t command, std::uint8_t* bytes,
                               std::uint8_t size) {
    // An SMBus call goes to the address I2C_SLAVE set: i2c-dev keeps it per open file.
    if (!SelectSlave(address)) return false;
    i2c_smbus_data data{};
    data.block[0] = size;
    i2c_smbus_ioctl_data request{I2C_SMBUS_READ, command, I2C_SMBUS_I2C_BLOCK_DATA, &data};
    if (const int asked = m_sys.Ioctl(m_fd, I2C_SMBUS, &request); asked < 0) {
        const int e = -asked;
        m_lastError = e == EINVAL && m_readsChoice == I2cReadsChoice::Combined
                          ? I2cSmbusRefusedError(m_devPath)
                          : I2cErrnoError(e, I2cStep::Transfer, m_devPath);
        return false;
    }
    std::memcpy(bytes, data.block + 1, size);
    return true;
}

bool I2cDevBus::SlaveWrite(std::uint16_t address, const std::uint8_t* bytes, std::size_t size) {
    if (!SelectSlave(address)) return false;
    const ssize_t written = m_sys.Write(m_fd, bytes, size);
    if (written < 0 || static_cast<std::size_t>(written) != size) {
        m_lastError =
            I2cErrnoError(written < 0 ? static_cast<int>(-written) : EIO, I2cStep::Transfer, m_devPath);
        return false;
    }
    return true;
}

bool I2cDevBus::SlaveRead(std::uint16_t address, std::uint8_t* bytes, std::size_t size) {
    if (!SelectSlave(address)) return false;
    const ssize_t read = m_sys.Read(m_fd, bytes, size);
    if (read < 0 || static_cast<std::size_t>(read) != size) {
        m_lastError = I2cErrnoError(read < 0 ? static_cast<int>(-read) : EIO, I2cStep::Transfer, m_devPath);
        return false;
    }
    return true;
}

bool I2cDevBus::Carries(std::uint8_t regSize) {
    if (m_gpuDown) return false;
    if (regSize <= 1) return true;
    m_lastError = I2cError{I2cErrorKind::Other, EINVAL,
                           "register size " + std::to_string(regSize) + " is not carried on " + m_devPath};
    return false;
}

int I2cDevBus::Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                     const std::uint8_t* data, std::uint8_t length) {
    if (!Carries(regSize)) return 0;
    std::uint8_t bytes[kMaxWrite];
    std::size_t size = 0;
    if (regSize == 1) bytes[size++] = regByte;
    if (length > 0) std::memcpy(bytes + size, data, length);
    size += length;

    const __u16 address = I2cBusAddress(devAddress);
    // i2c-dev checks whether a kernel driver holds an address only in I2C_SLAVE, never in I2C_RDWR: asked
    // first, whatever the access, so that nothing is sent to a device a driver of the kernel owns.
    if (!SelectSlave(address)) return 0;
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

bool I2cDevBus::ReadsCombined(const ReadRequest& request) const {
    return request.regSize == 1 && m_reads == I2cRegisterReads::Combined && request.length >= 1 &&
           request.length <= I2C_SMBUS_BLOCK_LIMIT;
}

bool I2cDevBus::UsesRdwr(const ReadRequest&) const {
    return m_access == I2cAccess::Rdwr;
}

bool I2cDevBus::UsesSlave(const ReadRequest&) const {
    return m_access == I2cAccess::Slave;
}

bool I2cDevBus::ReadSmbusBlock(const ReadRequest& request) {
    return SmbusBlockRead(request.address, request.regByte, request.bytes, request.length);
}

bool I2cDevBus::ReadRdwr(const ReadRequest& request) {
    std::uint8_t regByte = request.regByte;
    i2c_msg messages[2] = {
        {request.address, 0, 1, &regByte},
        {request.address, I2C_M_RD, request.length, request.bytes},
    };
    // Without a register byte the read stands alone.
    const unsigned first = request.regSize == 1 ? 0 : 1;
    return Rdwr(messages + first, 2 - first);
}

bool I2cDevBus::ReadSlave(const ReadRequest& request) {
    // Through I2C_SLAVE the register byte is a write of its own, then the read: the same two transactions
    // NVIDIA's driver makes of the two messages.
    return (request.regSize == 0 || SlaveWrite(request.address, &request.regByte, 1)) &&
           SlaveRead(request.address, request.bytes, request.length);
}

bool I2cDevBus::EndsHere(int) {
    return false;
}

int I2cDevBus::Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
                    std::uint8_t length) {
    if (!Carries(regSize)) return 0;
    // The ways a register read reaches the controller, in the order they are tried. The first that applies
    // carries the read; when it fails, its `handsOn` says whether the failure moves this read, and every
    // later one, on to the ways below it (and says so once), or ends the read.
    struct Way {
        I2cReadVia via;
        bool (I2cDevBus::*applies)(const ReadRequest&) const;
        bool (I2cDevBus::*read)(const ReadRequest&);
        bool (I2cDevBus::*handsOn)(int errnoValue);
    };
    static constexpr Way kWays[] = {
        // One I2C_SMBUS I2C-block read: the register byte and the read in one transaction, with a repeated
        // start. A driver that refuses it (EINVAL) moves register reads to split, unless they were forced.
        {I2cReadVia::SmbusI2cBlock, &I2cDevBus::ReadsCombined, &I2cDevBus::ReadSmbusBlock,
         &I2cDevBus::SplitsFromNowOn},
        // One I2C_RDWR call of two messages. NVIDIA's driver refusing it (EINVAL) moves the bus to I2C_SLAVE.
        {I2cReadVia::Rdwr, &I2cDevBus::UsesRdwr, &I2cDevBus::ReadRdwr, &I2cDevBus::FallsBack},
        // I2C_SLAVE, then write() of the register byte and read().
        {I2cReadVia::Slave, &I2cDevBus::UsesSlave, &I2cDevBus::ReadSlave, &I2cDevBus::EndsHere},
    };
    std::uint8_t scratch[kMaxRead];
    const ReadRequest request{I2cBusAddress(devAddress), regByte, regSize, scratch, length};
    if (!SelectSlave(request.address)) return 0;  // a kernel driver holds the address: as for a write
    bool carried = false;
    for (const Way& way : kWays) {
        if (!(this->*way.applies)(request)) continue;
        m_lastReadVia = way.via;
        carried = (this->*way.read)(request);
        if (carried || !(this->*way.handsOn)(m_lastError.errnoValue)) break;
    }
    if (!carried) {
        Judge();
        return 0;
    }
    if (length > 0) std::memcpy(buffer, scratch, length);
    fw::SleepMs(LINK_I2C_SETTLE_MS);
    return 1;
}
