// The reports a HID report descriptor declares, and their lengths counted as the HID class driver of
// Windows counts them, so that the controller's reports have the same lengths on both systems.
//
// Contract
// - HidParseReportDescriptor reads the descriptor's short items (long items are stepped over), keeps the
//   global state (Report Size, Report Count, Report ID; Push and Pop) and adds Report Size x Report Count
//   bits to the current report for every Input and Output main item; Feature items do not count. It answers
//   false for a descriptor that cannot be what a device sends: an item cut off by the end, a Report ID of
//   0, a Pop with nothing pushed, a Push deeper than HID_DESCRIPTOR_MAX_PUSH, or a report longer than
//   HID_REPORT_MAX_BYTES.
// - Lengths are in bytes and include the report id byte: every report of a numbered descriptor starts
//   with its id, and Windows puts a 0 byte in front of the reports of a descriptor without ids as well.
//   A length is 0 when the descriptor declares no report of that kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

// The kernel's largest report (HID_MAX_BUFFER_SIZE).
constexpr std::uint32_t HID_REPORT_MAX_BYTES = 16384;
constexpr std::size_t HID_DESCRIPTOR_MAX_PUSH = 16;

struct HidReportLayout {
    // True when the descriptor has Report ID items; reports then go out and come in with their id first.
    bool numbered = false;
    // Data bits of each report, by report id (0 for a descriptor without ids).
    std::map<std::uint8_t, std::uint64_t> inputBits;
    std::map<std::uint8_t, std::uint64_t> outputBits;

    std::uint32_t InputReportLength() const;
    std::uint32_t OutputReportLength() const;
    // The length of the output report with this id, id byte included; 0 when there is none.
    std::uint32_t OutputLength(std::uint8_t reportId) const;
};

bool HidParseReportDescriptor(const std::uint8_t* descriptor, std::size_t size, HidReportLayout& layout);
