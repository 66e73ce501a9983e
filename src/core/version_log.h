// The firmware version log's record: what one start appends to the log for the identification it got.
//
// A record is the text and CR LF in UTF-16LE; the first record a process writes is preceded by the
// byte-order mark FF FE. The dialog program and the console program write the same bytes.
#pragma once

#include <cstdint>
#include <string>

// The version log's file name, in the working directory of the dialog program.
#define VERSION_LOG_FILE L"FwVersionLog.txt"
// Above this size (compared before a record is appended) the user is warned.
constexpr std::uint64_t VERSION_LOG_WARN_SIZE = 500 * 1024;

// The bytes of one record of `text`, with the byte-order mark ahead when `byteOrderMark` is set.
std::string VersionLogRecord(const std::wstring& text, bool byteOrderMark);
