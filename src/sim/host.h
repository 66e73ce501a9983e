// The simulated controller's host: reads a scenario, runs one simulated controller behind the four NVAPI
// calls, and mirrors the controller into files (a transfer trace and the flash) as the run goes, so a test
// can read them after the program under test has ended. The console program's sim transport, the drop-in
// NVAPI DLL (which adds only the exported nvapi_QueryInterface) and the i2c-dev shim all run it. The
// scenario keys are described in src/sim/README.md.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "sim/controller.h"

namespace sim {

// The flash file: the application area (0x1000 to 0xEFFF) at offset 0, then the information area
// (0x1FF00000 to 0x1FF001FF) right after it.
constexpr std::size_t kFlashFileAppSize = kAppFlashEnd - kAppFlashStart + 1;
constexpr std::size_t kFlashFileInfoOffset = kFlashFileAppSize;
constexpr std::size_t kFlashFileSize = kFlashFileAppSize + (kInfoFlashEnd - kInfoFlashStart + 1);

struct Scenario {
    ControllerConfig config;
    std::string tracePath;       // empty: no trace file
    bool traceAppend = false;    // keep earlier starts' lines (each start begins with a '#' line)
    std::string flashPath;       // empty: no flash file
    bool flashResume = false;    // start from flashPath's content when that file exists
    std::string flashImagePath;  // initial application area from 0x1000, as a firmware image file holds it
};

// Reads `key=value` lines; blank lines and lines starting with '#' are skipped. Relative paths are taken
// from `baseDir`. Every line that cannot be used is described in `problems` and otherwise ignored.
Scenario ParseScenario(std::istream& in, const std::string& baseDir, std::vector<std::string>& problems);

// Reads the files a parsed scenario names for the controller's initial flash: flash_image, and with
// flash_resume the flash file a previous start left. Problems are described in `problems`.
void LoadScenarioFlash(Scenario& scenario, std::vector<std::string>& problems);

// One line of the trace file (no line end):
//   <time_us> <W|R> <addr> <regsize> <reg> <length> <status> <bytes|-> [fault]
// addr, reg and bytes in upper-case hex, bytes without blanks, status as a signed decimal.
std::string FormatTraceLine(const Transfer& transfer);

// The scenario's name of a fault kind ("none", "refuse-command", ...).
const char* FaultName(FaultKind kind);

class Host {
  public:
    // `scenarioPath` null or empty: the default controller and no files. `now` gives the trace's time in
    // microseconds. The host binds its controller to the NVAPI face (one bound controller per process).
    Host(const char* scenarioPath, std::function<std::uint64_t()> now);
    // A scenario made by the caller (its flash already loaded with LoadScenarioFlash), with the problems
    // found while making it; they are reported like those of a scenario file.
    Host(Scenario scenario, std::vector<std::string> problems, std::function<std::uint64_t()> now);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // nvapi_QueryInterface: the four calls of the link, null for every other id.
    void* QueryInterface(NvU32 id) const;

    Controller& Model() { return m_controller; }
    const NvapiTable& Table() const { return m_table; }
    const std::vector<std::string>& Problems() const { return m_problems; }

  private:
    void OpenTrace();
    void OpenFlash();
    void WriteFlash(std::uint32_t address, std::size_t length);
    void Report(const std::string& problem);

    std::vector<std::string> m_problems;
    Scenario m_scenario;  // before the controller, which is built from it
    Controller m_controller;
    NvapiTable m_table{};
    std::ofstream m_trace;
    std::fstream m_flash;
};

}  // namespace sim
