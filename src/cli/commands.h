// The verbs of the console program: list, info, update. Each writes its messages and progress to `err`, its
// result to `out` (a table, a summary, or with --json exactly one JSON document), and answers the exit
// code (exit_codes.h).
#pragma once

#include <iosfwd>

struct CliOptions;

int RunVerb(const CliOptions& options, std::ostream& out, std::ostream& err);

// With --json, a usage error also answers a document; `message` is CLI11's or ours.
int ReportUsageError(bool json, const char* verb, const std::string& message, std::ostream& out,
                     std::ostream& err);
