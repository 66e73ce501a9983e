/*
 * Runs the framework's dialogs, message boxes, files and clock against one shared Desktop object
 * instead of a real screen. The free functions and the CDialog methods forward to Desktop::Get(),
 * which holds both the prepared scene and the record of what happened. DoModal leads to RunModal,
 * which loads the template's texts, calls OnInitDialog and lets Play feed queued actions to the
 * dialog until EndDialog sets m_ended. File data goes through the host's own calls, while sharing
 * and free space are tracked in the Desktop. A dialog's template must be defined before DoModal.
 */
#include "framework/headless/desktop.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "framework/app.h"
#include "framework/backend.h"
#include "framework/clock.h"
#include "framework/dialog.h"
#include "framework/file.h"
#include "framework/guard.h"
#include "framework/text.h"

// Only the address counts: RunModal attaches a static instance so that the dialog has a non-null
// window while it is open.
struct FwWindow {
    int unused;
};
struct FwDC {
    int unused;
};
struct FwIcon {
    UINT id;
};

namespace headless {

constexpr UINT kEmLimitText = 0x00C5;

namespace {

// Takes the sequence length from the UTF-8 lead byte and folds in six bits from each byte after
// it: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9. Nothing is validated, so a stray
// continuation byte comes out as its own value. Each code point becomes one wchar_t, which relies
// on the 32-bit wchar_t of Linux.
std::wstring Widen(const std::string& narrow) {
    std::wstring out;
    for (std::size_t i = 0; i < narrow.size();) {
        auto c = static_cast<unsigned char>(narrow[i]);
        std::uint32_t cp = c;
        int more = 0;
        if (c >= 0xF0) {
            cp = c & 0x07;
            more = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            more = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            more = 1;
        }
        ++i;
        // The second bound stops a sequence cut off by the end of the string from reading past it.
        for (int k = 0; k < more && i < narrow.size(); ++k, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(narrow[i]) & 0x3F);
        out += static_cast<wchar_t>(cp);
    }
    return out;
}
}  // namespace

Desktop& Desktop::Get() {
    static Desktop desktop;
    return desktop;
}

// m_templates is the one member left as it is, so templates defined once serve later runs too. A
// time taken on by AdoptTime lies outside the Desktop and is not reset either.
void Desktop::Reset() {
    m_exeName = L"Drevik";
    m_workingDir.clear();
    m_actions.clear();
    m_fileAnswers.clear();
    m_heldByOthers.clear();
    m_openHere.clear();
    m_diskFree.reset();
    m_iconic = false;
    m_clientRect = CRect{0, 0, 256, 92};
    m_iconCx = 32;
    m_iconCy = 32;
    m_sleepHook = nullptr;
    m_recording = true;
    m_events.clear();
    m_boxes.clear();
    m_fileDialogs.clear();
    m_controls.clear();
    m_inModal = false;
    m_ended = false;
    m_shown = false;
    m_centred = false;
    m_result = 0;
    m_bigIcon = nullptr;
    m_smallIcon = nullptr;
    m_iconsDrawn.clear();
    m_iconErase = 0;
    m_defaultPaints = 0;
    m_lastDragIcon = nullptr;
    m_textLimits.clear();
    m_nowMicros = 0;
    m_sleptMicros = 0;
    m_busyScopes = 0;
    m_busyDepth = 0;
    m_iccSize = 0;
    m_iccClasses = 0;
}

// Template texts are missing here because RunModal stores them without an event, and so are texts
// set while recording is off.
std::vector<std::wstring> Desktop::TextsOf(int control) const {
    std::vector<std::wstring> texts;
    for (const Event& e : m_events)
        if (e.kind == Event::Text && e.control == control) texts.push_back(e.text);
    return texts;
}

std::wstring Desktop::ControlText(int control) const {
    auto it = m_controls.find(control);
    return it == m_controls.end() ? std::wstring() : it->second;
}

// The result is also the key of the sharing tables. The join is purely textual, so holding and
// opening a file must spell its path the same way.
std::string Desktop::Resolve(const std::string& path) const {
    if (!path.empty() && path[0] == '/') return path;
    std::string dir = m_workingDir;
    if (dir.empty()) {
        char cwd[4096];
        dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
    }
    return dir + "/" + path;
}

// A std::map never moves its nodes, so an id keeps the same handle for the life of the process and
// handles can be compared.
IconHandle Desktop::AppIcon(UINT id) {
    static std::map<UINT, FwIcon> icons;
    FwIcon& icon = icons[id];
    icon.id = id;
    return &icon;
}

void Desktop::Advance(std::uint64_t micros) {
    m_nowMicros += micros;
}

void Desktop::Sleep(std::uint32_t ms) {
    // Widened before multiplying: from 4294968 ms on, the product no longer fits 32 bits.
    m_nowMicros += std::uint64_t{ms} * 1000;
    m_sleptMicros += std::uint64_t{ms} * 1000;
    // Runs last, so the hook already sees the time at the end of the wait.
    if (m_sleepHook) m_sleepHook(ms);
}

// Stored twice: m_boxes keeps the caption and type, m_events keeps the box's place among the other
// events.
void Desktop::RecordBox(const std::wstring& caption, const std::wstring& text, UINT type) {
    m_boxes.push_back({caption, text, type, m_nowMicros});
    m_events.push_back({Event::Box, 0, text, m_nowMicros});
}

// False means cancelled, either because the queue is empty or because the next entry is nullopt,
// which is used up as well. path is written only on success, and then in resolved form.
bool Desktop::AnswerFileDialog(const FileDialogShown& shown, std::wstring& path) {
    m_fileDialogs.push_back(shown);
    m_events.push_back({Event::FileDialog, 0, shown.fileName, m_nowMicros});
    if (m_fileAnswers.empty()) return false;
    std::optional<std::wstring> answer = m_fileAnswers.front();
    m_fileAnswers.erase(m_fileAnswers.begin());
    if (!answer) return false;
    path = Widen(Resolve(fw::WideToUtf8(*answer)));
    return true;
}

// Returns -1 for an unknown template, otherwise the value given to EndDialog. The control texts
// and the end flag exist once per Desktop, so this serves one open dialog at a time.
std::intptr_t Desktop::RunModal(CDialog& dialog) {
    static FwWindow window;
    // As CreateDialogParam fails for a template the resources do not hold: no window, no OnInitDialog.
    if (m_templates.find(dialog.GetTemplateId()) == m_templates.end()) return -1;
    m_inModal = true;
    m_ended = false;
    m_result = 0;
    m_controls.clear();
    // Copies the texts, so changes made by the dialog do not reach the template and the next run
    // starts afresh.
    for (const ControlModel& c : m_templates[dialog.GetTemplateId()]) m_controls[c.id] = c.text;
    dialog.AttachWindow(&window);
    fw::RunGuarded([&] { dialog.OnInitDialog(); });
    // A dialog that ends itself in OnInitDialog is never shown: it takes no action from the queue
    // and records Ended without Shown.
    if (!m_ended) {
        m_centred = true;
        m_shown = true;
        m_events.push_back({Event::Shown, 0, L"", m_nowMicros});
        Play(dialog);
    }
    dialog.AttachWindow(nullptr);
    m_inModal = false;
    m_events.push_back({Event::Ended, 0, L"", m_nowMicros});
    return m_result;
}

void Desktop::Play(CDialog& dialog) {
    // Stays 0 if no control is a tab stop, and then Space does nothing. No action moves the focus
    // later.
    int focused = 0;
    for (const ControlModel& c : m_templates[dialog.GetTemplateId()])
        if (c.tabStop) {
            focused = c.id;
            break;
        }
    // Only EndDialog ends this loop. Once the queue is empty, a dialog that ignores IDCANCEL is
    // sent it again on every pass.
    while (!m_ended) {
        UserAction action{UserAction::Close, 0, nullptr};
        if (!m_actions.empty()) {
            // Copied and removed before it runs, because a handler or call may queue further
            // actions and so reallocate m_actions.
            action = m_actions.front();
            m_actions.erase(m_actions.begin());
        }
        switch (action.kind) {
            case UserAction::Click:
                fw::RunGuarded([&] { dialog.OnCommand(static_cast<UINT>(action.value), BN_CLICKED); });
                break;
            case UserAction::Key: {
                FwMessage msg{WM_KEYDOWN, static_cast<std::uintptr_t>(action.value), 0};
                bool consumed = false;
                fw::RunGuarded([&] { consumed = dialog.PreTranslateMessage(&msg) != FALSE; });
                // A key the dialog consumes must not also trigger the default command below.
                if (consumed) break;
                // The usual dialog keyboard handling.
                UINT command = 0;
                // Enter means IDOK whichever control has the focus; keys other than these three
                // leave command at 0 and send nothing.
                if (action.value == VK_RETURN) command = IDOK;
                if (action.value == VK_ESCAPE) command = IDCANCEL;
                if (action.value == VK_SPACE && focused != 0) command = static_cast<UINT>(focused);
                if (command != 0) fw::RunGuarded([&] { dialog.OnCommand(command, BN_CLICKED); });
                break;
            }
            case UserAction::Close:
                fw::RunGuarded([&] { dialog.OnCommand(IDCANCEL, BN_CLICKED); });
                break;
            case UserAction::Paint:
                fw::RunGuarded([&] { dialog.OnPaint(); });
                break;
            case UserAction::QueryDragIcon:
                m_lastDragIcon = dialog.OnQueryDragIcon();
                break;
            case UserAction::Call:
                if (action.call) action.call();
                break;
        }
    }
}

// Only marks the end: the handler that called it runs to completion, and Play stops at its next
// check. If it is called twice, the later result counts.
void Desktop::EndDialog(int result) {
    m_result = result;
    m_ended = true;
}

void Desktop::SetText(int control, const std::wstring& text) {
    m_controls[control] = text;
    if (m_recording) m_events.push_back({Event::Text, control, text, m_nowMicros});
}

// A control without an entry counts as empty. The comparison is made in place, without the copy
// that GetText returns.
bool Desktop::HasText(int control, const std::wstring& text) const {
    auto it = m_controls.find(control);
    return it == m_controls.end() ? text.empty() : it->second == text;
}

std::wstring Desktop::GetText(int control) const {
    return ControlText(control);
}

int Desktop::SystemMetric(int index) const {
    switch (index) {
        case SM_CXICON:
            return m_iconCx;
        case SM_CYICON:
            return m_iconCy;
        default:
            return 0;
    }
}

bool Desktop::FileInUse(const std::string& fullPath) const {
    if (m_heldByOthers.count(fullPath)) return true;
    auto it = m_openHere.find(fullPath);
    return it != m_openHere.end() && it->second > 0;
}

// A path without an entry is ignored, which happens when Reset cleared the table while the file
// was still open.
void Desktop::FileClosed(const std::string& fullPath) {
    auto it = m_openHere.find(fullPath);
    if (it != m_openHere.end() && --it->second <= 0) m_openHere.erase(it);
}

}  // namespace headless

