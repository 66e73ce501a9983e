// Who is on the bus: the application firmware's device type or region code, else the bootloader's
// device type.
#include <cstdio>
#include <cstring>

#include "app/tessik_dlg.h"
#include "framework/clock.h"
#include "framework/text.h"
#include "link/device_link.h"

namespace {
constexpr std::uint8_t CMD_DEVICE_TYPE = 0xF1;
constexpr std::size_t ID_BUF_SIZE = 32;
constexpr unsigned ID_REQUEST_SIZE = 7;
constexpr std::size_t ID_HEAD_SIZE = 4;
constexpr std::uint8_t ID_REPLY_NONE = 0xFF;
constexpr std::uint8_t ID_REPLY_DEVICE_TYPE = 0x4E;  // 'N', the first letter of every device type
// The controller needs a moment between the request and the reply being ready.
constexpr std::uint32_t ID_REPLY_WAIT_MS = 1;

// Region code reply: kind byte, then the selector and four digits at the end of the 32 bytes.
constexpr std::size_t REGION_SELECTOR = 27;
constexpr std::size_t REGION_DIGITS = 28;

// The text runs to the first zero byte, and never past the buffer.
std::wstring DeviceTypeText(const std::uint8_t* buf, std::size_t size) {
    const void* zero = std::memchr(buf, 0, size);
    std::size_t length = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - buf) : size;
    return fw::AnsiToWide(reinterpret_cast<const char*>(buf), length);
}

bool IsRegionReply(const std::uint8_t* buf) {
    const std::uint8_t* d = buf + REGION_DIGITS;
    return buf[0] < 10 && buf[REGION_SELECTOR] <= 3 && d[0] >= 1 && d[0] <= 9 && d[1] == 0 && d[2] <= 9 &&
           d[3] >= 1 && d[3] <= 9;
}

std::wstring RegionText(const std::uint8_t* buf) {
    const char* format = nullptr;
    switch (buf[REGION_SELECTOR]) {
        case 1:
            format = "CN%d%d%d%d";
            break;
        case 2:
            format = "EU%d%d%d%d";
            break;
        case 3:
            format = "ASK%d%d%d%d";
            break;
        default:
            return L"Error.";
    }
    const std::uint8_t* d = buf + REGION_DIGITS;
    char text[16];
    int n = std::snprintf(text, sizeof text, format, d[0], d[1], d[2], d[3]);
    return fw::AnsiToWide(text, static_cast<std::size_t>(n));
}
}  // namespace

void CTessikDlg::IdentifyDevice() {
    std::uint8_t buf[ID_BUF_SIZE] = {};

    buf[0] = CMD_DEVICE_TYPE;
    DeviceWrite(IAP_ADDR_APPLICATION, IAP_REG_DATA, 1, buf, ID_REQUEST_SIZE);
    fw::SleepMs(ID_REPLY_WAIT_MS);
    DeviceRead(IAP_ADDR_APPLICATION, IAP_REG_DATA, 1, buf, ID_BUF_SIZE);

    if (buf[0] == ID_REPLY_NONE) return;
    if (buf[0] == ID_REPLY_DEVICE_TYPE) {
        m_strStatus = DeviceTypeText(buf, sizeof buf);
        return;
    }
    if (IsRegionReply(buf)) {
        m_strStatus = RegionText(buf);
        return;
    }

    // The controller may be sitting in its bootloader; that one answers at its own address, and always
    // over the GPU bus.
    buf[0] = CMD_DEVICE_TYPE;
    m_pLink->I2cWrite(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 1, buf, ID_REQUEST_SIZE);
    fw::SleepMs(ID_REPLY_WAIT_MS);
    m_pLink->I2cRead(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 0, buf, ID_HEAD_SIZE);
    if (buf[0] == ID_REPLY_DEVICE_TYPE) {
        m_pLink->I2cRead(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 1, buf + ID_HEAD_SIZE,
                         ID_BUF_SIZE - ID_HEAD_SIZE);
        m_strStatus = L"IAP mode,Device type:" + DeviceTypeText(buf, sizeof buf);
    } else {
        m_pLink->I2cRead(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 0, buf, ID_HEAD_SIZE);
        m_strStatus = L"read device type error!";
    }
}
