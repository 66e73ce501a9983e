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
};