using headless::Desktop;

// --- backend functions ------------------------------------------------------------------------------

namespace fw::backend {
int ShowMessageBox(const std::wstring& caption, const std::wstring& text, UINT type) {
    Desktop::Get().RecordBox(caption, text, type);
    return IDOK;
}
std::wstring ExecutableBaseName() {
    return Desktop::Get().ExecutableName();
}
IconHandle LoadAppIcon(UINT id) {
    return Desktop::Get().AppIcon(id);
}
BOOL InitCommonControls(std::uint32_t size, std::uint32_t classes) {
    Desktop::Get().RecordCommonControls(size, classes);
    return TRUE;
}
}  // namespace fw::backend

namespace {
// A thread that adopted a time keeps its own (see clock.h); the desktop's clock is its main thread's.
thread_local bool t_bOwnTime = false;
// Used only while t_bOwnTime is set.
thread_local std::uint64_t t_ownMicros = 0;
}  // namespace

namespace fw {
// A wait on a thread's own time bypasses the Desktop: it calls no sleep hook and does not add to
// the total slept.
void SleepMs(std::uint32_t ms) {
    if (t_bOwnTime) {
        t_ownMicros += std::uint64_t{ms} * 1000;
        return;
    }
    Desktop::Get().Sleep(ms);
}
std::uint64_t NowMicros() {
    return t_bOwnTime ? t_ownMicros : Desktop::Get().NowMicros();
}
// Nothing to switch on, since time is already virtual in this backend.
void UseVirtualTime() {}
void AdvanceTime(std::uint64_t micros) {
    if (t_bOwnTime) {
        t_ownMicros += micros;
        return;
    }
    Desktop::Get().Advance(micros);
}
// Nothing here clears the flag, so the thread keeps its own time until it ends; a further call
// only sets a new value.
void AdoptTime(std::uint64_t micros) {
    t_bOwnTime = true;
    t_ownMicros = micros;
}
BusyScope::BusyScope() {
    Desktop::Get().EnterBusy();
}
BusyScope::~BusyScope() {
    Desktop::Get().LeaveBusy();
}
int GetSystemMetrics(int index) {
    return Desktop::Get().SystemMetric(index);
}

bool ShowFileDialog(const CFileDialog& dialog, std::wstring& path) {
    // Initialised by position, so the order must match the fields of FileDialogShown.
    headless::FileDialogShown shown{dialog.m_bOpenFileDialog != FALSE,
                                    dialog.m_strDefExt,
                                    dialog.m_strFileName,
                                    dialog.m_dwFlags,
                                    dialog.m_strFilter,
                                    dialog.m_pParent != nullptr};
    return Desktop::Get().AnswerFileDialog(shown, path);
}

namespace {
// The file methods use 0 for success, so every errno must map to a non-zero Windows code,
// including those not listed.
long OsErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        default:
            return 1117;  // ERROR_IO_DEVICE
    }
}

