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
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/controller.h"

namespace sim {

// The flash file: the application area (0x1000 to 0xEFFF) at offset 0, then the information area
// (0x1FF00000 to 0x1FF001FF) right after it.
constexpr std::size_t kFlashFileAppSize = kAppFlashEnd - kAppFlashStart + 1;
constexpr std::size_t kFlashFileInfoOffset = kFlashFileAppSize;
constexpr std::size_t kFlashFileSize = kFlashFileAppSize + (kInfoFlashEnd - kInfoFlashStart + 1);

// The most cards a scenario can have: one per GPU NVAPI can enumerate.
constexpr int kMaxCards = static_cast<int>(NVAPI_MAX_PHYSICAL_GPUS);

// A key given to one card only ("sim2.fault=refuse-block"), and the line it came from.
struct CardKey {
    int card = 0;
    std::string key;
    std::string value;
    std::string where;  // "line 7: ", for problems
};

struct Scenario {
    ControllerConfig config;
    std::string tracePath;       // empty: no trace file
    bool traceAppend = false;    // keep earlier starts' lines (each start begins with a '#' line)
    std::string flashPath;       // empty: no flash file
    bool flashResume = false;    // start from flashPath's content when that file exists
    std::string flashImagePath;  // initial application area from 0x1000, as a firmware image file holds it
    bool startInBootloader = false;  // the start record reads erased, whatever the flash: the bootloader runs
    int cards = 1;                   // simulated cards, one controller each, on GPUs 0 to cards - 1
    std::vector<CardKey> cardKeys;   // keys of single cards, applied over what the card takes from card 0
    // Faults of single cards other than card 0, each over its card's keys: the kind and the count.
    std::vector<std::pair<int, Fault>> cardFaults;
    bool pciBusGiven = false;      // pci_bus was given: otherwise card k sits on PCI bus k + 1
    bool reverseGpuOrder = false;  // NVAPI enumerates the cards last first (gpu_order=reverse)
};

// Reads `key=value` lines; blank lines and lines starting with '#' are skipped. Relative paths are taken
// from `baseDir`. A key written "simK.key" belongs to card K alone. Every line that cannot be used is
// described in `problems` and otherwise ignored.
Scenario ParseScenario(std::istream& in, const std::string& baseDir, std::vector<std::string>& problems);

// Applies one key to a card's scenario; false for a value it cannot take, and `known` false for a key it
// does not know.
bool ApplyScenarioKey(Scenario& scenario, const std::string& key, const std::string& value,
                      const std::string& baseDir, bool& known);

// Card `card` (from 0) of a scenario, complete: what every card shares (the controller's configuration,
// the state), its own keys, and files of its own: with more than one card, "flash.bin" becomes
// "flash-sim2.bin" for card 2, and so does the trace. A fault without "simK." belongs to card 0 alone.
Scenario CardScenario(const Scenario& scenario, int card, std::vector<std::string>& problems);

// Reads the files a card's scenario names for the controller's initial flash: flash_image, and with
// flash_resume the flash file a previous start left; then applies startInBootloader. Problems are
// described in `problems`.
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
    // microseconds. The host binds its cards to the NVAPI face (one bound set of cards per process).
    Host(const char* scenarioPath, std::function<std::uint64_t()> now);
    // A scenario made by the caller, with the problems found while making it; they are reported like those
    // of a scenario file. The host reads each card's flash files.
    Host(Scenario scenario, std::vector<std::string> problems, std::function<std::uint64_t()> now);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host();

    // nvapi_QueryInterface: the four calls of the link and the two PCI calls, null for every other id.
    void* QueryInterface(NvU32 id) const;

    // Card 0's controller, and card k's.
    Controller& Model() { return Model(0); }
    Controller& Model(int card);
    int Cards() const { return static_cast<int>(m_cards.size()); }
    // Card k's complete scenario (its files' paths among it).
    const Scenario& CardOf(int card) const;
    // The card NVAPI enumerates as GPU `gpu` (gpu_order: the same, or reversed).
    int CardOfGpu(int gpu) const;
    const NvapiTable& Table() const { return m_table; }
    // Every problem so far; read it while no card is in use on another thread.
    const std::vector<std::string>& Problems() const { return m_problems; }

  private:
    struct Card;
    void Start(const Scenario& scenario, std::function<std::uint64_t()> now);

    std::mutex m_problemsLock;
    std::vector<std::string> m_problems;
    std::vector<std::unique_ptr<Card>> m_cards;
    bool m_reverseGpuOrder = false;
    NvapiTable m_table{};
};

}  // namespace sim
