/*
 * Finds another process's windows by process id and reads their class, text, control id and
 * position from outside. The find functions filter the fresh lists that TopLevelWindows and
 * Children build on each call; no result is kept between calls, so a handle may already be gone
 * when it is used. A message box's icon is identified by pixels: the control is captured from the
 * screen and compared with the standard icons rendered at the same size. DescribeWindows writes
 * the same window lists out as JSON.
 */
#include <windows.h>

#include "ui.h"

#include <cstdio>
#include <cstdlib>

#include "json_line.h"

namespace ui {

std::wstring ClassOf(HWND hwnd) {
    wchar_t buf[256] = {};
    GetClassNameW(hwnd, buf, 256);
    return buf;
}

std::wstring TextOf(HWND hwnd) {
    // Holds 1023 characters and the terminator; longer text is cut. The zeroed buffer yields an
    // empty string when nothing is written.
    wchar_t buf[1024] = {};
    InternalGetWindowText(hwnd, buf, 1024);
    return buf;
}

std::wstring EditTextOf(HWND hwnd) {
    wchar_t buf[1024] = {};
    DWORD_PTR result = 0;
    // A hung or slow owner costs at most about 2 seconds here. The failure is not reported: the
    // caller gets whatever the buffer holds, normally an empty string, which looks the same as an
    // empty edit control.
    SendMessageTimeoutW(hwnd, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000,
                        &result);
    return buf;
}

int IdOf(HWND hwnd) {
    // Keeps the low 16 bits, so an id of -1 comes out as 0xFFFF and equals kBoxTextId.
    return GetDlgCtrlID(hwnd) & 0xFFFF;
}

namespace {

// Carries the wanted process id into the EnumWindows callback and the matches back out.
struct EnumState {
    DWORD pid;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectTopLevel(HWND hwnd, LPARAM param) {
    auto* state = reinterpret_cast<EnumState*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == state->pid) state->found.push_back(hwnd);
    // Returning FALSE would end the enumeration at this window, so TRUE is returned for matches
    // and others alike.
    return TRUE;
}

}  // namespace

std::vector<HWND> TopLevelWindows(DWORD pid) {
    EnumState state{pid, {}};
    EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&state));
    return state.found;
}

std::vector<HWND> Children(HWND parent) {
    std::vector<HWND> out;
    // GW_CHILD gives the child at the top of the z-order and GW_HWNDNEXT the sibling below it, so
    // the walk never goes down into grandchildren.
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        out.push_back(child);
    }
    return out;
}

HWND ChildByClassAndId(HWND parent, const wchar_t* cls, int id) {
    for (HWND child : Children(parent)) {
        // Window class names are case-insensitive in Windows, hence _wcsicmp. Ids can repeat among
        // siblings, so the class has to match as well.
        if (IdOf(child) == id && _wcsicmp(ClassOf(child).c_str(), cls) == 0) return child;
    }
    return nullptr;
}

HWND ChildByClass(HWND parent, const wchar_t* cls) {
    for (HWND child : Children(parent)) {
        if (_wcsicmp(ClassOf(child).c_str(), cls) == 0) return child;
    }
    return nullptr;
}

bool IsDialogClass(HWND hwnd) {
    // The system's own class for dialogs; message boxes have it too, so this alone does not tell
    // them apart.
    return ClassOf(hwnd) == L"#32770";
}

bool IsMessageBox(HWND hwnd) {
    return IsDialogClass(hwnd) && ChildByClassAndId(hwnd, L"Static", kBoxTextId) != nullptr;
}

HWND FindMainDialog(DWORD pid, const std::wstring& caption) {
    for (HWND hwnd : TopLevelWindows(pid)) {
        // Visibility is not checked here, unlike in the two searches below: a main dialog that is
        // still hidden is found too. The caption must match exactly.
        if (IsDialogClass(hwnd) && TextOf(hwnd) == caption) return hwnd;
    }
    return nullptr;
}