// Owns the descriptor and one count in the Desktop's table of open files. Each method returns 0 or
// a Windows error code, and the out parameters are written only on success.
class HeadlessFile : public FwOsFile {
  public:
    HeadlessFile(int fd, std::string fullPath) : m_fd(fd), m_fullPath(std::move(fullPath)) {}
    ~HeadlessFile() override { Close(); }

    long Length(std::uint64_t& length) override {
        struct stat st {};
        if (fstat(m_fd, &st) != 0) return OsErrorFromErrno(errno);
        length = static_cast<std::uint64_t>(st.st_size);
        return 0;
    }
    long Seek(std::int64_t offset, int from, std::uint64_t& position) override {
        // An origin other than begin or current counts as the end of the file.
        int whence = from == CFile::begin ? SEEK_SET : from == CFile::current ? SEEK_CUR : SEEK_END;
        off_t at = lseek(m_fd, static_cast<off_t>(offset), whence);
        if (at < 0) return 131;  // ERROR_NEGATIVE_SEEK
        position = static_cast<std::uint64_t>(at);
        return 0;
    }
    long Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
        ssize_t n = ::read(m_fd, buffer, count);
        if (n < 0) return OsErrorFromErrno(errno);
        // Zero with a success code means the end of the file.
        done = static_cast<std::uint32_t>(n);
        return 0;
    }
    // A full disk shows as a short count, not as an error. With 100 bytes free, a write of 512
    // stores 100, sets done to 100, leaves 0 free and returns 0; the next write stores nothing and
    // also returns 0. Callers must compare done with count. Overwritten bytes use up the limit
    // just as appended ones do.
    long Write(const void* buffer, std::uint32_t count, std::uint32_t& done) override {
        std::optional<std::uint64_t>& free = Desktop::Get().DiskFree();
        std::uint32_t allowed = count;
        if (free && *free < count) allowed = static_cast<std::uint32_t>(*free);
        ssize_t n = allowed ? ::write(m_fd, buffer, allowed) : 0;
        if (n < 0) return OsErrorFromErrno(errno);
        done = static_cast<std::uint32_t>(n);
        // Cannot wrap below zero, because done is at most allowed, which is at most *free.
        if (free) *free -= done;
        return 0;
    }
    long Close() override {
        // Makes a second call harmless: the destructor after an explicit Close neither closes a
        // reused descriptor nor lowers the open count again.
        if (m_fd < 0) return 0;
        int rc = ::close(m_fd);
        m_fd = -1;
        Desktop::Get().FileClosed(m_fullPath);
        return rc == 0 ? 0 : OsErrorFromErrno(errno);
    }

  private:
    int m_fd;
    std::string m_fullPath;
};
}  // namespace

