// The identification at start against replies of every shape at 0x92 and 0x90, with transfers that fail,
// and the version log record the dialog writes for what it shows.
//
// A scripted bus answers every transfer from the fuzzer's bytes: each call takes a control byte (its top
// bit fails the transfer, the rest says how many bytes of a failed read's answer still arrived) and a read
// takes as many reply bytes as it asks for. The same script runs twice: once with failed reads leaving the
// buffer as it was, once with them leaving the part of the answer that arrived. RegisterIo allows both.
//
// Properties:
// - Only the identification request goes out (F1 to register A0, 7 bytes): to 0x92 over the device's link,
//   to 0x90 over the GPU bus; nothing that would change the controller's state.
// - The status text holds no NUL and stays within its bound: 32 characters for the application's device
//   type (the reply is 32 bytes, cut at its first zero), 7 for a region code, 21 + 32 = 53 for the
//   bootloader (its 4-byte head is part of the text), the fixed error text otherwise.
// - What a failed read leaves in the buffer decides nothing: both runs give the same answer and text.
// - An answer from replies that did arrive is exactly those replies: the device type bytes to the first
//   zero, the region code's selector and digits, "IAP mode,Device type:" and the bootloader's head and rest.
// - The version log the dialog writes for the status is FF FE, the text in UTF-16LE, 0D 00 0A 00.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/tessik_app.h"
#include "app/tessik_dlg.h"
#include "core/identify.h"
#include "framework/file.h"
#include "framework/headless/desktop.h"
#include "fuzz_support.h"

// CTessikDlg loads its icon through the program's one application object.
CTessikApp theApp;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFailed = 0x80;
constexpr std::uint8_t kArrivedMask = 0x7F;
constexpr std::size_t kReplySize = 32;
constexpr std::size_t kHeadSize = 4;
constexpr std::size_t kDeviceTypeMax = 32;
constexpr std::size_t kRegionMax = 7;
const std::wstring kBootPrefix = L"IAP mode,Device type:";
const std::wstring kNoAnswer = L"read device type error!";

struct Call {
    bool viaBootBus;
    bool isWrite;
    std::uint8_t devAddress;
    std::uint8_t regByte;
    std::uint8_t regSize;
    std::uint8_t length;
    bool ok;
    Bytes bytes;  // written, or the reply the controller sent
};

// One script shared by the two buses, in the order the core makes its calls.
struct Script {
    fuzz::Input input;
    bool failedReadsKeepArrivedBytes;
    std::vector<Call> calls;
};

class ScriptedBus final : public RegisterIo {
  public:
    ScriptedBus(Script& script, bool bootBus) : m_script(script), m_bootBus(bootBus) {}

    int Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, const std::uint8_t* data,
              std::uint8_t length) override {
        const bool ok = (m_script.input.Byte() & kFailed) == 0;
        m_script.calls.push_back(
            {m_bootBus, true, devAddress, regByte, regSize, length, ok, Bytes(data, data + length)});
        return ok ? 1 : 0;
    }

    int Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
             std::uint8_t length) override {
        const std::uint8_t control = m_script.input.Byte();
        Bytes reply(length);
        m_script.input.Fill(reply.data(), reply.size());
        const bool ok = (control & kFailed) == 0;
        m_script.calls.push_back({m_bootBus, false, devAddress, regByte, regSize, length, ok, reply});
        if (ok) {
            std::memcpy(buffer, reply.data(), length);
            return length;
        }
        if (m_script.failedReadsKeepArrivedBytes) {
            const std::size_t arrived = std::min<std::size_t>(control & kArrivedMask, length);
            std::memcpy(buffer, reply.data(), arrived);
        }
        return 0;
    }

  private:
    Script& m_script;
    bool m_bootBus;
};

struct Run {
    Identification id;
    std::vector<Call> calls;
};

Run Identify(const std::uint8_t* data, std::size_t size, bool failedReadsKeepArrivedBytes) {
    Script script{fuzz::Input(data, size), failedReadsKeepArrivedBytes, {}};
    ScriptedBus device(script, false);
    ScriptedBus bootBus(script, true);
    Run run;
    run.id = IdentifyController(device, bootBus);
    run.calls = std::move(script.calls);
    return run;
}

