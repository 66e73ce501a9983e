/*
 * Finds wanted USB devices, opens one and hands single read, write and flush attempts to the HID
 * layer on one shared context. Init ties the caller's id list to a new serial table, FindDevices
 * marks the ids and passes that table to the serial lookup, and Open uses both to choose and open
 * a device. The flag Open sets is what IsOpen reports until a close succeeds.
 */
#include "hid/win32/tarvo_usb_dev.h"

TarvoUsbDev::TarvoUsbDev() : m_bOpen(0), m_Hid(), m_pDeviceIds(nullptr), m_nDeviceIds(0) {
    m_Hid.hDevice = nullptr;
    m_Hid.bOpened = 0;
    // HidResetContext keeps time-outs that are set, so these hold for every connection of the object.
    m_Hid.dwReadTimeout = TARVO_READ_TIMEOUT_MS;
    m_Hid.dwWriteTimeout = TARVO_WRITE_TIMEOUT_MS;
}

TarvoUsbDev::~TarvoUsbDev() {
    TarvoUsbDev::Close();
}

void TarvoUsbDev::Init(UsbDeviceId* list, std::uint32_t count) {
    m_pDeviceIds = list;
    m_nDeviceIds = count;
    // The parentheses value-initialise the entries; without them plain fields would hold garbage
    // if Open read a serial that no lookup had written.
    m_pSerials.reset(new HidSerialEntry[count]());
    HidResetContext(m_Hid);
}

std::uint32_t TarvoUsbDev::FindDevices() {
    std::uint32_t found = 0;
    for (std::uint32_t i = 0; i < m_nDeviceIds; ++i) {
        UsbDeviceId& id = m_pDeviceIds[i];
        const bool present = HidGetSerialList(id.GetVid(), id.GetPid(), m_pSerials.get(), m_nDeviceIds) != 0;
        id.SetFound(present ? 1 : 0);
        if (present) ++found;
    }
    return found;
}

int TarvoUsbDev::Open(std::uint32_t startIndex) {
    // Stays at startIndex when no id from there on is marked found, so Open still tries that one.
    // With marks 0, 0, 1 and startIndex 1, the loop picks 2.
    std::uint32_t chosen = startIndex;
    for (std::uint32_t i = startIndex; i < m_nDeviceIds; ++i) {
        if (m_pDeviceIds[i].IsFound()) {
            chosen = i;
            break;
        }
    }
    FwLockGuard<CMutex> lock(TransferLock());
    if (chosen < m_nDeviceIds) {
        const UsbDeviceId& id = m_pDeviceIds[chosen];
        const std::uint32_t count = HidCountDevices(id.GetVid(), id.GetPid(), 1);
        const std::uint8_t status =
            HidOpenDevice(m_Hid, id.GetVid(), id.GetPid(), m_pSerials[chosen].dwNumber,
                          m_pSerials[chosen].szSerial, count, 1);
        // An interface that another handle holds counts as open: the transfers then report it.
        m_bOpen = status == HIDSTAT_OK || status == HIDSTAT_IN_USE ? 1 : 0;
    } else {
        m_bOpen = 0;
    }
    return m_bOpen;
}

int TarvoUsbDev::IsOpen() {
    return m_bOpen;
}

std::uint8_t TarvoUsbDev::ReadBlockOnce(std::uint8_t* data, std::uint32_t length, std::uint32_t& delivered,
                                        int&) {
    return HidReadData(m_Hid, data, length, delivered);
}

std::uint8_t TarvoUsbDev::WriteBlockOnce(const std::uint8_t* data, std::uint32_t length, int&) {
    return HidWriteData(m_Hid, data, static_cast<std::uint16_t>(length));
}

void TarvoUsbDev::DropInput() {
    HidFlushInput(m_Hid);
}

void TarvoUsbDev::Close() {
    FwLockGuard<CMutex> lock(TransferLock());
    // A failed close leaves the flag as it was, so IsOpen does not report a device closed while
    // the HID layer says otherwise.
    if (HidCloseDevice(m_Hid) == HIDSTAT_OK) m_bOpen = 0;
}
