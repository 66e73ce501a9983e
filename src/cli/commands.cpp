/*
 * Carries out list, info and update for one set of parsed options and reports the outcome as text
 * or as one JSON document. RunVerb builds a Session, which surveys the transports, opens and
 * identifies the buses and keeps them for the verb. The document grows step by step in m_doc and
 * is written by Finish, reached directly or through Fail, so a verb has to return once either was
 * called. Results go to the output stream; messages, the prompt and the progress go to the error
 * stream, which keeps the JSON unmixed.
 */
#include "cli/commands.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/transport.h"
#include "framework/text.h"
#include "core/firmware_update.h"
#include "core/identify.h"
#include "core/image_file.h"
#include "core/version_log.h"
#include "framework/clock.h"

namespace {

using Json = nlohmann::ordered_json;

// After the return to the application, the controller restarts; it is given as long as it takes to enter
// its bootloader before it is asked who it is.
constexpr std::uint32_t APP_RESTART_WAIT_MS = BOOT_ENTRY_WAIT_MS;

const char* const kFirstPressMessage =
    "\ndrevik: stopping now leaves the controller in its bootloader; a later update recovers it. Press "
    "Ctrl-C again to stop at the next block boundary.\n";

const char* VerbName(Verb verb) {
    // There is no default case, so that a compiler can warn when a new verb is missing here; the
    // return below serves values outside the enumeration.
    switch (verb) {
        case Verb::List:
            return "list";
        case Verb::Info:
            return "info";
        case Verb::Update:
            return "update";
    }
    return "?";
}

std::string Hex8(std::uint8_t value) {
    char text[8];
    // Two digits at least, so 5 gives 0x05; a byte never needs more than four characters and the
    // NUL.
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

// Idle counts as the application too: a reply came, even if it brought no new text. Only NoAnswer
// means silence.
const char* AnsweredBy(const Identification& id) {
    switch (id.source) {
        case IdSource::DeviceType:
        case IdSource::Region:
        case IdSource::Idle:
            return "application";
        case IdSource::Bootloader:
            return "bootloader";
        case IdSource::NoAnswer:
            return "none";
    }
    return "none";
}

Json IdentificationJson(const Identification& id) {
    // Address 0 stands for nobody and becomes null, not "0x00".
    return Json{{"address", id.Address() != 0 ? Json(Hex8(id.Address())) : Json(nullptr)},
                {"answered_by", AnsweredBy(id)},
                {"text", fw::WideToUtf8(id.text)}};
}

// A bus where a controller may sit, opened, and who answered there.
struct Found {
    BusInfo bus;
    // Borrowed from m_transports, which owns it.
    Transport* transport = nullptr;
    // Owns the opened bus. It makes Found movable but not copyable, which is why the rest of the
    // code passes pointers to the entries.
    std::unique_ptr<OpenBus> open;
    Identification id;
};

// The state of a single verb's run. It keeps references to the options and both streams, so these
// must outlive it, and it is meant for one call of Run.
class Session {
  public:
    Session(const CliOptions& options, std::ostream& out, std::ostream& err)
        : m_o(options), m_out(out), m_err(err) {
        m_doc["tool_version"] = ToolVersion();
        m_doc["command"] = VerbName(options.verb);
        // Placed now although still unknown: the ordered JSON keeps the order of insertion, so
        // both keys stay near the top and Finish only replaces their values.
        m_doc["result"] = nullptr;
        m_doc["exit_code"] = nullptr;
    }

    int Run() {
        switch (m_o.verb) {
            case Verb::List:
                return List();
            case Verb::Info:
                return Info();
            case Verb::Update:
                return Update();
        }
        return EXIT_USAGE;
    }

  private:
    // --- output ------------------------------------------------------------------------------------------

    void Note(const std::string& message) {
        if (!m_o.quiet) m_err << message << '\n';
    }

    int Finish(int exitCode, const char* result) {
        m_doc["result"] = result;
        m_doc["exit_code"] = exitCode;
        // Paths and arguments may be any bytes; a document must still come out.
        if (m_o.json) m_out << m_doc.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
        m_out.flush();
        return exitCode;
    }

    // `details` follow the message on stderr, indented: where drevik looked, and what it found there.
    int Fail(int exitCode, const std::string& code, const std::string& message,
             const std::vector<std::string>& details = {}) {
        // The message is printed even with quiet set; quiet drops only the details.
        m_err << "drevik: " << message << '\n';
        if (!m_o.quiet)
            for (const std::string& detail : details) m_err << "  " << detail << '\n';
        m_doc["error"] = Json{{"code", code}, {"message", message}};
        // "failed" is kept for an update that ran and failed. Everything else reported here reads
        // "error", a declined or interrupted update included; the error code tells those apart.
        return Finish(exitCode, exitCode == EXIT_UPDATE_FAILED ? "failed" : "error");
    }

    static Json DeviceJson(const Found& f) {
        Json device{{"id", f.bus.id}, {"transport", f.bus.transport}, {"where", f.bus.where}};
        device["pci"] = f.bus.pci.empty() ? Json(nullptr) : Json(f.bus.pci);
        return device;
    }

    // One line per controller, in columns: what `list` prints, and what --device takes in its first.
    static void PrintDevices(const std::vector<Found*>& found, std::ostream& to, const char* indent) {
        // The titles are an ordinary row, so they count towards the column widths as well.
        std::vector<std::vector<std::string>> rows{
            {"DEVICE", "TRANSPORT", "BUS", "ADDRESS", "IDENTIFICATION"}};
        for (const Found* f : found)
            rows.push_back(
                {f->bus.id, f->bus.transport, f->bus.where,
                 (f->id.Address() != 0 ? Hex8(f->id.Address()) : std::string("-")) + " " + AnsweredBy(f->id),
                 fw::WideToUtf8(f->id.text)});
        std::vector<std::size_t> widths(rows.front().size(), 0);
        for (const auto& row : rows)
            for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
        for (const auto& row : rows) {
            std::string line = indent;
            for (std::size_t c = 0; c < row.size(); ++c) {
                line += row[c];
                // Pads to the widest cell plus two spaces: in a column 9 wide, "sim" gets 9 - 3 +
                // 2 = 8 spaces. The last column gets none. Widths are in bytes, which would
                // misalign only cells with non-ASCII text that are followed by another column.
                if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
            }
            to << line << '\n';
        }
    }

    // --- finding controllers -----------------------------------------------------------------------------

    // Surveys every transport and, unless `onlyId` names one bus, identifies on every bus. Answers 0, or the
    // exit code of a usage or transport failure already reported.
    int Gather(const std::string& onlyId) {
        std::string usage;
        m_transports = MakeTransports(m_o, usage);
        // An empty string means that the options were accepted.
        if (!usage.empty()) return Fail(EXIT_USAGE, "usage", usage);

        for (const auto& transport : m_transports) {
            Survey survey = transport->Discover();
            m_looked.insert(m_looked.end(), survey.looked.begin(), survey.looked.end());
            // A problem with one transport does not end the search: it is kept for the final
            // message, and the buses that were found are still tried.
            if (!survey.problem.Empty()) {
                m_looked.push_back(survey.problem.message);
                m_problems.push_back(survey.problem);
            }
            for (const BusInfo& bus : survey.buses) {
                // A bus that was not asked for is not even opened, so no identification is sent on
                // it.
                if (!onlyId.empty() && bus.id != onlyId) continue;
                Found f;
                f.bus = bus;
                f.transport = transport.get();
                TransportProblem error;
                f.open = transport->Open(bus, error);
                if (!f.open) {
                    m_looked.push_back(bus.id + ": " + error.message);
                    m_problems.push_back(error);
                    // A bus that cannot be opened is noted and left out of m_found; the remaining
                    // ones still get their turn.
                    continue;
                }
                f.id = IdentifyController(f.open->Io(), f.open->BootBus());
                // A silent bus is noted but still kept, because --device may name it.
                // Controllers() filters such buses out, while info and update check for an answer
                // themselves.
                if (!f.id.Answered())
                    m_looked.push_back(bus.id + " (" + bus.where + "): nothing answered at 0x92 or 0x90");
                m_found.push_back(std::move(f));
            }
        }
        m_doc["looked"] = m_looked;
        return 0;
    }

    // The pointers lead into m_found and hold only while that vector is left alone, so call this
    // after Gather has finished.
    std::vector<Found*> Controllers() {
        std::vector<Found*> controllers;
        for (Found& f : m_found)
            if (f.id.Answered()) controllers.push_back(&f);
        return controllers;
    }

    static Json DevicesJson(const std::vector<Found*>& controllers) {
        Json devices = Json::array();
        for (const Found* f : controllers) {
            Json d = DeviceJson(*f);
            d["identification"] = IdentificationJson(f->id);
            devices.push_back(d);
        }
        return devices;
    }

    // Why nothing was found: a transport problem when there is one (exit 5), else no device (exit 3).
    int NothingFound() {
        // The first problem with the transport exit code wins. Problems with another code do not
        // change the outcome and show up only among the places looked at.
        for (const TransportProblem& p : m_problems)
            if (p.exitCode == EXIT_TRANSPORT)
                return Fail(EXIT_TRANSPORT, p.code, "no controller found: " + p.message, m_looked);
        return Fail(EXIT_NO_DEVICE, "no-device", "no controller found; looked here:", m_looked);
    }

    // The one controller info and update work on. Null after a failure was reported (`exitCode`).
    Found* Choose(int& exitCode) {
        // Gather has already reported any failure, so its code is only passed on.
        if ((exitCode = Gather(m_o.device)) != 0) return nullptr;
        if (!m_o.device.empty()) {
            if (m_found.empty()) {
                // A transport that could not be used may be why the device is not there.
                for (const TransportProblem& p : m_problems)
                    if (p.exitCode == EXIT_TRANSPORT) {
                        exitCode = Fail(EXIT_TRANSPORT, p.code,
                                        "no device '" + m_o.device + "': " + p.message, m_looked);
                        return nullptr;
                    }
                exitCode =
                    Fail(EXIT_NO_DEVICE, "no-device",
                         "no device '" + m_o.device + "' here; 'drevik list' shows the devices", m_looked);
                return nullptr;
            }
            // This bus may have stayed silent: with --device the choice is made by id alone.
            // Callers must check Answered() before they rely on the identification.
            return &m_found.front();
        }
        const std::vector<Found*> controllers = Controllers();
        if (controllers.empty()) {
            exitCode = NothingFound();
            return nullptr;
        }
        if (controllers.size() > 1) {
            if (!m_o.quiet) {
                m_err << "drevik: " << controllers.size()
                      << " controllers answered; choose one with --device:\n";
                PrintDevices(controllers, m_err, "  ");
            }
            // Put into the document before failing, so that a JSON reader also learns which ids it
            // can choose from.
            m_doc["devices"] = DevicesJson(controllers);
            // Shares its exit code with the case of no device; the error code "several-devices" is
            // what tells the two apart.
            exitCode = Fail(EXIT_NO_DEVICE, "several-devices",
                            std::to_string(controllers.size()) + " controllers answered and none was chosen");
            return nullptr;
        }
        return controllers.front();
    }

    // --- verbs -------------------------------------------------------------------------------------------

    int List() {
        // An empty id means every bus.
        if (int code = Gather(std::string())) return code;
        const std::vector<Found*> controllers = Controllers();
        // Set before the check for none, so that the failure's document carries an empty array
        // instead of lacking the key.
        m_doc["devices"] = DevicesJson(controllers);
        if (controllers.empty()) return NothingFound();
        if (!m_o.json) PrintDevices(controllers, m_out, "");
        return Finish(EXIT_OK, "success");
    }

    int Info() {
        int exitCode = 0;
        Found* f = Choose(exitCode);
        if (f == nullptr) return exitCode;
        m_doc["transport"] = f->bus.transport;
        Json device = DeviceJson(*f);
        device["identification"] = IdentificationJson(f->id);
        m_doc["device"] = device;
        if (!m_o.logFile.empty()) {
            // The log and the text line come before the check for an answer, so a silent bus named
            // by --device is also logged and printed, and only then reported as a failure.
            if (int code = AppendLog(f->id)) return code;
        }
        if (!m_o.json) m_out << fw::WideToUtf8(f->id.text) << '\n';
        if (!f->id.Answered())
            return Fail(EXIT_NO_DEVICE, "no-device", f->bus.id + ": nothing answered at 0x92 or 0x90");
        return Finish(EXIT_OK, "success");
    }

    int AppendLog(const Identification& id) {
        // Opened at its end, so that tellg() gives the size. A log that does not exist yet fails
        // to open and skips the warning.
        std::ifstream existing(m_o.logFile, std::ios::binary | std::ios::ate);
        if (existing && static_cast<std::uint64_t>(existing.tellg()) > VERSION_LOG_WARN_SIZE)
            Note("drevik: warning: the log " + m_o.logFile +
                 " is over 500 KiB; consider removing old records");
        existing.close();
        std::ofstream log(m_o.logFile, std::ios::binary | std::ios::app);
        // One process writes one record, so each starts with the byte-order mark, as the dialog's do.
        const std::string record = VersionLogRecord(id.text, true);
        log.write(record.data(), static_cast<std::streamsize>(record.size()));
        log.close();
        // Checked once, after closing: the stream keeps an earlier failure to open or write, and
        // close() adds one from the last flush.
        if (!log) return Fail(EXIT_USAGE, "log", "cannot append to the log file " + m_o.logFile);
        m_doc["log"] = m_o.logFile;
        return 0;
    }

    int Update() {
        // 1. The image, before anything goes on the bus.
        ImageReadOptions readOptions;
        ParseImageFormat(m_o.format, readOptions.format);
        readOptions.force = m_o.force;
        // The path is taken as UTF-8; building it from plain chars would use the ANSI code page on
        // Windows.
        const ImageReadResult read = ReadImageFile(std::filesystem::u8path(m_o.image), readOptions);
        Json imageJson{{"path", m_o.image}};
        if (!read.Ok()) {
            // Even a rejected image is named in the document, with its path only; format, size and
            // hash are added once the file was read.
            m_doc["image"] = imageJson;
            return Fail(EXIT_BAD_IMAGE, "bad-image", read.message);
        }
        const ImageFile& image = read.file;
        imageJson["format"] = image.format;
        imageJson["size"] = image.size;
        imageJson["sha256"] = image.sha256;
        m_doc["image"] = imageJson;

        // 2. The controller.
        int exitCode = 0;
        Found* f = Choose(exitCode);
        if (f == nullptr) return exitCode;
        m_doc["transport"] = f->bus.transport;
        Json device = DeviceJson(*f);
        device["before"] = IdentificationJson(f->id);
        // Stays null unless the run gets as far as the second identification, so it is null after
        // a dry run, a refusal or an interruption.
        device["after"] = nullptr;
        m_doc["device"] = device;
        if (!f->id.Answered())
            return Fail(EXIT_NO_DEVICE, "no-device", f->bus.id + ": nothing answered at 0x92 or 0x90");

        const std::uint32_t size = image.image.Size();
        // The floor depends on the opened bus as well as on the image, since each bus has its own
        // pause.
        const std::uint64_t floorMs = UpdateWaitFloorMs(size, f->open->PauseMs());
        m_doc["plan"] = Json{{"program_blocks", ProgramBlocks(size)},
                             {"verify_blocks", VerifyBlocks(size)},
                             {"expected_duration_ms", floorMs}};
        m_doc["dry_run"] = m_o.dryRun;
        const std::string what = f->bus.id + " (" + f->bus.where + "), " + fw::WideToUtf8(f->id.text) +
                                 " at " + Hex8(f->id.Address());
        const std::string plan =
            "image " + m_o.image + ": " + image.format + ", " + std::to_string(size) + " bytes, SHA-256 " +
            image.sha256 + "\n" + std::to_string(ProgramBlocks(size)) + " blocks to program, " +
            std::to_string(VerifyBlocks(size)) + " to verify, then the first block; at least " +
            MinutesSeconds(floorMs) + " (the protocol's waits)";

        // 3. Confirmation.
        if (m_o.dryRun) {
            // A dry run ends here with success, ahead of the confirmation, so it needs neither
            // --yes nor a terminal.
            if (!m_o.json)
                m_out << "dry run: would update " << what << "\n"
                      << plan << "\nnothing was sent but the identification\n";
            return Finish(EXIT_OK, "success");
        }
        if (!m_o.yes) {
            // Descriptor 0 is standard input. Without a terminal there is nobody to ask, and a
            // line from a pipe must not pass for consent.
            if (!IsTerminal(0))
                return Fail(EXIT_USAGE, "usage",
                            "not on a terminal: nothing was sent; add --yes to update without being asked");
            // The question goes to the error stream, away from the result, and is flushed because
            // it does not end in a newline.
            m_err
                << "Update " << what << "\n"
                << plan
                << "\nThe application is erased first; if the update is stopped the controller stays in its "
                   "bootloader until an update succeeds.\nContinue? [y/N] "
                << std::flush;
            std::string answer;
            // At the end of input the answer stays empty and counts as a no. Only the three
            // spellings below agree; "YES" does not.
            std::getline(std::cin, answer);
            if (answer != "y" && answer != "Y" && answer != "yes")
                return Fail(EXIT_INTERRUPTED, "declined", "not confirmed: nothing was sent");
        }

        // 4. The update.
        const ProgressStyle style =
            m_o.quiet ? ProgressStyle::Quiet : (IsTerminal(2) ? ProgressStyle::Bar : ProgressStyle::Lines);
        ConsoleProgress progress(m_err, style, size, f->open->PauseMs());
        // Installed for the update alone, since this is where stopping would leave the controller
        // without its application. It must be removed on the way out, before any of the returns
        // below.
        InstallInterruptHandler(kFirstPressMessage);
        const UpdateResult result = FirmwareUpdate(f->open->Io(), progress).Run(image.image);
        RemoveInterruptHandler();

        // Phases, last status and duration go into the document before the result is looked at, so
        // interrupted and failed runs report them too. Microseconds are cut to whole milliseconds:
        // 1999 becomes 1.
        Json phases = Json::array();
        for (const PhaseRecord& p : progress.Phases())
            phases.push_back(Json{{"name", UpdatePhaseName(p.phase)},
                                  {"texts", p.texts},
                                  {"duration_ms", (p.endMicros - p.startMicros) / 1000}});
        m_doc["phases"] = phases;
        m_doc["final_status"] = progress.LastStatus();
        m_doc["duration_ms"] = progress.ElapsedMicros() / 1000;

        // Returns before the restart wait and the second identification, as the controller has not
        // gone back to its application.
        if (result == UpdateResult::Interrupted)
            return Fail(EXIT_INTERRUPTED, "interrupted",
                        "stopped at a block boundary; the controller stays in its bootloader until an update "
                        "succeeds");

        // 5. Who answers now.
        fw::SleepMs(APP_RESTART_WAIT_MS);
        // Asks on the bus that is still open from the search. A failed update comes through here
        // as well, so the report shows who answers after it.
        const Identification after = IdentifyController(f->open->Io(), f->open->BootBus());
        m_doc["device"]["after"] = IdentificationJson(after);

        // 6. The report.
        if (!m_o.json) {
            // Printed for a failed update too; the failure message and its exit code follow below.
            m_out << progress.LastStatus() << '\n'
                  << "device  " << f->bus.id << " (" << f->bus.where << ")\n"
                  << "before  " << Hex8(f->id.Address()) << " " << fw::WideToUtf8(f->id.text) << '\n'
                  << "after   " << (after.Address() != 0 ? Hex8(after.Address()) : std::string("-")) << " "
                  << fw::WideToUtf8(after.text) << '\n'
                  << "image   " << m_o.image << " (" << image.format << ", " << size << " bytes, sha256 "
                  << image.sha256 << ")\n"
                  << "time    " << MinutesSeconds(progress.ElapsedMicros() / 1000)
                  << " (a whole run takes at least " << MinutesSeconds(floorMs) << ")\n";
        }
        if (result == UpdateResult::Failed)
            return Fail(EXIT_UPDATE_FAILED, "update-failed",
                        "the update failed (" + progress.LastStatus() +
                            "); the controller is left in its bootloader: run the update again");
        return Finish(EXIT_OK, "success");
    }

    const CliOptions& m_o;
    std::ostream& m_out;
    std::ostream& m_err;
    Json m_doc;
    std::vector<std::string> m_looked;
    // Declared before m_found so that it is destroyed after it: the opened buses go first, then
    // the transports they came from.
    std::vector<std::unique_ptr<Transport>> m_transports;
    // Filled by Gather only. The verbs hold pointers into it, so nothing may be added or removed
    // afterwards.
    std::vector<Found> m_found;
    std::vector<TransportProblem> m_problems;
};

}  // namespace

int RunVerb(const CliOptions& options, std::ostream& out, std::ostream& err) {
    // The Session is a temporary, so its buses and transports are released before the exit code
    // reaches the caller.
    return Session(options, out, err).Run();
}

// Reports a usage error without a Session. The document repeats by hand the leading keys that
// Session writes, in the same order, so a change to one has to be made in the other.
int ReportUsageError(bool json, const char* verb, const std::string& message, std::ostream& out,
                     std::ostream& err) {
    err << "drevik: " << message << "\nRun 'drevik --help' for the options.\n";
    if (json) {
        Json doc{{"tool_version", ToolVersion()},
                 {"command", verb},
                 {"result", "error"},
                 {"exit_code", EXIT_USAGE},
                 {"error", {{"code", "usage"}, {"message", message}}}};
        out << doc.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    }
    return EXIT_USAGE;
}
