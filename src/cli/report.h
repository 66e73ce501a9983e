// The report of one verb's run: messages for people on the console's error stream, and with --json exactly
// one JSON document on its output stream (its schema is docs/drevik-report.schema.json). Every document
// carries the tool's version, the verb, the transport (the chosen device's, or the transports searched),
// the result and the exit code; a failure carries `error`. What goes into it is built in report_json.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/report_json.h"

struct Console;

// Why a verb cannot go on: its report code (which gives the exit code, exit_codes.h), the document's `error`
// ({code, message} and any further fields, the code the same), and lines for people below the message.
struct VerbFailure {
    ReportCode code;
    Json error;
    std::vector<std::string> details = {};

    // The failure whose error is its code and `message` alone.
    static VerbFailure Of(ReportCode code, const std::string& message, std::vector<std::string> details = {});
    // A transport's problem as the failure: its code, `message`, and the driver it met.
    static VerbFailure OfProblem(const TransportProblem& problem, const std::string& message,
                                 std::vector<std::string> details = {});
};

// The document's life: started with the run, fields added as the verb learns them, written once at the end.
class Report {
  public:
    // `replay`: the trace the run plays (null without --replay), whose warnings end the run's messages.
    Report(Console& console, const CliOptions& options, const ReplaySession* replay);

    // Adds `key`, or replaces its value where it already is.
    void Set(const char* key, Json value);
    // Adds or replaces each of `fields`' members the same way.
    void Set(const Json& fields);
    // A message for people on the error stream, unless --quiet.
    void Note(const std::string& message);

    // Ends a run that succeeded: the document (with --json) and exit code 0.
    int Finish();
    // Ends the run with an error: "drevik: message" on the error stream, each of the details below it
    // (indented, unless --quiet), the error in the document, and its code's exit code.
    int Fail(const VerbFailure& failure);
    int Fail(ReportCode code, const std::string& message, std::vector<std::string> details = {});

  private:
    friend int ReportUsageError(Console& console, const CliOptions& options, const std::string& message);
    // The document, its result and exit code those of `failure`'s code (none: a success), and the exit code.
    int End(std::optional<ReportCode> failure);

    Console& m_console;
    const CliOptions& m_options;
    const ReplaySession* m_replay;
    Json m_doc;
};

// A usage error, reported before any verb ran (the command line could not be read): the message, and with
// --json its document.
int ReportUsageError(Console& console, const CliOptions& options, const std::string& message);
