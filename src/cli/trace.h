// --trace FILE: every transfer of a run, on every transport, as one JSON line, so that a user whose card
// does something else can send exactly what went over the bus.
//
//   {"t_us": 16342, "transport": "i2c", "bus": "i2c-3", "address": "0x92", "dir": "read",
//    "register": "0xA0", "length": 32, "bytes": "4E33...", "via": "smbus-i2c-block", "result": "ok"}
//   {..., "dir": "write", "register": null, "length": 4, "bytes": "0181FE7E", "result": "failed",
//    "error": {"space": "errno", "code": 5, "name": "EIO", "meaning": "..."}}
//
// One line per RegisterIo request (a register read is one line, whatever the transport makes of it): the
// framework clock's monotonic time in microseconds when the request returned, the transport and the
// device's id, the 8-bit device address, the register byte (null without one), the length asked for, the
// bytes written or the bytes a successful read delivered (hex; empty after a failed read), for a read on a
// transport with more than one way to make it (i2c) how it went on the wire ("smbus-i2c-block": one
// transaction with a repeated start; "i2c-rdwr", "i2c-slave": split or plain), and the result with the
// transport's error.
//
// The first line is the header, the machine as discovery found it (discovery.h finds it, trace_format.h
// writes it and reads it back; the README describes every field):
//
//   {"trace_version": 1, "tool_version": "drevik 1.1", "platform": "linux", "command": ["update", "--yes"],
//    "transports": [{"name": "sim", "looked": [...], "problem": null, "devices": [{"id": "sim0", ...}]}]}
//
// A device's requests carry its id as `bus`, in the order they were made: a trace of several devices
// updated at once interleaves their lines, and each bus's lines stay in order.
//
// Contract
// - TraceFile::Open truncates the file; null and a message when it cannot be written. Lines are written
//   whole under one lock and flushed at once, so runs on several threads interleave by line and a crash
//   loses nothing written before it, except the identification's lines, which wait in memory for the
//   header (the header needs what the identification learnt). Header() writes the header and then them;
//   a file closed without a header still gets them.
// - TraceBus wraps an open bus: Io() and BootBus() are traced (the same inner object, one decorator), the
//   rest is passed on. Tracing allocates nothing per transfer.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "cli/device.h"
#include "cli/transport.h"

class TraceFile {
  public:
    static std::unique_ptr<TraceFile> Open(const std::string& path, std::string& error);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    void Line(const char* text, std::size_t length);
    // `line` is one JSON object, without its newline.
    void Header(const std::string& line);

  private:
    explicit TraceFile(std::FILE* file) : m_file(file) {}
    std::FILE* m_file;
    std::mutex m_lock;
    bool m_headerWritten = false;
    std::string m_waiting;  // the lines before the header
};

std::unique_ptr<OpenBus> TraceBus(std::unique_ptr<OpenBus> bus, TraceFile& file, const DeviceRecord& device);
