// The dialog's two doors to the device link.
#include "app/tessik_dlg.h"
#include "link/device_link.h"

// The link takes (data, length, address, register byte, register size), each one byte wide but the data.
int CTessikDlg::DeviceWrite(unsigned devAddress, unsigned regByte, unsigned regSize, std::uint8_t* data,
                            unsigned length) {
    return m_pLink->Write(data, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(devAddress),
                          static_cast<std::uint8_t>(regByte), static_cast<std::uint8_t>(regSize));
}

int CTessikDlg::DeviceRead(unsigned devAddress, unsigned regByte, unsigned regSize, std::uint8_t* buffer,
                           unsigned length) {
    return m_pLink->Read(buffer, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(devAddress),
                         static_cast<std::uint8_t>(regByte), static_cast<std::uint8_t>(regSize));
}
