// Every JSON object the console program's documents hold (docs/drevik-report.schema.json), built here and
// nowhere else, one builder per definition of the schema and in its order. Field order inside each object
// is the schema's; the document's own fields are added by the verbs through Report, in the order they
// have always come out.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/report_code.h"
#include "core/identify.h"
#include "core/image_file.h"
#include "core/update_outcome.h"

struct CliOptions;
class ReplaySession;
struct FoundDevice;
struct HistoryRun;
struct RunReport;
struct TransportProblem;
struct VerbFailure;

using Json = nlohmann::ordered_json;

// --- values, as the documents write them (and the messages with them) ------------------------------------

// "0x92": an 8-bit value.
std::string Hex8(std::uint8_t value);
// "0x1804": a flash address.
std::string Hex32(std::uint32_t value);
// "03 5A 00 00": an acknowledgement's bytes.
std::string AckBytes(const std::uint8_t (&ack)[IAP_ACK_SIZE]);
// "application", "bootloader" or "none": who answered.
const char* AnsweredBy(const Identification& id);

// --- the document ----------------------------------------------------------------------------------------

// The fields every document starts with: the tool's version, the verb, the transports it will search,
// with --replay the trace, and the result and exit code still to come.
Json DocumentStart(const CliOptions& options, const ReplaySession* replay);
// The transports' names: "transport" of a document that chose no device.
Json TransportNamesJson(const std::vector<TransportKind>& transports);

// --- the schema's definitions ----------------------------------------------------------------------------

// error: {code, message} and the further fields of its kind.
Json ErrorJson(ReportCode code, const std::string& message);
// A transport problem as an error: its code, `message`, and the driver it met.
Json ProblemErrorJson(const TransportProblem& problem, const std::string& message);
// An error of `code` that came of the problem `met`: with the driver it met.
Json ProblemErrorJson(ReportCode code, const std::string& message, const TransportProblem& met);
// A refused image: the image reader's reason as the code ("too-large"), and its message.
Json ImageErrorJson(const ImageReadResult& read);
// The error fields of a run's first failure: cause, phase, block (k and n), addresses, the acknowledgement,
// the transport's error, and how many other exchanges failed.
Json OutcomeErrorJson(const UpdateOutcome& outcome);
// The error of an update that did not succeed: code, message, where and why, and the next step; null for
// one that succeeded.
Json RunErrorJson(const FoundDevice& device, const RunReport& run);

Json IdentificationJson(const Identification& id);
// bus: where a device is and how it is reached.
Json DeviceJson(const DeviceRecord& device);
// listed_device: as `list` and `info` show it (busy, or who answered), and where `interrupted` has one for
// it, the update of it that started and never ended.
Json ListedDevicesJson(const std::vector<FoundDevice*>& devices,
                       const std::vector<const HistoryRun*>& interrupted = {});
// updated_device: who answered before the update (none when busy) and after `run` (none without one, or
// when it was stopped).
Json UpdatedDeviceJson(const FoundDevice& device, const RunReport* run = nullptr);

Json ImageJson(const std::string& path, const ImageFile* image);
// The plan of an image of `size` bytes and the longest wait floor of the devices.
Json PlanJson(std::uint32_t size, std::uint64_t floorMs);
// A run's fields in a document or a device's report: phases, last status, duration.
Json RunJson(const RunReport& run);

// device_report: one device of several, with its own result and exit code (from `failure`, none when it
// succeeded); `plan` when it was updated.
Json DeviceReportJson(const FoundDevice& device, const VerbFailure* failure, const std::optional<Json>& plan,
                      const RunReport* run);

// summary: how the devices of several ended (each none for a success, else its failure's code), counted,
// and the whole's wall time.
Json SummaryJson(const std::vector<std::optional<ReportCode>>& endings, std::uint64_t wallMs);

// doctor's error: its first failing check's code and `message`, and the nvidia module's version where doctor
// found one.
Json CheckErrorJson(ReportCode code, const std::string& message, const std::string& driverVersion);
// check: one of doctor's.
Json CheckJson(const std::string& name, const char* status, const std::string& found, const std::string& fix,
               const std::optional<I2cPart>& i2c);

// history_line: a line of the history (history.h): the start of `device`'s run, or with `run` its end and
// how it ended.
Json HistoryLineJson(const char* event, const std::string& runId, const std::string& time,
                     const FoundDevice& device, const Json& image, const RunReport* run);
// history_run: a run of the history, its lines and how it ended.
Json HistoryRunJson(const HistoryRun& run);
// interrupted_update: a device's update that started and never ended.
Json InterruptedUpdateJson(const HistoryRun& run);
