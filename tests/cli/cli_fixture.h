// Runs the console program's command line in this process, as main() does, against the built-in simulated
// controller. The headless framework's clock is virtual, so a whole update takes milliseconds. What a test
// looks at is what a user or a script sees: the exit code, standard output and error, the JSON document,
// the simulator's transfer trace and its flash file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/exit_codes.h"

namespace cli_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

// The controller's application area, 0x1000..0xEFFF: the first part of the simulator's flash file.
constexpr std::size_t APP_AREA = 0xE000;
constexpr const char* DEVICE_TYPE = "N3070-LED-CTRL V2.4";
constexpr const char* BOOTLOADER_TYPE = "N3070-LED-BOOT V1.0";
constexpr const char* BOOTLOADER_TEXT = "IAP mode,Device type:N3070-LED-BOOT V1.0";
// The image most runs write: 8 blocks in each pass.
constexpr std::size_t kImageSize = 1000;

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Bytes as the trace writes them: two capital hex digits each, nothing between.
inline std::string Hex(const Bytes& bytes) {
    std::string text;
    char pair[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(b));
        text += pair;
    }
    return text;
}

struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Interrupts a test presses itself: `pressAt` lists, for each press, how many times one run must have
// asked whether to stop (Presses calls from one thread) before it comes; runs on several threads count
// their questions each for itself. The first press writes the warning to the console's error stream, as
// the system's handler does.
class ScriptedInterrupts final : public InterruptSource {
  public:
    explicit ScriptedInterrupts(std::ostream& err) : m_err(err) {}
    void PressAfter(std::vector<int> questions) { m_pressAt = std::move(questions); }
    void Arm(const std::string& firstPressMessage) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_message = firstPressMessage;
        m_presses = 0;
        m_questions.clear();
        m_armed = true;
    }
    void Disarm() override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_armed = false;
    }
    int Presses() const override {
        std::lock_guard<std::mutex> guard(m_lock);
        const int asked = ++m_questions[std::this_thread::get_id()];
        while (m_armed && static_cast<std::size_t>(m_presses) < m_pressAt.size() &&
               asked > m_pressAt[static_cast<std::size_t>(m_presses)]) {
            if (m_presses++ == 0) m_err << m_message;
        }
        return m_presses;
    }
    bool Armed() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_armed;
    }

  private:
    std::ostream& m_err;
    std::vector<int> m_pressAt;
    std::string m_message;
    mutable std::mutex m_lock;
    mutable int m_presses = 0;
    mutable std::map<std::thread::id, int> m_questions;
    bool m_armed = false;
};

// A console of the test's own: what the program reads and writes, and whether it believes its input and
// error streams are terminals.
struct TestConsole {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    ScriptedInterrupts interrupts{err};
    bool inIsTerminal = false;
    bool errIsTerminal = false;
};

// One line of the simulator's trace file.
struct Transfer {
    char dir = '?';
    unsigned addr = 0;
    unsigned regSize = 0;
    unsigned reg = 0;
    unsigned length = 0;
    int status = 0;
    Bytes data;
};

// Code-like bytes whose start record is not 0xFF, so the controller starts the application it holds.
inline Bytes Image(std::size_t size) {
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>((i * 31 + 7) ^ (i >> 8));
    image[0] = 0x00;
    return image;
}

