// history: the machine's updates, one line per device's run, newest first; --clear empties the file.
#include <algorithm>
#include <istream>
#include <ostream>

#include "cli/console.h"
#include "cli/history.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/table.h"
#include "cli/verbs.h"

namespace {

// A missing key, a value of another type or a parent that is no object all give an empty string,
// so an incomplete history line still makes a row. The contains test has to come before the
// lookup, because [] on a const Json does not handle an absent key.
std::string Text(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

// "0x92 N3070-LED-CTRL V2.4" from an identification as a history line holds it; "-" for none.
std::string Identified(const Json& id) {
    if (!id.is_object()) return "-";
    const std::string address = Text(id, "address");
    return (address.empty() ? std::string("-") : address) + " " + Text(id, "text");
}

std::string FileName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Time, device, image and the state before come from the start record, or from the end record when
// there is no start. The state after and the duration can only come from the end record, so a run
// that never ended shows "-" for both.
TableRow Row(const HistoryRun& run) {
    const Json& any = run.start.is_null() ? run.end : run.start;
    // The conditional yields a temporary copy, not a reference into run.end; binding it to a const
    // reference keeps it alive until the function returns.
    const Json& after = run.end.is_null() ? Json() : run.end["after"];
    const Json duration = run.end.is_null() ? Json() : run.end.value("duration_ms", Json());
    // A duration that is absent, negative or not a whole number fails the unsigned test and prints
    // as "-".
    return {LocalTimeText(Text(any, "time")),
            Text(any["device"], "id"),
            FileName(Text(any["image"], "path")),
            Identified(any["before"]) + " -> " + Identified(after),
            RunOutcome(run),
            duration.is_number_unsigned() ? MinutesSeconds(duration.get<std::uint64_t>()) : std::string("-")};
}

// "4 runs: 3 updated, 1 failed": in the order of the summary of several, whatever order the runs ended in.
std::string CountLine(const std::vector<const HistoryRun*>& runs) {
    // A vector seeded with zeros fixes the order of the known outcomes. Runs that read failed,
    // updated, updated give "3 runs: 2 updated, 1 failed"; the outcomes left at zero are skipped.
    std::vector<std::pair<std::string, std::size_t>> counts;
    for (const char* outcome : {"updated", "failed", "stopped", "interrupted"})
        counts.emplace_back(outcome, 0);
    for (const HistoryRun* run : runs) {
        const std::string outcome = RunOutcome(*run);
        auto it =
            std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == outcome; });
        // An outcome outside the seeded four gets its own entry at the end, so the counts still
        // add up to the number of runs.
        if (it == counts.end())
            counts.emplace_back(outcome, 1);
        else
            ++it->second;
    }
    std::string line = std::to_string(runs.size()) + (runs.size() == 1 ? " run" : " runs");
    const char* separator = ": ";
    for (const auto& [outcome, count] : counts) {
        if (count == 0) continue;
        line += separator + std::to_string(count) + " " + outcome;
        separator = ", ";
    }
    return line;
}

// Empties the whole file: the --device and --last choices play no part here. The number of runs
// shown and reported is that of the read made before the question.
int Clear(const CliOptions& options, Console& console, Report& report, const std::string& path,
          const HistoryRead& read) {
    if (!options.yes) {
        // Without a terminal the question is never put: the call is refused as a usage error and
        // the file is not touched.
        if (!console.inIsTerminal)
            return report.Fail(
                ReportCode::Usage,
                "not on a terminal: the history was not cleared; add --yes to clear it without "
                "being asked");
        // The question goes to the error stream, which keeps standard output for the result.
        console.err << "Clear the history " << path << " (" << read.runs.size()
                    << " runs)? Nothing will then tell which card got which image. [y/N] " << std::flush;
        std::string answer;
        // At end of input the answer stays empty, which counts as a no.
        std::getline(console.in, answer);
        if (answer != "y" && answer != "Y" && answer != "yes")
            return report.Fail(ReportCode::Declined, "not confirmed: the history is unchanged");
    }
    // A history file that does not exist is not opened, and the clearing still reports success.
    if (!read.missing) {
        std::string error;
        std::unique_ptr<HistoryFile> file = HistoryFile::OpenForAppend(path, false, error);
        if (!file || !file->Clear(error))
            return report.Fail(ReportCode::Usage, "cannot clear the history " + path + ": " + error);
    }
    report.Set("cleared", read.runs.size());
    if (!options.json)
        console.out << "cleared the history " << path << " (" << read.runs.size() << " runs)\n";
    return report.Finish();
}

