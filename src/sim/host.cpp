#include "sim/host.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <utility>

namespace sim {

namespace {

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool IsAbsolute(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

std::string Resolve(const std::string& baseDir, const std::string& path) {
    if (baseDir.empty() || IsAbsolute(path)) return path;
    return baseDir + "/" + path;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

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

bool ParseInt(const std::string& value, int& out) {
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
        if (c == ' ' || c == '\t' || c == ',') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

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

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

Scenario LoadScenario(const char* scenarioPath, std::vector<std::string>& problems) {
    Scenario scenario;
    if (scenarioPath == nullptr || *scenarioPath == '\0') return scenario;
    std::ifstream in(scenarioPath);
    if (!in) {
        problems.push_back(std::string("cannot read the scenario file ") + scenarioPath);
        return scenario;
    }
    scenario = ParseScenario(in, DirectoryOf(scenarioPath), problems);
    LoadScenarioFlash(scenario, problems);
    return scenario;
}

}  // namespace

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
        if (bytes.size() != kFlashFileSize) {
            problems.push_back("flash file " + scenario.flashPath + " is not " +
                               std::to_string(kFlashFileSize) + " bytes; not resumed");
        } else {
            const auto infoStart = bytes.begin() + static_cast<std::ptrdiff_t>(kFlashFileInfoOffset);
            scenario.config.initialFlash.assign(bytes.begin(), infoStart);
            scenario.config.initialInfoFlash.assign(infoStart, bytes.end());
        }
    }
}

namespace {}  // namespace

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
    return "?";
}

Scenario ParseScenario(std::istream& in, const std::string& baseDir, std::vector<std::string>& problems) {
    Scenario scenario;
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#') continue;
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos) {
            problems.push_back(where + "no '=' in \"" + text + "\"");
            continue;
        }
        const std::string key = Trim(text.substr(0, equals));
        const std::string value = Trim(text.substr(equals + 1));
        bool ok = true;
        ControllerConfig& config = scenario.config;
        if (key == "present") {
            ok = ParseBool(value, config.present);
        } else if (key == "nvapi") {
            ok = ParseBool(value, config.nvapiAvailable);
        } else if (key == "device_type") {
            config.deviceType = value;
        } else if (key == "application_reply") {
            ok = ParseHex(value, config.applicationReply) &&
                 config.applicationReply.size() <= kIdentificationLength;
        } else if (key == "bootloader_device_type") {
            config.bootloaderDeviceType = value;
        } else if (key == "flash_image") {
            scenario.flashImagePath = Resolve(baseDir, value);
        } else if (key == "flash") {
            scenario.flashPath = Resolve(baseDir, value);
        } else if (key == "flash_resume") {
            ok = ParseBool(value, scenario.flashResume);
        } else if (key == "trace") {
            scenario.tracePath = Resolve(baseDir, value);
        } else if (key == "trace_append") {
            ok = ParseBool(value, scenario.traceAppend);
        } else if (key == "fault") {
            ok = ParseFaultKind(value, config.fault.kind);
        } else if (key == "fault_at") {
            ok = ParseInt(value, config.fault.at);
        } else if (key == "fault_byte") {
            ok = ParseInt(value, config.fault.byteIndex);
        } else {
            problems.push_back(where + "unknown key \"" + key + "\"");
            continue;
        }
        if (!ok) problems.push_back(where + "bad value \"" + value + "\" for " + key);
    }
    return scenario;
}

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
    if (transfer.data.empty()) line.push_back('-');
    if (transfer.fault != FaultKind::None) {
        line.push_back(' ');
        line += FaultName(transfer.fault);
    }
    return line;
}

Host::Host(const char* scenarioPath, std::function<std::uint64_t()> now)
    : m_scenario(LoadScenario(scenarioPath, m_problems)), m_controller(m_scenario.config) {
    m_controller.SetClock(std::move(now));
    m_table = BindNvapiFace(&m_controller);
    OpenTrace();
    OpenFlash();
    for (const std::string& problem : m_problems) Report(problem);
}

Host::Host(Scenario scenario, std::vector<std::string> problems, std::function<std::uint64_t()> now)
    : m_problems(std::move(problems)), m_scenario(std::move(scenario)), m_controller(m_scenario.config) {
    m_controller.SetClock(std::move(now));
    m_table = BindNvapiFace(&m_controller);
    OpenTrace();
    OpenFlash();
    for (const std::string& problem : m_problems) Report(problem);
}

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
        default:
            return nullptr;
    }
}

void Host::OpenTrace() {
    if (m_scenario.tracePath.empty()) return;
    m_trace.open(m_scenario.tracePath, m_scenario.traceAppend ? std::ios::app : std::ios::trunc);
    if (!m_trace) {
        m_problems.push_back("cannot write the trace file " + m_scenario.tracePath);
        return;
    }
    m_trace << "# time_us dir addr regsize reg length status bytes [fault]\n" << std::flush;
    m_controller.SetTransferObserver([this](const Transfer& transfer) {
        // Flushed line by line: the program under test may be killed at any moment.
        m_trace << FormatTraceLine(transfer) << '\n' << std::flush;
    });
}

void Host::OpenFlash() {
    if (m_scenario.flashPath.empty()) return;
    m_flash.open(m_scenario.flashPath, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    if (!m_flash) {
        m_problems.push_back("cannot write the flash file " + m_scenario.flashPath);
        return;
    }
    WriteFlash(kAppFlashStart, kFlashFileAppSize);
    WriteFlash(kInfoFlashStart, kFlashFileSize - kFlashFileInfoOffset);
    m_controller.SetFlashObserver(
        [this](std::uint32_t address, std::size_t length) { WriteFlash(address, length); });
}

void Host::WriteFlash(std::uint32_t address, std::size_t length) {
    const std::vector<std::uint8_t> bytes = m_controller.FlashBytes(address, length);
    const std::size_t offset = address >= kInfoFlashStart ? kFlashFileInfoOffset + (address - kInfoFlashStart)
                                                          : address - kAppFlashStart;
    m_flash.seekp(static_cast<std::streamoff>(offset));
    m_flash.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    m_flash.flush();
}

void Host::Report(const std::string& problem) {
    std::cerr << "drevik sim: " << problem << '\n';
    if (m_trace.is_open()) m_trace << "# problem: " << problem << '\n' << std::flush;
}

}  // namespace sim
