// What the console program needs of its terminal: its three streams, whether input and error are
// terminals, and the system's interrupt key. The program hands the system's console to the verbs; tests
// hand in streams of their own, terminals or not, and interrupts they press themselves.
//
// Contract of InterruptSource
// - Arm(message) makes Ctrl-C (SIGINT; on Windows also Ctrl-Break) counted rather than fatal until
//   Disarm(). At the first press the source itself writes `message` to standard error at once, whatever the
//   program is doing (a wait of a second may be under way). Presses() answers the presses since Arm.
// Thread rules: Arm and Disarm from the main thread; Presses from any thread.
#pragma once

#include <iosfwd>
#include <string>

class InterruptSource {
  public:
    virtual ~InterruptSource() = default;
    virtual void Arm(const std::string& firstPressMessage) = 0;
    virtual void Disarm() = 0;
    virtual int Presses() const = 0;
};

struct Console {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool inIsTerminal;
    bool errIsTerminal;
    InterruptSource& interrupts;
};

// The process's console: std::cin, std::cout and std::cerr, the system's terminal checks and interrupt key.
// Prepares it first: standard output and error carry UTF-8 (a Windows console is switched to code page
// 65001; Linux terminals already do).
Console& SystemConsole();
