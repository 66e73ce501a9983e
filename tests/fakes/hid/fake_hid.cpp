/*
 * Simulates HID interfaces, their handles, events and overlapped reads and writes in memory, timed
 * by the framework's clock. Each system call is recorded first and then answered from the
 * interface's description. A read or write either finishes inside its start call or becomes an
 * entry in m_operations, tied to the caller's record. Nothing runs in the background: WaitEvent
 * moves the clock forward, finishes a due operation and removes it, after which
 * GetOverlappedResult can read the outcome from the record. CancelAndWait and CloseHandle remove
 * operations without finishing them.
 */
#include "fakes/hid/fake_hid.h"
#include "framework/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/clock.h"

namespace sim {

namespace {

// The values Windows keeps in OVERLAPPED.Internal.
constexpr std::uintptr_t kStatusSuccess = 0;
constexpr std::uintptr_t kStatusPending = 0x103;
// A record left with this value makes GetOverlappedResult return false.
constexpr std::uintptr_t kStatusCancelled = 0xC0000120;

constexpr std::uint32_t kWindows10Major = 10;

// Turns each char into one UTF-16 unit, which is right for ASCII only; the path pieces built below
// are ASCII.
std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

}  // namespace

// Builds a device path in the form Windows uses. Vendor 0x1234, product 0x00AB, interface 2 and
// instance 1 in small letters start with \\?\hid#vid_1234&pid_00ab&mi_02#7&1a2b3c4d&1&0000#. With
// kNoInterfaceNumber the &mi_ part is left out. `capitals` affects only the part with the ids; the
// rest stays in small letters.
std::u16string FakeHidPath(std::uint16_t vendorId, std::uint16_t productId, int interfaceNumber, int instance,
                           bool capitals) {
    char ids[64];
    if (interfaceNumber == kNoInterfaceNumber) {
        std::snprintf(ids, sizeof ids, capitals ? "HID#VID_%04X&PID_%04X" : "hid#vid_%04x&pid_%04x",
                      static_cast<unsigned>(vendorId), static_cast<unsigned>(productId));
    } else {
        std::snprintf(ids, sizeof ids,
                      capitals ? "HID#VID_%04X&PID_%04X&MI_%02d" : "hid#vid_%04x&pid_%04x&mi_%02d",
                      static_cast<unsigned>(vendorId), static_cast<unsigned>(productId), interfaceNumber);
    }
    char rest[96];
    // The instance keeps the paths of two interfaces with the same ids apart, which OpenPath needs
    // to find the right one.
    std::snprintf(rest, sizeof rest, "#7&1a2b3c4d&%d&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", instance);
    return u"\\\\?\\" + Widen(ids) + Widen(rest);
}

FakeHidSystem::FakeHidSystem() : m_os{HID_OS_PLATFORM_NT, kWindows10Major, 0} {}

FakeHidSystem::~FakeHidSystem() = default;

// The returned index is also the member index GetInterfacePath takes and the number kept in device
// handles and call records, so the order of adding is the order of enumeration.
std::size_t FakeHidSystem::AddInterface(FakeHidInterface description) {
    m_interfaces.push_back(InterfaceState{std::move(description), {}, {}, std::nullopt});
    return m_interfaces.size() - 1;
}

// Makes a report readable delayMs from now. The queue stays sorted by due time, and FlushQueue,
// TakeArrivedReport and FinishTime rely on that by looking at its front only. Reports queued at
// one moment with delays of 20, 5 and 20 ms end up as 5, first 20, second 20.
void FakeHidSystem::QueueInput(std::size_t index, std::vector<std::uint8_t> report, std::uint32_t delayMs) {
    // Widened before multiplying, as a 32-bit product would overflow from about 4295 seconds on.
    const std::uint64_t at = fw::NowMicros() + std::uint64_t{delayMs} * 1000;
    std::deque<Arrival>& input = m_interfaces.at(index).input;
    // Keep arrival order; reports due at the same time stay in the order they were queued.
    auto place = std::upper_bound(input.begin(), input.end(), at,
                                  [](std::uint64_t t, const Arrival& a) { return t < a.atMicros; });
    input.insert(place, Arrival{std::move(report), at});
}

// An interfaceIndex of -2 counts the calls on all interfaces; -1 counts those recorded without
// one, such as calls on an unknown handle.
int FakeHidSystem::Count(FakeCall call, int interfaceIndex) const {
    return static_cast<int>(std::count_if(m_calls.begin(), m_calls.end(), [&](const FakeCallRecord& r) {
        return r.call == call && (interfaceIndex == -2 || r.interfaceIndex == interfaceIndex);
    }));
}

const std::vector<std::vector<std::uint8_t>>& FakeHidSystem::OutputReports(std::size_t index) const {
    return m_interfaces.at(index).delivered;
}

// Joins the payloads of the delivered reports. Byte 1 of a report is its payload length and the
// payload starts at byte 3: {0, 2, 9, 0xAA, 0xBB, 0} adds 0xAA 0xBB.
std::vector<std::uint8_t> FakeHidSystem::OutputData(std::size_t index) const {
    std::vector<std::uint8_t> data;
    for (const auto& report : m_interfaces.at(index).delivered) {
        // Besides skipping reports without a full header, this keeps size() - 3 below from
        // wrapping around.
        if (report.size() < 3) continue;
        // A length byte larger than the report is cut to the bytes that are there.
        const std::size_t n = std::min<std::size_t>(report[1], report.size() - 3);
        data.insert(data.end(), report.begin() + 3, report.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    }
    return data;
}

// Device handles and events leave their maps through CloseHandle, so this count and the next show
// what the code under test still has open.
int FakeHidSystem::OpenDeviceHandles() const {
    return static_cast<int>(m_devices.size());
}

int FakeHidSystem::OpenEvents() const {
    return static_cast<int>(m_events.size());
}

// Called before a method checks its arguments, so failed calls are in the list too. OpenPath and
// CreateAutoEvent do not know their handle yet at that point and fill it in afterwards through
// m_calls.back().
void FakeHidSystem::Record(FakeCall call, int interfaceIndex, HANDLE handle, std::uint32_t value,
                           bool exclusive) {
    m_calls.push_back(FakeCallRecord{call, interfaceIndex, handle, value, exclusive, fw::NowMicros()});
}

// Null for a closed handle, an event or a value never given out. InterfaceOf turns that into -1,
// which the device calls treat as an invalid handle.
const FakeHidSystem::DeviceHandle* FakeHidSystem::Device(HANDLE handle) const {
    auto it = m_devices.find(handle);
    return it == m_devices.end() ? nullptr : &it->second;
}

int FakeHidSystem::InterfaceOf(HANDLE handle) const {
    const DeviceHandle* device = Device(handle);
    return device == nullptr ? -1 : static_cast<int>(device->interfaceIndex);
}

// An operation is recognised by the address of its record, so the caller must keep the record in
// place while it is under way. The returned pointer goes stale when m_operations changes.
FakeHidSystem::Operation* FakeHidSystem::OperationOf(const HidOverlapped& record) {
    for (Operation& op : m_operations) {
        if (op.record == &record) return &op;
    }
    return nullptr;
}

HidEnumResult FakeHidSystem::GetInterfacePath(std::uint32_t memberIndex, std::u16string& path) {
    // An index past the end is recorded as interface -1, with the number asked for kept in the
    // value.
    Record(FakeCall::GetInterfacePath, memberIndex < m_interfaces.size() ? static_cast<int>(memberIndex) : -1,
           nullptr, memberIndex);
    if (m_failEnumeration) return HidEnumResult::Failed;
    // The end of the list has its own result, so that a caller can tell it from an interface whose
    // details cannot be read.
    if (memberIndex >= m_interfaces.size()) return HidEnumResult::NoInterface;
    const FakeHidInterface& description = m_interfaces[memberIndex].description;
    if (description.detailFails) return HidEnumResult::Failed;
    path = description.path;
    return HidEnumResult::Found;
}

HANDLE FakeHidSystem::OpenPath(const char16_t* path, bool exclusive, std::uint32_t& lastError) {
    int index = -1;
    for (std::size_t i = 0; i < m_interfaces.size(); ++i) {
        // The comparison is exact, including case. If two interfaces share a path, the later one
        // is taken.
        if (m_interfaces[i].description.path == path) index = static_cast<int>(i);
    }
    Record(FakeCall::OpenPath, index, nullptr, 0, exclusive);
    if (index < 0) {
        lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    const FakeHidInterface& description = m_interfaces[static_cast<std::size_t>(index)].description;
    // A configured error comes before the sharing check, whoever holds the interface.
    if (description.openError != 0) {
        lastError = description.openError;
        return INVALID_HANDLE_VALUE;
    }
    // `holder` plays another program with the interface open: an exclusive holder shuts out
    // everyone, any other holder shuts out only an exclusive open.
    bool excluded =
        description.holder == FakeHolder::Exclusive || (exclusive && description.holder != FakeHolder::None);
    // The same rule among the handles opened here: any number of shared ones can coexist, but an
    // exclusive one must be alone.
    for (const auto& [handle, open] : m_devices) {
        if (open.interfaceIndex == static_cast<std::size_t>(index) && (exclusive || open.exclusive))
            excluded = true;
    }
    if (excluded) {
        lastError = ERROR_SHARING_VIOLATION;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(m_nextHandle);
    // Devices and events draw from this one counter and values are not reused, so a closed handle
    // cannot turn up again as something else.
    m_nextHandle += 4;
    m_devices[handle] = DeviceHandle{static_cast<std::size_t>(index), exclusive};
    // Relies on the record made above still being the last one.
    m_calls.back().handle = handle;
    lastError = 0;
    return handle;
}

bool FakeHidSystem::GetAttributes(HANDLE device, std::uint16_t& vendorId, std::uint16_t& productId) {
    const int index = InterfaceOf(device);
    Record(FakeCall::GetAttributes, index, device);
    if (index < 0) return false;
    vendorId = m_interfaces[static_cast<std::size_t>(index)].description.vendorId;
    productId = m_interfaces[static_cast<std::size_t>(index)].description.productId;
    return true;
}

bool FakeHidSystem::GetSerialNumberString(HANDLE device, char16_t* buffer, std::uint32_t bufferBytes) {
    const int index = InterfaceOf(device);
    Record(FakeCall::GetSerialNumberString, index, device, bufferBytes);
    if (index < 0) return false;
    const std::optional<std::u16string>& serial =
        m_interfaces[static_cast<std::size_t>(index)].description.serial;
    if (!serial) return false;
    // As the class driver does: as much of the string as fits, terminated only when there is room.
    const std::size_t room = bufferBytes / sizeof(char16_t);
    // With a serial of 5 units, a 10-byte buffer has room for exactly 5 and gets no terminator,
    // yet the call succeeds; 12 bytes leave room for one. The caller has to allow for the
    // unterminated case.
    const std::size_t units = std::min(serial->size(), room);
    std::copy_n(serial->begin(), units, buffer);
    if (units < room) buffer[units] = u'\0';
    return true;
}

HidCapsResult FakeHidSystem::GetCaps(HANDLE device, std::uint16_t& inputReportLength,
                                     std::uint16_t& outputReportLength) {
    const int index = InterfaceOf(device);
    Record(FakeCall::GetCaps, index, device);
    if (index < 0) return HidCapsResult::NoPreparsedData;
    const FakeHidInterface& description = m_interfaces[static_cast<std::size_t>(index)].description;
    // For any other result the caller's lengths are left untouched.
    if (description.caps == HidCapsResult::Ok) {
        inputReportLength = description.inputReportLength;
        outputReportLength = description.outputReportLength;
    }
    return description.caps;
}

bool FakeHidSystem::GetOsVersion(HidOsVersion& version) {
    Record(FakeCall::GetOsVersion, -1, nullptr);
    version = m_os;
    return true;
}

bool FakeHidSystem::SetNumInputBuffers(HANDLE device, std::uint32_t count) {
    const int index = InterfaceOf(device);
    Record(FakeCall::SetNumInputBuffers, index, device, count);
    if (index < 0) return false;
    // The number is only stored here; the input queue is not cut to it.
    m_interfaces[static_cast<std::size_t>(index)].buffers = count;
    return true;
}

bool FakeHidSystem::FlushQueue(HANDLE device, std::uint32_t& lastError) {
    const int index = InterfaceOf(device);
    Record(FakeCall::FlushQueue, index, device);
    if (index < 0) {
        lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    std::deque<Arrival>& input = m_interfaces[static_cast<std::size_t>(index)].input;
    // Drops what has arrived by now, including a report due at this very moment, and keeps the
    // later ones. At 10 ms, of reports due at 4, 10 and 12 ms only the last stays.
    const std::uint64_t now = fw::NowMicros();
    while (!input.empty() && input.front().atMicros <= now) input.pop_front();
    return true;
}

HANDLE FakeHidSystem::CreateAutoEvent() {
    Record(FakeCall::CreateAutoEvent, -1, nullptr);
    if (m_failEvents) return nullptr;
    HANDLE event = reinterpret_cast<HANDLE>(m_nextHandle);
    m_nextHandle += 4;
    // New events start unsignalled.
    m_events[event] = false;
    m_calls.back().handle = event;
    return event;
}

bool FakeHidSystem::ResetEvent(HANDLE event) {
    Record(FakeCall::ResetEvent, -1, event);
    auto it = m_events.find(event);
    if (it == m_events.end()) return false;
    it->second = false;
    return true;
}

bool FakeHidSystem::CloseHandle(HANDLE handle) {
    // The interface is looked up before the handle is erased; afterwards it would be recorded as
    // -1.
    Record(FakeCall::CloseHandle, InterfaceOf(handle), handle);
    if (m_devices.erase(handle) == 1) {
        for (auto it = m_operations.begin(); it != m_operations.end();) {
            if (it->device == handle) {
                // An operation still under way is reported as misuse and then dropped, so that no
                // later wait writes through its buffer and record pointers.
                Violation("device closed with an operation under way");
                it = m_operations.erase(it);
            } else {
                ++it;
            }
        }
        return true;
    }
    // Reached for events and unknown handles alike; closing the same handle twice returns false
    // the second time.
    return m_events.erase(handle) == 1;
}

// Unknown handles are ignored, so the callers need not check the event in a record first.
void FakeHidSystem::SetEvent(HANDLE event, bool signalled) {
    auto it = m_events.find(event);
    if (it != m_events.end()) it->second = signalled;
}

// Hands over the oldest arrived report, or returns false when none is due yet. The result has the
// interface's full input length: a 3-byte report on a 64-byte interface gives 61 zeros after it
// and `bytes` 64, while a longer one is cut. The buffer must hold that full length, which
// StartRead checks.
bool FakeHidSystem::TakeArrivedReport(std::size_t interfaceIndex, std::uint8_t* buffer,
                                      std::uint32_t& bytes) {
    InterfaceState& state = m_interfaces[interfaceIndex];
    if (state.input.empty() || state.input.front().atMicros > fw::NowMicros()) return false;
    // Moved out before pop_front destroys the queue entry.
    const std::vector<std::uint8_t> report = std::move(state.input.front().report);
    state.input.pop_front();
    const std::size_t length = state.description.inputReportLength;
    std::fill_n(buffer, length, std::uint8_t{0});
    std::copy_n(report.begin(), std::min(report.size(), length), buffer);
    bytes = static_cast<std::uint32_t>(length);
    return true;
}

void FakeHidSystem::Deliver(std::size_t interfaceIndex, const std::vector<std::uint8_t>& report) {
    // Stored before the device is told, so OutputReports already includes the report when the
    // device's handler runs.
    m_interfaces[interfaceIndex].delivered.push_back(report);
    if (FakeHidDevice* device = m_interfaces[interfaceIndex].description.device)
        device->OnOutputReport(report);
}

HidIoStart FakeHidSystem::StartRead(HANDLE device, std::uint8_t* buffer, std::uint32_t length,
                                    HidOverlapped& record, std::uint32_t& bytes, std::uint32_t& lastError) {
    const int index = InterfaceOf(device);
    Record(FakeCall::StartRead, index, device, length);
    if (index < 0) {
        lastError = ERROR_INVALID_HANDLE;
        return HidIoStart::Failed;
    }
    // The record is the operation's identity; two operations on one record could not be told apart
    // by OperationOf.
    if (OperationOf(record) != nullptr) {
        Violation("read started with a record whose operation is under way");
        lastError = ERROR_INVALID_PARAMETER;
        return HidIoStart::Failed;
    }
    const auto interfaceIndex = static_cast<std::size_t>(index);
    // TakeArrivedReport fills the whole input length without knowing the size of the buffer, so a
    // shorter one has to be refused here.
    if (length < m_interfaces[interfaceIndex].description.inputReportLength) {
        Violation("read buffer shorter than the input report");
        lastError = ERROR_INVALID_USER_BUFFER;
        return HidIoStart::Failed;
    }
    // The system resets the event when an operation starts.
    SetEvent(record.hEvent, false);
    if (TakeArrivedReport(interfaceIndex, buffer, bytes)) {
        record.Internal = kStatusSuccess;
        record.InternalHigh = bytes;
        // The event stays signalled after an immediate finish, so a WaitEvent that follows returns
        // at once.
        SetEvent(record.hEvent, true);
        return HidIoStart::Done;
    }
    record.Internal = kStatusPending;
    record.InternalHigh = 0;
    // Only pointers to the record and the buffer are kept; both must stay valid until the read
    // finishes or is cancelled. A read has no finish time of its own, as that depends on the input
    // queue.
    m_operations.push_back(Operation{true, device, interfaceIndex, &record, buffer, {}, std::nullopt});
    return HidIoStart::Pending;
}

HidIoStart FakeHidSystem::StartWrite(HANDLE device, const std::uint8_t* report, std::uint32_t length,
                                     HidOverlapped& record, std::uint32_t& bytes, std::uint32_t& lastError) {
    const int index = InterfaceOf(device);
    Record(FakeCall::StartWrite, index, device, length);
    if (index < 0) {
        lastError = ERROR_INVALID_HANDLE;
        return HidIoStart::Failed;
    }
    if (OperationOf(record) != nullptr) {
        Violation("write started with a record whose operation is under way");
        lastError = ERROR_INVALID_PARAMETER;
        return HidIoStart::Failed;
    }
    const auto interfaceIndex = static_cast<std::size_t>(index);
    const FakeHidInterface& description = m_interfaces[interfaceIndex].description;
    // Unlike a read buffer, which may be longer than needed, a write must have exactly the output
    // report length.
    if (length != description.outputReportLength) {
        Violation("write of a report that is not the output report length");
        lastError = ERROR_INVALID_USER_BUFFER;
        return HidIoStart::Failed;
    }
    // A pending write works from this copy, so later changes to the caller's buffer do not alter
    // what is delivered.
    std::vector<std::uint8_t> copy(report, report + length);
    SetEvent(record.hEvent, false);
    switch (description.write) {
        case FakeWrite::Complete:
            Deliver(interfaceIndex, copy);
            record.Internal = kStatusSuccess;
            record.InternalHigh = length;
            bytes = length;
            SetEvent(record.hEvent, true);
            return HidIoStart::Done;
        // Nothing is delivered and the record keeps its old contents; the event has already been
        // reset.
        case FakeWrite::Fail:
            lastError = description.writeError;
            return HidIoStart::Failed;
        case FakeWrite::Later:
        case FakeWrite::Stall: {
            // Left empty for Stall, so such a write never becomes due and each wait on it times
            // out until it is cancelled. Later always returns Pending, even with a latency of 0;
            // the write is then delivered by the first wait.
            std::optional<std::uint64_t> doneAt;
            if (description.write == FakeWrite::Later) {
                doneAt = fw::NowMicros() + std::uint64_t{description.writeLatencyMs} * 1000;
            }
            record.Internal = kStatusPending;
            record.InternalHigh = 0;
            m_operations.push_back(
                Operation{false, device, interfaceIndex, &record, nullptr, std::move(copy), doneAt});
            return HidIoStart::Pending;
        }
    }
    // Reached only if `write` holds a value outside the cases above.
    return HidIoStart::Failed;
}

// When the operation will be done, or nothing if no end is in sight. For a read this is the due
// time of the first queued report, worked out anew at each wait, so a report queued after the read
// was started counts as well.
std::optional<std::uint64_t> FakeHidSystem::FinishTime(const Operation& op) const {
    if (!op.isRead) return op.doneAt;
    const std::deque<Arrival>& input = m_interfaces[op.interfaceIndex].input;
    if (input.empty()) return std::nullopt;
    return input.front().atMicros;
}

// Completes an operation whose time has come and leaves the result in the caller's record. It does
// not set the event: WaitEvent reports the signal itself, and an auto-reset event would be clear
// again after that wait. Removing the entry is left to the caller.
void FakeHidSystem::Finish(Operation& op) {
    std::uint32_t bytes = 0;
    if (op.isRead) {
        TakeArrivedReport(op.interfaceIndex, op.buffer, bytes);
    } else {
        Deliver(op.interfaceIndex, op.report);
        bytes = static_cast<std::uint32_t>(op.report.size());
    }
    op.record->Internal = kStatusSuccess;
    op.record->InternalHigh = bytes;
}

void FakeHidSystem::AdvanceTo(std::uint64_t micros) {
    const std::uint64_t now = fw::NowMicros();
    // Rounded up to whole milliseconds: 1500 microseconds become 2 ms. Rounding down would stop
    // short of the due time, and TakeArrivedReport would then find nothing arrived.
    if (micros > now) fw::SleepMs(static_cast<std::uint32_t>((micros - now + 999) / 1000));
}

// Waits by moving the clock, and is the place where pending operations finish. An already
// signalled event returns at once; otherwise the clock goes to the operation's finish time or to
// the deadline, whichever comes first. With a 100 ms timeout, a report due in 30 ms costs 30 ms
// and gives Signalled, while one due in 150 ms costs the full 100 and gives TimedOut.
HidWaitResult FakeHidSystem::WaitEvent(HANDLE event, std::uint32_t timeoutMs) {
    Operation* op = nullptr;
    for (Operation& candidate : m_operations) {
        if (candidate.record->hEvent == event) op = &candidate;
    }
    Record(FakeCall::WaitEvent, op != nullptr ? static_cast<int>(op->interfaceIndex) : -1, event, timeoutMs);
    auto it = m_events.find(event);
    if (it == m_events.end()) return HidWaitResult::Failed;
    if (it->second) {
        // The events are auto-reset: a successful wait uses up the signal.
        it->second = false;
        return HidWaitResult::Signalled;
    }
    const std::uint64_t deadline = fw::NowMicros() + std::uint64_t{timeoutMs} * 1000;
    if (op != nullptr) {
        const std::optional<std::uint64_t> finish = FinishTime(*op);
        // Finishing exactly at the deadline still counts. A time already past is fine too, since
        // AdvanceTo then does nothing.
        if (finish && *finish <= deadline) {
            AdvanceTo(*finish);
            Finish(*op);
            // Must come after Finish, because erasing invalidates `op`. The pointer's distance
            // from the start of the vector gives the position to erase.
            m_operations.erase(m_operations.begin() + (op - m_operations.data()));
            return HidWaitResult::Signalled;
        }
    }
    AdvanceTo(deadline);
    return HidWaitResult::TimedOut;
}

bool FakeHidSystem::GetOverlappedResult(HANDLE device, HidOverlapped& record, std::uint32_t& bytes) {
    Record(FakeCall::GetOverlappedResult, InterfaceOf(device), device);
    // Still under way. This call neither waits nor moves the clock, so even an operation that is
    // due stays unfinished until WaitEvent has run.
    if (OperationOf(record) != nullptr) return false;
    bytes = static_cast<std::uint32_t>(record.InternalHigh);
    return record.Internal == kStatusSuccess;
}

// Ends the operation on this record without completing it: a pending write is not delivered, and a
// pending read takes no report, leaving the queue for the next read. If the operation has already
// finished, the record keeps its result.
void FakeHidSystem::CancelAndWait(HANDLE device, HidOverlapped& record) {
    Record(FakeCall::CancelAndWait, InterfaceOf(device), device);
    if (Operation* op = OperationOf(record)) {
        m_operations.erase(m_operations.begin() + (op - m_operations.data()));
        record.Internal = kStatusCancelled;
        record.InternalHigh = 0;
    }
    // Cleared in both cases, so that a signal left from a finished operation does not satisfy the
    // next wait.
    SetEvent(record.hEvent, false);
}

std::size_t FakeHidSystem::CharToAnsi(const char16_t* units, std::size_t count, char* out,
                                      std::size_t outSize) {
    Record(FakeCall::CharToAnsi, -1, nullptr, static_cast<std::uint32_t>(count));
    // The result is UTF-8 and does not depend on the code page of the machine running the tests.
    return fw::Utf16CharToUtf8(units, count, out, outSize);
}

}  // namespace sim
