// The HID primitives on Windows: SetupAPI for the interface list, the HID class driver (hid.dll) for
// attributes, strings, capabilities and the input queue, and overlapped file I/O with events.
//
// hid.dll is not a KnownDLL, so a bare-name load would search the program's folder and the working folder
// first and run a planted copy. Both DLLs are therefore loaded at run time from the system folder only, and
// the program imports neither.
#include <windows.h>
#include <setupapi.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/system_dll.h"
#include "hid/win32/hid_primitives.h"

namespace {

// The HID class driver's records and calls, declared from its public documentation.
struct HidAttributes {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};

struct HidCaps {
    USHORT Usage;
    USHORT UsagePage;
    // Counts the report id byte as well, as does the output length: a report with 64 bytes of data
    // has a length of 65 here.
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    USHORT Reserved[17];
    USHORT NumberLinkCollectionNodes;
    USHORT NumberInputButtonCaps;
    USHORT NumberInputValueCaps;
    USHORT NumberInputDataIndices;
    USHORT NumberOutputButtonCaps;
    USHORT NumberOutputValueCaps;
    USHORT NumberOutputDataIndices;
    USHORT NumberFeatureButtonCaps;
    USHORT NumberFeatureValueCaps;
    USHORT NumberFeatureDataIndices;
};
// 5 fields before the reserved block, 17 in it and 10 after it make 32 USHORTs of 2 bytes, 64
// bytes in all. HidP_GetCaps fills the whole record, so a shorter one would be written past its
// end.
static_assert(sizeof(HidCaps) == 64, "HIDP_CAPS is 32 USHORTs");

// HidP_GetCaps returns a status code and not a truth value. Its success code is not 0, so the
// result must be compared with this constant.
constexpr LONG HIDP_STATUS_SUCCESS_VALUE = 0x00110000;

// WINAPI must stay in these types: on 32-bit Windows a wrong calling convention unbalances the
// stack. The HidD_ calls return a one-byte BOOLEAN, the SetupDi calls a four-byte BOOL; reading a
// BOOLEAN as a BOOL would take in bytes that the call never set.
typedef void(WINAPI* PfnHidD_GetHidGuid)(GUID*);
typedef BOOLEAN(WINAPI* PfnHidD_GetAttributes)(HANDLE, HidAttributes*);
typedef BOOLEAN(WINAPI* PfnHidD_GetSerialNumberString)(HANDLE, PVOID, ULONG);
typedef BOOLEAN(WINAPI* PfnHidD_GetPreparsedData)(HANDLE, void**);
typedef BOOLEAN(WINAPI* PfnHidD_FreePreparsedData)(void*);
typedef LONG(WINAPI* PfnHidP_GetCaps)(void*, HidCaps*);
typedef BOOLEAN(WINAPI* PfnHidD_SetNumInputBuffers)(HANDLE, ULONG);
typedef BOOLEAN(WINAPI* PfnHidD_FlushQueue)(HANDLE);

typedef HDEVINFO(WINAPI* PfnSetupDiGetClassDevsW)(const GUID*, PCWSTR, HWND, DWORD);
typedef BOOL(WINAPI* PfnSetupDiEnumDeviceInterfaces)(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                                     PSP_DEVICE_INTERFACE_DATA);
typedef BOOL(WINAPI* PfnSetupDiGetDeviceInterfaceDetailW)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD,
                                                          PSP_DEVINFO_DATA);
typedef BOOL(WINAPI* PfnSetupDiDestroyDeviceInfoList)(HDEVINFO);

// HidOverlapped is handed to the system as its OVERLAPPED: the layouts must agree on every build.
static_assert(sizeof(HidOverlapped) == sizeof(OVERLAPPED), "HidOverlapped must lay out as OVERLAPPED");
// On 64-bit Windows Internal is at 0, InternalHigh at 8 and hEvent at 24, in 32 bytes; on 32-bit
// they are at 0, 4 and 16, in 20 bytes.
static_assert(offsetof(HidOverlapped, Internal) == offsetof(OVERLAPPED, Internal), "OVERLAPPED.Internal");
static_assert(offsetof(HidOverlapped, InternalHigh) == offsetof(OVERLAPPED, InternalHigh),
              "OVERLAPPED.InternalHigh");
