// Which options go together: one table of rules, checked once after the command line is read and before
// anything runs (a trace is read, a file written, a bus opened). A rule that does not hold is a usage error
// (exit 2) with its sentence; the first that does not hold is the one reported.
#pragma once

#include <optional>
#include <string>

struct CliOptions;

std::optional<std::string> OptionConflict(const CliOptions& options);
