#include "link/usb_io.h"

#include <cstring>

#include "link/transport_errors.h"

int UsbIo::Write(std::uint8_t, std::uint8_t regByte, std::uint8_t regSize, const std::uint8_t* data,
                 std::uint8_t length) {
    m_status = HIDSTAT_NOT_OPEN;
    m_systemError = 0;
    if (m_device.IsOpen() == 0) return 0;
    int written = 0;
    if (regSize == 0) {
        written = m_device.Write(data, length);
    } else if (regSize > 1) {
        // The register is one byte: a larger register size would send bytes that are not ours to send.
        m_status = HIDSTAT_OTHER;
        return 0;
    } else {
        // Room for the register byte and any length a request can have, so no write is turned away for size.
        std::uint8_t tmpBuf[1 + UINT8_MAX];
        tmpBuf[0] = regByte;
        if (length > 0) std::memcpy(tmpBuf + 1, data, length);
        written = m_device.Write(tmpBuf, 1u + length);
    }
    m_status = m_device.LastStatus();
    m_systemError = m_device.LastSystemError();
    return written;
}

int UsbIo::Read(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t* buffer, std::uint8_t length) {
    m_status = HIDSTAT_NOT_OPEN;
    m_systemError = 0;
    if (m_device.IsOpen() == 0) return 0;
    const int read = m_device.Read(buffer, length);
    // A read that timed out with nothing is a failure the HID layer names; one that brought fewer bytes is
    // not, but it brought nothing the core can judge either.
    m_status = read == 0 && m_device.LastStatus() == HIDSTAT_OK ? HIDSTAT_TIMEOUT : m_device.LastStatus();
    m_systemError = m_device.LastSystemError();
    return read;
}

TransportError UsbIo::LastTransportError() const {
    // The system's own error, where it gave one, says more than the HID layer's status.
    if (m_status != HIDSTAT_OK && m_systemError != 0) return UsbErrnoTransportError(m_systemError);
    return HidTransportError(m_status);
}
