// The GPU's I2C bus on Linux through i2c-dev: one /dev/i2c-N node as the core's RegisterIo.
//
// Contract
// - OpenI2cDevBus(devPath, sys, kind) opens the node read-write and asks I2C_FUNCS; the adapter must offer
//   plain I2C transfers (I2C_FUNC_I2C). On success it answers the bus; on failure no bus, the error (kind
//   and a message that says what to do next) and the node closed again. It sends nothing on the bus.
// - ProbeI2cAdapter(devPath) is the same check without keeping the node open (for listings); it can hand
//   back what I2C_FUNCS answered.
// - I2cDevBus keeps the node open until it is destroyed. The 8-bit device address becomes the 7-bit bus
//   address (0x92 -> 0x49, 0x90 -> 0x48). Writes and reads without a register take one I2C_RDWR call:
//     Write, register size 1:  one message: the register byte, then the data (one transaction)
//     Write, register size 0:  one message: the data
//     Read,  register size 0:  one read message
//   Message flags are 0 or I2C_M_RD, nothing else. A register size above 1 is refused at once: the call
//   answers 0 and nothing is sent.
// - Register reads (register size 1) go one of two ways, RegisterReads() telling which:
//     Combined: one ioctl(I2C_SMBUS), read, I2C_SMBUS_I2C_BLOCK_DATA, `command` the register, `block[0]` the
//               length (1 to I2C_SMBUS_BLOCK_LIMIT), to the address I2C_SLAVE set on this descriptor.
//               NVIDIA's driver carries it as one transaction with a repeated start, `S addr W reg Sr addr R
//               data P`, as NVAPI's register reads are. A read longer than the limit is never sent as an
//               SMBus call: it is split.
//     Split:    two messages in one I2C_RDWR call (the register byte, then the read), which NVIDIA's driver
//               makes two transactions with a STOP between them; through I2C_SLAVE a write() of the
//               register byte, then a read().
//   ChooseRegisterReads gives the way: with I2cReadsChoice::Auto combined where I2C_FUNCS has
//   I2C_FUNC_SMBUS_READ_I2C_BLOCK (NVIDIA's driver from 525.53, every port but DisplayPort-AUX ones),
//   otherwise split; Combined and Split force one. With Auto, an I2C_SMBUS call that answers EINVAL (a
//   driver that refuses it all the same: nothing went out) moves register reads to split for the rest of
//   the bus's life, carries that request split, and leaves a notice; with Combined forced the request fails
//   with that refusal. LastReadVia() tells how the last read went.
// - Every request first sets the address with I2C_SLAVE (once per change of address), whatever the access:
//   i2c-dev checks only there whether a kernel driver holds it. EBUSY means one does: the request fails
//   with that error and nothing is sent; I2C_SLAVE_FORCE is never used.
// - On an NVIDIA adapter whose I2C_FUNCS answered only I2C_FUNC_I2C (0x1), the GPU is down (or the port
//   is DisplayPort-AUX, which refuses SMBus calls with the same EIO): the first EIO stops the bus, and every
//   request after it answers 0 at once with the same error, sending nothing more.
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
#include "link/linux/i2cdev_errors.h"
#include "link/linux/i2cdev_sys.h"

struct i2c_msg;

// What I2C_FUNCS answers on an NVIDIA adapter whose GPU is down, or on a DisplayPort-only port.
constexpr unsigned long I2C_FUNCS_PLAIN_ONLY = 0x1;

// Whose adapter the node is: NVIDIA's driver's (by its name) decides what EINVAL and FUNCS 0x1 mean.
enum class I2cAdapterKind { Other, Nvidia };

// How the bus reaches the adapter.
enum class I2cAccess {
    Rdwr,   // I2C_RDWR, one call per request
    Slave,  // I2C_SLAVE, then write() and read(): one transaction each
};
// "i2c-rdwr" or "i2c-slave": names for reports.
const char* I2cAccessName(I2cAccess access);

// How register reads reach the controller.
enum class I2cRegisterReads {
    Combined,  // one I2C_SMBUS I2C-block read: one transaction with a repeated start
    Split,     // the register byte, then the read: two transactions
};
// "combined" or "split": names for reports.
const char* I2cRegisterReadsName(I2cRegisterReads reads);

// What the user asked for (--i2c-reads).
enum class I2cReadsChoice { Auto, Combined, Split };
// "combined" and "split" force one; anything else is Auto.
I2cReadsChoice I2cReadsChoiceNamed(const std::string& name);

// How one read went: "smbus-i2c-block", "i2c-rdwr" or "i2c-slave", for traces.
enum class I2cReadVia { SmbusI2cBlock, Rdwr, Slave };
const char* I2cReadViaName(I2cReadVia via);

