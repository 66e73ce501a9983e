// One JSON object per output line, so the harness can read the driver's findings with any JSON parser.
#pragma once

#include <string>

class JsonLine {
  public:
    // `kind` is "reply" or "event"; `name` is the command or the event.
    JsonLine(const char* kind, const std::string& name);

    JsonLine& Str(const char* key, const std::wstring& value);
    JsonLine& Str(const char* key, const std::string& utf8);
    JsonLine& Num(const char* key, double value);
    JsonLine& Int(const char* key, long long value);
    JsonLine& Bool(const char* key, bool value);
    // A value that is already JSON (an array or object built by the caller).
    JsonLine& Raw(const char* key, const std::string& json);

    const std::string& Text() const { return m_text; }

  private:
    void Key(const char* key);
    std::string m_text;
};

std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& utf8);
std::string JsonString(const std::wstring& text);

// Writes the line (and a newline) to standard output at once; safe from any thread.
void Emit(const JsonLine& line);