std::wstring Latin1ToZero(const Bytes& bytes) {
    std::wstring text;
    for (std::uint8_t b : bytes) {
        if (b == 0) break;
        text += static_cast<wchar_t>(b);
    }
    return text;
}

const Call* NthRead(const std::vector<Call>& calls, bool bootBus, int n) {
    for (const Call& c : calls) {
        if (!c.isWrite && c.viaBootBus == bootBus && n-- == 0) return &c;
    }
    return nullptr;
}

void CheckRequests(const Run& run) {
    for (const Call& c : run.calls) {
        fuzz::Require(c.devAddress == (c.viaBootBus ? 0x90 : 0x92),
                      "the application is asked over the device's link, the bootloader over the GPU bus");
        if (!c.isWrite) continue;
        fuzz::Require(
            c.regByte == 0xA0 && c.regSize == 1 && c.length == 7 && c.bytes.size() == 7 && c.bytes[0] == 0xF1,
            "only the identification request is sent");
    }
}

void CheckText(const Identification& id) {
    const std::wstring& text = id.text;
    fuzz::Require(text.find(L'\0') == std::wstring::npos, "the status text holds no NUL");
    switch (id.source) {
        case IdSource::Idle:
            fuzz::Require(text.empty(), "an idle bus gives no text");
            break;
        case IdSource::DeviceType:
            fuzz::Require(!text.empty() && text.size() <= kDeviceTypeMax,
                          "a device type has 1 to 32 characters");
            break;
        case IdSource::Region:
            fuzz::Require(!text.empty() && text.size() <= kRegionMax,
                          "a region code has at most 7 characters");
            break;
        case IdSource::Bootloader:
            fuzz::Require(text.size() > kBootPrefix.size() &&
                              text.size() <= kBootPrefix.size() + kDeviceTypeMax &&
                              text.compare(0, kBootPrefix.size(), kBootPrefix) == 0,
                          "a bootloader text is the prefix and 1 to 32 characters");
            break;
        case IdSource::NoAnswer:
            fuzz::Require(text == kNoAnswer, "no answer gives the error text");
            break;
    }
}

std::wstring RegionText(const Bytes& reply) {
    static const wchar_t* const kPrefixes[] = {nullptr, L"CN", L"EU", L"ASK"};
    const std::uint8_t selector = reply[27];
    if (selector == 0) return L"Error.";
    std::wstring text = kPrefixes[selector];
    for (std::size_t i = 28; i < kReplySize; ++i) text += std::to_wstring(reply[i]);
    return text;
}

// Checks the answer against the replies that arrived, where the reads it rests on succeeded.
void CheckAnswer(const Run& run) {
    const Identification& id = run.id;
    const Call* app = NthRead(run.calls, false, 0);
    fuzz::Require(app != nullptr && app->length == kReplySize, "the application's 32-byte reply is read");
    if (app->ok) {
        const Bytes& reply = app->bytes;
        if (reply[0] == 0xFF) fuzz::Require(id.source == IdSource::Idle, "a reply of FF is an idle bus");
        if (reply[0] == 'N') {
            fuzz::Require(id.source == IdSource::DeviceType && id.text == Latin1ToZero(reply),
                          "a device type is the reply's bytes to its first zero");
        }
        if (id.source == IdSource::Region) {
            fuzz::Require(reply[0] < 10 && reply[27] <= 3 && id.text == RegionText(reply),
                          "a region code is the reply's selector and digits");
        }
    } else {
        fuzz::Require(id.source == IdSource::Bootloader || id.source == IdSource::NoAnswer,
                      "a failed application read falls back to the bootloader");
    }
    if (id.source == IdSource::Idle || id.source == IdSource::DeviceType || id.source == IdSource::Region) {
        fuzz::Require(app->ok, "an application answer comes from an application reply that arrived");
        return;
    }
    const Call* head = NthRead(run.calls, true, 0);
    fuzz::Require(head != nullptr && head->length == kHeadSize && head->regSize == 0,
                  "the bootloader's 4-byte head is read without a register byte");
    const Call* rest = NthRead(run.calls, true, 1);
    fuzz::Require(rest != nullptr, "the bootloader is read a second time");
    const bool named = head->ok && head->bytes[0] == 'N';
    if (!head->ok) fuzz::Require(id.source == IdSource::NoAnswer, "a failed head read is no answer");
    if (head->ok) {
        fuzz::Require((id.source == IdSource::Bootloader) == named,
                      "the bootloader answers with a head that starts with N");
    }
    if (named && id.source == IdSource::Bootloader) {
        // The rest that did not arrive adds nothing: the text holds no byte the bootloader did not send.
        Bytes reply = head->bytes;
        if (rest->ok) reply.insert(reply.end(), rest->bytes.begin(), rest->bytes.end());
        fuzz::Require(
            rest->length == kReplySize - kHeadSize && id.text == kBootPrefix + Latin1ToZero(reply),
            "a bootloader text is the prefix and the head and rest that arrived, to the first zero");
    }
}

