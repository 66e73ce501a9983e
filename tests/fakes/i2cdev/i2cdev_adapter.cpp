/*
 * Simulates i2c-dev in front of NVIDIA's I2C driver, with a simulated controller on the bus.
 * Ioctl, Read and Write first apply the kernel's argument checks, then the limits set by the
 * NvidiaDriver settings, and only then reach the controller through Transaction or CombinedRead,
 * or, for a quick command, through PortAcknowledges. TransactionAllowed guards all three ways and
 * uses up planned failures. Each call, refused or not, is appended to m_calls, from which
 * Violations is built; the address and ten-bit flag live in the caller's I2cDevClient and carry
 * over between calls.
 */
#include "fakes/i2cdev/i2cdev_adapter.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace sim {

namespace {

static_assert(kI2cRdwrMaxMessages == I2C_RDWR_IOCTL_MAX_MSGS, "the kernel's limit");
static_assert(I2C_FUNC_I2C == 1, "the functionality of a port whose GPU is down");

constexpr std::uint8_t kRequestRegister = 0xA0;
// nv-i2c.c masks every message's address with this.
constexpr std::uint16_t kNvidiaAddressMask = 0x7f;

// Moves a seven-bit address into the eight-bit form the controller is addressed by, with the
// read/write bit clear: 0x50 becomes 0xA0.
std::uint8_t DeviceAddress(std::uint16_t busAddress) {
    return static_cast<std::uint8_t>(busAddress << 1);
}

}  // namespace

I2cDevAdapter::I2cDevAdapter(Controller controller, NvidiaDriver driver)
    : m_controller(std::move(controller)), m_driver(std::move(driver)) {}

unsigned long I2cDevAdapter::Functionality() const {
    if (m_driver.functionality) return *m_driver.functionality;
    // rm_i2c_is_smbus_capable: no SMBus bits without a GPU, or on a port that is I2C over DisplayPort AUX.
    if (!m_driver.gpuInitialised || m_driver.displayPortAux) return kNvidiaFunctionalityDown;
    return m_driver.carriesI2cBlock ? kNvidiaFunctionality : kNvidiaFunctionalityBefore525;
}

std::vector<std::string> I2cDevAdapter::Violations() const {
    std::vector<std::string> found;
    for (const I2cCallRecord& call : m_calls)
        if (!call.violation.empty()) found.push_back(call.violation);
    return found;
}

int I2cDevAdapter::Ioctl(I2cDevClient& client, unsigned long request, void* arg) {
    I2cCallRecord record;
    record.request = request;
    switch (request) {
        case I2C_FUNCS:
            if (arg == nullptr) {
                record.result = -EFAULT;
            } else {
                *static_cast<unsigned long*>(arg) = Functionality();
            }
            break;
        case I2C_RDWR:
            record.result = ReadWrite(arg, record);
            break;
        case I2C_SMBUS:
            record.result = Smbus(client, arg, record);
            break;
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            // For these requests the argument is the address itself and not a pointer to it.
            const auto address = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(arg));
            record.argument = address;
            const bool bound = std::find(m_driver.boundAddresses.begin(), m_driver.boundAddresses.end(),
                                         address) != m_driver.boundAddresses.end();
            // The range is checked before the busy test, and a refused call leaves the client's
            // former address in place. I2C_SLAVE_FORCE skips only the busy test.
            if (address > (client.tenBit ? kI2cMaxTenBitAddress : kI2cMaxAddress)) {
                record.result = -EINVAL;
            } else if (request == I2C_SLAVE && bound) {
                record.result = -EBUSY;
            } else {
                client.address = static_cast<std::uint16_t>(address);
            }
            break;
        }
        // i2c-dev keeps these in its client or the adapter and answers 0; NVIDIA's transfers use none of them
        // but the ten-bit flag, which read() and write() hand to the driver.
        case I2C_TENBIT:
            record.argument = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(arg));
            // Changes the limit for later I2C_SLAVE calls and, while set, makes read() and write()
            // answer -EINVAL; an address already set is not checked again.
            client.tenBit = record.argument != 0;
            break;
        case I2C_PEC:
        case I2C_RETRIES:
        case I2C_TIMEOUT:
            record.argument = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(arg));
            break;
        default:
            record.result = -ENOTTY;
            break;
    }
    m_calls.push_back(std::move(record));
    return static_cast<int>(m_calls.back().result);
}

