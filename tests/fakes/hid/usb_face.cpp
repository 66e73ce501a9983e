/*
 * Turns the framed output reports of a HID interface into bus writes on the simulated controller,
 * and the controller's replies into input reports. Data bytes gather in m_block until the last
 * report of a block; the whole block then goes to the bus, and only an accepted write leads to a
 * read of the answer. All of this runs inside OnOutputReport; only the delivery of the answer
 * waits, in the fake system's input queue.
 */
#include "fakes/hid/usb_face.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kApplicationRegister = 0xA0;
constexpr std::size_t kOutputHeader = 3;
constexpr std::size_t kInputHeader = 2;

}  // namespace

UsbFace::UsbFace(Controller controller, FakeHidSystem& system, UsbFaceConfig config)
    : m_controller(std::move(controller)), m_system(system) {
    FakeHidInterface description;
    description.path = FakeHidPath(kUsbVendorId, kUsbProductId, config.interfaceNumber, config.instance);
    description.vendorId = kUsbVendorId;
    description.productId = kUsbProductId;
    description.serial = config.serial;
    description.inputReportLength = config.inputReportLength;
    description.outputReportLength = config.outputReportLength;
    // The system keeps a plain pointer to this face, so the face must live as long as reports can
    // reach the interface.
    description.device = this;
    m_index = m_system.AddInterface(std::move(description));
}

void UsbFace::OnOutputReport(const std::vector<std::uint8_t>& report) {
    if (report.size() < kOutputHeader || report[0] != kUsbReportId) return;
    const std::size_t n = report[1];
    // The bound keeps the copy below inside the report: 64 bytes hold at most 64 - 3 = 61 data
    // bytes. A block of 100 bytes comes as 61 with a nonzero continuation byte, then 39 with 0.
    if (n == 0 || n > report.size() - kOutputHeader) return;
    m_block.insert(m_block.end(), report.begin() + kOutputHeader,
                   report.begin() + static_cast<std::ptrdiff_t>(kOutputHeader + n));
    if (report[2] != 0) return;
    std::vector<std::uint8_t> block;
    // The swap leaves m_block empty before the block is forwarded, so the next report starts a new
    // block whatever the bus answers.
    block.swap(m_block);
    Forward(block);
}

void UsbFace::Forward(const std::vector<std::uint8_t>& block) {
    m_blocks.push_back(block);
    const std::uint8_t address = m_controller.CurrentAddress();
    NvAPI_Status status;
    if (address == kApplicationAddress && block.front() == kApplicationRegister) {
        status = m_controller.BusWrite(address, 1, kApplicationRegister, block.data() + 1,
                                       static_cast<std::uint32_t>(block.size() - 1));
    } else {
        status = m_controller.BusWrite(address, 0, 0, block.data(), static_cast<std::uint32_t>(block.size()));
    }
    if (status == NVAPI_OK) Answer();
}

void UsbFace::Answer() {
    // The address is asked for again because the write just made may have switched the controller
    // between application and bootloader.
    const std::uint8_t address = m_controller.CurrentAddress();
    std::vector<std::uint8_t> answer;
    NvAPI_Status status;
    if (address == kApplicationAddress) {
        answer.resize(kIdentificationLength);
        status = m_controller.BusRead(address, 1, kApplicationRegister, answer.data(),
                                      static_cast<std::uint32_t>(answer.size()));
    } else {
        answer.resize(kAckLength);
        status =
            m_controller.BusRead(address, 0, 0, answer.data(), static_cast<std::uint32_t>(answer.size()));
    }
    if (status != NVAPI_OK) return;

    // The input report length must be above 2, or the loop would not advance. With 16, a 32-byte
    // answer leaves as reports of 14, 14 and 4 data bytes.
    const std::size_t perReport = m_system.Interface(m_index).inputReportLength - kInputHeader;
    for (std::size_t at = 0; at < answer.size(); at += perReport) {
        const std::size_t n = std::min(perReport, answer.size() - at);
        std::vector<std::uint8_t> report = {kUsbReportId, static_cast<std::uint8_t>(n)};
        report.insert(report.end(), answer.begin() + static_cast<std::ptrdiff_t>(at),
                      answer.begin() + static_cast<std::ptrdiff_t>(at + n));
        m_system.QueueInput(m_index, std::move(report), kUsbReplyDelayMs);
    }
}

}  // namespace sim
