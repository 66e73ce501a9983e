/*
 * Records updates as lines of JSON, a start and an end for each run, and reads them back to find a
 * card whose last update did not end. UpdateHistory writes: its constructor settles whether and
 * where, UseImage must come before Start and End because both lines carry the image, and the id
 * from Start must be given to End. ParseHistory pairs the lines by that id, InterruptedRun looks
 * for a start without an end, and InterruptedText tells the user how to finish it.
 */
#include "cli/history.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <unordered_map>

#include "cli/device_run.h"
#include "cli/discovery.h"
#include "cli/exit_codes.h"
#include "cli/options.h"

namespace {

// LocalTimeText reads this exact form back, closing Z included, so the two must change together.
// It takes 20 characters and the terminator.
std::string UtcNowText() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// 128 random bits: ids that two processes starting in the same second, or two runs of one process, never
// share.
std::string NewRunId() {
    static std::mutex lock;
    static std::random_device device;
    // The random device is shared by all threads, and the standard does not promise that it can be
    // called from several at once.
    std::lock_guard<std::mutex> guard(lock);
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (int word = 0; word < 4; ++word) {
        std::uint32_t bits = device();
        // Each word gives eight digits, lowest four bits first: 0x1234ABCD becomes "dcba4321".
        // Four words make an id of 32 digits.
        for (int i = 0; i < 8; ++i, bits >>= 4) id += digits[bits & 0xF];
    }
    return id;
}

// Later code indexes run_id, event, device and image without asking again, so a line lacking one
// must be turned away here. Each contains() stands before the [] on the same key, because [] on a
// const object needs the key to exist.
bool IsHistoryLine(const Json& line) {
    return line.is_object() && line.value("history_version", 0) == 1 && line.contains("run_id") &&
           line["run_id"].is_string() && line.contains("event") &&
           (line["event"] == "start" || line["event"] == "end") && line.contains("device") &&
           line["device"].is_object() && line.contains("image") && line["image"].is_object();
}

std::string Text(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

// The PCI address and port decide when both sides have an address; otherwise the device id does.
// The transport must match in either case.
bool SameCard(const Json& recorded, const DeviceRecord& device) {
    if (Text(recorded, "transport") != TransportName(device.transport)) return false;
    const std::string pci = Text(recorded, "pci");
    if (pci.empty() || device.pci.empty()) return Text(recorded, "id") == device.id;
    // A port that is absent or not an unsigned number counts as none, and none matches only a
    // device without a port.
    const bool recordedPort = recorded.contains("port") && recorded["port"].is_number_unsigned();
    if (recordedPort != device.port.has_value()) return false;
    return pci == device.pci && (!recordedPort || recorded["port"].get<unsigned>() == *device.port);
}

}  // namespace

std::string PosixHistoryPath(bool root, const char* xdgStateHome, const char* home) {
    if (root) return "/var/lib/drevik/history.jsonl";
    // The XDG base directory rules: a relative path in the variable is to be ignored.
    if (xdgStateHome != nullptr && xdgStateHome[0] == '/')
        return std::string(xdgStateHome) + "/drevik/history.jsonl";
    // An empty result means that no place could be named.
    if (home == nullptr || home[0] == '\0') return {};
    return std::string(home) + "/.local/state/drevik/history.jsonl";
}

// --no-history wins over a chosen file, and a chosen file over the default place.
std::string HistoryPath(const CliOptions& options, std::string& error) {
    if (options.noHistory) return {};
    if (!options.historyFile.empty()) return options.historyFile;
    return DefaultHistoryPath(error);
}

// --- reading ---------------------------------------------------------------------------------------------

HistoryRead ReadHistory(const std::string& path) {
    std::string content;
    bool missing = false;
    std::string error;
    if (!ReadHistoryFile(path, content, missing, error)) {
        HistoryRead read;
        read.path = path;
        read.error = error;
        return read;
    }
    HistoryRead read = ParseHistory(path, content);
    read.missing = missing;
    return read;
}

// Runs stay in the order in which their ids first appear, which InterruptedRun relies on. Start A,
// start B, end A gives two runs: A complete, then B without an end. The map holds indexes, not
// pointers, since push_back may move the runs.
HistoryRead ParseHistory(const std::string& path, const std::string& content) {
    HistoryRead read;
    read.path = path;
    std::size_t number = 0;
    std::unordered_map<std::string, std::size_t> byId;
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t end = content.find('\n', at);
        const bool whole = end != std::string::npos;
        const std::string text = content.substr(at, whole ? end - at : std::string::npos);
        at = whole ? end + 1 : content.size();
        // Empty lines are counted too, so the number in a warning is the line's place in the file.
        ++number;
        if (text.empty()) continue;
        const Json line = Json::parse(text, nullptr, false);
        // A last line without its line break was cut by a crash, even where the cut left valid JSON; so was
        // one that begins as drevik's lines do and is not JSON (a later line began after it).
        const bool cut = !whole || (line.is_discarded() && text.rfind("{\"history_version\":", 0) == 0);
        if (cut || line.is_discarded() || !IsHistoryLine(line)) {
            read.warnings.push_back("line " + std::to_string(number) + " of the history " + path +
                                    (cut ? " was cut short" : " is not a history line") + "; it is skipped");
            continue;
        }
        const std::string id = line["run_id"].get<std::string>();
        // For a new id the size taken here is the index of the run pushed next; for a known id
        // emplace leaves the old index. A repeated event replaces the earlier one.
        const auto [known, added] = byId.emplace(id, read.runs.size());
        if (added) read.runs.push_back(HistoryRun{nullptr, nullptr, number});
        HistoryRun& run = read.runs[known->second];
        (line["event"] == "start" ? run.start : run.end) = line;
    }
    return read;
}

