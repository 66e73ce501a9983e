// What each backend (win32/, headless/) provides beneath the portable framework classes. Besides these
// functions a backend implements: CMutex, CCriticalSection, fw::SleepMs, fw::NowMicros, fw::BusyScope,
// fw::OpenOsFile, fw::ShowFileDialog, fw::GetSystemMetrics, CPaintDC, and the CDialog members marked
// "backend" in dialog.cpp.
#pragma once

#include <string>

#include "framework/types.h"

namespace fw::backend {

// A modal box over the active window; returns the button pressed. `type` already carries its icon.
int ShowMessageBox(const std::wstring& caption, const std::wstring& text, UINT type);

// The executable's file name without folder and extension ("Drevik").
std::wstring ExecutableBaseName();

// Icon `id` of the program's resources at the system's standard icon size.
IconHandle LoadAppIcon(UINT id);

BOOL InitCommonControls(std::uint32_t size, std::uint32_t classes);

}  // namespace fw::backend
