// A fake HID system behind the HID primitives: a set of interfaces with Windows-style device paths, ids,
// serial strings, report lengths and input queues; other programs that hold an interface; overlapped
// reads and writes that finish, stall or fail in virtual time; and a record of every call.
//
// Contract
// - Time is the framework's clock: a wait that finds nothing to finish advances it through fw::SleepMs by
//   the whole time-out; a wait that a report ends advances it to the report's arrival.
// - The fake checks the primitives' contract and notes every breach in Violations(): a record reused while
//   its operation is under way, a device closed with an operation under way, a report of the wrong length.
// - Input reports are queued per interface with an arrival time; the driver's queue is what has arrived.
//   A flush drops what has arrived, never what is still on its way. Reports are padded with zeros to the
//   input report length, as the driver delivers them.
// - The ANSI code page of the fake is UTF-8 (code page 65001), so characters take 1 to 4 bytes.
// Thread rules: one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hid/win32/hid_primitives.h"

namespace sim {

// The device behind an interface: it receives every output report that reached it.
class FakeHidDevice {
  public:
    virtual ~FakeHidDevice() = default;
    virtual void OnOutputReport(const std::vector<std::uint8_t>& report) = 0;
};

// Another program's hold on an interface.
enum class FakeHolder { None, Shared, Exclusive };

// How writes to an interface end: at once, after writeLatencyMs, never (the device stops taking reports),
// or refused at once with writeError.
enum class FakeWrite { Complete, Later, Stall, Fail };

struct FakeHidInterface {
    std::u16string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::optional<std::u16string> serial;  // none: the serial cannot be read
    std::uint16_t inputReportLength = 64;
    std::uint16_t outputReportLength = 64;
    HidCapsResult caps = HidCapsResult::Ok;
    FakeHolder holder = FakeHolder::None;
    std::uint32_t openError = 0;  // nonzero: every open fails with it (a keyboard answers access denied)
    bool detailFails = false;     // the interface list cannot give this interface's path
    FakeWrite write = FakeWrite::Complete;
    std::uint32_t writeLatencyMs = 0;
    std::uint32_t writeError = ERROR_GEN_FAILURE;
    FakeHidDevice* device = nullptr;
};

// \\?\hid#vid_04d9&pid_8008[&mi_NN]#<instance>#{hid interface class}; capitals as Windows 7 wrote them.
std::u16string FakeHidPath(std::uint16_t vendorId, std::uint16_t productId, int interfaceNumber, int instance,
                           bool capitals = false);
constexpr int kNoInterfaceNumber = -1;

enum class FakeCall {
    GetInterfacePath,
    OpenPath,
    GetAttributes,
    GetSerialNumberString,
    GetCaps,
    GetOsVersion,
    SetNumInputBuffers,
    FlushQueue,
    CreateAutoEvent,
    ResetEvent,
    CloseHandle,
    StartRead,
    StartWrite,
    WaitEvent,
    GetOverlappedResult,
    CancelAndWait,
    CharToAnsi,
};

struct FakeCallRecord {
    FakeCall call;
    int interfaceIndex = -1;  // -1: no interface concerned
    HANDLE handle = nullptr;
    std::uint32_t value = 0;  // member index, length, time-out, buffer count, as the call has one
    bool exclusive = false;   // OpenPath
    std::uint64_t atMicros = 0;
};

class FakeHidSystem final : public HidPrimitives {
  public:
    FakeHidSystem();
    ~FakeHidSystem() override;
    FakeHidSystem(const FakeHidSystem&) = delete;
    FakeHidSystem& operator=(const FakeHidSystem&) = delete;

    // --- the scene ------------------------------------------------------------------------------------
    // Interfaces enumerate in the order they are added.
    std::size_t AddInterface(FakeHidInterface description);
    FakeHidInterface& Interface(std::size_t index) { return m_interfaces.at(index).description; }
    // The report arrives `delayMs` from now.
    void QueueInput(std::size_t index, std::vector<std::uint8_t> report, std::uint32_t delayMs = 0);
    void SetOsVersion(HidOsVersion version) { m_os = version; }
    void FailEnumeration(bool fail) { m_failEnumeration = fail; }
    void FailEventCreation(bool fail) { m_failEvents = fail; }

