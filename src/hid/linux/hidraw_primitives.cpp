/*
 * Carries out Windows-style overlapped HID calls on hidraw descriptors and eventfds. Open devices
 * and events live in maps keyed by the address of their own object, which serves as the handle. A
 * read either finishes at once or is entered in m_pending, until WaitEvent ends it, CancelAndWait
 * drops it or its device is closed; GetOverlappedResult then answers from the status stored in the
 * record. Reads and writes take their lengths from the report descriptor, whose parsed layout is
 * kept per handle. No thread works in the background, so a pending read moves on only inside
 * WaitEvent.
 */
#include "hid/linux/hidraw_primitives.h"
#include "framework/text.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "framework/clock.h"
#include "hid/linux/hidraw_devices.h"

namespace {

// The values Windows keeps in OVERLAPPED.Internal, so that a record reads the same on both systems.
constexpr std::uintptr_t kStatusSuccess = 0;
constexpr std::uintptr_t kStatusPending = 0x103;
constexpr std::uintptr_t kStatusUnsuccessful = 0xC0000001;
constexpr std::uintptr_t kStatusDeviceNotConnected = 0xC000009D;
constexpr std::uintptr_t kStatusCancelled = 0xC0000120;

constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
constexpr const char* kNodeHead = "/dev/hidraw";
constexpr std::uint64_t kMicrosPerMilli = 1000;

// Takes the positive errno, so callers negate the result of the system call first.
std::uint32_t OpenError(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// hidraw answers ENODEV for a node whose device went away, and EIO for a read after that.
std::uint32_t IoError(int error) {
    return error == ENODEV || error == EIO ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
}

// Decodes strictly: a byte that starts no valid sequence becomes U+FFFD and decoding resumes at
// the very next byte, so one broken sequence can yield several replacements.
std::u16string Utf16FromUtf8(const std::string& text) {
    constexpr char32_t kReplacement = 0xFFFD;
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t cp = lead;
        if (lead >= 0xF0 && lead < 0xF5) {
            extra = 3;
            cp = lead & 0x07;
        } else if (lead >= 0xE0) {
            // Leads from 0xF5 up also land here; with no extra bytes they count as invalid below,
            // as do 0x80 to 0xC1, which match none of the branches.
            extra = lead < 0xF0 ? 2 : 0;
            cp = lead & 0x0F;
        } else if (lead >= 0xC2) {
            extra = 1;
            cp = lead & 0x1F;
        }
        bool valid = lead < 0x80 || extra > 0;
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                valid = false;
            } else {
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
        }
        // The smallest code point allowed for 0, 1, 2 and 3 extra bytes. It refuses overlong
        // forms: E0 80 AF decodes to 0x2F, which is below 0x800.
        const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (!valid || cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits give
            // 0xD83D and whose lower ten give 0xDE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += 1 + extra;
    }
    return out;
}

}  // namespace

HidrawPrimitives::HidrawPrimitives(HidrawSyscalls& sys, std::string sysRoot)
    : m_sys(sys), m_sysRoot(std::move(sysRoot)) {}

// Closes the descriptors but leaves the records of reads still pending as they are, marked
// pending.
HidrawPrimitives::~HidrawPrimitives() {
    for (const auto& [handle, device] : m_devices) m_sys.Close(device->fd);
    for (const auto& [handle, event] : m_events) m_sys.Close(event->fd);
}

// Looks the handle up instead of casting it, so a null handle or an event's handle gives nullptr
// and not a wrong object.
HidrawPrimitives::Device* HidrawPrimitives::DeviceOf(HANDLE handle) {
    auto it = m_devices.find(handle);
    return it == m_devices.end() ? nullptr : it->second.get();
}

HidrawPrimitives::Event* HidrawPrimitives::EventOf(HANDLE handle) {
    auto it = m_events.find(handle);
    return it == m_events.end() ? nullptr : it->second.get();
}

