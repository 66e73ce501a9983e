// The report of one verb's run: messages for people on the console's error stream, and with --json exactly
// one JSON document on its output stream (its schema is docs/drevik-report.schema.json). Every document
// carries the tool's version, the verb, the transport (the chosen device's, or the transports searched),
// the result and the exit code; a failure carries `error`.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/options.h"
#include "cli/report_code.h"
#include "core/identify.h"
#include "core/update_outcome.h"

struct Console;

using Json = nlohmann::ordered_json;

class Report {
  public:
    Report(::Console& console, const CliOptions& options);

    Json& Doc() { return m_doc; }
    ::Console& Console() { return m_console; }
    // A message for people on the error stream, unless --quiet.
    void Note(const std::string& message);
    // The run's transports: one chosen device's, or (before a device is chosen) those searched.
    void SetTransport(TransportKind transport);
    void SetTransportsSearched(const std::vector<std::string>& transports);

    // Ends the run: the document (with --json, its result from the exit code) and the exit code.
    int Finish(int exitCode);
    // Ends the run with an error: "drevik: message" on the error stream, each of `details` below it
    // (indented, unless --quiet), and `error` {code, message} in the document.
    int Fail(int exitCode, ReportCode code, const std::string& message,
             const std::vector<std::string>& details = {});
    // The same with the error's further fields (cause, phase, block, ...) beside code and message.
    int FailWith(int exitCode, Json error, const std::vector<std::string>& details = {});

  private:
    ::Console& m_console;
    const CliOptions& m_options;
    Json m_doc;
};

// "0x92": an 8-bit value as reports write it.
std::string Hex8(std::uint8_t value);
// "0x00001804": a flash address.
std::string Hex32(std::uint32_t value);
// "03 5A 00 00": an acknowledgement's bytes as reports and messages write them.
std::string AckBytes(const std::uint8_t (&ack)[IAP_ACK_SIZE]);
// "application", "bootloader" or "none": who answered.
const char* AnsweredBy(const Identification& id);

Json DeviceJson(const DeviceRecord& device);
Json IdentificationJson(const Identification& id);
// The error fields of a run's first failure: cause, phase, block (k and n), addresses, the acknowledgement,
// the transport's error, and how many other exchanges failed.
Json OutcomeErrorJson(const UpdateOutcome& outcome);

// A usage error, reported before any verb ran (the command line could not be read): the message, and with
// --json its document.
int ReportUsageError(Console& console, const CliOptions& options, const std::string& message);
