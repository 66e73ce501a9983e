// The image reader on any file: raw binary, Intel HEX of every shape, and text that only looks like HEX.
//
// The input is six choice bytes, then the file:
//   0: bits 0-1 the format asked for (auto, bin, hex, auto), bit 2 --force, bit 3 stretch the file
//   1: the record length of the HEX written back (0: 16)
//   2: how the HEX written back looks: bit 0 segment (02) instead of linear (04) address records, bit 1
//      runs of 0xFF left out, bit 2 CR LF, bit 3 lower-case digits, bit 4 records in reverse order, bit 5 a
//      byte order mark, bit 6 start address records, bit 7 blank lines
//   3: how far below each record its segment starts; the shortest run of 0xFF that is left out
//   4-5: the length a stretched file is repeated to (reaches the size limits with a short input)
//
// Properties (src/core/image_file.h, intel_hex.h):
// - The reader either fails with an error kind and a message, or gives a "bin" or "hex" image of 41 to
//   57,344 bytes (so within 0x1000..0xEFFF) whose SHA-256 is 64 lower-case hex characters.
// - Its verdict and image are those of a reader written here from the header's rules: the format it
//   detects, every rule a HEX record must keep, the flat image with its gaps of 0xFF, the size limits and
//   the blank check. A refused HEX file is refused with a HEX kind and names the line of its first fault.
// - A binary file that is accepted is its own image, byte for byte.
// - An accepted HEX file's image, written back as HEX with other record lengths, address records and line
//   ends, reads back to the same image and hash.
// - The reader reads nothing outside the bytes it is given (the file sits in a buffer of its exact size,
//   AddressSanitizer watches both ends) and its memory stays bounded: at most kMemoryBound bytes beyond the
//   file are live at once while it reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/flash_image.h"
#include "core/image_file.h"
#include "fuzz_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DREVIK_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DREVIK_FUZZ_ASAN 1
#endif
#ifdef DREVIK_FUZZ_ASAN
// AddressSanitizer's allocator interface; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                                         void (*onFree)(const volatile void*));
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kChoiceBytes = 6;
constexpr std::size_t kAreaSize = FLASH_APP_END - FLASH_APP_START + 1;
// The flat area, one line number per byte of it, the image handed back and its hash: about 0.6 MiB.
constexpr long long kMemoryBound = 1024 * 1024;

// --- memory ------------------------------------------------------------------------------------------------

#ifdef DREVIK_FUZZ_ASAN
bool g_measuring = false;
long long g_live = 0;
long long g_peak = 0;

void OnMalloc(const volatile void*, std::size_t size) {
    if (!g_measuring) return;
    g_live += static_cast<long long>(size);
    g_peak = std::max(g_peak, g_live);
}

void OnFree(const volatile void* ptr) {
    if (!g_measuring || ptr == nullptr) return;
    g_live -= static_cast<long long>(__sanitizer_get_allocated_size(ptr));
}
#endif

ImageReadResult Parse(const std::uint8_t* bytes, std::size_t size, const ImageReadOptions& options) {
#ifdef DREVIK_FUZZ_ASAN
    g_live = 0;
    g_peak = 0;
    g_measuring = true;
#endif
    ImageReadResult result = ParseImage(bytes, size, options);
#ifdef DREVIK_FUZZ_ASAN
    g_measuring = false;
    if (g_peak > kMemoryBound) {
        std::fprintf(stderr, "%lld bytes live at once for a file of %zu bytes\n", g_peak, size);
        fuzz::Require(false, "the reader's memory stays bounded");
    }
#endif
    return result;
}

// --- the reader written here -------------------------------------------------------------------------------