// A request longer than kI2cDevMaxLength is cut, and the answer is the cut count, not the
// requested one. The bytes land in a scratch buffer first, so a failed transfer leaves the
// caller's buffer untouched.
long I2cDevAdapter::Read(I2cDevClient& client, void* buffer, std::size_t count) {
    count = std::min<std::size_t>(count, kI2cDevMaxLength);
    I2cCallRecord record;
    record.kind = I2cCallKind::Read;
    I2cMessageRecord message{client.address,
                             static_cast<std::uint16_t>(I2C_M_RD | (client.tenBit ? I2C_M_TEN : 0)),
                             static_cast<std::uint16_t>(count),
                             {},
                             !client.tenBit};
    std::vector<std::uint8_t> scratch(count);
    if (client.tenBit) {
        // i2c_master_recv carries the client's I2C_M_TEN, a flag NVIDIA's driver refuses.
        record.result = -EINVAL;
    } else if (Transaction(client.address, true, scratch.data(), count)) {
        std::memcpy(buffer, scratch.data(), count);
        message.bytes = scratch;
        record.result = static_cast<long>(count);
    } else {
        record.result = -EIO;
    }
    record.messages.push_back(std::move(message));
    m_calls.push_back(std::move(record));
    return m_calls.back().result;
}

long I2cDevAdapter::Write(I2cDevClient& client, const void* buffer, std::size_t count) {
    count = std::min<std::size_t>(count, kI2cDevMaxLength);
    I2cCallRecord record;
    record.kind = I2cCallKind::Write;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::vector<std::uint8_t> copy(bytes, bytes + count);
    record.messages.push_back(I2cMessageRecord{client.address,
                                               static_cast<std::uint16_t>(client.tenBit ? I2C_M_TEN : 0),
                                               static_cast<std::uint16_t>(count), copy, !client.tenBit});
    if (client.tenBit) {
        record.result = -EINVAL;  // i2c_master_send carries I2C_M_TEN, which the driver refuses
    } else {
        record.result =
            Transaction(client.address, false, copy.data(), count) ? static_cast<long>(count) : -EIO;
    }
    m_calls.push_back(std::move(record));
    return m_calls.back().result;
}

