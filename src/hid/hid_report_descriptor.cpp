/*
 * Walks a HID report descriptor item by item and adds up the data bits of each input and output
 * report, keyed by report id. Global items change a running state, and each Input or Output item
 * charges the current size times count to the current id, so one report can grow over several
 * items. The length methods turn these sums into bytes when asked, and their answers describe the
 * whole descriptor only after a parse that returned true.
 */
#include "hid/hid_report_descriptor.h"

#include <vector>

namespace {

// Item types and tags of the HID report descriptor's short items.
constexpr std::uint8_t kTypeMain = 0;
constexpr std::uint8_t kTypeGlobal = 1;
constexpr std::uint8_t kMainInput = 0x8;
constexpr std::uint8_t kMainOutput = 0x9;
constexpr std::uint8_t kGlobalReportSize = 0x7;
constexpr std::uint8_t kGlobalReportId = 0x8;
constexpr std::uint8_t kGlobalReportCount = 0x9;
constexpr std::uint8_t kGlobalPush = 0xA;
constexpr std::uint8_t kGlobalPop = 0xB;
constexpr std::uint8_t kLongItemPrefix = 0xFE;
constexpr std::size_t kLongItemHeader = 3;
constexpr std::uint64_t kMaxReportBits = std::uint64_t{HID_REPORT_MAX_BYTES} * 8;

struct GlobalState {
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint8_t reportId = 0;
};

// Rounds up to whole bytes and adds the id byte: 12 bits make 2 + 1 = 3.
std::uint32_t LengthOf(std::uint64_t bits) {
    return static_cast<std::uint32_t>((bits + 7) / 8) + 1;
}

std::uint32_t LongestOf(const std::map<std::uint8_t, std::uint64_t>& reports) {
    std::uint32_t longest = 0;
    for (const auto& [id, bits] : reports) {
        const std::uint32_t length = LengthOf(bits);
        if (length > longest) longest = length;
    }
    return longest;
}

}  // namespace

std::uint32_t HidReportLayout::InputReportLength() const {
    return LongestOf(inputBits);
}

std::uint32_t HidReportLayout::OutputReportLength() const {
    return LongestOf(outputBits);
}

std::uint32_t HidReportLayout::OutputLength(std::uint8_t reportId) const {
    auto it = outputBits.find(reportId);
    return it == outputBits.end() ? 0 : LengthOf(it->second);
}

bool HidParseReportDescriptor(const std::uint8_t* descriptor, std::size_t size, HidReportLayout& layout) {
    // Cleared first so that an earlier parse adds nothing to the sums. After a false answer the
    // layout holds what was read up to the failure.
    layout = HidReportLayout{};
    GlobalState state;
    std::vector<GlobalState> pushed;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t prefix = descriptor[at];
        if (prefix == kLongItemPrefix) {
            if (size - at < kLongItemHeader) return false;
            const std::size_t dataSize = descriptor[at + 1];
            if (size - at - kLongItemHeader < dataSize) return false;
            at += kLongItemHeader + dataSize;
            continue;
        }
        // The prefix packs size, type and tag. 0x95 gives one data byte, type 1 and tag 9, a
        // Report Count; size code 3 stands for four bytes.
        const std::size_t sizeCode = prefix & 0x3;
        const std::size_t dataSize = sizeCode == 3 ? 4 : sizeCode;
        if (size - at - 1 < dataSize) return false;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < dataSize; ++i) value |= std::uint32_t{descriptor[at + 1 + i]} << (8 * i);
        const std::uint8_t type = (prefix >> 2) & 0x3;
        const std::uint8_t tag = prefix >> 4;
        at += 1 + dataSize;

        if (type == kTypeMain && (tag == kMainInput || tag == kMainOutput)) {
            auto& reports = tag == kMainInput ? layout.inputBits : layout.outputBits;
            // Indexing creates the entry, so a report declared with 0 bits still counts as present
            // and has length 1, not 0.
            std::uint64_t& bits = reports[state.reportId];
            // Widened before multiplying, since size and count can each fill 32 bits. Checking
            // after every addition keeps the sum far too small for the next product to wrap it.
            bits += std::uint64_t{state.reportSize} * state.reportCount;
            if (bits > kMaxReportBits) return false;
        } else if (type == kTypeGlobal) {
            switch (tag) {
                case kGlobalReportSize:
                    state.reportSize = value;
                    break;
                case kGlobalReportCount:
                    state.reportCount = value;
                    break;
                case kGlobalReportId:
                    if (value == 0 || value > 0xFF) return false;
                    state.reportId = static_cast<std::uint8_t>(value);
                    layout.numbered = true;
                    break;
                case kGlobalPush:
                    if (pushed.size() == HID_DESCRIPTOR_MAX_PUSH) return false;
                    pushed.push_back(state);
                    break;
                case kGlobalPop:
                    if (pushed.empty()) return false;
                    // Brings back size, count and report id together, so later items may count
                    // towards an earlier id again.
                    state = pushed.back();
                    pushed.pop_back();
                    break;
                default:
                    break;
            }
        }
    }
    return true;
}
