// TarvoUsbDev: the device object of the USB transport. Given a list of wanted devices (vendor and product
// id), it finds which are present, opens the first present one through the HID layer and moves byte
// blocks to and from it.
//
// Contract
// - Calling order: Init, FindDevices, Open, then IsOpen/Write/Read as often as needed, then Close; Init may
//   follow again for a new connection. The caller of Init keeps the id list alive while the object may use
//   it; the object owns its serial table.
// - Open/Read/Write/Close hold the device's transfer lock (waiting without limit), taken before the HID
//   layer's lock. Init, FindDevices and IsOpen take no lock.
// - Read, Write and LastStatus as HidBlockDevice says (hid_report.h); LastSystemError stays 0, the HID
//   layer's statuses being all it knows of a transfer. A read ends after
//   TARVO_READ_TIMEOUT_MS of silence; each report is written within TARVO_WRITE_TIMEOUT_MS.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/sync.h"
#include "framework/types.h"
#include "hid/win32/hid.h"

class UsbDeviceId {
  public:
    UsbDeviceId() : UsbDeviceId(0, 0) {}
    UsbDeviceId(std::uint16_t vid, std::uint16_t pid) : wVid(vid), wPid(pid), bFound(0) {}

    std::uint16_t GetVid() const { return wVid; }
    std::uint16_t GetPid() const { return wPid; }
    void SetFound(BOOL found) { bFound = found; }
    BOOL IsFound() const { return bFound; }

  private:
    std::uint16_t wVid;
    std::uint16_t wPid;
    BOOL bFound;
};

class TarvoUsbDev : public HidBlockDevice {
  public:
    TarvoUsbDev();
    ~TarvoUsbDev() override;
    TarvoUsbDev(const TarvoUsbDev&) = delete;
    TarvoUsbDev& operator=(const TarvoUsbDev&) = delete;

    void Init(UsbDeviceId* list, std::uint32_t count);

    virtual std::uint32_t FindDevices();
    virtual int Open(std::uint32_t startIndex);
    int IsOpen() override;
    virtual void Close();

  protected:
    std::uint8_t ReadBlockOnce(std::uint8_t* data, std::uint32_t length, std::uint32_t& delivered,
                               int& systemError) override;
    std::uint8_t WriteBlockOnce(const std::uint8_t* data, std::uint32_t length, int& systemError) override;
    void DropInput() override;

  private:
    int m_bOpen;
    HidContext m_Hid;
    UsbDeviceId* m_pDeviceIds;
    std::uint32_t m_nDeviceIds;
    std::unique_ptr<HidSerialEntry[]> m_pSerials;
};
