// The system DLL loader: the system folder only, and on a Windows that does not know the system-folder-only
// search, the full path of the system folder, never a bare name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/system_dll.h"

namespace {

// Windows as the loader sees it: which flags it knows, which DLLs the system folder holds, and every call.
class FakeWindows final : public fw::SystemDllCalls {
  public:
    // One load attempt as the loader made it, kept so that tests can check its name, flags and
    // order.
    struct Call {
        std::wstring fileName;
        std::uint32_t flags;
    };

    bool knowsSearchFlag = true;  // false: Windows 7 without KB2533623
    std::wstring systemFolder = L"C:\\Windows\\system32";
    std::vector<std::wstring> inSystemFolder{L"hid.dll", L"nvapi64.dll"};
    std::vector<Call> calls;

    void* LoadLibraryEx(const std::wstring& fileName, std::uint32_t flags, std::uint32_t& error) override {
        // Recorded before the outcome is decided, so refused and failed attempts count too.
        calls.push_back({fileName, flags});
        // An unknown flag is refused with its own error, whatever the DLL. That sets it apart from
        // a missing DLL: the tests expect a second attempt after this error and none after
        // kErrorModNotFound.
        if ((flags & fw::DLL_LOAD_SEARCH_SYSTEM32) != 0 && !knowsSearchFlag) {
            error = fw::DLL_ERROR_INVALID_PARAMETER;
            return nullptr;
        }
        const std::wstring prefix = systemFolder + L"\\";
        for (const std::wstring& dll : inSystemFolder) {
            const bool bySearch = (flags & fw::DLL_LOAD_SEARCH_SYSTEM32) != 0 && fileName == dll;
            // A bare name matches only with the search flag, a full path with any flags the fake
            // accepts. A bare name without the flag therefore finds nothing, even for a DLL on the
            // list.
            if (bySearch || fileName == prefix + dll) return &m_module;
        }
        error = kErrorModNotFound;
        return nullptr;
    }
    std::wstring SystemDirectory() override { return systemFolder; }

    void* Module() { return &m_module; }
    static constexpr std::uint32_t kErrorModNotFound = 126;

  private:
    // Only its address matters: it stands for the module handle, not null and different for each
    // fake.
    int m_module = 0;
};

TEST(SystemDll, LoadsWithTheSystemFolderOnlySearch) {
    FakeWindows windows;
    EXPECT_EQ(fw::LoadSystemDll(windows, L"hid.dll"), windows.Module());
    // ASSERT, because the lines below index into calls.
    ASSERT_EQ(windows.calls.size(), 1u);
    EXPECT_EQ(windows.calls[0].fileName, L"hid.dll");
    EXPECT_EQ(windows.calls[0].flags, fw::DLL_LOAD_SEARCH_SYSTEM32);
}

TEST(SystemDll, WithoutTheSearchFlagFallsBackToTheFullPathOfTheSystemFolder) {
    FakeWindows windows;
    windows.knowsSearchFlag = false;
    EXPECT_EQ(fw::LoadSystemDll(windows, L"nvapi64.dll"), windows.Module());
    ASSERT_EQ(windows.calls.size(), 2u);
    // calls[0] is the refused search by flag; the fallback is the second attempt.
    EXPECT_EQ(windows.calls[1].fileName, L"C:\\Windows\\system32\\nvapi64.dll");
    EXPECT_EQ(windows.calls[1].flags, fw::DLL_LOAD_WITH_ALTERED_SEARCH_PATH);
}

TEST(SystemDll, NeverHandsABareNameToTheOrdinarySearch) {
    struct Case {
        const char* name;
        bool knowsSearchFlag;
        std::wstring systemFolder;
        const wchar_t* dll;
        bool loaded;
        std::size_t calls;
    };
    // With the flag unknown, the refused search and the full path make two calls. Without a system
    // folder there is no path to build, so the refused search stays the only one.
    const Case cases[] = {
        {"missing DLL, flag known: no second try", true, L"C:\\Windows\\system32", L"winmm.dll", false, 1},
        {"missing DLL, flag unknown", false, L"C:\\Windows\\system32", L"winmm.dll", false, 2},
        {"no system folder to be had", false, L"", L"hid.dll", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindows windows;
        windows.knowsSearchFlag = c.knowsSearchFlag;
        windows.systemFolder = c.systemFolder;
        EXPECT_EQ(fw::LoadSystemDll(windows, c.dll) != nullptr, c.loaded);
        EXPECT_EQ(windows.calls.size(), c.calls);
        for (const FakeWindows::Call& call : windows.calls) {
            // Compared whole, so the flag combined with any other does not pass as the
            // system-folder-only search.
            const bool systemFolderOnly = call.flags == fw::DLL_LOAD_SEARCH_SYSTEM32;
            const bool fullPath = call.fileName.find(L'\\') != std::wstring::npos;
            EXPECT_TRUE(systemFolderOnly || fullPath) << "a bare name without the system-folder-only search";
        }
    }
}

TEST(SystemDll, AFolderWithATrailingSeparatorGetsNoSecondOne) {
    FakeWindows windows;
    windows.knowsSearchFlag = false;
    windows.systemFolder = L"C:\\Windows\\system32\\";
    // The result is not checked: the fake adds its own separator to the folder, so its prefix ends
    // in two and the correct path matches no DLL. Only the recorded path counts here.
    fw::LoadSystemDll(windows, L"hid.dll");
    ASSERT_EQ(windows.calls.size(), 2u);
    EXPECT_EQ(windows.calls[1].fileName, L"C:\\Windows\\system32\\hid.dll");
}

}  // namespace
