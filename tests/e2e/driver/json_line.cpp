/*
 * Builds one-line JSON objects and writes them to standard output. The constructor opens the
 * object with its first member, the chained setters append further members to the same string, and
 * Emit adds the closing brace and newline. Text is held as UTF-8, and wide strings are converted
 * on the way in.
 */
#include <windows.h>

#include "json_line.h"

#include <cmath>
#include <cstdio>

namespace {

CRITICAL_SECTION g_outputLock;
// Runs during static initialization, so the lock exists before wmain starts and emits its first
// line.
const bool g_lockReady = [] {
    InitializeCriticalSection(&g_outputLock);
    return true;
}();

}  // namespace

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    // The first call only measures. Passing the explicit length keeps a terminator out of the
    // count, so the string gets exactly n bytes.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string JsonString(const std::wstring& text) {
    std::string out = "\"";
    for (const char c : Utf8(text)) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the
        // control-character test below; unsigned, they are copied through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

JsonLine::JsonLine(const char* kind, const std::string& name) {
    m_text = "{\"" + std::string(kind) + "\":" + JsonString(Wide(name));
}

// The leading comma is right even for the first setter, because the constructor has already
// written a member. The key is not escaped, so it must need no escaping.
void JsonLine::Key(const char* key) {
    m_text += ",\"" + std::string(key) + "\":";
}

JsonLine& JsonLine::Str(const char* key, const std::wstring& value) {
    Key(key);
    m_text += JsonString(value);
    return *this;
}

JsonLine& JsonLine::Str(const char* key, const std::string& utf8) {
    return Str(key, Wide(utf8));
}

JsonLine& JsonLine::Num(const char* key, double value) {
    Key(key);
    char buf[40];
    // JSON has no NaN or infinity, so those are written as 0.000.
    std::snprintf(buf, sizeof buf, "%.3f", std::isfinite(value) ? value : 0.0);
    m_text += buf;
    return *this;
}

JsonLine& JsonLine::Int(const char* key, long long value) {
    Key(key);
    m_text += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::Bool(const char* key, bool value) {
    Key(key);
    m_text += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::Raw(const char* key, const std::string& json) {
    Key(key);
    m_text += json;
    return *this;
}

void Emit(const JsonLine& line) {
    // WriteFile rather than stdio: no text-mode newline translation, and nothing held in a buffer while
    // the harness waits for the line.
    const std::string text = line.Text() + "}\n";
    // Held across the write so that lines from different threads don't interleave.
    EnterCriticalSection(&g_outputLock);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
    LeaveCriticalSection(&g_outputLock);
}
