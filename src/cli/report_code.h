// The codes of the report's `error`, named as docs/drevik-report.schema.json names them. An image that is
// refused carries the image reader's own name for why (ImageErrorName).
#pragma once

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
    }
    return "usage";
}