// The runs the options ask for, newest first: those of the --device ids, at most --last of them.
std::vector<const HistoryRun*> ChooseRuns(const CliOptions& options, const HistoryRead& read) {
    // The pointers lead into read.runs, so the HistoryRead must outlive the result and stay
    // unchanged while it is in use.
    std::vector<const HistoryRun*> runs;
    for (auto it = read.runs.rbegin(); it != read.runs.rend(); ++it) {
        const Json& any = it->start.is_null() ? it->end : it->start;
        const std::string id = Text(any["device"], "id");
        if (!options.devices.empty() &&
            std::find(options.devices.begin(), options.devices.end(), id) == options.devices.end())
            continue;
        // The limit is tested after the device filter, so it counts matching runs only. With runs
        // A1 B1 A2 B2 A3 from oldest to newest, --device A --last 2 gives A3 and A2.
        if (options.historyLast && runs.size() >= *options.historyLast) break;
        runs.push_back(&*it);
    }
    return runs;
}

// The runs for people: a table and the count of each outcome, or that there are none.
void PrintRuns(std::ostream& out, const std::string& path, const std::vector<const HistoryRun*>& runs) {
    if (runs.empty()) {
        out << "no update is recorded in " << path << '\n';
        return;
    }
    std::vector<TableRow> rows{{"TIME", "DEVICE", "IMAGE", "BEFORE -> AFTER", "RESULT", "DURATION"}};
    for (const HistoryRun* run : runs) rows.push_back(Row(*run));
    PrintTable(out, rows);
    out << CountLine(runs) << '\n';
}

// The place of the file is settled first, then the file is read, and only then is it cleared or
// shown. A history that cannot be read therefore ends the verb before --clear can touch it, while
// mere warnings are noted and do not stop it.
int RunHistory(const CliOptions& options, const RunState& state, Console& console) {
    Report report(console, options, state.replay.get());
    std::string placeError;
    const std::string path = HistoryPath(options, placeError);
    if (path.empty())
        return report.Fail(ReportCode::Usage,
                           "there is no history: " + placeError + "; --history FILE names one");
    report.Set("history", path);
    const HistoryRead read = ReadHistory(path);
    if (!read.error.empty())
        return report.Fail(ReportCode::Usage, "cannot read the history " + path + ": " + read.error);
    for (const std::string& warning : read.warnings) report.Note("drevik: warning: " + warning);
    if (!read.warnings.empty()) report.Set("warnings", read.warnings);
    if (options.historyClear) return Clear(options, console, report, path, read);

    const std::vector<const HistoryRun*> runs = ChooseRuns(options, read);
    Json json = Json::array();
    for (const HistoryRun* run : runs) json.push_back(HistoryRunJson(*run));
    // Set even when no run matches: an empty list is a success here, not a failure.
    report.Set("runs", std::move(json));
    if (!options.json) PrintRuns(console.out, path, runs);
    return report.Finish();
}

}  // namespace

VerbDefinition HistoryVerb() {
    return {Verb::History, "history",
            "Show the machine's history of updates, one line per device's run, newest first: time, device, "
            "image, before -> after, result (updated, failed, stopped, or interrupted for a run that started "
            "and never ended) and duration. --device ID and --last N choose the runs; --clear empties it.",
            AddHistoryOptions, RunHistory};
}
