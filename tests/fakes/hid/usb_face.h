// The USB face of the simulated controller: the HID interface 0x04D9:0x8008 of the fake HID system,
// carrying the controller's byte traffic in framed reports.
//
// How USB maps onto the bus (USB carries neither the bus address nor a register size):
// - Output reports (id 0x3F, length n, continuation byte, n data bytes) are joined until a report with
//   continuation 0; the joined block is one bus write to the controller's current address
//   (CurrentAddress(): 0x92 in its application, 0x90 in its bootloader).
// - The application firmware takes requests through its register 0xA0, and the host sends that register
//   byte first; so while the application runs, a block that begins with 0xA0 is written to register 0xA0
//   (register size 1) with the bytes after it. Every other block is written as it stands (register size
//   0): bootloader frames and data blocks carry no register byte, and a data block may begin with 0xA0.
// - A read carries nothing over USB, so the face answers each block it took: kUsbReplyDelayMs after the
//   block it reads the controller's answer at the (new) current address and sends it in input reports
//   (id 0x3F, length, data; at most input report length - 2 bytes each). In the application the answer is
//   the 32-byte reply of register 0xA0 (the identification); in the bootloader the 4-byte reply register
//   (the acknowledgement). A write the bus refuses, or an answer it cannot read, sends nothing, and the
//   host's read runs into its time-out.
// - Reports with another id, or whose length byte is 0 or exceeds the report, are dropped.
// Because the answer arrives after the host's write has flushed its input, the host's next read finds it;
// an answer longer than that read asks for is lost with the host's flush, as on a real device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/controller.h"
#include "fakes/hid/fake_hid.h"

namespace sim {

constexpr std::uint16_t kUsbVendorId = 0x04D9;
constexpr std::uint16_t kUsbProductId = 0x8008;
constexpr std::uint8_t kUsbReportId = 0x3F;
// The bridge needs about a millisecond on the I2C side before its answer is on the USB side.
constexpr std::uint32_t kUsbReplyDelayMs = 1;

struct UsbFaceConfig {
    std::u16string serial;  // the controller's USB serial string; empty as on most units
    std::uint16_t inputReportLength = 64;
    std::uint16_t outputReportLength = 64;
    int interfaceNumber = kNoInterfaceNumber;
    int instance = 0;
};

class UsbFace final : public FakeHidDevice {
  public:
    // Adds the face's interface to `system`; `controller` is shared with its other faces.
    UsbFace(Controller controller, FakeHidSystem& system, UsbFaceConfig config = {});
    UsbFace(const UsbFace&) = delete;
    UsbFace& operator=(const UsbFace&) = delete;

    std::size_t InterfaceIndex() const { return m_index; }
    // Every block the face passed to the bus, as it took it.
    const std::vector<std::vector<std::uint8_t>>& Blocks() const { return m_blocks; }

    void OnOutputReport(const std::vector<std::uint8_t>& report) override;

  private:
    void Forward(const std::vector<std::uint8_t>& block);
    void Answer();

    Controller m_controller;
    FakeHidSystem& m_system;
    std::size_t m_index;
    std::vector<std::uint8_t> m_block;
    std::vector<std::vector<std::uint8_t>> m_blocks;
};

}  // namespace sim