// The identification is the 7-byte 0xF1 request to register 0xA0 and reads of that register; everything
// else on the bus (frames, blocks) belongs to an update.
inline bool IsIdentification(const Transfer& t) {
    if (t.dir == 'W')
        return t.regSize == 1 && t.reg == 0xA0 && t.length == 7 && !t.data.empty() && t.data[0] == 0xF1;
    return t.dir == 'R' && t.reg == 0xA0;
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "drevik-cli-XXXXXX").string();
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    std::string Write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return Path(name);
    }
    std::string WriteText(const std::string& name, const std::string& text) const {
        return Write(name, Bytes(text.begin(), text.end()));
    }

    Bytes Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The command line after the program's name, on a console of the test's own (no terminal unless the
    // test says so), run as main() runs it.
    static CliRun Run(std::vector<std::string> args, TestConsole& console) {
        args.insert(args.begin(), "drevik");
        Console handed{console.in,           console.out,           console.err,
                       console.inIsTerminal, console.errIsTerminal, console.interrupts};
        CliRun run;
        run.code = RunCommandLine(args, handed);
        run.out = console.out.str();
        run.err = console.err.str();
        return run;
    }
    static CliRun Run(std::vector<std::string> args) {
        TestConsole console;
        return Run(std::move(args), console);
    }

    // On the simulated controller in virtual time, with its flash and trace in this test's folder. The
    // flash file is kept from run to run, as a card keeps its flash; the trace is the run's own (a run that
    // stops before the simulator starts leaves none). The history of updates is this folder's
    // "history.jsonl" unless the test names its own: a test never writes the machine's.
    CliRun Sim(std::vector<std::string> args, TestConsole& console) const {
        std::error_code ec;
        fs::remove(Path("trace.txt"), ec);
        std::vector<std::string> sim{
            "--transport",     "sim",         "--sim-time",     "virtual", "--sim-flash",
            Path("flash.bin"), "--sim-trace", Path("trace.txt")};
        if (std::find(args.begin(), args.end(), "--history") == args.end() &&
            std::find(args.begin(), args.end(), "--no-history") == args.end()) {
            sim.push_back("--history");
            sim.push_back(Path("history.jsonl"));
        }
        args.insert(args.begin(), sim.begin(), sim.end());
        return Run(args, console);
    }
    CliRun Sim(std::vector<std::string> args) const {
        TestConsole console;
        return Sim(std::move(args), console);
    }

    // The run's standard output as exactly one JSON document: parsing fails on anything before or after it.
    static Json Document(const CliRun& run) {
        Json doc;
        try {
            doc = Json::parse(run.out);
        } catch (const Json::exception& e) {
            ADD_FAILURE() << "standard output is not one JSON document (" << e.what() << "):\n" << run.out;
        }
        return doc;
    }

    // A field of a document by its JSON pointer ("/error/code"); null when it is not there.
    static Json At(const Json& doc, const std::string& pointer) {
        const Json::json_pointer at(pointer);
        return doc.contains(at) ? doc.at(at) : Json();
    }

    // The transfers of the last run (the trace file is written anew at every start; with several cards each
    // has its own, "trace-simK.txt").
    std::vector<Transfer> Trace(const std::string& name = "trace.txt") const {
        std::vector<Transfer> transfers;
        std::ifstream in(Path(name));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string time, dir, addr, regSize, reg, length, status, bytes;
            fields >> time >> dir >> addr >> regSize >> reg >> length >> status >> bytes;
            Transfer t;
            t.dir = dir.empty() ? '?' : dir[0];
            t.addr = static_cast<unsigned>(std::stoul(addr, nullptr, 16));
            t.regSize = static_cast<unsigned>(std::stoul(regSize));
            t.reg = static_cast<unsigned>(std::stoul(reg, nullptr, 16));
            t.length = static_cast<unsigned>(std::stoul(length));
            t.status = std::stoi(status);
            for (std::size_t i = 0; bytes != "-" && i + 1 < bytes.size(); i += 2)
                t.data.push_back(static_cast<std::uint8_t>(std::stoul(bytes.substr(i, 2), nullptr, 16)));
            transfers.push_back(t);
        }
        return transfers;
    }

    // Something was asked on the bus, and nothing but the identification.
    void ExpectOnlyIdentification(const std::string& name = "trace.txt") const {
        const std::vector<Transfer> trace = Trace(name);
        EXPECT_FALSE(trace.empty()) << "the controller was not even identified";
        for (std::size_t i = 0; i < trace.size(); ++i)
            EXPECT_TRUE(IsIdentification(trace[i]))
                << "transfer " << i << " (" << trace[i].dir << ", register size " << trace[i].regSize
                << ", length " << trace[i].length << ") is not part of the identification";
    }

    fs::path m_dir;
};

}  // namespace cli_test
