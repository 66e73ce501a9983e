// The console program's exit codes: the same on every system, listed in --help and the README.
#pragma once

constexpr int EXIT_OK = 0;
constexpr int EXIT_UPDATE_FAILED = 1;  // the update ran and failed
constexpr int EXIT_USAGE = 2;          // the command line cannot be carried out as given
constexpr int EXIT_NO_DEVICE = 3;      // no controller, or several and none chosen
constexpr int EXIT_BAD_IMAGE = 4;      // the image was refused before any traffic
constexpr int EXIT_TRANSPORT = 5;      // a transport could not be used: missing driver, permission
constexpr int EXIT_SOME_FAILED = 6;    // several devices, and they did not all end alike
constexpr int EXIT_BUSY = 7;           // another Drevik program is updating the device; nothing was sent
constexpr int EXIT_INTERRUPTED = 130;  // stopped by the user (Ctrl-C twice, or the confirmation declined)
