// Input reports of every shape read through the HID layer from the fake HID system: the fuzzer picks the
// input report length of the device, each report's id, length byte and length, when it arrives, floods of
// identical reports, the size of every read and the read time-out.
//
// Properties (src/hid/win32/hid.h):
// - The bytes the reads deliver are, in order, the data of the reports with our id: for each, as many
//   bytes as its length byte says and the report (padded by the driver to the input report length)
//   carries. Data a report brought is delivered or still pending, never lost or invented; nothing of the
//   caller's buffer past what was delivered is written.
// - A read answers time-out only when neither its whole length was filled nor a report brought data during
//   it; pending bytes do not count.
// - A read ends by its deadline: its read time-out after it began or after the last report that brought
//   data, whatever else arrives meanwhile; a read that ends short has waited exactly that long.
// - After HidCloseDevice no device handle or event is left open; the primitives' contract is never broken.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "framework/clock.h"
#include "framework/headless/desktop.h"
#include "fuzz_support.h"
#include "hid/win32/hid.h"
#include "fakes/hid/fake_hid.h"

namespace {

constexpr std::uint16_t kVid = 0x04D9;
constexpr std::uint16_t kPid = 0x8008;
constexpr std::uint16_t kUsualInputLength = 64;
constexpr std::uint32_t kMaxDelayMs = 2000;
constexpr std::uint32_t kMaxTimeoutMs = 2000;
constexpr std::uint32_t kMaxReadLength = 10000;
constexpr std::uint32_t kMaxFlood = 1024;
constexpr std::uint32_t kMaxSpacingMs = 8;
// Keeps one input's work bounded: a flood of 8 KiB reports is costly enough.
constexpr std::size_t kMaxReports = 4096;
constexpr int kMaxOps = 256;
// The final reads that collect what is still queued wait long enough to pass any gap between arrivals.
constexpr std::uint32_t kDrainTimeoutMs = 1000;
constexpr std::uint32_t kDrainReadLength = 4096;
constexpr std::uint8_t kCanary = 0xA5;

using Bytes = std::vector<std::uint8_t>;

// A queued report as the reads will meet it: when it arrives and the data it brings.
struct Arrival {
    std::uint64_t atMicros;
    Bytes data;
};

class Scene {
  public:
    explicit Scene(std::uint16_t inputLength) : m_inputLength(inputLength) {
        sim::FakeHidInterface description;
        description.path = sim::FakeHidPath(kVid, kPid, sim::kNoInterfaceNumber, 0);
        description.vendorId = kVid;
        description.productId = kPid;
        description.serial = u"";
        description.inputReportLength = inputLength;
        m_device = m_fake.AddInterface(std::move(description));
        HidInstallPrimitives(&m_fake);
        std::memset(&m_context, 0, sizeof m_context);
        HidResetContext(m_context);
    }
    ~Scene() { HidInstallPrimitives(nullptr); }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    sim::FakeHidSystem& Fake() { return m_fake; }
    HidContext& Context() { return m_context; }

    bool Open() { return HidOpenDevice(m_context, kVid, kPid, 0, "", 1, 1) == HIDSTAT_OK; }

    void Queue(const Bytes& report, std::uint32_t delayMs) {
        if (m_queued >= kMaxReports) return;
        ++m_queued;
        m_fake.QueueInput(m_device, report, delayMs);
        // The same order as the fake's queue: by arrival, equal arrivals in the order queued.
        const std::uint64_t at = fw::NowMicros() + std::uint64_t{delayMs} * 1000;
        auto place = std::upper_bound(m_model.begin(), m_model.end(), at,
                                      [](std::uint64_t t, const Arrival& a) { return t < a.atMicros; });
        m_model.insert(place, Arrival{at, DataOf(report)});
    }

