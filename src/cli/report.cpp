/*
 * Collects what a verb has to say into one JSON document and turns its ending into an exit code.
 * Messages go to the error stream as they come; the document goes to the output stream once, at
 * the end, and only when JSON was asked for. Finish and both forms of Fail lead to End, so a verb
 * should call just one of them, last, and return its answer.
 */
#include "cli/report.h"

#include <ostream>
#include <utility>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/replay.h"
#include "cli/transport.h"

Report::Report(Console& console, const CliOptions& options, const ReplaySession* replay)
    : m_console(console), m_options(options), m_replay(replay), m_doc(DocumentStart(options, replay)) {}

void Report::Set(const char* key, Json value) {
    m_doc[key] = std::move(value);
}

// Merges at the top level: a key already in the document gets the new value.
void Report::Set(const Json& fields) {
    m_doc.update(fields);
}

void Report::Note(const std::string& message) {
    if (!m_options.quiet) m_console.err << message << '\n';
}

int Report::Finish() {
    return End(std::nullopt);
}

// Warnings are read only now, since a replay may add them until the run is over. Quiet keeps them
// off the console, but they still enter the document. The result and exit code are written last
// and replace fields of the same name.
int Report::End(std::optional<ReportCode> failure) {
    if (m_replay != nullptr) {
        const std::vector<std::string> warnings = m_replay->Warnings();
        for (const std::string& warning : warnings) Note("drevik: warning: " + warning);
        if (!warnings.empty()) m_doc["warnings"] = warnings;
    }
    const Ending& ending = EndingOf(failure);
    m_doc["result"] = ending.result;
    m_doc["exit_code"] = ending.exitCode;
    // Paths and arguments may be any bytes; a document must still come out.
    if (m_options.json) m_console.out << m_doc.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    m_console.out.flush();
    return ending.exitCode;
}

VerbFailure VerbFailure::Of(ReportCode code, const std::string& message, std::vector<std::string> details) {
    return VerbFailure{code, ErrorJson(code, message), std::move(details)};
}

// The problem's code must be set; it is read without a check.
VerbFailure VerbFailure::OfProblem(const TransportProblem& problem, const std::string& message,
                                   std::vector<std::string> details) {
    return VerbFailure{*problem.code, ProblemErrorJson(problem, message), std::move(details)};
}

int Report::Fail(ReportCode code, const std::string& message, std::vector<std::string> details) {
    return Fail(VerbFailure::Of(code, message, std::move(details)));
}

// The message is shown even when quiet, the details are not. Details never enter the document,
// which takes only the error object.
int Report::Fail(const VerbFailure& failure) {
    m_console.err << "drevik: " << failure.error.value("message", std::string()) << '\n';
    if (!m_options.quiet)
        for (const std::string& detail : failure.details) m_console.err << "  " << detail << '\n';
    m_doc["error"] = failure.error;
    return End(failure.code);
}

// Both ways out give the exit code of ReportCode::Usage; without JSON there is no document to end.
int ReportUsageError(Console& console, const CliOptions& options, const std::string& message) {
    // Reported before any verb ran: no trace is played yet.
    Report report(console, options, nullptr);
    console.err << "drevik: " << message << "\nRun 'drevik --help' for the options.\n";
    if (!options.json) return EndingOf(ReportCode::Usage).exitCode;
    // The message is already out, with its hint; only the document remains.
    report.Set("error", ErrorJson(ReportCode::Usage, message));
    return report.End(ReportCode::Usage);
}
