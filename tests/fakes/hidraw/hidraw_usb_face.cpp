/*
 * Adapts a simulated USB controller face to the fake hidraw kernel's device interface. Output
 * reports go straight to the face; input reports come back through overlapped reads on a private
 * fake HID system, with one handle, event, record and buffer shared by both ways of reading. A
 * read left pending must therefore be completed or cancelled before the next one starts, which
 * TakeInput and WaitInput both see to.
 */
#include "fakes/hidraw/hidraw_usb_face.h"

namespace sim {

namespace {

// Encodes each UTF-16 unit by itself in one to three bytes: 0x00E9 gives 0xC3 0xA9.
std::string Utf8(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    return out;
}

}  // namespace

HidrawUsbFace::HidrawUsbFace(Controller controller, UsbFaceConfig config)
    : m_config(config), m_face(std::move(controller), m_system, config), m_buffer(config.inputReportLength) {
    std::uint32_t error = 0;
    // The face must already exist here, because its interface index selects the path to open.
    m_handle = m_system.OpenPath(m_system.Interface(m_face.InterfaceIndex()).path.c_str(), false, error);
    m_record.hEvent = m_system.CreateAutoEvent();
}

HidrawUsbFace::~HidrawUsbFace() {
    m_system.CloseHandle(m_handle);
    m_system.CloseHandle(m_record.hEvent);
}

FakeHidrawNode HidrawUsbFace::Node() {
    FakeHidrawNode node;
    node.vendorId = kUsbVendorId;
    node.productId = kUsbProductId;
    node.uniq = Utf8(m_config.serial);
    // A face without an interface number appears as interface 0, since kFakeNotUsb would place the
    // node on another bus.
    node.interfaceNumber = m_config.interfaceNumber == kNoInterfaceNumber ? 0 : m_config.interfaceNumber;
    node.descriptor =
        FakeVendorReportDescriptor(kUsbReportId, m_config.inputReportLength, m_config.outputReportLength);
    node.outputReports = {{kUsbReportId, m_config.outputReportLength}};
    // The node holds a plain pointer, so this object must outlive the kernel's use of it.
    node.device = this;
    return node;
}

void HidrawUsbFace::OnOutputReport(const std::vector<std::uint8_t>& report) {
    m_face.OnOutputReport(report);
}

std::optional<std::vector<std::uint8_t>> HidrawUsbFace::StartRead(bool& pending) {
    std::uint32_t bytes = 0;
    std::uint32_t error = 0;
    const HidIoStart start = m_system.StartRead(
        m_handle, m_buffer.data(), static_cast<std::uint32_t>(m_buffer.size()), m_record, bytes, error);
    pending = start == HidIoStart::Pending;
    // The kernel asks at every system call; nobody reads the face's own record of calls.
    m_system.ClearCalls();
    if (start != HidIoStart::Done) return std::nullopt;
    return std::vector<std::uint8_t>(m_buffer.begin(), m_buffer.begin() + bytes);
}

std::optional<std::vector<std::uint8_t>> HidrawUsbFace::TakeInput() {
    bool pending = false;
    std::optional<std::vector<std::uint8_t>> report = StartRead(pending);
    // Left pending, the read would keep the shared record and buffer in use and could swallow the
    // next report.
    if (pending) m_system.CancelAndWait(m_handle, m_record);
    return report;
}

std::optional<std::vector<std::uint8_t>> HidrawUsbFace::WaitInput(std::uint32_t timeoutMs) {
    bool pending = false;
    std::optional<std::vector<std::uint8_t>> report = StartRead(pending);
    if (!pending) return report;
    std::uint32_t bytes = 0;
    if (m_system.WaitEvent(m_record.hEvent, timeoutMs) == HidWaitResult::Signalled &&
        m_system.GetOverlappedResult(m_handle, m_record, bytes)) {
        return std::vector<std::uint8_t>(m_buffer.begin(), m_buffer.begin() + bytes);
    }
    // Reached on a time-out and on a failed result alike.
    m_system.CancelAndWait(m_handle, m_record);
    return std::nullopt;
}

}  // namespace sim
