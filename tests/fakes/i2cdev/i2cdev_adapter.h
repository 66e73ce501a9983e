// The kernel's i2c-dev in front of NVIDIA's driver, with the simulated controller on the adapter's bus:
// what happens to the calls a program makes on a /dev/i2c-N node whose adapter is port 1 of an NVIDIA GPU.
// Shared by the LD_PRELOAD shim (shim.cpp) and the fake kernel of the native tests, so both answer alike.
// Sources: the kernel's drivers/i2c/i2c-dev.c (I2C_RDWR, I2C_SLAVE, read, write) and NVIDIA's
// kernel-open/nvidia/nv-i2c.c at release 595.45.04 (tests/fakes/README.md lists what each part rests on).
//
// Contract
// - Ioctl(client, request, arg) answers >= 0 or -errno:
//   I2C_FUNCS      writes the adapter's functionality to the unsigned long at `arg` (EFAULT for null):
//                  0x0F7F0001 (plain I2C and the SMBus calls the driver carries), 0x00000001 once the GPU
//                  is down, or what NvidiaDriver::functionality says.
//   I2C_RDWR       i2c-dev first: a null `arg` is EFAULT; no messages or more than 42 is EINVAL; a message
//                  longer than 8192 bytes is EINVAL; a null buffer with a length is EFAULT. i2c-dev then
//                  adds I2C_M_DMA_SAFE to every message. Then the driver, message by message, each its own
//                  transaction (START to STOP, no repeated start): a flag other than I2C_M_RD (and
//                  I2C_M_DMA_SAFE where the build knows it) ends the call with EINVAL, after the messages
//                  before it went out; the address is masked to 7 bits; a transaction that fails ends the
//                  call with EIO. The read buffers are filled only when the whole call succeeded, and the
//                  call answers the number of messages.
//   I2C_SLAVE      (the address is `arg` itself) EINVAL above 0x7f (0x3ff after I2C_TENBIT), EBUSY when a
//                  kernel driver is bound to the address; otherwise the client's address for read and write.
//   I2C_SLAVE_FORCE the same without the EBUSY check (recorded, so tests can show nobody uses it).
//   I2C_SMBUS      i2c-dev first: a null `arg` is EFAULT; a read_write other than read or write, or a size
//                  i2c-dev does not know, is EINVAL; a null data pointer is EINVAL where the size needs
//                  data. It copies the caller's data in only for a write, an I2C-block read and the process
//                  calls, and back only after a read, as many bytes as the size has (1, 2 or the block's
//                  34). I2C_BLOCK_BROKEN becomes I2C_BLOCK_DATA with block[0] 32. The I2C core then refuses
//                  an I2C-block count outside 1 to 32, and a block write counting more than 32, with EINVAL
//                  (NvidiaDriver::coreChecksBlockCounts, the default). Then NVIDIA's driver
//                  (nv_i2c_algo_smbus_xfer), to the client's address, as one transaction:
//                    QUICK          the address alone; BYTE a plain one-byte read, or a write of `command`;
//                    BYTE_DATA, WORD_DATA, I2C_BLOCK_DATA  a combined read (`S addr W cmd Sr addr R data P`,
//                                   register size 1 at the model) of 1, 2 (the word made of them) or
//                                   block[0] bytes, or a write of `command` and the data;
//                    BLOCK_DATA     a combined read of the block (the first byte the count), or a write of
//                                   `command`, block[0] and the data (EIO for a count of 34 or more);
//                    PROC_CALL, BLOCK_PROC_CALL  EINVAL (the driver maps them to nothing).
//                  I2C_BLOCK_DATA's block[0] must be 1 to 32: the driver passes it on as the length into
//                  i2c-dev's 34-byte buffer on the kernel's stack unchecked, so anything else is noted in
//                  Violations() (a 0 is a zero-length read, above 32 overruns the kernel's stack), and on a
//                  kernel without the core's check the call answers EIO without reaching the bus. A build
//                  before 525.53 answers EINVAL to I2C_BLOCK_DATA; a DisplayPort-AUX port answers EIO to
//                  every size the driver maps to a transfer but BYTE (which it makes a plain read or
//                  write), as does a GPU that is down.
//   I2C_TENBIT, I2C_PEC, I2C_RETRIES, I2C_TIMEOUT  0, as i2c-dev answers; I2C_TENBIT makes read() and
//                  write() carry I2C_M_TEN, which NVIDIA's driver refuses (EINVAL, nothing on the bus).
//   anything else  ENOTTY.
// - Read/Write(client, buffer, count): i2c-dev's read() and write(): at most 8192 bytes (longer is cut),
//   one transaction at the client's address with flags I2C_M_RD or none (no I2C_M_DMA_SAFE, so every
//   build takes them); the count, or -EIO.
// - A transaction fails with EIO, the one errno of the driver's transfers, when the GPU is down, when the
//   message is longer than 4096 bytes, when FailNextTransactions has one due, or when the controller does
//   not acknowledge the address.
// - How a transaction meets the model's byte-level bus (Controller::BusWrite/BusRead, 8-bit addresses):
//   a read reads with register size 0 (the model reads the register a one-byte write selected, if any:
//   sim/controller.h); a write whose first byte is the request register 0xA0, longer than one byte and not
//   a 130-byte data block, goes to that register (register size 1) with the bytes after it; every other
//   write goes as it stands (register size 0).
// - Calls() records every call with its result and, for transfers, its messages (as the program handed
//   them, before i2c-dev adds its flag): bytes written as sent, bytes read as delivered (none when the call
//   failed), and whether each reached the bus.
// Thread rules: one caller at a time (the shim serialises).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/controller.h"

