#include "cli/report.h"

#include <cstdio>
#include <ostream>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/replay.h"
#include "cli/transport.h"
#include "cli/verbs.h"
#include "framework/text.h"

Report::Report(::Console& console, const CliOptions& options) : m_console(console), m_options(options) {
    m_doc["tool_version"] = ToolVersion();
    m_doc["command"] = VerbName(options.verb);
    m_doc["transport"] = ChosenTransports(options);
    if (options.replay) m_doc["replay"] = options.replay->Path();
    m_doc["result"] = nullptr;
    m_doc["exit_code"] = nullptr;
}

void Report::Note(const std::string& message) {
    if (!m_options.quiet) m_console.err << message << '\n';
}

void Report::SetTransport(TransportKind transport) {
    m_doc["transport"] = TransportName(transport);
}

void Report::SetTransportsSearched(const std::vector<std::string>& transports) {
    m_doc["transport"] = transports;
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
    return FailWith(exitCode, Json{{"code", ReportCodeName(code)}, {"message", message}}, details);
}

int Report::FailWith(int exitCode, Json error, const std::vector<std::string>& details) {
    m_console.err << "drevik: " << error.value("message", std::string()) << '\n';
    if (!m_options.quiet)
        for (const std::string& detail : details) m_console.err << "  " << detail << '\n';
    m_doc["error"] = std::move(error);
    return Finish(exitCode);
}

std::string Hex8(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
    return text;
}

std::string AckBytes(const std::uint8_t (&ack)[IAP_ACK_SIZE]) {
    std::string text;
    char pair[4];
    for (std::uint8_t b : ack) {
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(b));
        text += (text.empty() ? "" : " ") + std::string(pair);
    }
    return text;
}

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

namespace {
Json TextOrNull(const std::wstring& text) {
    return text.empty() ? Json(nullptr) : Json(fw::WideToUtf8(text));
}
}  // namespace

Json DeviceJson(const DeviceRecord& device) {
    Json json{{"id", device.id}, {"transport", TransportName(device.transport)}, {"where", device.where}};
    json["pci"] = device.pci.empty() ? Json(nullptr) : Json(device.pci);
    if (device.transport == TransportKind::I2c) {
        json["access"] = device.access.empty() ? Json(nullptr) : Json(device.access);
        json["register_reads"] = device.registerReads.empty() ? Json(nullptr) : Json(device.registerReads);
        json["driver_version"] = device.driverVersion.empty() ? Json(nullptr) : Json(device.driverVersion);
    }
    // A replayed device's fields from a later drevik: as the trace has them, where this build says nothing.
    for (const auto& [name, value] : device.recordedFields)
        if (!json.contains(name) || json[name].is_null()) json[name] = Json::parse(value, nullptr, false);
    return json;
}

Json IdentificationJson(const Identification& id) {
    return Json{{"address", id.Address() != 0 ? Json(Hex8(id.Address())) : Json(nullptr)},
                {"answered_by", AnsweredBy(id)},
                {"text", fw::WideToUtf8(id.text)},
                {"device_type", TextOrNull(id.deviceType)},
                {"region", TextOrNull(id.region)}};
}

Json OutcomeErrorJson(const UpdateOutcome& outcome) {
    Json error = Json::object();
    if (!outcome.failure) return error;
    const ExchangeOutcome& failure = *outcome.failure;
    const ExchangePlace& where = failure.where;
    const ExchangeResult& result = failure.result;
    error["cause"] = OutcomeName(result.outcome);
    error["phase"] = UpdatePhaseName(where.phase);
    error["exchange"] = where.kind == ExchangeKind::Block ? "block" : "command";
    const char* command = where.kind == ExchangeKind::Command ? IapCommandName(where.command) : nullptr;
    error["command"] = command != nullptr ? Json(command) : Json(nullptr);
    error["block"] = where.kind == ExchangeKind::Block ? Json(where.block) : Json(nullptr);
    error["blocks"] = where.kind == ExchangeKind::Block ? Json(where.blocks) : Json(nullptr);
    error["address"] = where.hasAddress ? Json(Hex32(where.address)) : Json(nullptr);
    error["device_address"] = Hex8(where.devAddress);
    error["acknowledgement"] = result.outcome == Outcome::Refused || result.outcome == Outcome::NoAnswer
                                   ? Json(AckBytes(result.ack))
                                   : Json(nullptr);
    if (result.transport.Failed())
        error["transport_error"] = Json{{"space", TransportErrorSpaceName(result.transport.space)},
                                        {"code", result.transport.code},
                                        {"name", result.transport.name},
                                        {"meaning", result.transport.meaning}};
    else
        error["transport_error"] = nullptr;
    error["other_failures"] = outcome.otherFailures;
    return error;
}

int ReportUsageError(Console& console, const CliOptions& options, const std::string& message) {
    Report report(console, options);
    console.err << "drevik: " << message << "\nRun 'drevik --help' for the options.\n";
    if (!options.json) return EXIT_USAGE;
    // The message is already out, with its hint; only the document remains.
    report.Doc()["error"] = Json{{"code", ReportCodeName(ReportCode::Usage)}, {"message", message}};
    return report.Finish(EXIT_USAGE);
}