// Only the card's latest run counts: if it ended, an older one left open is not reported. The
// pointer returned points into `history`, which must outlive it unchanged.
const HistoryRun* InterruptedRun(const HistoryRead& history, const DeviceRecord& device) {
    for (auto it = history.runs.rbegin(); it != history.runs.rend(); ++it) {
        // A run may have only its end line, when its start was cut or skipped; that line names the
        // device as well.
        const Json& any = it->start.is_null() ? it->end : it->start;
        if (!SameCard(any["device"], device)) continue;
        return it->end.is_null() ? &*it : nullptr;
    }
    return nullptr;
}

HistoryRead ReadHistoryFor(const CliOptions& options) {
    HistoryRead read;
    std::string placeError;
    // A replay gets an empty history. So does a machine without a default place: placeError is
    // dropped here.
    const std::string path = options.replayFile.empty() ? HistoryPath(options, placeError) : std::string();
    if (path.empty()) return read;
    read = ReadHistory(path);
    if (!read.error.empty()) read.warnings.push_back("cannot read the history " + path + ": " + read.error);
    return read;
}

std::vector<const HistoryRun*> InterruptedRuns(const HistoryRead& history,
                                               const std::vector<FoundDevice*>& devices) {
    std::vector<const HistoryRun*> runs;
    // One entry per device, in the same order, null where there is nothing to tell. A busy device
    // gets null because the program holding it may be the one whose run is still open.
    for (const FoundDevice* f : devices)
        runs.push_back(f->busy ? nullptr : InterruptedRun(history, f->record));
    return runs;
}

std::string RunOutcome(const HistoryRun& run) {
    if (run.end.is_null()) return "interrupted";
    const Json& code = run.end["exit_code"];
    return code.is_number_integer() ? WordOfExitCode(code.get<int>()) : "ended";
}

namespace {
// The path as a shell takes it back in the command the user is told to run.
#ifdef _WIN32
constexpr const char* kProgram = "drevik-cli.exe";
constexpr const char* kPlain = "_./:@%+=,-\\";
#else
constexpr const char* kProgram = "drevik";
// A backslash is missing here, unlike in the Windows set, because a POSIX shell takes it as an
// escape; a path with one gets quoted.
constexpr const char* kPlain = "_./:@%+=,-";
#endif

std::string Quoted(const std::string& path) {
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        // The cast matters for bytes above 127, as in UTF-8 names: isalnum is undefined for a
        // negative char.
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(kPlain, c) != nullptr;
    });
    if (plain) return path;
#ifdef _WIN32
    return "\"" + path + "\"";
