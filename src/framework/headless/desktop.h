// The headless desktop: the test backend of the framework. It stands in for the screen, the user and the
// file system's sharing rules, and records what a person would have seen.
//
// Contract
// - Time is virtual: fw::SleepMs advances it by exactly the wait and returns at once.
// - A dialog's DoModal runs OnInitDialog under the guard, centres and shows the dialog, then plays the
//   queued user actions one by one (each under the guard) until the dialog ends. With no action left and
//   the dialog still open, the user closes it with the close box.
// - Message boxes are recorded and answered with OK. File dialogs are recorded and answered from the queue
//   (no answer left: cancelled).
// - Files are real files; relative names resolve against the working directory set here. Windows rules the
//   host lacks are modelled: a file whose write bits are all clear is read-only (as the read-only attribute
//   is, even for root), a file held by another process or opened without sharing cannot be opened again
//   (sharing violation), and a disk-free limit turns writes past it into short writes (disk full).
// Thread rules: one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/types.h"

class CDialog;

namespace headless {

struct UserAction {
    enum Kind { Click, Key, Close, Paint, QueryDragIcon, Call } kind;
    int value = 0;                    // control id for Click, virtual-key code for Key
    std::function<void()> call = {};  // Call: something the world does between two user actions
};

struct ControlModel {
    int id;
    std::wstring text;
    bool tabStop = false;  // the first tab-stop control has the focus when the dialog opens
};

struct BoxShown {
    std::wstring caption;
    std::wstring text;
    UINT type;
    std::uint64_t timeMicros;
};

struct FileDialogShown {
    bool open;
    std::wstring defExt;
    std::wstring fileName;
    UINT flags;
    std::wstring filter;
    bool hasOwner;
};

struct IconDrawn {
    int x;
    int y;
    IconHandle icon;
};

// One thing a person would have noticed, in order.
struct Event {
    enum Kind { Box, Text, Shown, FileDialog, Ended } kind;
    int control = 0;    // Text: the control's id
    std::wstring text;  // Box: the box text; Text: the new control text
    std::uint64_t timeMicros = 0;
};

class Desktop {
  public:
    static Desktop& Get();

    // A fresh desktop: virtual time 0, nothing recorded, no queued actions or answers, default settings.
    void Reset();

    // --- the scene -----------------------------------------------------------------------------------
    void SetExecutableName(std::wstring name) { m_exeName = std::move(name); }
    void SetWorkingDirectory(std::string dir) { m_workingDir = std::move(dir); }
    const std::string& WorkingDirectory() const { return m_workingDir; }
    void DefineTemplate(UINT id, std::vector<ControlModel> controls) {
        m_templates[id] = std::move(controls);
    }
    // The program's resources lack the template: its dialog cannot be created (DoModal answers -1).
    void UndefineTemplate(UINT id) { m_templates.erase(id); }
    void QueueAction(UserAction action) { m_actions.push_back(action); }
    void QueueFileDialogAnswer(std::optional<std::wstring> path) { m_fileAnswers.push_back(std::move(path)); }
    // Another process holds `path` open with no sharing (until released).
    void HoldFile(const std::string& path) { m_heldByOthers.insert(Resolve(path)); }
    void ReleaseFile(const std::string& path) { m_heldByOthers.erase(Resolve(path)); }
    // Bytes the disk may still take; nullopt: unlimited.
    void SetDiskFree(std::optional<std::uint64_t> bytes) { m_diskFree = bytes; }
    void SetIconic(bool iconic) { m_iconic = iconic; }
    void SetClientRect(CRect rect) { m_clientRect = rect; }
    void SetIconMetrics(int cx, int cy) {
        m_iconCx = cx;
        m_iconCy = cy;
    }
    // Off: control texts are kept but not recorded as events (a benchmark's steady state allocates nothing).
    void SetRecording(bool on) { m_recording = on; }
    // Called after every virtual wait (tests use it to act at a given time).
    void OnSleep(std::function<void(std::uint32_t ms)> hook) { m_sleepHook = std::move(hook); }

