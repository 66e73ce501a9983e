// The machine's history of updates: one JSON line when a device's run starts and one when it ends, sharing
// a run id, appended to a file that every Drevik console program on the machine shares. It answers the
// questions a run's report cannot, once it is gone: which card got which image, and which update was cut
// short by a crash or a lost power, leaving its controller in its bootloader.
//
// Contract
// - Where: --history FILE, or the platform's place (DefaultHistoryPath); --no-history writes and reads none.
//   update writes it (never with --dry-run or --replay); list and info read it to name an update that
//   started and never ended; the history verb shows and clears it. Nothing else touches it.
// - Appending never loses what is there: each line is one write to a file opened for appending, under an
//   exclusive lock of the file that every Drevik process takes (flock on Linux; LockFileEx on a byte far
//   past the data on Windows), and flushed to disk before the call returns, so that a start line is on
//   disk before the run's first frame goes out. A file whose last line was cut by a crash gets a line
//   break first, so that the cut line stays alone and the new one whole. The file is never rewritten but
//   by Clear.
// - Reading takes the shared lock. A line that is not a whole history line (cut by a crash, or not JSON) is
//   skipped with a warning naming its line number; the lines after it still count.
// - UpdateHistory: the chosen FILE is opened before anything is sent, and a FILE that cannot be written is
//   a usage error; the platform's place is opened at the first start line, and a place that cannot be
//   written is a warning, once, and the update goes on unrecorded.
// Thread rules: UpdateHistory's Start and End may be called from the runs' threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/report_json.h"

struct CliOptions;
struct FoundDevice;
struct RunReport;

// --- the file --------------------------------------------------------------------------------------------

// The history file itself, as the platform keeps it.
class HistoryFile {
  public:
    virtual ~HistoryFile() = default;
    // Opens `path` for appending (created when missing; with `makeFolders`, its missing folders too), or
    // null with `error` saying what failed.
    static std::unique_ptr<HistoryFile> OpenForAppend(const std::string& path, bool makeFolders,
                                                      std::string& error);
    // Appends `line` (which ends in a line break) under the exclusive lock, in one write, flushed to disk.
    virtual bool Append(const std::string& line, std::string& error) = 0;
    // Empties the file under the exclusive lock.
    virtual bool Clear(std::string& error) = 0;
};

// The whole of the file at `path` under the shared lock. `missing` when there is no such file (not an
// error); false with `error` when it cannot be read.
bool ReadHistoryFile(const std::string& path, std::string& content, bool& missing, std::string& error);

// The history's place when --history is not given: Linux, /var/lib/drevik/history.jsonl for root, else
// $XDG_STATE_HOME/drevik/history.jsonl (~/.local/state/drevik/ when XDG_STATE_HOME is unset or not an
// absolute path); Windows, %ProgramData%\Drevik\history.jsonl. Empty, with `error`, where there is none
// (no HOME).
std::string DefaultHistoryPath(std::string& error);
// The Linux rule above, from its inputs (null for an unset variable).
std::string PosixHistoryPath(bool root, const char* xdgStateHome, const char* home);

// The history the options name: --history FILE, or the default place; empty with --no-history.
std::string HistoryPath(const CliOptions& options, std::string& error);

// --- reading ---------------------------------------------------------------------------------------------

// One device's run as the history holds it: its start line and its end line (null when missing).
struct HistoryRun {
    Json start;
    Json end;
    // Where the run's first line is in the file: runs are in the order they started.
    std::size_t line = 0;
};

struct HistoryRead {
    std::string path;
    std::vector<HistoryRun> runs;       // in the order they started, the oldest first
    std::vector<std::string> warnings;  // the lines skipped, each with its number
    bool missing = false;               // no file at all: nothing was ever recorded
    std::string error;                  // the file could not be read
};

HistoryRead ReadHistory(const std::string& path);
// The text of a history's lines, as ReadHistory reads them.
HistoryRead ParseHistory(const std::string& path, const std::string& content);

// The last run recorded for `device` (the same transport and PCI place and port, or where the history or
// the device knows no PCI place, the same id), when it started and never ended; null otherwise.
const HistoryRun* InterruptedRun(const HistoryRead& history, const DeviceRecord& device);
// list and info: the history the options name (none with --no-history or --replay, whose devices are
// another machine's), with a read error among its warnings.
HistoryRead ReadHistoryFor(const CliOptions& options);
// For each of `devices`, its interrupted run (InterruptedRun), or null; null for a busy one, whose update
// is going on now.
std::vector<const HistoryRun*> InterruptedRuns(const HistoryRead& history,
                                               const std::vector<FoundDevice*>& devices);

// How a run ended, as the history table says it: "updated", "failed", "stopped", or "interrupted" for a
// run that started and never ended.
std::string RunOutcome(const HistoryRun& run);
// "an update of this card to IMAGE (sha256 ...) started on DATE did not end; run `drevik update IMAGE` to
// finish it"
std::string InterruptedText(const HistoryRun& run);

// "2026-12-18 09:40": a history line's UTC time in the local time zone, as people read it; the text as it
// is when it is not a time drevik wrote.
std::string LocalTimeText(const std::string& utc);

// --- writing ---------------------------------------------------------------------------------------------

class UpdateHistory {
  public:
    // The history `update` writes (see the contract above). A usage error in `usageError` when --history
    // FILE cannot be written.
    UpdateHistory(const CliOptions& options, std::string& usageError);

    // The image every run of this update writes.
    void UseImage(const std::string& path, const ImageFile& image);

    // Records that `device`'s run starts now; its run id. A warning to show, or empty.
    std::string Start(const FoundDevice& device, std::string& warning);
    // Records how the run of `runId` ended: its report, and from it the exit code and error.
    void End(const std::string& runId, const FoundDevice& device, const RunReport& run, std::string& warning);

  private:
    bool Append(const Json& line, std::string& warning);

    bool m_enabled = false;
    bool m_chosen = false;  // --history FILE
    std::string m_path;
    std::string m_placeError;  // why there is no default place
    Json m_image;
    std::mutex m_lock;
    std::unique_ptr<HistoryFile> m_file;
    bool m_failed = false;  // the file could not be written: warned once, nothing more is tried
};
