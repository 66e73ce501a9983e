/*
 * Turns a text scenario into simulated cards that a program reaches through an NVAPI table.
 * ParseScenario reads key=value lines into one shared scenario and sets aside the keys that name a
 * card. Start then takes the cards in turn: CardScenario derives the card's own copy,
 * LoadScenarioFlash fills in its starting flash, and a Card builds the controller from the result.
 * From then on the controllers drive the code, as their observers mirror transfers into a trace
 * file and flash changes into a flash file. Bad lines and unreadable files are collected as
 * problems, and the start goes on without them.
 */
#include "sim/host.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <utility>

namespace sim {

namespace {

// The application's start record, at 0x1000.
constexpr std::size_t kStartRecordSize = 4;

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    // Text of blanks alone must leave here: substr throws when its start is npos.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A drive letter with a colon is enough, so "C:flash.bin" counts as absolute too. The cast is
// needed because isalpha is undefined for negative char values.
bool IsAbsolute(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// An empty baseDir leaves the path as it is. CardScenario relies on this when it applies paths
// that ParseScenario has already resolved.
std::string Resolve(const std::string& baseDir, const std::string& path) {
    if (baseDir.empty() || IsAbsolute(path)) return path;
    return baseDir + "/" + path;
}

// A bare file name gives an empty string, which Resolve takes as "leave paths alone", so they stay
// relative to the working directory.
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The words are case-sensitive. A value that is not one of them leaves out untouched, so the
// earlier setting stays in force.
bool ParseBool(const std::string& value, bool& out) {
    if (value == "1" || value == "true" || value == "yes") {
        out = true;
    } else if (value == "0" || value == "false" || value == "no") {
        out = false;
    } else {
        return false;
    }
    return true;
}

// Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" gives 8.
// Negative numbers and trailing characters are refused, and out is written on success alone.
bool ParseInt(const std::string& value, int& out) {
    // For an empty string strtol leaves end on the terminator, which the test below would accept
    // as the number 0.
    if (value.empty()) return false;
    char* end = nullptr;
    const long parsed = std::strtol(value.c_str(), &end, 0);
    if (*end != '\0' || parsed < 0 || parsed > 0x7FFFFFFF) return false;
    out = static_cast<int>(parsed);
    return true;
}

// Hex bytes, with or without blanks between them: "4E 33 30" or "4E3330".
bool ParseHex(const std::string& value, std::vector<std::uint8_t>& out) {
    std::string digits;
    for (char c : value) {
        // Commas are skipped as well. The digits are joined before they are paired, so a separator
        // may even fall inside a byte: "4 E33" gives 4E 33.
        if (c == ' ' || c == '\t' || c == ',') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) return false;
    // Cleared after all checks have passed, so a refused value leaves the old bytes in place. An
    // empty value passes and gives an empty vector.
    out.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

// Compares against FaultName, so scenario files and trace lines share one spelling. A new kind
// needs a place in this list as well as a case in FaultName.
bool ParseFaultKind(const std::string& value, FaultKind& out) {
    for (FaultKind kind : {FaultKind::None, FaultKind::RefuseCommand, FaultKind::RefuseBlock,
                           FaultKind::CorruptByte, FaultKind::BusError, FaultKind::PowerLoss}) {
        if (value == FaultName(kind)) {
            out = kind;
            return true;
        }
    }
    return false;
}

// Replaces the content of out, but leaves it alone when the file cannot be opened.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// No path means the default scenario and is no problem. A path that cannot be read is reported,
// and the run still continues with the defaults.
Scenario LoadScenario(const char* scenarioPath, std::vector<std::string>& problems) {
    Scenario scenario;
    if (scenarioPath == nullptr || *scenarioPath == '\0') return scenario;
    std::ifstream in(scenarioPath);
    if (!in) {
        problems.push_back(std::string("cannot read the scenario file ") + scenarioPath);
        return scenario;
    }
    return ParseScenario(in, DirectoryOf(scenarioPath), problems);
}

}  // namespace

// The three sources are applied in rising priority: the flash image, then the resumed flash file
// over it, then the blanked start record over both. Changing the order would let an image undo a
// resume, or a resume undo the requested bootloader start.
void LoadScenarioFlash(Scenario& scenario, std::vector<std::string>& problems) {
    std::vector<std::uint8_t> bytes;
    if (!scenario.flashImagePath.empty()) {
        if (ReadFile(scenario.flashImagePath, bytes)) {
            scenario.config.initialFlash = bytes;
        } else {
            problems.push_back("cannot read flash_image " + scenario.flashImagePath);
        }
    }
    // A second start of the program meets the flash the first start left behind.
    if (scenario.flashResume && !scenario.flashPath.empty() && ReadFile(scenario.flashPath, bytes)) {
        // The two areas lie back to back in the file with no header, so the size is the one check
        // that the split below falls in the right place. A file of another size leaves the image
        // or default flash in force. A file that could not be read is passed over without a
        // problem, as on a first run.
        if (bytes.size() != kFlashFileSize) {
            problems.push_back("flash file " + scenario.flashPath + " is not " +
                               std::to_string(kFlashFileSize) + " bytes; not resumed");
        } else {
            const auto infoStart = bytes.begin() + static_cast<std::ptrdiff_t>(kFlashFileInfoOffset);
            scenario.config.initialFlash.assign(bytes.begin(), infoStart);
            scenario.config.initialInfoFlash.assign(infoStart, bytes.end());
        }
    }
    // The power-up rule: a start record of 0xFF bytes keeps the controller in its bootloader. Applied to
    // the flash as loaded, so that it holds over a flash file left by an earlier run too.
    if (scenario.startInBootloader) {
        std::vector<std::uint8_t>& flash = scenario.config.initialFlash;
        // Short content is padded first so that the fill stays inside the vector. Bytes after the
        // record are kept: an 8-byte image has its first 4 bytes set to 0xFF and its last 4
        // unchanged.
        if (flash.size() < kStartRecordSize) flash.resize(kStartRecordSize, 0xFF);
        std::fill(flash.begin(), flash.begin() + kStartRecordSize, 0xFF);
    }
}

const char* FaultName(FaultKind kind) {
    switch (kind) {
        case FaultKind::None:
            return "none";
        case FaultKind::RefuseCommand:
            return "refuse-command";
        case FaultKind::RefuseBlock:
            return "refuse-block";
        case FaultKind::CorruptByte:
            return "corrupt-byte";
        case FaultKind::BusError:
            return "bus-error";
        case FaultKind::PowerLoss:
            return "power-loss";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

// Two results tell the caller what went wrong: known is false when no key matched, while known
// true with a false return means the value was refused. Both callers word their problem message
// from this pair. Keys may come in any order, and a repeated key overrides the earlier one.
bool ApplyScenarioKey(Scenario& scenario, const std::string& key, const std::string& value,
                      const std::string& baseDir, bool& known) {
    known = true;
    ControllerConfig& config = scenario.config;
    if (key == "present") return ParseBool(value, config.present);
    if (key == "nvapi") return ParseBool(value, config.nvapiAvailable);
    if (key == "pci") {
        if (value != "none" && value != "known") return false;
        config.pciKnown = value == "known";
        return true;
    }
    if (key == "pci_bus" || key == "pci_slot") {
        int number = 0;
        if (!ParseInt(value, number) || number < 0 || number > 255) return false;
        (key == "pci_bus" ? config.pciBus : config.pciSlot) = static_cast<NvU32>(number);
        // Once set, this stays set, so a later pci_slot line does not clear it. CardScenario reads
        // it to decide whether to number the buses itself.
        scenario.pciBusGiven = scenario.pciBusGiven || key == "pci_bus";
        return true;
    }
    if (key == "gpu_order") {
        if (value != "natural" && value != "reverse") return false;
        scenario.reverseGpuOrder = value == "reverse";
        return true;
    }
    if (key == "register_pointer") {
        if (value != "keeps" && value != "forgets") return false;
        config.keepsRegisterPointer = value == "keeps";
        return true;
    }
    if (key == "device_type") {
        config.deviceType = value;
        return true;
    }
    if (key == "application_reply")
        return ParseHex(value, config.applicationReply) &&
               config.applicationReply.size() <= kIdentificationLength;
    if (key == "bootloader_device_type") {
        config.bootloaderDeviceType = value;
        return true;
    }
    if (key == "flash_image") {
        scenario.flashImagePath = Resolve(baseDir, value);
        return true;
    }
    if (key == "flash") {
        scenario.flashPath = Resolve(baseDir, value);
        return true;
    }
    if (key == "flash_resume") return ParseBool(value, scenario.flashResume);
    if (key == "trace") {
        scenario.tracePath = Resolve(baseDir, value);
        return true;
    }
    if (key == "trace_append") return ParseBool(value, scenario.traceAppend);
    if (key == "state") {
        if (value != "application" && value != "bootloader") return false;
        scenario.startInBootloader = value == "bootloader";
        return true;
    }
    // The three fault keys fill separate fields of one fault, so their lines may come in any
    // order.
    if (key == "fault") return ParseFaultKind(value, config.fault.kind);
    if (key == "fault_at") return ParseInt(value, config.fault.at);
    if (key == "fault_byte") return ParseInt(value, config.fault.byteIndex);
    known = false;
    return false;
}

namespace {
// "sim2.fault" names card 2 and its key "fault"; false for a key of every card.
bool SplitCardKey(const std::string& key, int& card, std::string& cardKey) {
    // A key refused here is handled as a key of every card, so "sim100.fault" ends up reported as
    // an unknown key.
    if (key.compare(0, 3, "sim") != 0) return false;
    const std::size_t dot = key.find('.');
    // The dot must stand at index 4 or 5, which allows one or two digits: "sim2.fault" has it at 4
    // and "sim12.fault" at 5. "sim.fault" has it at 3 and names no card.
    if (dot == std::string::npos || dot == 3 || dot > 5) return false;
    for (std::size_t i = 3; i < dot; ++i)
        if (!std::isdigit(static_cast<unsigned char>(key[i]))) return false;
    card = std::atoi(key.substr(3, dot - 3).c_str());
    cardKey = key.substr(dot + 1);
    return true;
}

// "flash.bin" for card 2 of several: "flash-sim2.bin"; the folder stays.
std::string CardPath(const std::string& path, int card) {
    // An empty path means no file is wanted. It must stay empty, or a suffix would turn it into a
    // file name.
    if (path.empty()) return path;
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.find_last_of('.');
    // A dot in a folder name or at the start of the file name begins no extension, so the suffix
    // goes to the end: "out.d/flash" becomes "out.d/flash-sim2".
    if (dot == std::string::npos || dot <= nameStart) dot = path.size();
    return path.substr(0, dot) + "-sim" + std::to_string(card) + path.substr(dot);
}
}  // namespace

// Reads line by line and carries on after a bad line, so one pass reports the problems of the
// whole file, each with its line number.
Scenario ParseScenario(std::istream& in, const std::string& baseDir, std::vector<std::string>& problems) {
    Scenario scenario;
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        const std::string text = Trim(line);
        // '#' starts a comment only as the first character after blanks; later in a line it
        // belongs to the value.
        if (text.empty() || text[0] == '#') continue;
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        // The first '=' splits the line, so a value may itself contain one.
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos) {
            problems.push_back(where + "no '=' in \"" + text + "\"");
            continue;
        }
        const std::string key = Trim(text.substr(0, equals));
        const std::string value = Trim(text.substr(equals + 1));
        int card = 0;
        std::string cardKey;
        // Keys of one card are stored, not applied, because shared settings and the cards line may
        // still follow. CardScenario applies them over the finished shared scenario, so sim1.fault
        // wins wherever it stands in the file.
        if (SplitCardKey(key, card, cardKey)) {
            // Paths are resolved now, against this file's folder.
            scenario.cardKeys.push_back({card, cardKey, value, where});
            if (cardKey == "flash" || cardKey == "trace" || cardKey == "flash_image")
                scenario.cardKeys.back().value = Resolve(baseDir, value);
            continue;
        }
        if (key == "cards") {
            if (!ParseInt(value, scenario.cards) || scenario.cards < 1 || scenario.cards > kMaxCards) {
                problems.push_back(where + "bad value \"" + value + "\" for cards (1 to " +
                                   std::to_string(kMaxCards) + ")");
                // ParseInt has already stored a number such as 0 by the time the range test
                // refuses it, so the count must be put back to a usable value.
                scenario.cards = 1;
            }
            continue;
        }
        bool known = true;
        const bool ok = ApplyScenarioKey(scenario, key, value, baseDir, known);
        if (!known)
            problems.push_back(where + "unknown key \"" + key + "\"");
        else if (!ok)
            problems.push_back(where + "bad value \"" + value + "\" for " + key);
    }
    return scenario;
}

Scenario CardScenario(const Scenario& scenario, int card, std::vector<std::string>& problems) {
    Scenario one = scenario;
    one.cards = 1;
    one.cardKeys.clear();
    one.cardFaults.clear();
    // With several cards the suffix keeps them from writing into the same file: "flash.bin"
    // becomes "flash-sim0.bin" for card 0. flashImagePath gets no suffix, as it is only read and
    // the cards can share it.
    if (scenario.cards > 1) {
        one.flashPath = CardPath(scenario.flashPath, card);
        one.tracePath = CardPath(scenario.tracePath, card);
    }
    // A fault strikes one card: the one it names, card 0 when it names none.
    if (card != 0) one.config.fault = Fault{};
    // Each card on a bus of its own unless the scenario says otherwise: card k on bus k + 1.
    if (!scenario.pciBusGiven) one.config.pciBus = static_cast<NvU32>(card + 1);
    for (const CardKey& k : scenario.cardKeys) {
        if (k.card != card) continue;
        // A key for a card beyond the configured count is dropped without a problem.
        if (k.card >= scenario.cards) continue;
        bool known = true;
        // The values of path keys were resolved when they were read.
        if (!ApplyScenarioKey(one, k.key, k.value, std::string(), known))
            problems.push_back(k.where +
                               (known ? "bad value \"" + k.value + "\" for sim" : "unknown key \"sim") +
                               std::to_string(k.card) + "." + k.key + (known ? "" : "\""));
    }
    for (const auto& [faulted, fault] : scenario.cardFaults) {
        if (faulted != card) continue;
        // Only the kind and the count are replaced; byteIndex keeps what the keys gave.
        one.config.fault.kind = fault.kind;
        one.config.fault.at = fault.at;
    }
    return one;
}

// A write at 1500 microseconds of the byte 0x0A to 0x92 with no register gives "1500 W 92 0 00 1 0
// 0A": time, direction, address, register size, register, length, status, bytes. The head needs at
// most 63 characters even with the largest numbers, so the buffer holds it.
std::string FormatTraceLine(const Transfer& transfer) {
    char head[96];
    std::snprintf(head, sizeof head, "%llu %c %02X %u %02X %u %d ",
                  static_cast<unsigned long long>(transfer.timeMicros), transfer.isWrite ? 'W' : 'R',
                  static_cast<unsigned>(transfer.devAddress), static_cast<unsigned>(transfer.regSize),
                  static_cast<unsigned>(transfer.regByte), static_cast<unsigned>(transfer.length),
                  static_cast<int>(transfer.status));
    std::string line = head;
    static const char kHex[] = "0123456789ABCDEF";
    for (std::uint8_t b : transfer.data) {
        line.push_back(kHex[b >> 4]);
        line.push_back(kHex[b & 0x0F]);
    }
    // The dash keeps the bytes column filled, so a fault name after it is not taken for data.
    if (transfer.data.empty()) line.push_back('-');
    if (transfer.fault != FaultKind::None) {
        line.push_back(' ');
        line += FaultName(transfer.fault);
    }
    return line;
}

// One card: its scenario, its controller, and the files it mirrors into. The files are opened at the card's
// first transfer, not before: a program that finds the card busy (another program holds its lock) sends it
// nothing, and must then leave that program's flash and trace files as they are.
struct Host::Card {
    // Must stay declared before controller: members are initialised in declaration order, and the
    // controller is built from scenario.config.
    Scenario scenario;
    Controller controller;
    std::ofstream trace;
    std::fstream flash;
    bool filesOpen = false;
    std::vector<std::string> pending;  // problems found before the trace was open, for its first lines
    std::function<void(const std::string&)> report;

    // The observers capture this, so a Card must not move once it is built. Host keeps each one
    // behind a unique_ptr, which leaves its address fixed while m_cards grows.
    Card(Scenario s, const std::function<std::uint64_t()>& now,
         std::function<void(const std::string&)> problems)
        : scenario(std::move(s)), controller(scenario.config), report(std::move(problems)) {
        controller.SetClock(now);
        controller.SetTransferObserver([this](const Transfer& transfer) {
            OpenFiles();
            // Flushed line by line: the program under test may be killed at any moment.
            if (trace.is_open()) trace << FormatTraceLine(transfer) << '\n' << std::flush;
        });
        controller.SetFlashObserver([this](std::uint32_t address, std::size_t length) {
            // If this change is what opened the files, OpenFiles has just written the whole flash
            // with the change in it, and a second write would be redundant.
            const bool written = OpenFiles();
            if (flash.is_open() && !written) WriteFlash(address, length);
        });
    }

    // Answers whether the whole flash was written just now.
    bool OpenFiles() {
        if (filesOpen) return false;
        // Set before anything is opened, so a file that cannot be opened is reported once and not
        // tried again at each transfer.
        filesOpen = true;
        if (!scenario.tracePath.empty()) {
            trace.open(scenario.tracePath, scenario.traceAppend ? std::ios::app : std::ios::trunc);
            if (trace) {
                trace << "# time_us dir addr regsize reg length status bytes [fault]\n";
                for (const std::string& problem : pending) trace << "# problem: " << problem << '\n';
                trace << std::flush;
            } else {
                Problem("cannot write the trace file " + scenario.tracePath);
            }
        }
        if (scenario.flashPath.empty()) return false;
        // In place: the file keeps its inode, and with it the lock another program may try.
        flash.open(scenario.flashPath, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
        if (!flash) {
            Problem("cannot write the flash file " + scenario.flashPath);
            return false;
        }
        // Opening with trunc emptied the file, so both areas are written in full before single
        // changes are patched in. Any content to resume was read by LoadScenarioFlash before the
        // controller was built, so the truncation does not lose it.
        WriteFlash(kAppFlashStart, kFlashFileAppSize);
        WriteFlash(kInfoFlashStart, kFlashFileSize - kFlashFileInfoOffset);
        return true;
    }

    // Works without a trace as well: when the trace file itself could not be opened, the problem
    // still goes to report.
    void Problem(const std::string& problem) {
        report(problem);
        if (trace.is_open()) trace << "# problem: " << problem << '\n' << std::flush;
    }

    // Maps a flash address to its place in the file: 0x1010 goes to offset 0x10, and 0x1FF00004 to
    // kFlashFileInfoOffset + 4. The range must lie within one area, because FlashBytes clamps at
    // the area's end and the rest would not be written.
    void WriteFlash(std::uint32_t address, std::size_t length) {
        const std::vector<std::uint8_t> bytes = controller.FlashBytes(address, length);
        const std::size_t offset = address >= kInfoFlashStart
                                       ? kFlashFileInfoOffset + (address - kInfoFlashStart)
                                       : address - kAppFlashStart;
        flash.seekp(static_cast<std::streamoff>(offset));
        flash.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Flushed after each change so that the file keeps up with the model even if the process
        // is killed.
        flash.flush();
    }
};

Host::Host(const char* scenarioPath, std::function<std::uint64_t()> now) {
    Start(LoadScenario(scenarioPath, m_problems), std::move(now));
}

Host::Host(Scenario scenario, std::vector<std::string> problems, std::function<std::uint64_t()> now)
    : m_problems(std::move(problems)) {
    Start(scenario, std::move(now));
}

// Defined here because Card is complete only in this file, and destroying the unique_ptrs to it
// needs the complete type.
Host::~Host() = default;

// Cards are built first, then bound to the table, then told of the problems gathered so far. The
// callback given to each card captures this, so the Host must stay in place while its cards are in
// use.
void Host::Start(const Scenario& scenario, std::function<std::uint64_t()> now) {
    m_reverseGpuOrder = scenario.reverseGpuOrder;
    for (int k = 0; k < scenario.cards; ++k) {
        Scenario card = CardScenario(scenario, k, m_problems);
        LoadScenarioFlash(card, m_problems);
        m_cards.push_back(std::make_unique<Card>(std::move(card), now, [this](const std::string& problem) {
            // Cards meet their files on their runs' threads.
            std::lock_guard<std::mutex> guard(m_problemsLock);
            m_problems.push_back(problem);
            std::cerr << "drevik sim: " << problem << '\n';
        }));
    }
    std::vector<Controller*> controllers;
    // Controllers are listed in GPU order, which is the order the table enumerates them in;
    // m_cards itself stays in card order.
    for (int gpu = 0; gpu < static_cast<int>(m_cards.size()); ++gpu)
        controllers.push_back(&m_cards[static_cast<std::size_t>(CardOfGpu(gpu))]->controller);
    m_table = BindNvapiFace(controllers);
    for (const std::string& problem : m_problems) {
        std::cerr << "drevik sim: " << problem << '\n';
        // Each card gets the problems of all cards, to be written at the head of its trace. This
        // works because the trace files are opened at the first transfer, which has not happened
        // yet.
        for (const auto& card : m_cards) card->pending.push_back(problem);
    }
}

// With three cards in reverse order, GPU 0 is card 2, GPU 1 is card 1 and GPU 2 is card 0.
int Host::CardOfGpu(int gpu) const {
    const int cards = static_cast<int>(m_cards.size());
    return m_reverseGpuOrder ? cards - 1 - gpu : gpu;
}

// Takes a card number, not a GPU number; CardOfGpu converts between them. An index out of range
// throws std::out_of_range.
Controller& Host::Model(int card) {
    return m_cards.at(static_cast<std::size_t>(card))->controller;
}

// Gives the card's final scenario, with its own keys applied and its starting flash loaded, not
// the shared one.
const Scenario& Host::CardOf(int card) const {
    return m_cards.at(static_cast<std::size_t>(card))->scenario;
}

// The function pointers lose their type here, so the caller must cast each one back to the
// signature that belongs to the id it asked for. An id not listed gives null.
void* Host::QueryInterface(NvU32 id) const {
    switch (id) {
        case NVAPI_ID_INITIALIZE:
            return reinterpret_cast<void*>(m_table.Initialize);
        case NVAPI_ID_ENUM_PHYSICAL_GPUS:
            return reinterpret_cast<void*>(m_table.EnumPhysicalGPUs);
        case NVAPI_ID_I2C_WRITE:
            return reinterpret_cast<void*>(m_table.I2CWrite);
        case NVAPI_ID_I2C_READ:
            return reinterpret_cast<void*>(m_table.I2CRead);
        case NVAPI_ID_GPU_GET_BUS_ID:
            return reinterpret_cast<void*>(m_table.GetBusId);
        case NVAPI_ID_GPU_GET_BUS_SLOT_ID:
            return reinterpret_cast<void*>(m_table.GetBusSlotId);
        default:
            return nullptr;
    }
}

}  // namespace sim
