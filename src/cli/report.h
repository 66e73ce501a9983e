// The report of one verb's run: messages for people on the console's error stream, and with --json exactly
// one JSON document on its output stream (its schema is docs/drevik-report.schema.json). Every document
// carries the tool's version, the verb, the transport (the chosen device's, or the transports searched),
// the result and the exit code; a failure carries `error`. What goes into it is built in report_json.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/report_json.h"

struct Console;

// Why a verb cannot go on: its exit code, the document's `error` ({code, message} and any further fields),
// and lines for people below the message.
struct VerbFailure {
    int exitCode = 0;
    Json error;
    std::vector<std::string> details = {};
};

// The document's life: started with the run, fields added as the verb learns them, written once at the end.
class Report {
  public:
    Report(Console& console, const CliOptions& options);

    // Adds `key`, or replaces its value where it already is.
    void Set(const char* key, Json value);
    // Adds or replaces each of `fields`' members the same way.
    void Set(const Json& fields);
    // A message for people on the error stream, unless --quiet.
    void Note(const std::string& message);

    // Ends the run: the document (with --json, its result from the exit code) and the exit code.
    int Finish(int exitCode);
    // Ends the run with an error: "drevik: message" on the error stream, each of the details below it
    // (indented, unless --quiet), and the error in the document.
    int Fail(const VerbFailure& failure);
    int Fail(int exitCode, ReportCode code, const std::string& message,
             const std::vector<std::string>& details = {});

  private:
    Console& m_console;
    const CliOptions& m_options;
    Json m_doc;
};

// A usage error, reported before any verb ran (the command line could not be read): the message, and with
// --json its document.
int ReportUsageError(Console& console, const CliOptions& options, const std::string& message);
