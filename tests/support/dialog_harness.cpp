/*
 * Gives a dialog test its own working and lock folders and resets the state that outlives a single
 * test: the desktop, the log counter, the NVAPI table and the DeviceLink instance. StartProgram
 * then installs the test's table and runs the application object. Since that run is modal, user
 * actions have to be queued before it is called.
 */
#include "dialog_harness.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/resource.h"
#include "app/tessik_app.h"
#include "app/tessik_dlg.h"
#include "link/device_link.h"
#include "link/device_lock.h"

// The test program's one application object, as Drevik.exe has its own: it exists before any test
// constructs a dialog.
CTessikApp theApp;

void DialogHarness::SetUp() {
    desktop().Reset();
    desktop().DefineTemplate(IDD_TESSIK_DIALOG,
                             {{IDC_STATIC_STATUS, L"静态", false}, {IDC_BUTTON_UPDATE, L"Update", true}});
    // This must be a writable array, because mkdtemp replaces the X characters in place and
    // returns a pointer to the same buffer.
    char pattern[] = "/tmp/drevik-test-XXXXXX";
    m_dir = mkdtemp(pattern);
    desktop().SetWorkingDirectory(m_dir);
    char lockPattern[] = "/tmp/drevik-locks-XXXXXX";
    m_lockDir = mkdtemp(lockPattern);
    NamedLockInstallFolder(m_lockDir);
    g_nLogBomCount = 0;
    DeviceLink::DiscardInstanceForTests();
}

void DialogHarness::TearDown() {
    DeviceLink::DiscardInstanceForTests();
    NvapiInstallTable(NvapiFailingTable());
    std::error_code ignored;
    // A test may have taken rights away from the folder, which would keep remove_all from emptying
    // it. The error code stops a failed cleanup from throwing.
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(m_dir, ignored);
    NamedLockInstallFolder("");
    std::filesystem::remove_all(m_lockDir, ignored);
}

void DialogHarness::StartProgram(const NvapiTable& nvapi) {
    NvapiInstallTable(nvapi);
    g_nLogBomCount = 0;  // a new process
    // Dropped after the table is installed, so that the program does not go on with a link made
    // earlier.
    DeviceLink::DiscardInstanceForTests();
    AfxGetApp()->InitInstance();
}

std::vector<std::uint8_t> DialogHarness::ReadFileBytes(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void DialogHarness::WriteFileBytes(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each character becomes its own byte followed by zero, so "A" gives 41 00. This holds for ASCII
// alone.
std::vector<std::uint8_t> Utf16Le(const std::string& ascii) {
    std::vector<std::uint8_t> out;
    for (char c : ascii) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}