    void Read(std::uint32_t length) {
        // The caller always owns a buffer, even for a read of 0 bytes.
        Bytes buffer(std::max<std::uint32_t>(length, 1), kCanary);
        const std::uint64_t begin = fw::NowMicros();
        const std::uint32_t pendingBefore = m_context.wPendingBytes;
        const std::size_t queuedBefore = m_fake.QueuedInput(m_device);
        std::uint32_t delivered = 0xFFFFFFFF;
        const std::uint8_t status = HidReadData(m_context, buffer.data(), length, delivered);
        const std::uint64_t end = fw::NowMicros();

        fuzz::Require(status == HIDSTAT_OK || status == HIDSTAT_TIMEOUT,
                      "a read on an open device ends OK or TIMEOUT");
        fuzz::Require(delivered <= length, "a read delivers at most its length");
        const std::size_t taken = queuedBefore - m_fake.QueuedInput(m_device);
        fuzz::Require(taken <= m_model.size(), "the reads take only reports that were queued");

        // The reports this read took, in arrival order: each is taken when it has arrived and the one
        // before it was handled.
        std::uint64_t at = begin;
        std::uint64_t lastData = begin;
        for (std::size_t i = 0; i < taken; ++i) {
            const Arrival& report = m_model.front();
            at = std::max(at, report.atMicros);
            if (!report.data.empty()) lastData = at;
            m_received.insert(m_received.end(), report.data.begin(), report.data.end());
            m_model.pop_front();
        }

        fuzz::Require(m_delivered + delivered <= m_received.size(),
                      "a read delivers bytes no report brought");
        fuzz::Require(std::equal(buffer.begin(), buffer.begin() + delivered,
                                 m_received.begin() + static_cast<std::ptrdiff_t>(m_delivered)),
                      "the bytes delivered are the reports' data in order");
        fuzz::Require(std::all_of(buffer.begin() + delivered, buffer.begin() + length,
                                  [](std::uint8_t b) { return b == kCanary; }),
                      "nothing is written past the bytes delivered");
        m_delivered += delivered;
        fuzz::Require(m_context.wPendingBytes == m_received.size() - m_delivered,
                      "data a report brought is delivered or pending, never dropped");

        const std::uint32_t fromPending = std::min(pendingBefore, length);
        const bool reportsBroughtData = delivered > fromPending;
        const std::uint8_t expected =
            delivered == length || reportsBroughtData ? HIDSTAT_OK : HIDSTAT_TIMEOUT;
        fuzz::Require(status == expected,
                      "time-out exactly when the read is short and no report brought data");

        const std::uint64_t timeout = std::uint64_t{m_context.dwReadTimeout} * 1000;
        fuzz::Require(end <= lastData + timeout,
                      "a read ends by its time-out after the last report with data");
        if (delivered < length) {
            fuzz::Require(end == lastData + timeout,
                          "a short read waits its whole time-out after the last data");
        }
    }

    // Reads until every queued report has been taken and every byte delivered.
    void Drain() {
        m_context.dwReadTimeout = std::max(m_context.dwReadTimeout, kDrainTimeoutMs);
        while (m_fake.QueuedInput(m_device) > 0 || m_context.wPendingBytes > 0) Read(kDrainReadLength);
        fuzz::Require(m_model.empty() && m_delivered == m_received.size(),
                      "every report's data is delivered");
    }

