// The one application object of Drevik.exe. It lives in the program's own object file (not in a library)
// so that the linker always keeps it.
#include "app/tessik_app.h"

CTessikApp theApp;
