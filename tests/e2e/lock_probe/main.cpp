// drevik_lock_probe: takes a device lock as every Drevik program takes it (LockNamedDevice) and prints what
// it got as one JSON line, {"state":"taken|busy|failed","self":<its process id>,"holder":<process id>,
// "message":"..."}, "holder" only when the lock told it.
//
//   drevik_lock_probe <name>         try the lock and let it go at once
//   drevik_lock_probe <name> hold    when taken, hold it until standard input ends
//   drevik_lock_probe <name> twice   when taken, try it once more while holding it (a second line)
//   drevik_lock_probe <name> cue     print {"state":"ready"}, then try the lock when a line comes on
//                                    standard input: the attempt falls at a moment the caller picks, not
//                                    one the process's start-up (seconds under emulation) decides
#include <windows.h>

#include <cstdio>
#include <string>

#include "link/device_lock.h"

namespace {

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

const char* StateName(LockState state) {
    switch (state) {
        case LockState::Taken:
            return "taken";
        case LockState::Busy:
            return "busy";
        case LockState::Failed:
            return "failed";
    }
    return "?";
}

void Print(const LockAttempt& attempt) {
    std::string line = std::string("{\"state\":\"") + StateName(attempt.state) +
                       "\",\"self\":" + std::to_string(GetCurrentProcessId());
    if (attempt.holderPid) line += ",\"holder\":" + std::to_string(*attempt.holderPid);
    line += ",\"message\":" + Quoted(attempt.message) + "}\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "cue") {
        std::fputs("{\"state\":\"ready\"}\n", stdout);
        std::fflush(stdout);
        int c = 0;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }
    const LockAttempt attempt = LockNamedDevice(argv[1]);
    Print(attempt);
    if (attempt.state != LockState::Taken) return 0;
    if (mode == "hold") {
        while (std::getchar() != EOF) {
        }
    } else if (mode == "twice") {
        Print(LockNamedDevice(argv[1]));
    }
    return 0;
}