namespace sim {

// Limits of the kernel's i2c-dev.
constexpr unsigned kI2cRdwrMaxMessages = 42;
constexpr unsigned kI2cDevMaxLength = 8192;
constexpr std::uint16_t kI2cMaxAddress = 0x7f;
constexpr std::uint16_t kI2cMaxTenBitAddress = 0x3ff;
// NVIDIA's driver: the longest message its I2C control takes (NV402C_CTRL_I2C_MESSAGE_LENGTH_MAX), and what
// I2C_FUNCS answers with the GPU up and down.
constexpr unsigned kNvidiaMaxMessageLength = 4096;
constexpr unsigned long kNvidiaFunctionality = 0x0F7F0001;
constexpr unsigned long kNvidiaFunctionalityDown = 0x00000001;
// Before 525.53 the driver had no I2C_SMBUS_I2C_BLOCK_DATA and reported no I2C_FUNC_SMBUS_I2C_BLOCK.
constexpr unsigned long kNvidiaFunctionalityBefore525 = 0x037F0001;
// The longest I2C-block of i2c-dev's union i2c_smbus_data (I2C_SMBUS_BLOCK_MAX).
constexpr unsigned kSmbusBlockMax = 32;

// One transaction on the port the controller sits on, as it meets the model's byte-level bus (the contract
// above says how); `address` is the 7-bit bus address. False when nobody acknowledged it. The kernel
// stage's controller program (tests/kernel/) answers its adapters' transactions with these too.
bool PortTransaction(Controller& controller, std::uint16_t address, bool isRead, std::uint8_t* data,
                     std::size_t length);
// A combined read, `S addr W command Sr addr R data... P`: the model's read with register size 1.
bool PortCombinedRead(Controller& controller, std::uint16_t address, std::uint8_t command, std::uint8_t* data,
                      std::size_t length);
// Whether the address alone is acknowledged (an SMBus quick command).
bool PortAcknowledges(const Controller& controller, std::uint16_t address);

// The driver build and the state of its GPU, per adapter.
struct NvidiaDriver {
    // Built against kernel headers that define I2C_M_DMA_SAFE. False: a build that answers EINVAL to every
    // I2C_RDWR, since i2c-dev adds that flag to each message; read() and write() still work.
    bool knowsDmaSafe = true;
    // False: the GPU is down (its adapters stay once made): I2C_FUNCS answers 0x1 and every transfer EIO.
    bool gpuInitialised = true;
    // False: a build before 525.53: I2C_FUNCS 0x037F0001, and I2C_SMBUS_I2C_BLOCK_DATA answers EINVAL.
    bool carriesI2cBlock = true;
    // True: the port is I2C over DisplayPort AUX: I2C_FUNCS 0x1, EIO for SMBus calls, plain I2C carried.
    bool displayPortAux = false;
    // 7-bit addresses a kernel driver is bound to on this bus: I2C_SLAVE answers EBUSY for them.
    std::vector<std::uint16_t> boundAddresses;
    // What I2C_FUNCS answers instead, for an adapter that plays another driver's.
    std::optional<unsigned long> functionality;
    // Not the driver's but the kernel's: its I2C core refuses with EINVAL, before any driver, an I2C-block
    // count of 0 or above 32 and an SMBus block write counting more than 32, as Debian 12's 6.1.194 does
    // (seen in the kernel stage, tests/kernel/). False: a kernel that hands them to the driver as they are.
    bool coreChecksBlockCounts = true;
};

// What one open file of the node holds: the address I2C_SLAVE set (i2c-dev's anonymous client).
struct I2cDevClient {
    std::uint16_t address = 0;
    bool tenBit = false;  // I2C_TENBIT: addresses up to 0x3ff, and read() and write() carry I2C_M_TEN
};

enum class I2cCallKind { Ioctl, Read, Write };

struct I2cMessageRecord {
    std::uint16_t address = 0;  // as handed over
    std::uint16_t flags = 0;
    std::uint16_t length = 0;
    std::vector<std::uint8_t> bytes;
    bool onBus = false;  // the driver made its transaction
};

// An I2C_SMBUS call as handed over.
struct I2cSmbusRecord {
    std::uint8_t readWrite = 0;  // I2C_SMBUS_READ (1) or I2C_SMBUS_WRITE (0)
    std::uint8_t command = 0;
    std::uint32_t size = 0;  // I2C_SMBUS_QUICK ... I2C_SMBUS_I2C_BLOCK_DATA
    std::uint8_t count = 0;  // block[0] as handed over, for the block sizes
};

struct I2cCallRecord {
    I2cCallKind kind = I2cCallKind::Ioctl;
    unsigned long request = 0;               // Ioctl only
    unsigned long argument = 0;              // I2C_SLAVE and I2C_SLAVE_FORCE: the address asked for
    long result = 0;                         // >= 0 or -errno
    std::vector<I2cMessageRecord> messages;  // I2C_SMBUS: the one transaction, with the bytes it carried
    std::optional<I2cSmbusRecord> smbus;
    std::string violation;  // what this call would have done wrong in the kernel; empty when nothing
};

class I2cDevAdapter {
  public:
    explicit I2cDevAdapter(Controller controller, NvidiaDriver driver = {});