bool Blank(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t MarkSize(const Bytes& text) {
    return text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF ? 3 : 0;
}

bool LooksLikeHex(const Bytes& text) {
    std::size_t i = MarkSize(text);
    while (i < text.size() && Blank(text[i])) ++i;
    if (i == text.size() || text[i] != ':') return false;
    for (; i < text.size(); ++i) {
        const std::uint8_t c = text[i];
        if (!(c >= 0x20 && c <= 0x7E) && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

int Digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct HexVerdict {
    std::optional<Bytes> flat;  // none: refused
    unsigned long long badLine = 0;
};

HexVerdict ReadHex(const Bytes& text) {
    std::vector<int> area(kAreaSize, -1);  // the byte written, -1 for none
    std::uint64_t base = 0;
    bool ended = false;
    unsigned long long line = 0;
    HexVerdict verdict;
    auto refuse = [&] {
        verdict.badLine = line;
        return verdict;
    };

    std::size_t at = MarkSize(text);
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && text[end] != '\n') ++end;
        ++line;
        Bytes chars(text.begin() + static_cast<std::ptrdiff_t>(at),
                    text.begin() + static_cast<std::ptrdiff_t>(end));
        at = end + 1;
        while (!chars.empty() && Blank(chars.back())) chars.pop_back();
        if (chars.empty()) continue;
        if (ended || chars[0] != ':' || chars.size() % 2 == 0) return refuse();
        Bytes record;
        for (std::size_t i = 1; i < chars.size(); i += 2) {
            const int high = Digit(chars[i]);
            const int low = Digit(chars[i + 1]);
            if (high < 0 || low < 0) return refuse();
            record.push_back(static_cast<std::uint8_t>(high * 16 + low));
        }
        if (record.size() < 5 || record[0] != record.size() - 5) return refuse();
        unsigned sum = 0;
        for (std::uint8_t b : record) sum += b;
        if (sum % 256 != 0) return refuse();
        const std::uint32_t offset = record[1] * 256u + record[2];
        const std::uint8_t type = record[3];
        const std::size_t count = record[0];
        if (type == 0) {
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint64_t address = base + offset + i;
                if (address < FLASH_APP_START || address > FLASH_APP_END) return refuse();
                int& cell = area[address - FLASH_APP_START];
                if (cell >= 0) return refuse();
                cell = record[4 + i];
            }
        } else if (type == 1) {
            if (count != 0) return refuse();
            ended = true;
        } else if (type == 2 || type == 4) {
            if (count != 2) return refuse();
            const std::uint64_t value = record[4] * 256u + record[5];
            base = type == 2 ? value * 16 : value * 65536;
        } else if (type != 3 && type != 5) {
            return refuse();
        }
    }
    if (!ended) {
        verdict.badLine = line + 1;
        return verdict;
    }
    std::size_t size = 0;
    for (std::size_t i = 0; i < kAreaSize; ++i)
        if (area[i] >= 0) size = i + 1;
    Bytes flat(size, 0xFF);
    for (std::size_t i = 0; i < size; ++i)
        if (area[i] >= 0) flat[i] = static_cast<std::uint8_t>(area[i]);
    verdict.flat = std::move(flat);
    return verdict;
}

bool IsHexKind(ImageError e) {
    return e == ImageError::HexSyntax || e == ImageError::HexChecksum || e == ImageError::HexRecordType ||
           e == ImageError::HexRange || e == ImageError::HexOverlap || e == ImageError::HexAfterEof ||
           e == ImageError::HexNoEof;
}

bool AllAre(const Bytes& bytes, std::uint8_t value) {
    return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
}

// What the reader must answer for a flat image that the format's rules let through.
ImageError SizeAndBlank(const Bytes& flat, bool force) {
    if (flat.size() < IMAGE_MIN_SIZE) return ImageError::TooSmall;
    if (flat.size() > IMAGE_MAX_SIZE) return ImageError::TooLarge;
    if (!force && (AllAre(flat, 0xFF) || AllAre(flat, 0x00))) return ImageError::Blank;
    return ImageError::None;
}

bool IsLowerHex(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void CheckShape(const ImageReadResult& result) {
    if (!result.Ok()) {
        fuzz::Require(!result.message.empty(), "a refusal says why");
        return;
    }
    const Bytes& flat = result.file.image.Bytes();
    fuzz::Require(
        flat.size() >= IMAGE_MIN_SIZE && flat.size() <= IMAGE_MAX_SIZE && result.file.size == flat.size(),
        "an image has 41 to 57,344 bytes and says so");
    fuzz::Require(result.file.format == "bin" || result.file.format == "hex", "an image is bin or hex");
    fuzz::Require(IsLowerHex(result.file.sha256), "the hash is 64 lower-case hex characters");
    fuzz::Require(result.message.empty(), "an image comes with no message");
}

// "line N:" or "line N, column C:".
bool NamesLine(const std::string& message, unsigned long long line) {
    const std::string head = "line " + std::to_string(line);
    return message.compare(0, head.size(), head) == 0 && message.size() > head.size() &&
           (message[head.size()] == ':' || message[head.size()] == ',');
}

// --- writing HEX back --------------------------------------------------------------------------------------

struct HexStyle {
    std::size_t recordLength;
    bool segment;
    bool skipErased;
    bool crlf;
    bool lower;
    bool reverse;
    bool mark;
    bool startRecords;
    bool blankLines;
    unsigned segmentSlack;
    std::size_t erasedRun;
};

class HexWriter {
  public:
    explicit HexWriter(const HexStyle& style) : m_style(style) {}

    std::string Write(const Bytes& flat) {
        if (m_style.mark) m_text += "\xEF\xBB\xBF";
        if (m_style.startRecords) Record(5, 0, {0x00, 0x00, 0x10, 0x00});
        if (!m_style.segment) Record(4, 0, {0x00, static_cast<std::uint8_t>(FLASH_APP_START >> 16)});

        std::vector<std::pair<std::size_t, std::size_t>> pieces;  // offset, length
        std::size_t i = 0;
        while (i < flat.size()) {
            if (m_style.skipErased && flat[i] == 0xFF) {
                std::size_t j = i;
                while (j < flat.size() && flat[j] == 0xFF) ++j;
                if (j - i >= m_style.erasedRun) {
                    // The last byte always goes out: it says how long the image is.
                    if (j < flat.size()) {
                        i = j;
                        continue;
                    }
                    i = flat.size() - 1;
                }
            }
            const std::size_t n = std::min(m_style.recordLength, flat.size() - i);
            pieces.emplace_back(i, n);
            i += n;
        }
        if (m_style.reverse) std::reverse(pieces.begin(), pieces.end());

        for (const auto& [offset, length] : pieces) {
            const std::uint32_t address = FLASH_APP_START + static_cast<std::uint32_t>(offset);
            std::uint32_t inRecord = address;
            if (m_style.segment) {
                const std::uint32_t segment = (address >> 4) - std::min(m_style.segmentSlack, address >> 4);
                Record(2, 0, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
                inRecord = address - segment * 16;
            }
            Bytes data(flat.begin() + static_cast<std::ptrdiff_t>(offset),
                       flat.begin() + static_cast<std::ptrdiff_t>(offset + length));
            Record(0, inRecord, data);
            if (m_style.blankLines) m_text += m_style.crlf ? " \r\n" : "\t\n";
        }
        Record(1, 0, {});
        return m_text;
    }

  private:
    void Record(std::uint8_t type, std::uint32_t offset, const Bytes& data) {
        Bytes record = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
                        static_cast<std::uint8_t>(offset), type};
        record.insert(record.end(), data.begin(), data.end());
        unsigned sum = 0;
        for (std::uint8_t b : record) sum += b;
        record.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
        const char* digits = m_style.lower ? "0123456789abcdef" : "0123456789ABCDEF";
        m_text += ':';
        for (std::uint8_t b : record) {
            m_text += digits[b >> 4];
            m_text += digits[b & 0x0F];
        }
        m_text += m_style.crlf ? "\r\n" : "\n";
    }

    HexStyle m_style;
    std::string m_text;
};

// --- one input ---------------------------------------------------------------------------------------------

void CheckAgainstReaderHere(const Bytes& file, const ImageReadOptions& options,
                            const ImageReadResult& result) {
    const bool hex =
        options.format == ImageFormat::Hex || (options.format == ImageFormat::Auto && LooksLikeHex(file));
    if (result.Ok()) {
        fuzz::Require(result.file.format == (hex ? "hex" : "bin"),
                      "the format is the one asked for or detected");
    }
    if (!hex) {
        const ImageError expected = SizeAndBlank(file, options.force);
        fuzz::Require(result.error == expected, "a binary file is judged by its size and blankness alone");
        if (result.Ok()) fuzz::Require(result.file.image.Bytes() == file, "a binary file is its own image");
        return;
    }
    const HexVerdict verdict = ReadHex(file);
    if (!verdict.flat) {
        fuzz::Require(IsHexKind(result.error), "a HEX file that breaks a rule is refused as bad HEX");
        fuzz::Require(NamesLine(result.message, verdict.badLine),
                      "a refused HEX file is refused at the line of its first fault");
        return;
    }
    const ImageError expected = SizeAndBlank(*verdict.flat, options.force);
    fuzz::Require(result.error == expected, "a HEX file that keeps every rule is judged by its image");
    if (result.Ok()) {
        fuzz::Require(result.file.image.Bytes() == *verdict.flat,
                      "a HEX file's image is its data bytes from 0x1000, gaps of 0xFF");
    }
}

void CheckRoundTrip(const ImageReadResult& first, const ImageReadOptions& options, const HexStyle& style) {
    const std::string text = HexWriter(style).Write(first.file.image.Bytes());
    const std::size_t size = text.size();
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
    std::memcpy(copy.get(), text.data(), size);
    ImageReadOptions again = options;
    again.format = ImageFormat::Auto;
    const ImageReadResult second = Parse(copy.get(), size, again);
    CheckShape(second);
    if (!second.Ok())
        std::fprintf(stderr, "written back:\n%s\nread back: %s\n", text.c_str(), second.message.c_str());
    fuzz::Require(second.Ok() && second.file.format == "hex" &&
                      second.file.image.Bytes() == first.file.image.Bytes() &&
                      second.file.sha256 == first.file.sha256,
                  "an image written back as HEX reads back the same");
}

}  // namespace

#ifdef DREVIK_FUZZ_ASAN
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input choices(data, std::min(size, kChoiceBytes));
    const std::uint8_t mode = choices.Byte();
    const std::uint8_t recordLength = choices.Byte();
    const std::uint8_t look = choices.Byte();
    const std::uint8_t slack = choices.Byte();
    const std::uint16_t stretch = choices.U16();

    Bytes file(data + std::min(size, kChoiceBytes), data + size);
    if ((mode & 0x08) != 0 && !file.empty()) {
        Bytes stretched(stretch);
        for (std::size_t i = 0; i < stretched.size(); ++i) stretched[i] = file[i % file.size()];
        file = std::move(stretched);
    }

    ImageReadOptions options;
    static const ImageFormat kFormats[] = {ImageFormat::Auto, ImageFormat::Bin, ImageFormat::Hex,
                                           ImageFormat::Auto};
    options.format = kFormats[mode & 0x03];
    options.force = (mode & 0x04) != 0;

    // A buffer of the file's exact size: a read past either end is a sanitizer report.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[file.size()]);
    if (!file.empty()) std::memcpy(exact.get(), file.data(), file.size());
    const ImageReadResult result = Parse(exact.get(), file.size(), options);

    CheckShape(result);
    CheckAgainstReaderHere(file, options, result);

    if (result.Ok() && result.file.format == "hex") {
        HexStyle style;
        style.recordLength = recordLength == 0 ? 16 : recordLength;
        style.segment = (look & 0x01) != 0;
        style.skipErased = (look & 0x02) != 0;
        style.crlf = (look & 0x04) != 0;
        style.lower = (look & 0x08) != 0;
        style.reverse = (look & 0x10) != 0;
        style.mark = (look & 0x20) != 0;
        style.startRecords = (look & 0x40) != 0;
        style.blankLines = (look & 0x80) != 0;
        style.segmentSlack = slack;
        style.erasedRun = std::max<std::size_t>(1, slack & 0x1F);
        CheckRoundTrip(result, options, style);
    }
    return 0;
}
