// Native builds have no HID class driver: the Windows HID path reaches whatever primitives a test
// installs, and a system without any HID interface until then.
#include "hid/win32/hid_primitives.h"

namespace {

// Answers the HID layer as a system without HID devices would, until a test installs its own
// primitives. HidSystemPrimitives picks the target on each call: the installed object, or the
// fallback of this class while the pointer is null. The fallback holds no state; its calls report
// no interface, no handle or a plain failure, so a walk over the interfaces ends at index 0.
class NoHidInterfaces final : public HidPrimitives {
  public:
    HidEnumResult GetInterfacePath(std::uint32_t, std::u16string&) override {
        return HidEnumResult::NoInterface;
    }
    HANDLE OpenPath(const char16_t*, bool, std::uint32_t& lastError) override {
        lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    bool GetAttributes(HANDLE, std::uint16_t&, std::uint16_t&) override { return false; }
    bool GetSerialNumberString(HANDLE, char16_t*, std::uint32_t) override { return false; }
    HidCapsResult GetCaps(HANDLE, std::uint16_t&, std::uint16_t&) override {
        return HidCapsResult::NoPreparsedData;
    }
    bool GetOsVersion(HidOsVersion&) override { return false; }
    bool SetNumInputBuffers(HANDLE, std::uint32_t) override { return false; }
    bool FlushQueue(HANDLE, std::uint32_t& lastError) override {
        lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    HANDLE CreateAutoEvent() override { return nullptr; }
    bool ResetEvent(HANDLE) override { return false; }
    bool CloseHandle(HANDLE) override { return false; }
    HidIoStart StartRead(HANDLE, std::uint8_t*, std::uint32_t, HidOverlapped&, std::uint32_t&,
                         std::uint32_t& lastError) override {
        lastError = ERROR_INVALID_HANDLE;
        return HidIoStart::Failed;
    }
    HidIoStart StartWrite(HANDLE, const std::uint8_t*, std::uint32_t, HidOverlapped&, std::uint32_t&,
                          std::uint32_t& lastError) override {
        lastError = ERROR_INVALID_HANDLE;
        return HidIoStart::Failed;
    }
    HidWaitResult WaitEvent(HANDLE, std::uint32_t) override { return HidWaitResult::Failed; }
    bool GetOverlappedResult(HANDLE, HidOverlapped&, std::uint32_t&) override { return false; }
    void CancelAndWait(HANDLE, HidOverlapped&) override {}
    // The conversion needs no device, so it still answers: a single '?' whatever the character,
    // without a terminator, or 0 when there is no room for that byte.
    std::size_t CharToAnsi(const char16_t*, std::size_t, char* out, std::size_t outSize) override {
        if (outSize == 0) return 0;
        out[0] = '?';
        return 1;
    }
};

NoHidInterfaces g_noHid;
// Not owned: the caller of HidInstallPrimitives keeps the object alive while it is installed.
HidPrimitives* g_pInstalled = nullptr;

}  // namespace

HidPrimitives& HidSystemPrimitives() {
    return g_pInstalled != nullptr ? *g_pInstalled : g_noHid;
}

// Passing null brings the fallback back. The pointer has no lock, so a swap must not overlap HID
// calls on another thread.
void HidInstallPrimitives(HidPrimitives* primitives) {
    g_pInstalled = primitives;
}