// Carries out I2C_RDWR in passes: record the messages, check all of them, run them in order, then
// hand the read data back. The answer is the number of messages, or the first error. An error
// midway leaves earlier messages done on the bus.
int I2cDevAdapter::ReadWrite(void* arg, I2cCallRecord& record) {
    // i2c-dev's own checks, before the driver sees anything.
    if (arg == nullptr) return -EFAULT;
    const auto* request = static_cast<const i2c_rdwr_ioctl_data*>(arg);
    if (request->nmsgs > kI2cRdwrMaxMessages || request->msgs == nullptr || request->nmsgs == 0)
        return -EINVAL;
    const i2c_msg* messages = request->msgs;
    const unsigned count = request->nmsgs;
    for (unsigned i = 0; i < count; ++i) {
        const i2c_msg& m = messages[i];
        I2cMessageRecord seen{m.addr, m.flags, m.len, {}, false};
        if (m.buf != nullptr && !(m.flags & I2C_M_RD) && m.len <= kI2cDevMaxLength) {
            seen.bytes.assign(m.buf, m.buf + m.len);
        }
        record.messages.push_back(std::move(seen));
    }
    // All messages pass these checks before any is sent. The first bad one decides the answer: a
    // null buffer in message 0 gives -EFAULT even if message 1 is too long.
    for (unsigned i = 0; i < count; ++i) {
        if (messages[i].len > kI2cDevMaxLength) return -EINVAL;
        if (messages[i].buf == nullptr && messages[i].len > 0) return -EFAULT;
    }

    // The driver: i2c-dev has marked every copied buffer I2C_M_DMA_SAFE; each message is a transaction.
    const unsigned supported = I2C_M_RD | (m_driver.knowsDmaSafe ? I2C_M_DMA_SAFE : 0);
    // Holds the read data until every message has succeeded, so a failure leaves the caller's
    // buffers unchanged.
    std::vector<std::vector<std::uint8_t>> delivered(count);
    for (unsigned i = 0; i < count; ++i) {
        const i2c_msg& m = messages[i];
        const unsigned flags = m.flags | I2C_M_DMA_SAFE;
        // With knowsDmaSafe off, the added flag alone refuses the first message of every request.
        // With it on, a flag such as I2C_M_TEN is still refused, but only when its message's turn
        // comes, after earlier ones have run.
        if ((flags & ~supported) != 0) return -EINVAL;
        const bool isRead = (m.flags & I2C_M_RD) != 0;
        // Set before the transfer, so a message that fails still counts as having reached the bus.
        record.messages[i].onBus = true;
        if (isRead) {
            delivered[i].resize(m.len);
            // Only the seven low bits are used: 0x150 goes out as 0x50, while the record keeps the
            // address as given.
            if (!Transaction(m.addr & kNvidiaAddressMask, true, delivered[i].data(), m.len)) return -EIO;
        } else {
            std::vector<std::uint8_t> bytes(m.buf, m.buf + m.len);
            if (!Transaction(m.addr & kNvidiaAddressMask, false, bytes.data(), m.len)) return -EIO;
        }
    }
    for (unsigned i = 0; i < count; ++i) {
        if (!(messages[i].flags & I2C_M_RD)) continue;
        if (!delivered[i].empty()) std::memcpy(messages[i].buf, delivered[i].data(), delivered[i].size());
        record.messages[i].bytes = delivered[i];
    }
    return static_cast<int>(count);
}