const char* SourceName(IdSource source) {
    switch (source) {
        case IdSource::Idle:
            return "idle";
        case IdSource::DeviceType:
            return "device type";
        case IdSource::Region:
            return "region";
        case IdSource::Bootloader:
            return "bootloader";
        case IdSource::NoAnswer:
            return "no answer";
    }
    return "?";
}

// For the report of a finding: the answer, with characters outside printable ASCII as \xNN.
void PrintAnswer(const char* run, const Identification& id) {
    std::string text;
    for (wchar_t c : id.text) {
        char escaped[8];
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
            text += escaped;
        }
    }
    std::fprintf(stderr, "%s: %s \"%s\"\n", run, SourceName(id.source), text.c_str());
}

// --- the version log ---------------------------------------------------------------------------------------

std::string g_dir;

void RemoveDir() {
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
}

Bytes ExpectedRecord(const std::wstring& text) {
    Bytes bytes = {0xFF, 0xFE};
    for (wchar_t c : text + L"\r\n") {
        const auto unit = static_cast<std::uint32_t>(c);
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

void CheckVersionLog(const std::wstring& status) {
    headless::Desktop& desktop = headless::Desktop::Get();
    desktop.Reset();
    desktop.SetWorkingDirectory(g_dir);
    const std::string path = g_dir + "/FwVersionLog.txt";
    std::remove(path.c_str());
    g_nLogBomCount = 0;  // the first record of a new process
    try {
        CTessikDlg dialog;
        dialog.WriteVersionLog(status.c_str());
    } catch (const CException&) {
        fuzz::Fail("the version log can be written");
    }
    std::ifstream in(path, std::ios::binary);
    const Bytes written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fuzz::Require(written == ExpectedRecord(status),
                  "the version log holds FF FE, the status in UTF-16LE, CR LF");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In the working folder (a build folder under ctest and scripts/fuzz), so that a process that dies
    // of a sanitizer report leaves its folder there and nowhere else.
    std::string pattern = std::filesystem::current_path().string() + "/version-log-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fuzz::Fail("a working folder for the version log");
    g_dir = pattern;
    std::atexit(RemoveDir);
    fuzz::g_atFailure = RemoveDir;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    headless::Desktop::Get().Reset();
    const Run kept = Identify(data, size, false);
    const Run arrived = Identify(data, size, true);

    for (const Run* run : {&kept, &arrived}) {
        CheckRequests(*run);
        CheckText(run->id);
    }
    const char* const kIndependent = "what a failed read leaves in the buffer decides nothing";
    if ((kept.id.source != arrived.id.source || kept.id.text != arrived.id.text) &&
        !fuzz::Known(kIndependent)) {
        PrintAnswer("failed reads leave the buffer as it was", kept.id);
        PrintAnswer("failed reads leave the part that arrived", arrived.id);
        fuzz::Fail(kIndependent);
    }
    CheckAnswer(kept);

    // The dialog keeps its status text when the bus is idle; it starts empty.
    CheckVersionLog(kept.id.source == IdSource::Idle ? std::wstring() : kept.id.text);
    return 0;
}
