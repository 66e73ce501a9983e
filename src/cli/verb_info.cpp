// info: one controller identified, as the dialog program does at start; optionally its version-log record.
#include <fstream>

#include "cli/console.h"
#include "cli/discovery.h"
#include "cli/history.h"
#include "cli/verb_steps.h"
#include "cli/verbs.h"
#include "core/version_log.h"
#include "framework/text.h"

namespace {

// Answers 0, or the exit code of a failure already reported.
int AppendLog(const CliOptions& options, Report& report, const Identification& id) {
    // Opening at the end makes tellg the file's size. A log that does not exist yet fails to open,
    // which just skips the warning; a log over the limit is still appended to.
    std::ifstream existing(options.logFile, std::ios::binary | std::ios::ate);
    if (existing && static_cast<std::uint64_t>(existing.tellg()) > VERSION_LOG_WARN_SIZE)
        report.Note("drevik: warning: the log " + options.logFile +
                    " is over 500 KiB; consider removing old records");
    existing.close();
    // Binary mode keeps the record's bytes as they are; text mode on Windows would put a CR byte
    // before each LF byte and break the UTF-16 text.
    std::ofstream log(options.logFile, std::ios::binary | std::ios::app);
    // One process writes one record, so each starts with the byte-order mark, as the dialog's do.
    const std::string record = VersionLogRecord(id.text, true);
    log.write(record.data(), static_cast<std::streamsize>(record.size()));
    // Closing before the test matters: buffered bytes may only reach the disk now. A failed open
    // or write also leaves the stream failed, so one test covers all three.
    log.close();
    if (!log) return report.Fail(ReportCode::Log, "cannot append to the log file " + options.logFile);
    report.Set("log", options.logFile);
    return 0;
}

int RunInfo(const CliOptions& options, const RunState& state, Console& console) {
    Report report(console, options, state.replay.get());
    Discovery discovery(options, state.replay.get());
    int exitCode = 0;
    // A null pointer means the failure is already reported, and exitCode holds what to return.
    FoundDevice* f = ChooseOneAndReport(options, console, discovery, report, exitCode);
    if (f == nullptr) return exitCode;
    report.Set("transport", TransportName(f->record.transport));
    // The helpers below take lists and answer one entry per device, so with one device front() is
    // its entry.
    const std::vector<FoundDevice*> one{f};
    const HistoryRead history = ReadHistoryFor(options);
    const std::vector<const HistoryRun*> interrupted = InterruptedRuns(history, one);
    for (const std::string& warning : history.warnings) report.Note("drevik: warning: " + warning);
    if (interrupted.front() != nullptr)
        report.Note("drevik: " + f->record.id + ": " + InterruptedText(*interrupted.front()));
    // Set before the checks that can fail, so the report describes the device even when it is busy
    // or diverged.
    report.Set("device", ListedDevicesJson(one, interrupted).front());
    if (f->busy) return report.Fail(ReportCode::Busy, BusyText(*f));
    if (const std::optional<VerbFailure> diverged = DivergenceFailure(one)) return report.Fail(*diverged);
    // Logging and printing come before the test for an answer: a silent controller's text is also
    // recorded and shown, and the verb then fails with NoDevice.
    if (!options.logFile.empty()) {
        if (int code = AppendLog(options, report, f->id)) return code;
    }
    if (!options.json) console.out << fw::WideToUtf8(f->id.text) << '\n';
    if (!f->Answered()) return report.Fail(ReportCode::NoDevice, NoAnswerText(*f));
    return report.Finish();
}

}  // namespace

VerbDefinition InfoVerb() {
    return {Verb::Info, "info",
            "Identify one controller, as the dialog program does at start. Sends nothing but the "
            "identification exchange.",
            AddInfoOptions, RunInfo};
}