// Answers I2C_SMBUS in stages: i2c-dev's argument checks, the core's count check, then the
// driver's transfer. A local copy of the caller's union serves as the working buffer; finish
// copies it back after a read that succeeded, so other outcomes leave the caller's data alone.
int I2cDevAdapter::Smbus(const I2cDevClient& client, void* arg, I2cCallRecord& record) {
    // i2c-dev's i2cdev_ioctl_smbus first.
    if (arg == nullptr) return -EFAULT;
    const auto* request = static_cast<const i2c_smbus_ioctl_data*>(arg);
    record.smbus = I2cSmbusRecord{request->read_write, request->command, request->size, 0};
    std::uint32_t size = request->size;
    const bool isRead = request->read_write == I2C_SMBUS_READ;
    if (size != I2C_SMBUS_QUICK && size != I2C_SMBUS_BYTE && size != I2C_SMBUS_BYTE_DATA &&
        size != I2C_SMBUS_WORD_DATA && size != I2C_SMBUS_PROC_CALL && size != I2C_SMBUS_BLOCK_DATA &&
        size != I2C_SMBUS_I2C_BLOCK_BROKEN && size != I2C_SMBUS_I2C_BLOCK_DATA &&
        size != I2C_SMBUS_BLOCK_PROC_CALL)
        return -EINVAL;
    if (request->read_write != I2C_SMBUS_READ && request->read_write != I2C_SMBUS_WRITE) return -EINVAL;
    // A quick command has no data and a byte write carries its byte in the command field, so both
    // may come with a null data pointer.
    const bool needsData = !(size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !isRead));
    if (needsData && request->data == nullptr) return -EINVAL;
    // i2c-dev copies the caller's data in only where the call sends it (a write, an I2C-block read's count,
    // the process calls), and back only for a read: as many bytes as the size has (byte, word or block).
    const std::size_t dataSize = size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA ? sizeof(std::uint8_t)
                                 : size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL
                                     ? sizeof(std::uint16_t)
                                     : sizeof(i2c_smbus_data::block);
    i2c_smbus_data data{};
    if (request->data != nullptr && (!isRead || size == I2C_SMBUS_I2C_BLOCK_DATA ||
                                     size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL))
        std::memcpy(&data, request->data, dataSize);
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        // A read of this form was not copied in above, so block[0] is still 0 and is set to the
        // full 32.
        if (isRead) data.block[0] = kSmbusBlockMax;
    }
    if (size == I2C_SMBUS_I2C_BLOCK_DATA || size == I2C_SMBUS_BLOCK_DATA) record.smbus->count = data.block[0];

    // The I2C core refuses block counts the union cannot hold before any driver, where the kernel has that
    // check (NvidiaDriver::coreChecksBlockCounts). A count outside 1 to 32 is noted either way: a kernel
    // without the check hands it to NVIDIA's driver, which uses it unchecked.
    const bool badI2cBlock =
        size == I2C_SMBUS_I2C_BLOCK_DATA && (data.block[0] < 1 || data.block[0] > kSmbusBlockMax);
    if (badI2cBlock)
        record.violation = "I2C_SMBUS I2C_BLOCK_DATA with block[0] = " + std::to_string(data.block[0]) +
                           ": NVIDIA's driver passes it on unchecked as the length into i2c-dev's "
                           "34-byte buffer on the kernel's stack";
    // A written SMBus block is refused only above 32, so a count of 0 passes here, whereas an I2C
    // block with 0 is refused. A block read's count is not looked at, since the device supplies
    // it.
    if (m_driver.coreChecksBlockCounts &&
        (badI2cBlock || (size == I2C_SMBUS_BLOCK_DATA && !isRead && data.block[0] > kSmbusBlockMax)))
        return -EINVAL;

    // nv_i2c_algo_smbus_xfer: each size one rm_i2c_transfer, EIO for any failure of it.
    const std::uint16_t address = client.address & kNvidiaAddressMask;
    I2cMessageRecord message{client.address, static_cast<std::uint16_t>(isRead ? I2C_M_RD : 0), 0, {}, false};
    // Common end of an attempted transfer: it records the message, even for a failed one, and
    // turns failure into -EIO. `bytes` may be null when there is nothing to record. A read's
    // result must already be in `data`, since that is what gets copied to the caller.
    auto finish = [&](bool carried, const std::uint8_t* bytes, std::size_t length) {
        message.length = static_cast<std::uint16_t>(length);
        message.onBus = true;
        if (carried && bytes != nullptr) message.bytes.assign(bytes, bytes + length);
        record.messages.push_back(message);
        if (!carried) return -EIO;
        if (isRead && request->data != nullptr) std::memcpy(request->data, &data, dataSize);
        return 0;
    };
    // A port of I2C over DisplayPort AUX carries plain reads and writes only (rm_i2c_transfer): every size
    // the driver maps to a transfer but BYTE fails there; the sizes it maps to nothing stay EINVAL.
    const bool mapped = size == I2C_SMBUS_QUICK || size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA ||
                        size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_BLOCK_DATA ||
                        (size == I2C_SMBUS_I2C_BLOCK_DATA && m_driver.carriesI2cBlock);
    const bool plain = size == I2C_SMBUS_BYTE;
    if (m_driver.displayPortAux && mapped && !plain) return finish(false, nullptr, 0);
    switch (size) {
        case I2C_SMBUS_QUICK:
            // A quick command has no data phase, so success is only the address being
            // acknowledged. The gate is asked first, so a planned failure is used up even at a
            // wrong address.
            return finish(TransactionAllowed(0) && PortAcknowledges(m_controller, address), nullptr, 0);
        case I2C_SMBUS_BYTE:
            if (isRead) return finish(Transaction(address, true, &data.byte, 1), &data.byte, 1);
            {
                std::uint8_t byte = request->command;
                return finish(Transaction(address, false, &byte, 1), &byte, 1);
            }
        case I2C_SMBUS_BYTE_DATA:
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_I2C_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_DATA: {
            if (size == I2C_SMBUS_I2C_BLOCK_DATA && !m_driver.carriesI2cBlock) return -EINVAL;
            std::size_t length = size == I2C_SMBUS_BYTE_DATA ? 1 : size == I2C_SMBUS_WORD_DATA ? 2 : 0;
            std::uint8_t* at = size == I2C_SMBUS_BYTE_DATA ? &data.byte : &data.block[1];
            if (size == I2C_SMBUS_I2C_BLOCK_DATA) {
                // The count itself is not sent: a write with command 0x10 and block[0] = 3 puts
                // 0x10 and block[1] to block[3] on the bus, four bytes.
                length = data.block[0];
                // Played as refused (EIO, nothing on the bus) rather than as the overrun it would be.
                if (badI2cBlock) return -EIO;
            }
            if (size == I2C_SMBUS_BLOCK_DATA) {
                // NV_I2C_CMD_SMBUS_BLOCK_*: the whole union's block, its first byte the count.
                at = data.block;
                // Here the count does travel: a write with block[0] = 4 sends five bytes from the
                // block after the command. A read fetches the whole block, whatever count the
                // device gives.
                length = isRead ? sizeof data.block : 1u + data.block[0];
                // Without the core's check a count can be as high as 255; from the block's own
                // size on, the copy below would run past its end.
                if (!isRead && data.block[0] >= sizeof data.block) return finish(false, nullptr, 0);
            }
            if (isRead) {
                const bool carried = CombinedRead(address, request->command, at, length);
                // The driver reads a word into block[1] and block[2] and makes the word of them.
                if (carried && size == I2C_SMBUS_WORD_DATA)
                    data.word = static_cast<std::uint16_t>(data.block[1] | (data.block[2] << 8));
                return finish(carried, at, length);
            }
            std::vector<std::uint8_t> bytes{request->command};
            bytes.insert(bytes.end(), at, at + length);
            return finish(Transaction(address, false, bytes.data(), bytes.size()), bytes.data(),
                          bytes.size());
        }
        default:
            // Reached by the process calls, which end without a message in the record.
            return -EINVAL;
    }
}