static_assert(offsetof(HidOverlapped, hEvent) == offsetof(OVERLAPPED, hEvent), "OVERLAPPED.hEvent");

// The result is the same storage, not a copy: the system writes its status into the caller's
// record, and the record's address is what names the operation when it is cancelled. The record
// must therefore stay where it is while an operation is under way.
OVERLAPPED* AsOverlapped(HidOverlapped& record) {
    return reinterpret_cast<OVERLAPPED*>(&record);
}

// Holds the entry points of both DLLs. Each pointer starts as null and the methods below test the
// ones they need before calling, so an absent call turns into that method's failure result instead
// of a jump through null.
struct HidApi {
    PfnHidD_GetHidGuid getHidGuid = nullptr;
    PfnHidD_GetAttributes getAttributes = nullptr;
    PfnHidD_GetSerialNumberString getSerialNumberString = nullptr;
    PfnHidD_GetPreparsedData getPreparsedData = nullptr;
    PfnHidD_FreePreparsedData freePreparsedData = nullptr;
    PfnHidP_GetCaps getCaps = nullptr;
    PfnHidD_SetNumInputBuffers setNumInputBuffers = nullptr;
    PfnHidD_FlushQueue flushQueue = nullptr;
    PfnSetupDiGetClassDevsW getClassDevs = nullptr;
    PfnSetupDiEnumDeviceInterfaces enumDeviceInterfaces = nullptr;
    PfnSetupDiGetDeviceInterfaceDetailW getDeviceInterfaceDetail = nullptr;
    PfnSetupDiDestroyDeviceInfoList destroyDeviceInfoList = nullptr;

    HidApi() {
        auto hid = static_cast<HMODULE>(fw::LoadSystemDll(L"hid.dll"));
        auto setupApi = static_cast<HMODULE>(fw::LoadSystemDll(L"setupapi.dll"));
        getHidGuid = fw::SystemDllCall<PfnHidD_GetHidGuid>(hid, "HidD_GetHidGuid");
        getAttributes = fw::SystemDllCall<PfnHidD_GetAttributes>(hid, "HidD_GetAttributes");
        getSerialNumberString =
            fw::SystemDllCall<PfnHidD_GetSerialNumberString>(hid, "HidD_GetSerialNumberString");
        getPreparsedData = fw::SystemDllCall<PfnHidD_GetPreparsedData>(hid, "HidD_GetPreparsedData");
        freePreparsedData = fw::SystemDllCall<PfnHidD_FreePreparsedData>(hid, "HidD_FreePreparsedData");
        getCaps = fw::SystemDllCall<PfnHidP_GetCaps>(hid, "HidP_GetCaps");
        setNumInputBuffers = fw::SystemDllCall<PfnHidD_SetNumInputBuffers>(hid, "HidD_SetNumInputBuffers");
        flushQueue = fw::SystemDllCall<PfnHidD_FlushQueue>(hid, "HidD_FlushQueue");
        getClassDevs = fw::SystemDllCall<PfnSetupDiGetClassDevsW>(setupApi, "SetupDiGetClassDevsW");
        enumDeviceInterfaces =
            fw::SystemDllCall<PfnSetupDiEnumDeviceInterfaces>(setupApi, "SetupDiEnumDeviceInterfaces");
        getDeviceInterfaceDetail = fw::SystemDllCall<PfnSetupDiGetDeviceInterfaceDetailW>(
            setupApi, "SetupDiGetDeviceInterfaceDetailW");
        destroyDeviceInfoList =
            fw::SystemDllCall<PfnSetupDiDestroyDeviceInfoList>(setupApi, "SetupDiDestroyDeviceInfoList");
    }

    // The five calls are needed together: the GUID selects the HID class, three calls walk the
    // list and read a path, and the last one frees the list.
    bool CanEnumerate() const {
        return getHidGuid != nullptr && getClassDevs != nullptr && enumDeviceInterfaces != nullptr &&
               getDeviceInterfaceDetail != nullptr && destroyDeviceInfoList != nullptr;
    }
};