    int Ioctl(I2cDevClient& client, unsigned long request, void* arg);
    long Read(I2cDevClient& client, void* buffer, std::size_t count);
    long Write(I2cDevClient& client, const void* buffer, std::size_t count);

    // The next `count` transactions find nobody (EIO) and reach nothing.
    void FailNextTransactions(int count = 1) { m_failCount = count; }
    const std::vector<I2cCallRecord>& Calls() const { return m_calls; }
    // Every call that would have harmed a real kernel, as recorded with it.
    std::vector<std::string> Violations() const;
    void ClearCalls() { m_calls.clear(); }
    Controller& Model() { return m_controller; }
    const NvidiaDriver& Driver() const { return m_driver; }
    unsigned long Functionality() const;

  private:
    int ReadWrite(void* arg, I2cCallRecord& record);
    int Smbus(const I2cDevClient& client, void* arg, I2cCallRecord& record);
    // Whether the next transaction may go out (the GPU is up, no injected failure is due).
    bool TransactionAllowed(std::size_t length);
    // One transaction START to STOP; false when it failed (EIO).
    bool Transaction(std::uint16_t address, bool isRead, std::uint8_t* data, std::size_t length);
    // One combined transaction: `command` written, a repeated start, `length` bytes read.
    bool CombinedRead(std::uint16_t address, std::uint8_t command, std::uint8_t* data, std::size_t length);

    Controller m_controller;
    NvidiaDriver m_driver;
    int m_failCount = 0;
    std::vector<I2cCallRecord> m_calls;
};

}  // namespace sim