// Gate in front of each transfer. A planned failure is used up first, one per transaction rather
// than per call, even where the GPU state or the length would have refused the transfer anyway.
bool I2cDevAdapter::TransactionAllowed(std::size_t length) {
    if (m_failCount > 0) {
        --m_failCount;
        return false;
    }
    return m_driver.gpuInitialised && length <= kNvidiaMaxMessageLength;
}

bool I2cDevAdapter::CombinedRead(std::uint16_t address, std::uint8_t command, std::uint8_t* data,
                                 std::size_t length) {
    if (!TransactionAllowed(length)) return false;
    return PortCombinedRead(m_controller, address, command, data, length);
}

bool I2cDevAdapter::Transaction(std::uint16_t address, bool isRead, std::uint8_t* data, std::size_t length) {
    if (!TransactionAllowed(length)) return false;
    return PortTransaction(m_controller, address, isRead, data, length);
}

bool PortTransaction(Controller& controller, std::uint16_t address, bool isRead, std::uint8_t* data,
                     std::size_t length) {
    const std::uint8_t device = DeviceAddress(address);
    const auto size = static_cast<std::uint32_t>(length);
    NvAPI_Status status = NVAPI_OK;
    if (isRead) {
        status = controller.BusRead(device, 0, 0, data, size);
    } else if (length > 1 && data[0] == kRequestRegister && length != kBlockLength) {
        // A write of two or more bytes starting with 0xA0 goes to the controller as a one-byte
        // register and a payload one byte shorter than the message. One exactly kBlockLength long
        // stays whole, so a block that happens to start with 0xA0 is not split. The length is
        // tested first so that data[0] is not read from an empty message.
        status = controller.BusWrite(device, 1, kRequestRegister, data + 1, size - 1u);
    } else {
        status = controller.BusWrite(device, 0, 0, data, size);
    }
    return status == NVAPI_OK;
}

// Passes the command as a one-byte register, unlike a plain read, which gives a register length of
// 0.
bool PortCombinedRead(Controller& controller, std::uint16_t address, std::uint8_t command, std::uint8_t* data,
                      std::size_t length) {
    return controller.BusRead(DeviceAddress(address), 1, command, data, static_cast<std::uint32_t>(length)) ==
           NVAPI_OK;
}

// Answers from the controller's current address alone, without a bus call.
bool PortAcknowledges(const Controller& controller, std::uint16_t address) {
    return DeviceAddress(address) == controller.CurrentAddress();
}

}  // namespace sim
