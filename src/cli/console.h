// What the console program needs of its terminal and of the system's interrupt key.
//
// Contract
// - PrepareConsole() makes standard output and error carry UTF-8 (a Windows console is switched to code
//   page 65001; Linux terminals already are).
// - IsTerminal(stream) tells whether standard input (0) or error (2) is a terminal.
// - InstallInterruptHandler() makes Ctrl-C (SIGINT; on Windows also Ctrl-Break) counted rather than
//   fatal until RemoveInterruptHandler(). At the first press the handler itself writes `firstPressMessage`
//   to standard error at once, whatever the program is doing (a wait of a second may be under way).
//   InterruptCount() answers the presses so far. The handler touches nothing else.
// Thread rules: Install/Remove from the main thread; InterruptCount from any thread.
#pragma once

#include <string>

void PrepareConsole();
bool IsTerminal(int stream);
void InstallInterruptHandler(const std::string& firstPressMessage);
void RemoveInterruptHandler();
int InterruptCount();
