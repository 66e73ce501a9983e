// The codes of the report's `error`, named as docs/drevik-report.schema.json names them. An image that is
// refused carries the image reader's own name for why (ImageErrorName).
#pragma once

#include <optional>
#include <string>

enum class ReportCode {
    Usage,
    Log,
    UpdateFailed,
    NoDevice,
    SeveralDevices,
    Transport,
    Permission,
    Interrupted,
    Declined,
    Busy,
    SomeFailed,
    ReplayDiverged,
};

// "no-device": the code as the document writes it.
inline const char* ReportCodeName(ReportCode code) {
    switch (code) {
        case ReportCode::Usage:
            return "usage";
        case ReportCode::Log:
            return "log";
        case ReportCode::UpdateFailed:
            return "update-failed";
        case ReportCode::NoDevice:
            return "no-device";
        case ReportCode::SeveralDevices:
            return "several-devices";
        case ReportCode::Transport:
            return "transport";
        case ReportCode::Permission:
            return "permission";
        case ReportCode::Interrupted:
            return "interrupted";
        case ReportCode::Declined:
            return "declined";
        case ReportCode::Busy:
            return "busy";
        case ReportCode::SomeFailed:
            return "some-failed";
        case ReportCode::ReplayDiverged:
            return "replay-diverged";
    }
    return "usage";
}

// The code a document's text names ("no-device"), or none when it names none: a trace read back.
inline std::optional<ReportCode> ReportCodeFrom(const std::string& name) {
    for (int c = 0; c <= static_cast<int>(ReportCode::ReplayDiverged); ++c)
        if (name == ReportCodeName(static_cast<ReportCode>(c))) return static_cast<ReportCode>(c);
    return std::nullopt;
}
