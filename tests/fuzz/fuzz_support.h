// What every fuzz target shares: the fuzzer's bytes read as a stream of choices, and the check that stops
// the run when a property fails.
//
// Past the end of the input every choice is 0, so any input, however short, is a whole script and the
// fuzzer's mutations never need to keep a length field right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_at >= m_size; }
    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint16_t U16() {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }
    std::uint32_t U32() {
        const std::uint32_t low = U16();
        return low | (std::uint32_t{U16()} << 16);
    }
    std::uint64_t U64() {
        const std::uint64_t low = U32();
        return low | (std::uint64_t{U32()} << 32);
    }
    // 0 to n - 1 (n > 0).
    std::uint32_t Below(std::uint32_t n) { return U16() % n; }
    void Fill(std::uint8_t* to, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) to[i] = Byte();
    }

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// What a target has to undo before a failed property ends the process (abort runs no atexit handler).
inline void (*g_atFailure)() = nullptr;

// A failed property is a finding: libFuzzer keeps the input that led here, the replay test fails on it.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "property failed: %s\n", what);
    if (g_atFailure != nullptr) g_atFailure();
    std::abort();
}

// A property that a committed reproducer (corpus/<target>/finding-*) already fails does not stop a
// fuzzing run, so that the run can look past a reported defect for new ones: scripts/fuzz lists their
// messages, one a line, in DREVIK_FUZZ_KNOWN. The replay tests never set it, so every finding fails them
// until it is fixed.
inline bool Known(const char* what) {
    static const std::string known = [] {
        const char* list = std::getenv("DREVIK_FUZZ_KNOWN");
        return list != nullptr ? "\n" + std::string(list) + "\n" : std::string();
    }();
    return !known.empty() && known.find("\n" + std::string(what) + "\n") != std::string::npos;
}

inline void Require(bool holds, const char* what) {
    if (!holds && !Known(what)) Fail(what);
}

}  // namespace fuzz