// The longest SMBus block (i2c-dev's union i2c_smbus_data holds 32 bytes and its count). NVIDIA's driver
// passes block[0] on as the length without checking it, into a buffer of 34 bytes on the kernel's stack:
// the limit is ours to keep.
constexpr std::uint8_t I2C_SMBUS_BLOCK_LIMIT = 32;

// The register reads an adapter whose I2C_FUNCS answered `functionality` gets for `choice`.
I2cRegisterReads ChooseRegisterReads(unsigned long functionality, I2cReadsChoice choice);

// The bus address of an 8-bit device address (its upper seven bits).
constexpr std::uint16_t I2cBusAddress(std::uint8_t devAddress) {
    return devAddress >> 1;
}

class I2cDevBus final : public RegisterIo {
  public:
    // Takes over `fd`, an open node of `devPath` that offers plain I2C and answered `functionality`;
    // OpenI2cDevBus is the usual way in.
    I2cDevBus(I2cDevSys& sys, int fd, std::string devPath, I2cAdapterKind kind = I2cAdapterKind::Other,
              unsigned long functionality = 1, I2cReadsChoice reads = I2cReadsChoice::Auto)
        : m_sys(sys),
          m_fd(fd),
          m_devPath(std::move(devPath)),
          m_kind(kind),
          m_functionality(functionality),
          m_readsChoice(reads),
          m_reads(ChooseRegisterReads(functionality, reads)) {}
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
    I2cRegisterReads RegisterReads() const { return m_reads; }
    // How the last read was carried (or tried).
    I2cReadVia LastReadVia() const { return m_lastReadVia; }
    // The sentences that say the bus changed its access or its register reads, once; empty otherwise.
    std::string TakeNotice();
    // The errno of the last failed request (EINVAL for a refused register size), 0 while none failed.
    int LastErrno() const { return m_lastError.errnoValue; }
    const I2cError& LastError() const { return m_lastError; }
    TransportError LastTransportError() const override;

  private:
    // One register read, as each way of reading it takes it: `bytes` has room for `length` bytes.
    struct ReadRequest {
        std::uint16_t address;  // the bus address
        std::uint8_t regByte;
        std::uint8_t regSize;  // 0 or 1
        std::uint8_t* bytes;
        std::uint8_t length;
    };
    // The ways of a register read (Read's table names them): whether each applies now, and the read itself.
    bool ReadsCombined(const ReadRequest& request) const;
    bool UsesRdwr(const ReadRequest& request) const;
    bool UsesSlave(const ReadRequest& request) const;
    bool ReadSmbusBlock(const ReadRequest& request);
    bool ReadRdwr(const ReadRequest& request);
    bool ReadSlave(const ReadRequest& request);
    // The last way hands no failure on.
    bool EndsHere(int errnoValue);

    // Each answers true when every transaction was made; false with m_lastError set.
    // Whether a transfer with a register of `regSize` bytes may go on the bus: not once the GPU is known to
    // be down, nor with a register wider than i2c-dev's one byte (that sets the error).
    bool Carries(std::uint8_t regSize);
    bool Rdwr(struct i2c_msg* messages, unsigned count);
    bool SlaveWrite(std::uint16_t address, const std::uint8_t* bytes, std::size_t size);
    bool SlaveRead(std::uint16_t address, std::uint8_t* bytes, std::size_t size);
    bool SelectSlave(std::uint16_t address);
    bool SmbusBlockRead(std::uint16_t address, std::uint8_t command, std::uint8_t* bytes, std::uint8_t size);
    // Whether an I2C_RDWR that failed with `errnoValue` moves the bus to I2C_SLAVE.
    bool FallsBack(int errnoValue);
    // Whether an I2C_SMBUS that failed with `errnoValue` moves register reads to split.
    bool SplitsFromNowOn(int errnoValue);
    void Notice(const std::string& sentence);
    // After a failure: stops the bus when it tells that the GPU is down.
    void Judge();

    I2cDevSys& m_sys;
    int m_fd;
    std::string m_devPath;
    I2cAdapterKind m_kind;
    unsigned long m_functionality;
    I2cReadsChoice m_readsChoice;
    I2cRegisterReads m_reads;
    I2cAccess m_access = I2cAccess::Rdwr;
    I2cReadVia m_lastReadVia = I2cReadVia::Rdwr;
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
                               I2cAdapterKind kind = I2cAdapterKind::Other,
                               I2cReadsChoice reads = I2cReadsChoice::Auto);

// Opens, checks I2C_FUNCS and closes: kind None when the node could be used. `functionality`, when given,
// receives what I2C_FUNCS answered (0 when it was not asked); `opened`, when given, whether the node
// opened for reading and writing (when not, the error is the open's).
I2cError ProbeI2cAdapter(const std::string& devPath, I2cDevSys& sys = LibcI2cDevSys(),
                         unsigned long* functionality = nullptr, bool* opened = nullptr);
