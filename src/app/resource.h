// Resource ids shared by the resource script and the code. Kept free of anything but #defines so that
// windres can read it too.
#pragma once

#define IDD_TESSIK_DIALOG 102
#define IDR_MAINFRAME 128
#define IDC_BUTTON_UPDATE 1053
#define IDC_STATIC_STATUS 1054