  private:
    // The data a report brings as the driver hands it on: cut or padded with zeros to the input report
    // length; then our id, and as many bytes as the length byte says and the report carries.
    Bytes DataOf(Bytes report) const {
        report.resize(m_inputLength, 0);
        if (report.size() < 2 || report[0] != HID_REPORT_ID) return {};
        const std::size_t n = std::min<std::size_t>(report[1], report.size() - 2);
        return Bytes(report.begin() + 2, report.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    }

    std::uint16_t m_inputLength;
    sim::FakeHidSystem m_fake;
    std::size_t m_device = 0;
    HidContext m_context;
    std::deque<Arrival> m_model;
    std::size_t m_queued = 0;
    Bytes m_received;  // data of the reports taken so far
    std::size_t m_delivered = 0;
};

// A report whose id, length byte and length the fuzzer chose. Its data bytes are numbered so that a byte
// delivered out of order or twice cannot pass for the right one.
Bytes MakeReport(fuzz::Input& in, std::uint16_t inputLength, std::uint32_t& serial) {
    const std::uint8_t idChoice = in.Byte();
    const std::uint8_t id = idChoice < 0xC0 ? HID_REPORT_ID : in.Byte();
    const std::uint8_t lengthByte = in.Byte();
    // Shorter than, as long as or longer than the input report length.
    const std::size_t length = in.Below(static_cast<std::uint32_t>(inputLength) + 16);
    Bytes report(length);
    for (std::size_t i = 0; i < length; ++i) report[i] = static_cast<std::uint8_t>(serial * 37 + i);
    ++serial;
    if (length > 0) report[0] = id;
    if (length > 1) report[1] = lengthByte;
    return report;
}

std::uint16_t InputReportLength(fuzz::Input& in) {
    const std::uint8_t choice = in.Byte();
    if (choice < 0x80) return kUsualInputLength;
    if (choice < 0xF0)
        return static_cast<std::uint16_t>(HID_MIN_INPUT_REPORT + in.Below(HID_READ_BUFFER - 2));
    // Any length at all, most of which the layer must refuse.
    return in.U16();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    headless::Desktop::Get().Reset();

    const std::uint16_t inputLength = InputReportLength(in);
    Scene scene(inputLength);
    sim::FakeHidSystem& fake = scene.Fake();
    const bool usable = inputLength >= HID_MIN_INPUT_REPORT && inputLength <= HID_READ_BUFFER;
    const bool opened = scene.Open();
    fuzz::Require(opened == usable, "a device is opened exactly when its input reports fit the read buffer");
    if (!opened) {
        fuzz::Require(scene.Context().bOpened == 0 && fake.OpenDeviceHandles() == 0 && fake.OpenEvents() == 0,
                      "a refused device is left closed");
        return 0;
    }
    scene.Context().dwReadTimeout = 1 + in.Below(kMaxTimeoutMs);

    std::uint32_t serial = 0;
    for (int op = 0; op < kMaxOps && !in.Empty(); ++op) {
        switch (in.Byte() % 5) {
            case 0: {
                const std::uint32_t delay = in.Below(kMaxDelayMs + 1);
                scene.Queue(MakeReport(in, inputLength, serial), delay);
                break;
            }
            case 1: {
                // A flood: the same report again and again, a few milliseconds apart or all at once.
                const std::uint32_t count = 1 + in.Below(kMaxFlood);
                const std::uint32_t spacing = in.Byte() % (kMaxSpacingMs + 1);
                const std::uint32_t delay = in.Below(kMaxDelayMs + 1);
                const Bytes report = MakeReport(in, inputLength, serial);
                for (std::uint32_t i = 0; i < count; ++i) scene.Queue(report, delay + i * spacing);
                break;
            }
            case 2:
                scene.Read(in.Below(kMaxReadLength + 1));
                break;
            case 3:
                // Small reads split reports and leave bytes pending.
                scene.Read(1 + in.Byte() % 16);
                break;
            case 4:
                scene.Context().dwReadTimeout = 1 + in.Below(kMaxTimeoutMs);
                break;
        }
    }
    scene.Drain();

    fuzz::Require(HidCloseDevice(scene.Context()) == HIDSTAT_OK, "an open device closes");
    fuzz::Require(fake.OpenDeviceHandles() == 0, "no device handle is left open after the close");
    fuzz::Require(fake.OpenEvents() == 0, "no event is left open after the close");
    fuzz::Require(fake.Violations().empty(), "the HID primitives' contract is kept");
    return 0;
}