// Loaded once, on first use; the DLLs stay loaded for the life of the process.
const HidApi& Api() {
    // The language runs this constructor once, even when two threads arrive together. The lookup
    // is not repeated, so a pointer that is null afterwards stays null until the process ends.
    static const HidApi api;
    return api;
}

// char16_t and wchar_t are distinct types of the same 16-bit width on Windows, so each unit is
// copied unchanged, surrogates included. The path must be NUL-terminated, as nothing else ends the
// loop.
std::wstring WidePath(const char16_t* path) {
    std::wstring wide;
    for (const char16_t* p = path; *p != u'\0'; ++p) wide.push_back(static_cast<wchar_t>(*p));
    return wide;
}

class Win32HidPrimitives final : public HidPrimitives {
  public:
    // Builds a new list of the present HID interfaces on each call and destroys it before
    // returning. An index therefore holds for one call only: a device plugged in or removed
    // between two calls can shift the ones after it. The caller's path changes only when the
    // answer is Found.
    HidEnumResult GetInterfacePath(std::uint32_t memberIndex, std::u16string& path) override {
        const HidApi& api = Api();
        if (!api.CanEnumerate()) return HidEnumResult::Failed;
        GUID hidGuid;
        api.getHidGuid(&hidGuid);
        HDEVINFO set = api.getClassDevs(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return HidEnumResult::Failed;

        // Starts as Failed so that each step that goes wrong can simply fall through to the one
        // place that destroys the list.
        HidEnumResult result = HidEnumResult::Failed;
        SP_DEVICE_INTERFACE_DATA interfaceData = {};
        interfaceData.cbSize = sizeof interfaceData;
        if (!api.enumDeviceInterfaces(set, nullptr, &hidGuid, memberIndex, &interfaceData)) {
            // Only this error means that the index is past the end, which lets a caller stop its
            // walk. It is read at once, before another system call can replace it.
            if (::GetLastError() == ERROR_NO_MORE_ITEMS) result = HidEnumResult::NoInterface;
        } else {
            DWORD required = 0;
            // Asks for the size only. With no buffer the call is expected to fail, so its result
            // is ignored; if it fails for another reason, the size stays 0 and the test below
            // leaves the answer at Failed.
            api.getDeviceInterfaceDetail(set, &interfaceData, nullptr, 0, &required, nullptr);
            const std::size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
            if (required > pathOffset) {
                auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::malloc(required));
                if (detail != nullptr) {
                    // SetupAPI wants the size of the fixed part here, not of the whole allocation.
                    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
                    if (api.getDeviceInterfaceDetail(set, &interfaceData, detail, required, nullptr,
                                                     nullptr)) {
                        // Bounds the copy by the allocation as well as by the terminator. The path
                        // starts at offset 4, so a required size of 166 bytes gives (166 - 4) / 2
                        // = 81 units, the terminator among them.
                        const std::size_t maxUnits = (required - pathOffset) / sizeof(WCHAR);
                        path.clear();
                        for (std::size_t i = 0; i < maxUnits && detail->DevicePath[i] != L'\0'; ++i) {
                            path.push_back(static_cast<char16_t>(detail->DevicePath[i]));
                        }
                        result = HidEnumResult::Found;
                    }
                    std::free(detail);
                }
            }
        }
        api.destroyDeviceInfoList(set);
        return result;
    }

    // A share mode of 0 makes the open fail while another handle to the interface exists, and
    // keeps later opens out while this one lives. FILE_FLAG_OVERLAPPED is what lets StartRead and
    // StartWrite return before the transfer ends.
    HANDLE OpenPath(const char16_t* path, bool exclusive, std::uint32_t& lastError) override {
        const DWORD share = exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
        HANDLE device = ::CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        // A successful open need not clear the thread's last error; the layer must not see a stale one.
        lastError = device == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
        return device;
    }

