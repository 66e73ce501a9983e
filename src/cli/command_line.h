// The console program as a function: the arguments (UTF-8, argv[0] included) and the console in, the exit
// code out. main() hands in the system's console; tests hand in their own.
#pragma once

#include <string>
#include <vector>

struct Console;

int RunCommandLine(const std::vector<std::string>& args, Console& console);
