// The simulated controller's USB face behind a fake hidraw node.
//
// The face (tests/fakes/hid/usb_face.h) keeps its framing and its timing, on a fake HID system of its own:
// this adapter hands it every report the kernel took from the host, and takes its answers from that system's
// input queue when the kernel asks, at once (TakeInput) or waiting on the framework's clock (WaitInput),
// so an answer reaches the host kUsbReplyDelayMs after the block it answers, as it does on Windows' side.
// Thread rules: one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/controller.h"
#include "fakes/hidraw/fake_hidraw.h"
#include "fakes/hid/fake_hid.h"
#include "fakes/hid/usb_face.h"

namespace sim {

class HidrawUsbFace final : public FakeHidrawDevice {
  public:
    explicit HidrawUsbFace(Controller controller, UsbFaceConfig config = {});
    ~HidrawUsbFace() override;
    HidrawUsbFace(const HidrawUsbFace&) = delete;
    HidrawUsbFace& operator=(const HidrawUsbFace&) = delete;

    // The node that shows the face to the kernel: 04D9:8008 on USB, the serial as HID_UNIQ, its interface
    // number, and a vendor-defined descriptor of input and output reports with id 0x3F of the face's
    // lengths.
    FakeHidrawNode Node();
    // Every block the face passed to the controller's bus.
    const std::vector<std::vector<std::uint8_t>>& Blocks() const { return m_face.Blocks(); }
    // Breaches of the primitives' contract on the face's own system (fake_hid.h): none, unless this
    // adapter misuses it.
    const std::vector<std::string>& Violations() const { return m_system.Violations(); }

    void OnOutputReport(const std::vector<std::uint8_t>& report) override;
    std::optional<std::vector<std::uint8_t>> TakeInput() override;
    std::optional<std::vector<std::uint8_t>> WaitInput(std::uint32_t timeoutMs) override;

  private:
    // Starts a read on the face's system: the report when one had arrived, else the read stays pending.
    std::optional<std::vector<std::uint8_t>> StartRead(bool& pending);

    UsbFaceConfig m_config;
    FakeHidSystem m_system;
    UsbFace m_face;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    HidOverlapped m_record{};
    std::vector<std::uint8_t> m_buffer;
};

}  // namespace sim