// All refusals are decided before ::open, because O_TRUNC would already have emptied a file that
// is held or read-only. fullPath is set only on success; osError is set on every return.
std::unique_ptr<FwOsFile> OpenOsFile(const std::wstring& path, UINT openFlags, std::wstring& fullPath,
                                     long& osError) {
    Desktop& desktop = Desktop::Get();
    std::string full = desktop.Resolve(fw::WideToUtf8(path));
    // The access mode is a number in the low two bits, not a set of flags, so it is masked and
    // compared as a whole.
    const UINT access = openFlags & 3;
    const bool wantsWrite = access == CFile::modeWrite || access == CFile::modeReadWrite;
    const bool create = (openFlags & CFile::modeCreate) != 0;
    const bool truncate = create && (openFlags & CFile::modeNoTruncate) == 0;

    struct stat st {};
    const bool exists = stat(full.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        osError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // Only share modes that exclude others are used by this program; any open conflicts with them.
    if (desktop.FileInUse(full)) {
        osError = ERROR_SHARING_VIOLATION;
        return nullptr;
    }
    // The read-only attribute: a file without write bits refuses write access, even to root.
    if (exists && wantsWrite && (st.st_mode & 0222) == 0) {
        osError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    if (!exists && !create) {
        struct stat dir {};
        // Resolve guarantees a slash. For /tmp/x/a.bin this checks /tmp/x, to tell a missing file
        // from a missing folder.
        std::string folder = full.substr(0, full.find_last_of('/'));
        osError = stat(folder.c_str(), &dir) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    int flags = access == CFile::modeRead ? O_RDONLY : access == CFile::modeWrite ? O_WRONLY : O_RDWR;
    if (create) flags |= O_CREAT;
    if (truncate) flags |= O_TRUNC;
    int fd = ::open(full.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        osError = OsErrorFromErrno(errno);
        return nullptr;
    }
    // Counted only after the open succeeded; HeadlessFile::Close takes the count back. Counting a
    // failed open would leave the file in use with nothing to release it.
    desktop.FileOpened(full);
    fullPath = headless::Widen(full);
    osError = 0;
    return std::make_unique<HeadlessFile>(fd, full);
}
}  // namespace fw

// --- CDialog, backend half ---------------------------------------------------------------------------

std::intptr_t CDialog::DoModal() {
    return Desktop::Get().RunModal(*this);
}
void CDialog::EndDialog(int nResult) {
    Desktop::Get().EndDialog(nResult);
}

IconHandle CDialog::SetIcon(IconHandle hIcon, BOOL bBigIcon) {
    Desktop& desktop = Desktop::Get();
    // Read before the new icon replaces it, since the caller is given the old handle.
    IconHandle previous = bBigIcon ? desktop.BigIcon() : desktop.SmallIcon();
    desktop.SetIcon(hIcon, bBigIcon != FALSE);
    return previous;
}

BOOL CDialog::IsIconic() const {
    return Desktop::Get().Iconic() ? TRUE : FALSE;
}
void CDialog::GetClientRect(CRect* rect) const {
    *rect = Desktop::Get().ClientRect();
}

std::intptr_t CDialog::SendMessage(UINT message, std::uintptr_t, std::intptr_t) {
    if (message == WM_ICONERASEBKGND) Desktop::Get().RecordIconErase();
    return 0;
}

void CDialog::SetDlgItemText(int nID, const std::wstring& text) {
    Desktop::Get().SetText(nID, text);
}
std::wstring CDialog::GetDlgItemText(int nID) const {
    return Desktop::Get().GetText(nID);
}
BOOL CDialog::IsDlgItemText(int nID, const std::wstring& text) const {
    return Desktop::Get().HasText(nID, text) ? TRUE : FALSE;
}

// For this message wParam carries the limit; other messages are dropped and also answered with 0.
std::intptr_t CDialog::SendDlgItemMessage(int nID, UINT message, std::uintptr_t wParam, std::intptr_t) {
    if (message == headless::kEmLimitText) Desktop::Get().RecordTextLimit(nID, wParam);
    return 0;
}

BOOL CDialog::PreTranslateMessage(FwMessage*) {
    return FALSE;
}
// Reached when a dialog does not override OnPaint or calls this base version, so the count tells
// default painting from custom drawing.
void CDialog::OnPaint() {
    Desktop::Get().RecordDefaultPaint();
}

CPaintDC::CPaintDC(CDialog* dialog) : m_pDialog(dialog) {
    // All paint contexts share this one handle, which only has to be non-null; DrawIcon records
    // the call and draws nothing.
    static FwDC dc;
    m_hDC = &dc;
}
CPaintDC::~CPaintDC() = default;

BOOL CPaintDC::DrawIcon(int x, int y, IconHandle icon) {
    Desktop::Get().RecordIconDrawn(x, y, icon);
    return TRUE;
}