// Records are matched by address, so a record must not move while its read is pending. The pointer
// returned points into m_pending and is no longer valid once an entry is erased or added.
HidrawPrimitives::PendingRead* HidrawPrimitives::PendingOf(const HidOverlapped& record) {
    for (PendingRead& pending : m_pending) {
        if (pending.record == &record) return &pending;
    }
    return nullptr;
}

void HidrawPrimitives::DropPending(const HidOverlapped& record) {
    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                   [&record](const PendingRead& p) { return p.record == &record; }),
                    m_pending.end());
}

// Adds 1 to the eventfd's counter, which makes it readable for Poll. A handle that is no event is
// passed over silently.
void HidrawPrimitives::Signal(HANDLE event) {
    if (Event* e = EventOf(event)) {
        const std::uint64_t one = 1;
        m_sys.Write(e->fd, &one, sizeof one);
    }
}

// True when the event was signalled, and its count is then taken. StartRead and StartWrite also
// call this on events that are not signalled, so the eventfd has to be non-blocking or they would
// hang.
bool HidrawPrimitives::Drain(HANDLE event) {
    Event* e = EventOf(event);
    if (e == nullptr) return false;
    std::uint64_t count = 0;
    return m_sys.Read(e->fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

void HidrawPrimitives::Complete(HidOverlapped& record, std::uintptr_t status, std::uint32_t bytes) {
    record.Internal = status;
    record.InternalHigh = bytes;
}

// Keeps a verdict on the descriptor itself, good or bad, for as long as the handle is open. A
// failed ioctl leaves `caps` empty, so the next call asks the kernel again.
HidCapsResult HidrawPrimitives::Layout(Device& device) {
    if (device.caps) return *device.caps;
    int size = 0;
    if (m_sys.Ioctl(device.fd, HIDIOCGRDESCSIZE, &size) < 0) return HidCapsResult::NoPreparsedData;
    // The bound also keeps the kernel's copy inside the fixed `value` array of the struct used
    // below.
    if (size < 0 || size >= HID_MAX_DESCRIPTOR_SIZE) {
        device.caps = HidCapsResult::CapsFailed;
        return *device.caps;
    }
    auto descriptor = std::make_unique<hidraw_report_descriptor>();
    // The kernel copies as many bytes as `size` asks for, so it must be set before the call.
    descriptor->size = static_cast<std::uint32_t>(size);
    if (m_sys.Ioctl(device.fd, HIDIOCGRDESC, descriptor.get()) < 0) return HidCapsResult::NoPreparsedData;
    device.caps = HidParseReportDescriptor(descriptor->value, static_cast<std::size_t>(size), device.layout)
                      ? HidCapsResult::Ok
                      : HidCapsResult::CapsFailed;
    return *device.caps;
}

// Falls back to the caller's own length when the layout is unavailable or declares no input, so
// that length checks against this result pass and reports can still be read as they come.
std::uint32_t HidrawPrimitives::InputLength(Device& device, std::uint32_t bufferLength) {
    if (Layout(device) != HidCapsResult::Ok || device.layout.InputReportLength() == 0) return bufferLength;
    return device.layout.InputReportLength();
}

int HidrawPrimitives::ReadReport(Device& device, std::uint8_t* buffer, std::uint32_t bufferLength,
                                 std::uint32_t& bytes) {
    // With an input length of 9, no ids and a buffer of 64, `length` is 9 and `skip` 1. If 5 bytes
    // arrive they land at offsets 1 to 5, offset 0 becomes 0, offsets 6 to 8 are zeroed and
    // `bytes` is 9.
    const std::uint32_t length = std::min(InputLength(device, bufferLength), bufferLength);
    // hidraw hands a report of a descriptor without ids over without an id byte; Windows puts a 0 there.
    const bool numbered = Layout(device) != HidCapsResult::Ok || device.layout.numbered;
    const std::uint32_t skip = numbered ? 0 : 1;
    // Needs room for at least one byte after the added 0; this also keeps `length - skip` from
    // being a read of no bytes.
    if (length <= skip) return -EINVAL;
    ssize_t n = 0;
    do {
        n = m_sys.Read(device.fd, buffer + skip, length - skip);
    } while (n == -EINTR);
    // -EAGAIN leaves here too, with buffer and `bytes` untouched; callers take it as "no report
    // yet" and not as a failure.
    if (n < 0) return static_cast<int>(n);
    if (skip != 0) buffer[0] = 0;
    const std::uint32_t got = static_cast<std::uint32_t>(n) + skip;
    std::memset(buffer + got, 0, length - got);
    bytes = length;
    return 0;
}

// Lists the nodes afresh on every call, so a node that comes or goes between two calls can shift
// the indexes behind it.
HidEnumResult HidrawPrimitives::GetInterfacePath(std::uint32_t memberIndex, std::u16string& path) {
    std::vector<int> numbers;
    const int listed = HidrawListNumbers(m_sys, m_sysRoot, numbers);
    // No hidraw folder: the kernel has never made a hidraw node, so there is no interface at all.
    if (listed == -ENOENT) return HidEnumResult::NoInterface;
    if (listed < 0) return HidEnumResult::Failed;
    if (memberIndex >= numbers.size()) return HidEnumResult::NoInterface;
    HidrawEntry entry;
    if (HidrawReadEntry(m_sys, m_sysRoot, numbers[memberIndex], entry) != 0) return HidEnumResult::Failed;
    path = HidrawLayerPath(entry);
    return HidEnumResult::Found;
}

HANDLE HidrawPrimitives::OpenPath(const char16_t* path, bool exclusive, std::uint32_t& lastError) {
    const std::string node = HidrawNodeOfPath(path);
    if (node.empty()) {
        lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    const int fd = m_sys.Open(HidrawUnderRoot(m_sysRoot, node), kOpenFlags);
    if (fd < 0) {
        lastError = OpenError(-fd);
        return INVALID_HANDLE_VALUE;
    }
    // Closing the descriptor in CloseHandle gives the lock up again, so there is no separate
    // unlock.
    const int locked = m_sys.Flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    if (locked < 0) {
        m_sys.Close(fd);
        lastError = locked == -EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ERROR_GEN_FAILURE;
        return INVALID_HANDLE_VALUE;
    }
    auto device = std::make_unique<Device>();
    device->fd = fd;
    // Skips the fixed head: "/dev/hidraw12" gives 12, the number GetSerialNumberString later looks
    // up in sysfs.
    device->number = std::atoi(node.c_str() + std::strlen(kNodeHead));
    // Taken before the move. Moving the unique_ptr leaves the Device where it is, so the address
    // stays valid as handle until CloseHandle erases the entry.
    HANDLE handle = device.get();
    m_devices[handle] = std::move(device);
    lastError = 0;
    return handle;
}

bool HidrawPrimitives::GetAttributes(HANDLE device, std::uint16_t& vendorId, std::uint16_t& productId) {
    Device* d = DeviceOf(device);
    if (d == nullptr) return false;
    hidraw_devinfo info{};
    if (m_sys.Ioctl(d->fd, HIDIOCGRAWINFO, &info) < 0) return false;
    // The kernel's struct holds the ids as signed 16-bit values; the cast brings one such as
    // 0x8008 back from its negative form.
    vendorId = static_cast<std::uint16_t>(info.vendor);
    productId = static_cast<std::uint16_t>(info.product);
    return true;
}

bool HidrawPrimitives::GetSerialNumberString(HANDLE device, char16_t* buffer, std::uint32_t bufferBytes) {
    Device* d = DeviceOf(device);
    HidrawEntry entry;
    if (d == nullptr || HidrawReadEntry(m_sys, m_sysRoot, d->number, entry) != 0) return false;
    const std::u16string serial = Utf16FromUtf8(entry.uniq);
    // As the class driver does: as much of the string as fits, terminated only when there is room.
    const std::size_t room = bufferBytes / sizeof(char16_t);
    // With 8 bytes there is room for 4 units: "ABCDE" is cut to "ABCD" without a terminator, "ABC"
    // gets one, and both answer true.
    const std::size_t units = std::min(serial.size(), room);
    std::copy_n(serial.begin(), units, buffer);
    if (units < room) buffer[units] = u'\0';
    return true;
}

HidCapsResult HidrawPrimitives::GetCaps(HANDLE device, std::uint16_t& inputReportLength,
                                        std::uint16_t& outputReportLength) {
    Device* d = DeviceOf(device);
    if (d == nullptr) return HidCapsResult::NoPreparsedData;
    const HidCapsResult result = Layout(*d);
    // The lengths are written only for Ok; with any other result the caller's values stay as they
    // were.
    if (result == HidCapsResult::Ok) {
        inputReportLength = static_cast<std::uint16_t>(d->layout.InputReportLength());
        outputReportLength = static_cast<std::uint16_t>(d->layout.OutputReportLength());
    }
    return result;
}

bool HidrawPrimitives::GetOsVersion(HidOsVersion&) {
    return false;
}

bool HidrawPrimitives::SetNumInputBuffers(HANDLE, std::uint32_t) {
    return false;
}

bool HidrawPrimitives::FlushQueue(HANDLE device, std::uint32_t& lastError) {
    Device* d = DeviceOf(device);
    if (d == nullptr) {
        lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    std::vector<std::uint8_t> scratch(HID_REPORT_MAX_BYTES + 1);
    // An interrupted read uses up a round as well, so the loop ends in any case. Running out of
    // rounds still counts as success.
    for (int report = 0; report < HIDRAW_BUFFER_SIZE; ++report) {
        const ssize_t n = m_sys.Read(d->fd, scratch.data(), scratch.size());
        // The node is open non-blocking, so this means the queue is empty and is the normal way
        // out.
        if (n == -EAGAIN) return true;
        if (n == -EINTR) continue;
        if (n < 0) {
            lastError = IoError(static_cast<int>(-n));
            return false;
        }
    }
    return true;
}

// Failure answers nullptr, whereas OpenPath answers INVALID_HANDLE_VALUE, so callers must test for
// the right one.
HANDLE HidrawPrimitives::CreateAutoEvent() {
    const int fd = m_sys.EventFd();
    if (fd < 0) return nullptr;
    auto event = std::make_unique<Event>();
    event->fd = fd;
    HANDLE handle = event.get();
    m_events[handle] = std::move(event);
    return handle;
}

// Succeeds whether or not the event was signalled; only an unknown handle fails.
bool HidrawPrimitives::ResetEvent(HANDLE event) {
    if (EventOf(event) == nullptr) return false;
    Drain(event);
    return true;
}

bool HidrawPrimitives::CloseHandle(HANDLE handle) {
    if (Device* d = DeviceOf(handle)) {
        // WaitEvent looks into the record of each pending entry, so an entry left behind here
        // could lead it to a record its caller has since freed. The dropped records keep their
        // pending status.
        m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                       [handle](const PendingRead& p) { return p.device == handle; }),
                        m_pending.end());
        m_sys.Close(d->fd);
        m_devices.erase(handle);
        return true;
    }
    if (Event* e = EventOf(handle)) {
        m_sys.Close(e->fd);
        m_events.erase(handle);
        return true;
    }
    return false;
}

HidIoStart HidrawPrimitives::StartRead(HANDLE device, std::uint8_t* buffer, std::uint32_t length,
                                       HidOverlapped& record, std::uint32_t& bytes,
                                       std::uint32_t& lastError) {
    Device* d = DeviceOf(device);
    if (d == nullptr) {
        lastError = ERROR_INVALID_HANDLE;
        return HidIoStart::Failed;
    }
    // A record holds the state of one operation, so it cannot be started again before its read has
    // ended or been cancelled.
    if (PendingOf(record) != nullptr) {
        lastError = ERROR_INVALID_PARAMETER;
        return HidIoStart::Failed;
    }
    // Where the input length is unknown, InputLength returns `length` itself and only an empty
    // buffer is refused. With a known length of 9, a buffer of 8 fails.
    if (length == 0 || length < InputLength(*d, length)) {
        lastError = ERROR_INVALID_USER_BUFFER;
        return HidIoStart::Failed;
    }
    // A signal left from an earlier operation would make the next WaitEvent return before this
    // read has ended.
    Drain(record.hEvent);
    std::uint32_t got = 0;
    const int read = ReadReport(*d, buffer, length, got);
    if (read == 0) {
        Complete(record, kStatusSuccess, got);
        // Signalled even though the answer is Done, so a caller that waits on the event regardless
        // returns at once.
        Signal(record.hEvent);
        bytes = got;
        return HidIoStart::Done;
    }
    if (read == -EAGAIN) {
        Complete(record, kStatusPending, 0);
        // The entry keeps bare pointers to the record and the buffer. Both must stay alive until
        // WaitEvent ends the read or CancelAndWait or CloseHandle drops it.
        m_pending.push_back(PendingRead{device, &record, buffer, length});
        return HidIoStart::Pending;
    }
    // A failed start is told through `lastError` alone: the record keeps its old contents and the
    // event stays drained.
    lastError = IoError(-read);
    return HidIoStart::Failed;
}

HidIoStart HidrawPrimitives::StartWrite(HANDLE device, const std::uint8_t* report, std::uint32_t length,
                                        HidOverlapped& record, std::uint32_t& bytes,
                                        std::uint32_t& lastError) {
    Device* d = DeviceOf(device);
    if (d == nullptr) {
        lastError = ERROR_INVALID_HANDLE;
        return HidIoStart::Failed;
    }
    if (PendingOf(record) != nullptr || length == 0) {
        lastError = ERROR_INVALID_PARAMETER;
        return HidIoStart::Failed;
    }
    // Without a layout the length of the report is unknown, so nothing is sent.
    if (Layout(*d) != HidCapsResult::Ok) {
        lastError = ERROR_GEN_FAILURE;
        return HidIoStart::Failed;
    }
    const std::uint8_t id = report[0];
    // A descriptor without ids accepts just id 0; another first byte yields length 0 and is
    // refused below. With ids, the layout decides which ones have an output report.
    const std::uint32_t reportLength = d->layout.numbered || id == 0 ? d->layout.OutputLength(id) : 0;
    if (reportLength == 0) {
        lastError = ERROR_INVALID_PARAMETER;
        return HidIoStart::Failed;
    }
    if (length < reportLength) {
        lastError = ERROR_INVALID_USER_BUFFER;
        return HidIoStart::Failed;
    }
    Drain(record.hEvent);
    ssize_t n = 0;
    do {
        // Sends `reportLength` and not `length`: for a report of 9 bytes in a buffer of 64, the
        // other 55 are left out.
        n = m_sys.Write(d->fd, report, reportLength);
    } while (n == -EINTR);
    if (n < 0) {
        lastError = IoError(static_cast<int>(-n));
        return HidIoStart::Failed;
    }
    // hidraw hands the device the whole report or nothing.
    if (static_cast<std::uint32_t>(n) != reportLength) {
        lastError = ERROR_GEN_FAILURE;
        return HidIoStart::Failed;
    }
    // The record is filled in as for a read, so GetOverlappedResult gives the same outcome after
    // Done.
    Complete(record, kStatusSuccess, reportLength);
    Signal(record.hEvent);
    bytes = reportLength;
    return HidIoStart::Done;
}

// Signalled means that the event was set or that the pending read ended, even if it failed;
// GetOverlappedResult tells which. A time-out leaves the read pending, so the caller can wait
// again or cancel.
HidWaitResult HidrawPrimitives::WaitEvent(HANDLE event, std::uint32_t timeoutMs) {
    Event* e = EventOf(event);
    if (e == nullptr) return HidWaitResult::Failed;
    PendingRead* pending = nullptr;
    // The read is found through the event named in its record. If several pending reads share the
    // event, the one started last is served.
    for (PendingRead& candidate : m_pending) {
        if (candidate.record->hEvent == event) pending = &candidate;
    }
    Device* d = pending != nullptr ? DeviceOf(pending->device) : nullptr;

    // Fixed once before the loop, so that interrupted polls do not lengthen the wait.
    const std::uint64_t deadline = fw::NowMicros() + std::uint64_t{timeoutMs} * kMicrosPerMilli;
    for (;;) {
        const std::uint64_t now = fw::NowMicros();
        const std::uint64_t left = deadline > now ? deadline - now : 0;
        // Rounded up, so 1500 microseconds wait 2 ms and a rest below 1 ms does not turn into a
        // busy loop of zero waits. The cap matters because poll takes a negative time-out as no
        // limit.
        const auto waitMs = static_cast<int>(
            std::min<std::uint64_t>((left + kMicrosPerMilli - 1) / kMicrosPerMilli, INT_MAX));
        pollfd fds[2] = {{e->fd, POLLIN, 0}, {d != nullptr ? d->fd : -1, POLLIN, 0}};
        const int ready = m_sys.Poll(fds, d != nullptr ? 2 : 1, waitMs);
        if (ready == -EINTR) continue;
        if (ready < 0) return HidWaitResult::Failed;
        // The event is looked at before the node: if it is set, the pending read stays pending and
        // its report stays queued.
        if ((fds[0].revents & POLLIN) != 0 && Drain(event)) return HidWaitResult::Signalled;

        if (d != nullptr && fds[1].revents != 0) {
            // Bound before DropPending, which erases the entry `pending` points to; after that
            // call `pending` must not be used.
            HidOverlapped& record = *pending->record;
            // A report that is queued is still delivered when the device has gone meanwhile.
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint32_t got = 0;
                const int read = ReadReport(*d, pending->buffer, pending->length, got);
                // On -EAGAIN there was no report to take after all, so the read stays pending and
                // the loop goes on for the time left.
                if (read != -EAGAIN) {
                    DropPending(record);
                    // ReadReport leaves `got` at 0 when it fails, so a failed read is recorded
                    // with no bytes.
                    Complete(record, read == 0 ? kStatusSuccess : kStatusUnsuccessful, got);
                    // The eventfd itself is not written: this answer stands for the signal, and no
                    // count is left to disturb the next wait.
                    return HidWaitResult::Signalled;
                }
            } else if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                DropPending(record);
                Complete(record, kStatusDeviceNotConnected, 0);
                return HidWaitResult::Signalled;
            }
        }
        // The test of `left` ends the wait even when Poll keeps returning early without a result.
        if (ready == 0 || left == 0) return HidWaitResult::TimedOut;
    }
}