#else
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped one and
    // opens them again: it's becomes 'it'\''s'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
#endif
}
}  // namespace

// Needs a run with a start line, as InterruptedRun returns: a run without an end was made by its
// start.
std::string InterruptedText(const HistoryRun& run) {
    const std::string image = Text(run.start["image"], "path");
    return "an update of this card to " + image + " (sha256 " + Text(run.start["image"], "sha256") +
           ") started on " + LocalTimeText(Text(run.start, "time")) + " did not end; run `" + kProgram +
           " update " + Quoted(image) + "` to finish it";
}

std::string LocalTimeText(const std::string& utc) {
    std::tm when{};
    int fields[6] = {};
    char zone = '\0';
    // All six numbers and the Z must be read; otherwise the recorded text is shown as it stands.
    if (std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &fields[0], &fields[1], &fields[2], &fields[3],
                    &fields[4], &fields[5], &zone) != 7 ||
        zone != 'Z')
        return utc;
    // tm counts years from 1900 and months from 0, so March is 2.
    when.tm_year = fields[0] - 1900;
    when.tm_mon = fields[1] - 1;
    when.tm_mday = fields[2];
    when.tm_hour = fields[3];
    when.tm_min = fields[4];
    when.tm_sec = fields[5];
#ifdef _WIN32
    const std::time_t time = _mkgmtime(&when);
    std::tm local{};
    if (time == -1 || localtime_s(&local, &time) != 0) return utc;
#else
    // timegm reads the fields as UTC; mktime would take them as local time and shift the result by
    // the zone's offset.
    const std::time_t time = timegm(&when);
    std::tm local{};
    if (time == -1 || localtime_r(&time, &local) == nullptr) return utc;
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// --- writing ---------------------------------------------------------------------------------------------

UpdateHistory::UpdateHistory(const CliOptions& options, std::string& usageError) {
    // A dry run changes nothing, and a replay is another machine's run: neither is this machine's history.
    if (options.dryRun || !options.replayFile.empty() || options.noHistory) return;
    m_enabled = true;
    m_chosen = !options.historyFile.empty();
    m_path = HistoryPath(options, m_placeError);
    // A file named by the user is opened at once, so that failing to write it stops the verb as a
    // usage error. The default place waits for the first Append, where a failure is only a
    // warning.
    if (!m_chosen) return;
    std::string error;
    m_file = HistoryFile::OpenForAppend(m_path, false, error);
    if (!m_file) usageError = "cannot write the history " + m_path + ": " + error + "; nothing was sent";
}

void UpdateHistory::UseImage(const std::string& path, const ImageFile& image) {
    // The path as a later `drevik update` can take it from any folder.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::u8path(path), ec);
    m_image = ImageJson(ec ? path : absolute.u8string(), &image);
}

// The id is returned even when the line was not written, so the caller can go on to End in either
// case.
std::string UpdateHistory::Start(const FoundDevice& device, std::string& warning) {
    const std::string id = NewRunId();
    Append(HistoryLineJson("start", id, UtcNowText(), device, m_image, nullptr), warning);
    return id;
}

void UpdateHistory::End(const std::string& runId, const FoundDevice& device, const RunReport& run,
                        std::string& warning) {
    Append(HistoryLineJson("end", runId, UtcNowText(), device, m_image, &run), warning);
}

bool UpdateHistory::Append(const Json& line, std::string& warning) {
    // A history that is switched off counts as success, so callers need not ask whether it is on.
    if (!m_enabled) return true;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_failed) return false;
    std::string error;
    if (!m_file) {
        if (m_path.empty())
            error = m_placeError;
        else
            m_file = HistoryFile::OpenForAppend(m_path, true, error);
    }
    // Paths and texts may be any bytes; a line must still come out.
    if (m_file && m_file->Append(line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", error))
        return true;
    // The first failure ends the recording for this object: later calls return false early and
    // leave their warning untouched, so the user is told once.
    m_failed = true;
    warning = "the history " + (m_path.empty() ? std::string() : m_path + " ") + "cannot be written (" +
              error +
              "): this update is not recorded; --history FILE chooses another place, --no-history none";
    return false;
}
