// drevik: the console program. Arguments arrive as UTF-8 (wide on Windows, converted), the verb runs on the
// system's console, and its exit code is the process's.
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/console.h"
#include "framework/text.h"

#ifdef _WIN32
#include "framework/system_dll.h"

int wmain(int argc, wchar_t** argv) {
    // The same rule as the dialog program: DLLs loaded on our behalf come from the system folder only.
    fw::RestrictDefaultDllSearch();
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(fw::WideToUtf8(argv[i]));
    return RunCommandLine(args, SystemConsole());
}
#else
int main(int argc, char** argv) {
    return RunCommandLine(std::vector<std::string>(argv, argv + argc), SystemConsole());
}
#endif