HWND FindMessageBox(DWORD pid) {
    for (HWND hwnd : TopLevelWindows(pid)) {
        if (IsWindowVisible(hwnd) && IsMessageBox(hwnd)) return hwnd;
    }
    return nullptr;
}

HWND FindOtherDialog(DWORD pid, HWND mainDialog) {
    for (HWND hwnd : TopLevelWindows(pid)) {
        // A message box is also of the dialog class, so it has to be ruled out explicitly, as does
        // the main dialog.
        if (hwnd != mainDialog && IsWindowVisible(hwnd) && IsDialogClass(hwnd) && !IsMessageBox(hwnd)) {
            return hwnd;
        }
    }
    return nullptr;
}

ScreenRect RectOf(HWND hwnd) {
    ScreenRect r;
    // `ok` lets the caller tell a window that has gone from one with a real rectangle.
    r.ok = GetWindowRect(hwnd, &r.rc) != FALSE;
    return r;
}

namespace {

// A 32-bit top-down bitmap selected into a memory context compatible with the screen; the pixels are
// read through `bits` until the canvas goes.
class Canvas {
  public:
    Canvas(int width, int height) : m_screen(GetDC(nullptr)), m_mem(CreateCompatibleDC(m_screen)) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = width;
        // A negative height makes the rows run top-down, so the first element of the bits is the
        // top left pixel.
        bi.bmiHeader.biHeight = -height;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        // The pixel memory belongs to the bitmap and goes with it. On failure `bits` stays null,
        // which Pixels turns into an empty vector.
        m_bitmap = CreateDIBSection(m_mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        m_old = SelectObject(m_mem, m_bitmap);
        m_bits = static_cast<DWORD*>(bits);
        m_count = static_cast<size_t>(width) * static_cast<size_t>(height);
    }
    ~Canvas() {
        // The bitmap must be out of the context before it is deleted, so the original object goes
        // back first. The screen context came from GetDC and is released, not deleted.
        SelectObject(m_mem, m_old);
        DeleteObject(m_bitmap);
        DeleteDC(m_mem);
        ReleaseDC(nullptr, m_screen);
    }
    // A copy would free the same GDI handles a second time.
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    HDC Screen() const { return m_screen; }
    HDC Dc() const { return m_mem; }
    DWORD* Bits() const { return m_bits; }
    std::vector<DWORD> Pixels() const {
        // GDI may batch drawing calls; without the flush, the memory could be read before the last
        // drawing has reached it.
        GdiFlush();
        return m_bits ? std::vector<DWORD>(m_bits, m_bits + m_count) : std::vector<DWORD>();
    }

  private:
    // Must stay declared before m_mem, whose initializer uses it.
    HDC m_screen;
    HDC m_mem;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_old = nullptr;
    DWORD* m_bits = nullptr;
    size_t m_count = 0;
};

// The control's pixels as they are on the screen, 32 bits each.
std::vector<DWORD> CapturePixels(HWND hwnd, int& width, int& height) {
    RECT rc{};
    if (!GetWindowRect(hwnd, &rc)) return {};
    width = rc.right - rc.left;
    height = rc.bottom - rc.top;
    if (width <= 0 || height <= 0) return {};
    Canvas canvas(width, height);
    // The source is the screen itself, so anything covering the control is captured with it.
    BitBlt(canvas.Dc(), 0, 0, width, height, canvas.Screen(), rc.left, rc.top, SRCCOPY);
    return canvas.Pixels();
}

// `icon` drawn as a static control draws it, over `background`.
std::vector<DWORD> RenderIcon(HICON icon, int width, int height, DWORD background) {
    Canvas canvas(width, height);
    if (canvas.Bits() == nullptr) return {};
    // The transparent parts of the icon leave these pixels as they are, so the background has to
    // be in place before drawing.
    for (int i = 0; i < width * height; ++i) canvas.Bits()[i] = background;
    DrawIconEx(canvas.Dc(), 0, 0, icon, width, height, 0, nullptr, DI_NORMAL);
    return canvas.Pixels();
}

// Counts differing pixels, not how far they differ. A pixel counts once if any of its three colour
// bytes is more than 48 apart: 0xFF against 0xCF (48) passes, 0xFF against 0xCE (49) counts. The
// unused top byte is ignored.
int Distance(const std::vector<DWORD>& a, const std::vector<DWORD>& b) {
    int differing = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        for (int shift = 0; shift < 24; shift += 8) {
            const int ca = static_cast<int>((a[i] >> shift) & 0xFF);
            const int cb = static_cast<int>((b[i] >> shift) & 0xFF);
            if (std::abs(ca - cb) > 48) {
                ++differing;
                break;
            }
        }
    }
    return differing;
}

}  // namespace

