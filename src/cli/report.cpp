#include "cli/report.h"

#include <ostream>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/replay.h"

Report::Report(Console& console, const CliOptions& options)
    : m_console(console), m_options(options), m_doc(DocumentStart(options)) {}

void Report::Set(const char* key, Json value) {
    m_doc[key] = std::move(value);
}

void Report::Set(const Json& fields) {
    m_doc.update(fields);
}

void Report::Note(const std::string& message) {
    if (!m_options.quiet) m_console.err << message << '\n';
}

int Report::Finish(int exitCode) {
    if (m_options.replay) {
        const std::vector<std::string> warnings = m_options.replay->Warnings();
        for (const std::string& warning : warnings) Note("drevik: warning: " + warning);
        if (!warnings.empty()) m_doc["warnings"] = warnings;
    }
    m_doc["result"] = EndingOf(exitCode).result;
    m_doc["exit_code"] = exitCode;
    // Paths and arguments may be any bytes; a document must still come out.
    if (m_options.json) m_console.out << m_doc.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    m_console.out.flush();
    return exitCode;
}

int Report::Fail(int exitCode, ReportCode code, const std::string& message,
                 const std::vector<std::string>& details) {
    return Fail(VerbFailure{exitCode, ErrorJson(code, message), details});
}

int Report::Fail(const VerbFailure& failure) {
    m_console.err << "drevik: " << failure.error.value("message", std::string()) << '\n';
    if (!m_options.quiet)
        for (const std::string& detail : failure.details) m_console.err << "  " << detail << '\n';
    m_doc["error"] = failure.error;
    return Finish(failure.exitCode);
}

int ReportUsageError(Console& console, const CliOptions& options, const std::string& message) {
    Report report(console, options);
    console.err << "drevik: " << message << "\nRun 'drevik --help' for the options.\n";
    if (!options.json) return EXIT_USAGE;
    // The message is already out, with its hint; only the document remains.
    report.Set("error", ErrorJson(ReportCode::Usage, message));
    return report.Finish(EXIT_USAGE);
}