    // --- what happened ---------------------------------------------------------------------------------
    const std::vector<FakeCallRecord>& Calls() const { return m_calls; }
    int Count(FakeCall call, int interfaceIndex = -2) const;
    void ClearCalls() { m_calls.clear(); }
    // Output reports that reached the interface's device, whole (output report length).
    const std::vector<std::vector<std::uint8_t>>& OutputReports(std::size_t index) const;
    // The data bytes of those reports joined, as the device reassembles them.
    std::vector<std::uint8_t> OutputData(std::size_t index) const;
    std::size_t QueuedInput(std::size_t index) const { return m_interfaces.at(index).input.size(); }
    std::optional<std::uint32_t> InputBuffers(std::size_t index) const {
        return m_interfaces.at(index).buffers;
    }
    int OpenDeviceHandles() const;
    int OpenEvents() const;
    const std::vector<std::string>& Violations() const { return m_violations; }

    // --- the primitives ---------------------------------------------------------------------------------
    HidEnumResult GetInterfacePath(std::uint32_t memberIndex, std::u16string& path) override;
    HANDLE OpenPath(const char16_t* path, bool exclusive, std::uint32_t& lastError) override;
    bool GetAttributes(HANDLE device, std::uint16_t& vendorId, std::uint16_t& productId) override;
    bool GetSerialNumberString(HANDLE device, char16_t* buffer, std::uint32_t bufferBytes) override;
    HidCapsResult GetCaps(HANDLE device, std::uint16_t& inputReportLength,
                          std::uint16_t& outputReportLength) override;
    bool GetOsVersion(HidOsVersion& version) override;
    bool SetNumInputBuffers(HANDLE device, std::uint32_t count) override;
    bool FlushQueue(HANDLE device, std::uint32_t& lastError) override;
    HANDLE CreateAutoEvent() override;
    bool ResetEvent(HANDLE event) override;
    bool CloseHandle(HANDLE handle) override;
    HidIoStart StartRead(HANDLE device, std::uint8_t* buffer, std::uint32_t length, HidOverlapped& record,
                         std::uint32_t& bytes, std::uint32_t& lastError) override;
    HidIoStart StartWrite(HANDLE device, const std::uint8_t* report, std::uint32_t length,
                          HidOverlapped& record, std::uint32_t& bytes, std::uint32_t& lastError) override;
    HidWaitResult WaitEvent(HANDLE event, std::uint32_t timeoutMs) override;
    bool GetOverlappedResult(HANDLE device, HidOverlapped& record, std::uint32_t& bytes) override;
    void CancelAndWait(HANDLE device, HidOverlapped& record) override;
    std::size_t CharToAnsi(const char16_t* units, std::size_t count, char* out, std::size_t outSize) override;

  private:
    struct Arrival {
        std::vector<std::uint8_t> report;
        std::uint64_t atMicros;
    };
    struct InterfaceState {
        FakeHidInterface description;
        std::deque<Arrival> input;
        std::vector<std::vector<std::uint8_t>> delivered;
        std::optional<std::uint32_t> buffers;
    };
    struct DeviceHandle {
        std::size_t interfaceIndex;
        bool exclusive;
    };
    struct Operation {
        bool isRead;
        HANDLE device;
        std::size_t interfaceIndex;
        HidOverlapped* record;
        std::uint8_t* buffer;                 // read
        std::vector<std::uint8_t> report;     // write
        std::optional<std::uint64_t> doneAt;  // write: when it finishes; none: never
    };

    void Record(FakeCall call, int interfaceIndex, HANDLE handle, std::uint32_t value = 0,
                bool exclusive = false);
    const DeviceHandle* Device(HANDLE handle) const;
    int InterfaceOf(HANDLE handle) const;
    Operation* OperationOf(const HidOverlapped& record);
    std::optional<std::uint64_t> FinishTime(const Operation& op) const;
    bool TakeArrivedReport(std::size_t interfaceIndex, std::uint8_t* buffer, std::uint32_t& bytes);
    void Deliver(std::size_t interfaceIndex, const std::vector<std::uint8_t>& report);
    void Finish(Operation& op);
    void AdvanceTo(std::uint64_t micros);
    void SetEvent(HANDLE event, bool signalled);
    void Violation(std::string what) { m_violations.push_back(std::move(what)); }

    std::vector<InterfaceState> m_interfaces;
    std::map<HANDLE, DeviceHandle> m_devices;
    std::map<HANDLE, bool> m_events;  // signalled
    std::vector<Operation> m_operations;
    std::uintptr_t m_nextHandle = 0x1000;
    HidOsVersion m_os;
    bool m_failEnumeration = false;
    bool m_failEvents = false;
    std::vector<FakeCallRecord> m_calls;
    std::vector<std::string> m_violations;
};

}  // namespace sim