    bool GetAttributes(HANDLE device, std::uint16_t& vendorId, std::uint16_t& productId) override {
        const HidApi& api = Api();
        if (api.getAttributes == nullptr) return false;
        HidAttributes attributes = {};
        // The driver's call expects the record's size to be filled in beforehand.
        attributes.Size = sizeof attributes;
        if (!api.getAttributes(device, &attributes)) return false;
        vendorId = attributes.VendorID;
        productId = attributes.ProductID;
        return true;
    }

    // The size is in bytes, not units: a buffer of HID_SERIAL_UNITS (40) units is 80 bytes.
    bool GetSerialNumberString(HANDLE device, char16_t* buffer, std::uint32_t bufferBytes) override {
        const HidApi& api = Api();
        return api.getSerialNumberString != nullptr && api.getSerialNumberString(device, buffer, bufferBytes);
    }

    HidCapsResult GetCaps(HANDLE device, std::uint16_t& inputReportLength,
                          std::uint16_t& outputReportLength) override {
        const HidApi& api = Api();
        // The free call is checked before anything is obtained, so that preparsed data is never
        // taken without a means to give it back.
        if (api.getPreparsedData == nullptr || api.freePreparsedData == nullptr || api.getCaps == nullptr) {
            return HidCapsResult::NoPreparsedData;
        }
        void* preparsed = nullptr;
        if (!api.getPreparsedData(device, &preparsed)) return HidCapsResult::NoPreparsedData;
        HidCaps caps = {};
        HidCapsResult result = HidCapsResult::CapsFailed;
        if (api.getCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS_VALUE) {
            inputReportLength = caps.InputReportByteLength;
            outputReportLength = caps.OutputReportByteLength;
            result = HidCapsResult::Ok;
        }
        // hid.dll allocated this block, so it goes back through hid.dll's own call, whether or not
        // the capabilities could be read. The lengths were copied out before.
        api.freePreparsedData(preparsed);
        return result;
    }

    bool GetOsVersion(HidOsVersion& version) override {
        OSVERSIONINFOW info = {};
        info.dwOSVersionInfoSize = sizeof info;
        // Windows 2000 answers 5.0, XP 5.1 and Server 2003 5.2. From Windows 8.1 on the answer
        // depends on the program's manifest and may name an earlier system.
        if (!::GetVersionExW(&info)) return false;
        version.dwPlatformId = info.dwPlatformId;
        version.dwMajorVersion = info.dwMajorVersion;
        version.dwMinorVersion = info.dwMinorVersion;
        return true;
    }

    bool SetNumInputBuffers(HANDLE device, std::uint32_t count) override {
        const HidApi& api = Api();
        return api.setNumInputBuffers != nullptr && api.setNumInputBuffers(device, count);
    }

    bool FlushQueue(HANDLE device, std::uint32_t& lastError) override {
        const HidApi& api = Api();
        if (api.flushQueue == nullptr) {
            lastError = ERROR_PROC_NOT_FOUND;
            return false;
        }
        // On success lastError is left as the caller had it, so it has a meaning only after false.
        if (api.flushQueue(device)) return true;
        lastError = ::GetLastError();
        return false;
    }

    // The first FALSE makes the event auto-reset, the second makes it start unsignalled.
    HANDLE CreateAutoEvent() override { return ::CreateEventW(nullptr, FALSE, FALSE, nullptr); }
    // The leading :: is needed here and in CloseHandle: without it the name would find this member
    // and not the system's function.
    bool ResetEvent(HANDLE event) override { return ::ResetEvent(event) != FALSE; }
    bool CloseHandle(HANDLE handle) override { return ::CloseHandle(handle) != FALSE; }

    // The byte count pointer given to ReadFile is null because the count of an overlapped read is
    // taken from the record: by Finished when the read is already complete, otherwise by
    // GetOverlappedResult after the wait. When the answer is Pending or Failed, bytes is not
    // written.
    HidIoStart StartRead(HANDLE device, std::uint8_t* buffer, std::uint32_t length, HidOverlapped& record,
                         std::uint32_t& bytes, std::uint32_t& lastError) override {
        Prepare(record);
        if (::ReadFile(device, buffer, length, nullptr, AsOverlapped(record)))
            return Finished(device, record, bytes);
        return Started(lastError);
    }

