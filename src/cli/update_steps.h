// The steps an update of one device and an update of several share: the plan, the confirmation, the
// warning of the first Ctrl-C.
#pragma once

#include <cstdint>
#include <string>

#include "cli/report.h"
#include "core/image_file.h"

struct CliOptions;
struct Console;

extern const char* const kFirstPressMessage;

// "0x92 N3070-LED-CTRL V2.4", or "- read device type error!" when nobody answered.
std::string AddressAndText(const Identification& id);
// The report's "plan" of an image of `size` bytes and the longest wait floor of the devices.
Json PlanJson(std::uint32_t size, std::uint64_t floorMs);
// The image, its blocks and the expected duration, for people.
std::string PlanText(const CliOptions& options, const ImageFile& image, std::uint64_t floorMs);
// Asks before anything is erased, unless --yes: answers 0 to go on, or the exit code of a refusal already
// reported (no terminal and no --yes: exit 2; declined: 130). `what` says what is about to happen.
int Confirm(const CliOptions& options, Console& console, Report& report, const std::string& what);
