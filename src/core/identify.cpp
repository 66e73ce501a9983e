#include "core/identify.h"

#include <cstdio>
#include <cstring>

#include "core/iap_frame.h"
#include "framework/clock.h"
#include "framework/text.h"

namespace {
constexpr std::uint8_t CMD_DEVICE_TYPE = 0xF1;
constexpr std::size_t ID_BUF_SIZE = 32;
constexpr std::uint8_t ID_REQUEST_SIZE = 7;
constexpr std::uint8_t ID_HEAD_SIZE = 4;
constexpr std::uint8_t ID_REPLY_NONE = 0xFF;
constexpr std::uint8_t ID_REPLY_DEVICE_TYPE = 0x4E;  // 'N', the first letter of every device type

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

std::uint8_t Identification::Address() const {
    switch (source) {
        case IdSource::Idle:
        case IdSource::DeviceType:
        case IdSource::Region:
            return IAP_ADDR_APPLICATION;
        case IdSource::Bootloader:
            return IAP_ADDR_BOOTLOADER;
        case IdSource::NoAnswer:
            return 0;
    }
    return 0;
}

Identification IdentifyController(RegisterIo& device, RegisterIo& bootBus) {
    std::uint8_t buf[ID_BUF_SIZE] = {};

    buf[0] = CMD_DEVICE_TYPE;
    device.Write(IAP_ADDR_APPLICATION, IAP_REG_DATA, 1, buf, ID_REQUEST_SIZE);
    fw::SleepMs(ID_REPLY_WAIT_MS);
    // A read that failed may have left part of an answer in the buffer, or nothing (the GPU bus leaves it
    // as it was: the request byte, which is no answer). Either way it is no reply, and the controller is
    // looked for at its bootloader's address.
    if (device.Read(IAP_ADDR_APPLICATION, IAP_REG_DATA, 1, buf, ID_BUF_SIZE) != 0) {
        if (buf[0] == ID_REPLY_NONE) return {IdSource::Idle, std::wstring(), std::wstring(), std::wstring()};
        if (buf[0] == ID_REPLY_DEVICE_TYPE) {
            const std::wstring type = DeviceTypeText(buf, sizeof buf);
            return {IdSource::DeviceType, type, type, std::wstring()};
        }
        if (IsRegionReply(buf)) {
            const std::wstring region = RegionText(buf);
            // Selector 0 names no region: its text is an error message, not a code.
            return {IdSource::Region, region, std::wstring(), buf[REGION_SELECTOR] == 0 ? L"" : region};
        }
    }

    // The controller may be sitting in its bootloader, which answers at its own address.
    buf[0] = CMD_DEVICE_TYPE;
    bootBus.Write(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 1, buf, ID_REQUEST_SIZE);
    fw::SleepMs(ID_REPLY_WAIT_MS);
    const int head = bootBus.Read(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 0, buf, ID_HEAD_SIZE);
    if (head != 0 && buf[0] == ID_REPLY_DEVICE_TYPE) {
        // The rest of the device type goes into a cleared buffer: what the application's unusable reply
        // left there is not the bootloader's text, should the read bring nothing.
        std::memset(buf + ID_HEAD_SIZE, 0, ID_BUF_SIZE - ID_HEAD_SIZE);
        if (bootBus.Read(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 1, buf + ID_HEAD_SIZE,
                         ID_BUF_SIZE - ID_HEAD_SIZE) == 0)
            std::memset(buf + ID_HEAD_SIZE, 0, ID_BUF_SIZE - ID_HEAD_SIZE);
        const std::wstring type = DeviceTypeText(buf, sizeof buf);
        return {IdSource::Bootloader, L"IAP mode,Device type:" + type, type, std::wstring()};
    }
    bootBus.Read(IAP_ADDR_BOOTLOADER, IAP_REG_DATA, 0, buf, ID_HEAD_SIZE);
    return {IdSource::NoAnswer, L"read device type error!", std::wstring(), std::wstring()};
}
