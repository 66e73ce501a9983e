// The application object: registers the common controls and runs the main dialog modally.
#pragma once

#include "framework/app.h"

// The framework's registry key for per-user settings. Nothing of the program reads or writes under it.
#define TESSIK_REGISTRY_KEY L"应用程序向导生成的本地应用程序"

class CTessikApp : public CWinAppEx {
  public:
    CTessikApp() = default;
    ~CTessikApp() override = default;

    BOOL InitInstance() override;
    // 0 once the dialog ran; kExitNoDialog when it could not be created (a start that showed nothing
    // must not read as a success to whoever started the program).
    int ExitInstance() override;

    static constexpr int kExitNoDialog = 1;

  private:
    int m_nExitCode = 0;
};