    HidIoStart StartWrite(HANDLE device, const std::uint8_t* report, std::uint32_t length,
                          HidOverlapped& record, std::uint32_t& bytes, std::uint32_t& lastError) override {
        Prepare(record);
        if (::WriteFile(device, report, length, nullptr, AsOverlapped(record)))
            return Finished(device, record, bytes);
        // Must follow the failed WriteFile directly, since Started reads the thread's last error.
        return Started(lastError);
    }

    // A time-out ends only the wait. The operation is still under way, so the record and buffer
    // stay in use until CancelAndWait has returned.
    HidWaitResult WaitEvent(HANDLE event, std::uint32_t timeoutMs) override {
        switch (::WaitForSingleObject(event, timeoutMs)) {
            case WAIT_OBJECT_0:
                return HidWaitResult::Signalled;
            case WAIT_TIMEOUT:
                return HidWaitResult::TimedOut;
            default:
                return HidWaitResult::Failed;
        }
    }

    // FALSE means do not wait, so an operation that is still running gives false just as a failed
    // one does. The count is written in both cases but counts only with true.
    bool GetOverlappedResult(HANDLE device, HidOverlapped& record, std::uint32_t& bytes) override {
        DWORD moved = 0;
        const BOOL ok = ::GetOverlappedResult(device, AsOverlapped(record), &moved, FALSE);
        bytes = moved;
        return ok != FALSE;
    }

    // The cancel names this one record, so a read under way on the same handle survives the
    // cancelling of a write. Its result is ignored: when the request has already finished there is
    // nothing to cancel, and the wait that follows returns at once.
    void CancelAndWait(HANDLE device, HidOverlapped& record) override {
        // The driver may still write into the buffer, or read from it, until the cancelled request has
        // come back: wait for it before anyone reuses the buffer or the record.
        ::CancelIoEx(device, AsOverlapped(record));
        DWORD moved = 0;
        ::GetOverlappedResult(device, AsOverlapped(record), &moved, TRUE);
        // A request that completed on its own before the cancel leaves the event set, which the next wait
        // would take for its own completion.
        if (record.hEvent != nullptr) ::ResetEvent(record.hEvent);
    }

    // Takes at most two units, one character. The result is a byte count and no terminator is
    // added: in code page 1252 the euro sign gives one byte, in code page 932 a kana such as
    // U+3042 gives two.
    std::size_t CharToAnsi(const char16_t* units, std::size_t count, char* out,
                           std::size_t outSize) override {
        wchar_t wide[2] = {};
        for (std::size_t i = 0; i < count && i < 2; ++i) wide[i] = static_cast<wchar_t>(units[i]);
        const int n = ::WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(count < 2 ? count : 2), out,
                                            static_cast<int>(outSize), nullptr, nullptr);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

  private:
    // Clears what the previous operation left, so one record can serve many in turn; it must not
    // run while one is under way. hEvent is kept, as ReadFile and WriteFile reset that event
    // themselves when they start.
    static void Prepare(HidOverlapped& record) {
        record.Internal = 0;
        record.InternalHigh = 0;
        record.Offset = 0;
        record.OffsetHigh = 0;
    }

    // The request is complete, so the count is already in the record and no wait is asked for.
    static HidIoStart Finished(HANDLE device, HidOverlapped& record, std::uint32_t& bytes) {
        DWORD moved = 0;
        ::GetOverlappedResult(device, AsOverlapped(record), &moved, FALSE);
        bytes = moved;
        return HidIoStart::Done;
    }

    // ReadFile and WriteFile report a request that is merely under way as a failure with
    // ERROR_IO_PENDING. That case is split off here and leaves lastError untouched.
    static HidIoStart Started(std::uint32_t& lastError) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_IO_PENDING) return HidIoStart::Pending;
        lastError = error;
        return HidIoStart::Failed;
    }
};

}  // namespace

// The object has no data of its own, and creating it loads no DLL; that happens in Api() when a
// method first needs one. hid_primitives_installed.cpp defines the same function for native
// builds, so a program can link only one of the two.
HidPrimitives& HidSystemPrimitives() {
    static Win32HidPrimitives primitives;
    return primitives;
}
