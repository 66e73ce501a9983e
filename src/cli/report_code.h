// The codes of the report's `error`, named as docs/drevik-report.schema.json names them. Each has one exit
// code and one way its end is shown: the table in exit_codes.cpp gives them, and nothing else pairs them.
#pragma once

enum class ReportCode {
    Usage,
    Log,
    UpdateFailed,
    NoDevice,
    SeveralDevices,
    // A refused image: its error names the image reader's own reason for it (ImageErrorName).
    BadImage,
    Transport,
    Permission,
    Interrupted,
    Declined,
    Busy,
    SomeFailed,
    ReplayDiverged,
};
