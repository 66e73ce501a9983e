// drevik: the console program. Arguments arrive as UTF-8 (wide on Windows, converted), the verb runs, and
// its exit code is the process's.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/options.h"
#include "framework/text.h"

#ifdef _WIN32
#include "framework/system_dll.h"
#endif

namespace {

// The verb named on the command line, for the JSON document of a usage error.
const char* VerbIn(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "list" || arg == "info" || arg == "update")
            return arg == "list" ? "list" : arg == "info" ? "info" : "update";
    }
    return nullptr;
}

int Main(const std::vector<std::string>& args) {
    PrepareConsole();
    CliOptions options;
    std::string error;
    switch (ParseCommandLine(args, options, error)) {
        case ParseOutcome::Done:
            return EXIT_OK;
        case ParseOutcome::Usage: {
            bool json = false;
            for (const std::string& arg : args) json = json || arg == "--json";
            const char* verb = VerbIn(args);
            return ReportUsageError(json, verb != nullptr ? verb : "", error, std::cout, std::cerr);
        }
        case ParseOutcome::Run:
            break;
    }
    return RunVerb(options, std::cout, std::cerr);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    // The same rule as the dialog program: DLLs loaded on our behalf come from the system folder only.
    fw::RestrictDefaultDllSearch();
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(fw::WideToUtf8(argv[i]));
    return Main(args);
}
#else
int main(int argc, char** argv) {
    return Main(std::vector<std::string>(argv, argv + argc));
}
#endif