// Does not wait. False can mean an unknown device, a read still pending or one that ended without
// success; in the last case `bytes` is still written.
bool HidrawPrimitives::GetOverlappedResult(HANDLE device, HidOverlapped& record, std::uint32_t& bytes) {
    if (DeviceOf(device) == nullptr || PendingOf(record) != nullptr) return false;
    bytes = static_cast<std::uint32_t>(record.InternalHigh);
    return record.Internal == kStatusSuccess;
}

void HidrawPrimitives::CancelAndWait(HANDLE, HidOverlapped& record) {
    // An operation that has already ended keeps its result and its event's state.
    if (PendingOf(record) == nullptr) return;
    DropPending(record);
    Complete(record, kStatusCancelled, 0);
    Drain(record.hEvent);
}

std::size_t HidrawPrimitives::CharToAnsi(const char16_t* units, std::size_t count, char* out,
                                         std::size_t outSize) {
    return fw::Utf16CharToUtf8(units, count, out, outSize);
}

// The static pointer owns the primitives while the layer holds a plain one. The reference returned
// is good until the next call, which destroys the object behind it.
HidrawPrimitives& HidUseHidraw(const std::string& sysRoot) {
    static std::unique_ptr<HidrawPrimitives> installed;
    auto fresh = std::make_unique<HidrawPrimitives>(HidrawLibcSyscalls(), sysRoot);
    HidInstallPrimitives(fresh.get());
    // The earlier primitives go only after the layer no longer reaches them; their handles close with them.
    installed = std::move(fresh);
    return *installed;
}