std::string MessageBoxIcon(HWND box, std::string& detail) {
    HWND iconControl = nullptr;
    for (HWND child : Children(box)) {
        // The kind of static control is a value in the low style bits, not a flag, so it is masked
        // out and compared whole.
        if (ClassOf(child) == L"Static" && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
            IsWindowVisible(child)) {
            iconControl = child;
        }
    }
    if (!iconControl) return "none";

    // The icon handle belongs to the other process, so compare what the screen shows with the system's
    // icons drawn here the same way.
    int width = 0;
    int height = 0;
    const std::vector<DWORD> shown = CapturePixels(iconControl, width, height);
    if (shown.empty()) return "unknown";
    struct Candidate {
        const char* name;
        LPCWSTR id;
    };
    const Candidate candidates[] = {{"error", IDI_ERROR},
                                    {"warning", IDI_WARNING},
                                    {"information", IDI_INFORMATION},
                                    {"question", IDI_QUESTION}};
    const char* best = "unknown";
    // The largest distance possible, so a candidate must agree in at least one pixel to win. For a
    // 32 by 32 control this is 1024, and the limit after the loop is 102.
    int bestDistance = width * height;
    // Cleared only here: the early returns above leave the caller's `detail` as it was.
    detail.clear();
    for (const Candidate& c : candidates) {
        // With a null module these are shared system icons, which must not be destroyed.
        HICON icon = LoadIconW(nullptr, c.id);
        // The top left pixel of the capture stands for the dialog's background, which relies on
        // the icon being transparent in that corner.
        const int d = Distance(shown, RenderIcon(icon, width, height, shown[0]));
        if (!detail.empty()) detail += ' ';
        detail += std::string(c.name) + '=' + std::to_string(d);
        if (d < bestDistance) {
            bestDistance = d;
            best = c.name;
        }
    }
    // Another icon, or none drawn yet, leaves many pixels apart from every candidate.
    if (bestDistance > width * height / 10) return "unknown";
    return best;
}

std::string DescribeWindows(DWORD pid) {
    std::string out = "[";
    for (HWND top : TopLevelWindows(pid)) {
        RECT rc{};
        GetWindowRect(top, &rc);
        // Anything beyond the opening bracket means a window has already been written.
        if (out.size() > 1) out += ',';
        out += "{\"class\":" + JsonString(ClassOf(top)) + ",\"text\":" + JsonString(TextOf(top)) +
               ",\"visible\":" + (IsWindowVisible(top) ? "true" : "false") + ",\"rect\":[" +
               std::to_string(rc.left) + ',' + std::to_string(rc.top) + ',' + std::to_string(rc.right) + ',' +
               std::to_string(rc.bottom) + "],\"children\":[";
        // The length of `out` cannot show whether a child came before, so each window's list needs
        // its own flag.
        bool first = true;
        for (HWND child : Children(top)) {
            if (!first) out += ',';
            first = false;
            out += "{\"class\":" + JsonString(ClassOf(child)) + ",\"id\":" + std::to_string(IdOf(child)) +
                   ",\"text\":" + JsonString(TextOf(child)) +
                   ",\"visible\":" + (IsWindowVisible(child) ? "true" : "false") + "}";
        }
        out += "]}";
    }
    return out + "]";
}

}  // namespace ui