    // --- what was seen -------------------------------------------------------------------------------
    const std::vector<Event>& Events() const { return m_events; }
    const std::vector<BoxShown>& Boxes() const { return m_boxes; }
    const std::vector<FileDialogShown>& FileDialogs() const { return m_fileDialogs; }
    // Every text the control took, in order (a text set equal to the current one is no change).
    std::vector<std::wstring> TextsOf(int control) const;
    std::wstring ControlText(int control) const;
    bool DialogShown() const { return m_shown; }
    bool DialogCentred() const { return m_centred; }
    std::intptr_t DialogResult() const { return m_result; }
    IconHandle BigIcon() const { return m_bigIcon; }
    IconHandle SmallIcon() const { return m_smallIcon; }
    const std::vector<IconDrawn>& IconsDrawn() const { return m_iconsDrawn; }
    int IconEraseMessages() const { return m_iconErase; }
    int DefaultPaints() const { return m_defaultPaints; }
    IconHandle LastDragIcon() const { return m_lastDragIcon; }
    // Text limits declared to controls (edit-control message), by control id.
    const std::map<int, std::uintptr_t>& TextLimits() const { return m_textLimits; }
    std::uint64_t NowMicros() const { return m_nowMicros; }
    std::uint64_t TotalSleptMicros() const { return m_sleptMicros; }
    int BusyScopesOpened() const { return m_busyScopes; }
    bool Busy() const { return m_busyDepth > 0; }
    std::uint32_t CommonControlClasses() const { return m_iccClasses; }
    std::uint32_t CommonControlSize() const { return m_iccSize; }

    // --- backend use --------------------------------------------------------------------------------
    std::string Resolve(const std::string& path) const;
    IconHandle AppIcon(UINT id);
    void Sleep(std::uint32_t ms);
    // Time moving on without a wait (fw::AdvanceTime): not counted as slept.
    void Advance(std::uint64_t micros);
    void RecordBox(const std::wstring& caption, const std::wstring& text, UINT type);
    bool AnswerFileDialog(const FileDialogShown& shown, std::wstring& path);
    std::intptr_t RunModal(CDialog& dialog);
    void EndDialog(int result);
    void SetText(int control, const std::wstring& text);
    std::wstring GetText(int control) const;
    bool HasText(int control, const std::wstring& text) const;
    void SetIcon(IconHandle icon, bool big) { (big ? m_bigIcon : m_smallIcon) = icon; }
    void RecordTextLimit(int control, std::uintptr_t limit) { m_textLimits[control] = limit; }
    void RecordIconErase() { ++m_iconErase; }
    void RecordIconDrawn(int x, int y, IconHandle icon) { m_iconsDrawn.push_back({x, y, icon}); }
    void RecordDefaultPaint() { ++m_defaultPaints; }
    bool Iconic() const { return m_iconic; }
    CRect ClientRect() const { return m_clientRect; }
    int SystemMetric(int index) const;
    void EnterBusy() {
        ++m_busyScopes;
        ++m_busyDepth;
    }
    void LeaveBusy() { --m_busyDepth; }
    void RecordCommonControls(std::uint32_t size, std::uint32_t classes) {
        m_iccSize = size;
        m_iccClasses = classes;
    }
    // Sharing: a file open without sharing in this process, or held by another.
    bool FileInUse(const std::string& fullPath) const;
    void FileOpened(const std::string& fullPath) { ++m_openHere[fullPath]; }
    void FileClosed(const std::string& fullPath);
    std::optional<std::uint64_t>& DiskFree() { return m_diskFree; }
    const std::wstring& ExecutableName() const { return m_exeName; }

  private:
    Desktop() { Reset(); }
    void Play(CDialog& dialog);

    std::wstring m_exeName;
    std::string m_workingDir;
    std::map<UINT, std::vector<ControlModel>> m_templates;
    std::vector<UserAction> m_actions;
    std::vector<std::optional<std::wstring>> m_fileAnswers;
    std::set<std::string> m_heldByOthers;
    std::map<std::string, int> m_openHere;
    std::optional<std::uint64_t> m_diskFree;
    bool m_iconic = false;
    CRect m_clientRect;
    int m_iconCx = 32;
    int m_iconCy = 32;
    std::function<void(std::uint32_t)> m_sleepHook;

    bool m_recording = true;
    std::vector<Event> m_events;
    std::vector<BoxShown> m_boxes;
    std::vector<FileDialogShown> m_fileDialogs;
    std::map<int, std::wstring> m_controls;
    bool m_inModal = false;
    bool m_ended = false;
    bool m_shown = false;
    bool m_centred = false;
    std::intptr_t m_result = 0;
    IconHandle m_bigIcon = nullptr;
    IconHandle m_smallIcon = nullptr;
    std::vector<IconDrawn> m_iconsDrawn;
    int m_iconErase = 0;
    int m_defaultPaints = 0;
    IconHandle m_lastDragIcon = nullptr;
    std::map<int, std::uintptr_t> m_textLimits;
    std::uint64_t m_nowMicros = 0;
    std::uint64_t m_sleptMicros = 0;
    int m_busyScopes = 0;
    int m_busyDepth = 0;
    std::uint32_t m_iccSize = 0;
    std::uint32_t m_iccClasses = 0;
};

}  // namespace headless
