// The steps the verbs share: the survey and the choice of devices into the report, and for an update of one
// device or of several the plan, the confirmation and the warning of the first Ctrl-C.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/discovery.h"
#include "cli/report.h"
#include "core/image_file.h"

struct CliOptions;
struct Console;

// Surveys the devices of `onlyIds` (every one when empty) and reports what it found: the transports
// searched, where they looked, the buses' notices. 0, or the exit code of the failure already reported.
int SurveyAndReport(Discovery& discovery, Report& report, const std::vector<std::string>& onlyIds);
// The device a verb works on, surveyed and chosen (discovery.h); none when it cannot be chosen, with the
// exit code of the failure reported (several that answered are listed for the user to choose from).
FoundDevice* ChooseOneAndReport(const CliOptions& options, Console& console, Discovery& discovery,
                                Report& report, int& exitCode);
// The devices of several --device or of update --all; none, with the exit code of the failure reported.
std::vector<FoundDevice*> ChooseSeveralAndReport(const CliOptions& options, Discovery& discovery,
                                                 Report& report, int& exitCode);

extern const char* const kFirstPressMessage;

// "0x92 N3070-LED-CTRL V2.4", or "- read device type error!" when nobody answered.
std::string AddressAndText(const Identification& id);
// The image, its blocks and the expected duration, for people.
std::string PlanText(const CliOptions& options, const ImageFile& image, std::uint64_t floorMs);
// Asks before anything is erased, unless --yes: answers 0 to go on, or the exit code of a refusal already
// reported (no terminal and no --yes: exit 2; declined: 130). `what` says what is about to happen.
int Confirm(const CliOptions& options, Console& console, Report& report, const std::string& what);
