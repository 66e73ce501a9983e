#include "fakes/i2cdev/i2cdev_adapter.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace sim {

namespace {

static_assert(kI2cRdwrMaxMessages == I2C_RDWR_IOCTL_MAX_MSGS, "the kernel's limit");
static_assert(I2C_FUNC_I2C == 1, "the default functionality");

constexpr std::uint8_t kRequestRegister = 0xA0;

std::uint8_t DeviceAddress(std::uint16_t busAddress) {
    return static_cast<std::uint8_t>(busAddress << 1);
}

}  // namespace

I2cDevAdapter::I2cDevAdapter(Controller controller, unsigned long functionality)
    : m_controller(std::move(controller)), m_functionality(functionality) {}

void I2cDevAdapter::FailNextTransfers(int errnoValue, int count) {
    m_failErrno = errnoValue;
    m_failCount = count;
}

int I2cDevAdapter::Ioctl(unsigned long request, void* arg) {
    I2cIoctlRecord record;
    record.request = request;
    if (request == I2C_FUNCS) {
        if (arg == nullptr) {
            record.result = -EFAULT;
        } else {
            *static_cast<unsigned long*>(arg) = m_functionality;
        }
    } else if (request == I2C_RDWR) {
        record.result = ReadWrite(arg, record);
    } else {
        record.result = -ENOTTY;
    }
    m_calls.push_back(std::move(record));
    return m_calls.back().result;
}

int I2cDevAdapter::ReadWrite(void* arg, I2cIoctlRecord& record) {
    if (arg == nullptr) return -EFAULT;
    const auto* request = static_cast<const i2c_rdwr_ioctl_data*>(arg);
    if (request->msgs == nullptr || request->nmsgs == 0 || request->nmsgs > kI2cRdwrMaxMessages)
        return -EINVAL;
    const i2c_msg* messages = request->msgs;
    const unsigned count = request->nmsgs;
    for (unsigned i = 0; i < count; ++i) {
        const i2c_msg& m = messages[i];
        I2cMessageRecord seen{m.addr, m.flags, m.len, {}};
        if (m.buf != nullptr && !(m.flags & I2C_M_RD) && m.len <= kI2cMessageMaxLength) {
            seen.bytes.assign(m.buf, m.buf + m.len);
        }
        record.messages.push_back(std::move(seen));
    }
    for (unsigned i = 0; i < count; ++i) {
        const i2c_msg& m = messages[i];
        if (m.len > kI2cMessageMaxLength || m.addr > kI2cMaxAddress || (m.flags & ~I2C_M_RD) != 0)
            return -EINVAL;
        if (m.buf == nullptr && m.len > 0) return -EFAULT;
    }
    if (m_failCount > 0) {
        --m_failCount;
        return -m_failErrno;
    }

    // Reads land here first: the caller's buffers are written only when every message went through.
    std::vector<std::vector<std::uint8_t>> delivered(count);
    for (unsigned i = 0; i < count; ++i) {
        const i2c_msg& m = messages[i];
        const std::uint8_t address = DeviceAddress(m.addr);
        NvAPI_Status status = NVAPI_OK;
        if (m.flags & I2C_M_RD) {
            delivered[i].resize(m.len);
            status = m_controller.BusRead(address, 0, 0, delivered[i].data(), m.len);
        } else {
            const bool registerRead = m.len == 1 && i + 1 < count && (messages[i + 1].flags & I2C_M_RD) &&
                                      messages[i + 1].addr == m.addr;
            if (registerRead) {
                const i2c_msg& read = messages[++i];
                delivered[i].resize(read.len);
                status = m_controller.BusRead(address, 1, m.buf[0], delivered[i].data(), read.len);
            } else if (m.len > 0 && m.buf[0] == kRequestRegister && m.len != kBlockLength) {
                status = m_controller.BusWrite(address, 1, kRequestRegister, m.buf + 1, m.len - 1u);
            } else {
                status = m_controller.BusWrite(address, 0, 0, m.buf, m.len);
            }
        }
        if (status != NVAPI_OK) return -EIO;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (!(messages[i].flags & I2C_M_RD)) continue;
        if (!delivered[i].empty()) std::memcpy(messages[i].buf, delivered[i].data(), delivered[i].size());
        record.messages[i].bytes = delivered[i];
    }
    return static_cast<int>(count);
}

}  // namespace sim
