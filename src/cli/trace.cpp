/*
 * Puts a recording layer between a run and its open bus, and keeps the text file the records go
 * to. A transfer goes to the inner RegisterIo first; its outcome then becomes one line in a stack
 * buffer, which TraceFile::Line writes, or holds back until Header has run. TraceBus takes over
 * the bus it wraps but only refers to the TraceFile, so the file has to outlive every traced bus.
 */
#include "cli/trace.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/trace_format.h"
#include "framework/clock.h"

namespace {

class TracingIo final : public RegisterIo {
  public:
    TracingIo(RegisterIo& inner, OpenBus& owner, TraceFile& file, const char* transport,
              const std::string& bus)
        : m_inner(inner), m_owner(owner), m_file(file), m_transport(transport), m_bus(bus) {}

    int Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, const std::uint8_t* data,
              std::uint8_t length) override {
        const int result = m_inner.Write(devAddress, regByte, regSize, data, length);
        // A failed write still records its full length of bytes, as ReadRequest demands of a write
        // line.
        Record(true, devAddress, regByte, regSize, data, length, result, length);
        return result;
    }
    int Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
             std::uint8_t length) override {
        const int result = m_inner.Read(devAddress, regByte, regSize, buffer, length);
        // A failed read counts no bytes, so a buffer the transfer may not have filled is not shown
        // as data. News is asked after the read, since readVia describes the read just made.
        Record(false, devAddress, regByte, regSize, buffer, result != 0 ? length : 0, result, length,
               m_owner.News(BusMoment::Read).readVia);
        return result;
    }
    TransportError LastTransportError() const override { return m_inner.LastTransportError(); }

  private:
    void Record(bool write, std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                const std::uint8_t* bytes, std::size_t count, int result, std::size_t asked,
                const char* via = nullptr) {
        TraceRequestOut request;
        request.micros = fw::NowMicros();
        request.transport = m_transport;
        request.bus = m_bus.c_str();
        request.address = devAddress;
        request.write = write;
        request.hasRegister = regSize != 0;
        request.registerByte = regByte;
        request.length = asked;
        request.bytes = bytes;
        request.count = count;
        request.via = via;
        request.ok = result != 0;
        if (!request.ok) request.error = m_inner.LastTransportError();
        char line[kTraceLineCapacity];
        m_file.Line(line, WriteTraceRequestLine(request, line));
    }

    RegisterIo& m_inner;
    OpenBus& m_owner;
    TraceFile& m_file;
    const char* m_transport;
    // A copy of the device's id: the DeviceRecord given to TraceBus is not kept.
    std::string m_bus;
};

class TracedBus final : public OpenBus {
  public:
    TracedBus(std::unique_ptr<OpenBus> inner, TraceFile& file, const DeviceRecord& device)
        : m_inner(std::move(inner)),
          m_io(m_inner->Io(), *m_inner, file, TransportName(device.transport), device.id),
          m_bootIo(m_inner->BootBus(), *m_inner, file, TransportName(device.transport), device.id),
          m_sameBus(&m_inner->Io() == &m_inner->BootBus()) {}

    RegisterIo& Io() override { return m_io; }
    // If the inner bus hands out one object for both, this one does too, so a caller comparing the
    // two addresses gets the same answer with and without tracing.
    RegisterIo& BootBus() override { return m_sameBus ? static_cast<RegisterIo&>(m_io) : m_bootIo; }
    std::uint32_t PauseMs() const override { return m_inner->PauseMs(); }
    TransportProblem Problem() const override { return m_inner->Problem(); }
    BusNews News(BusMoment moment) override { return m_inner->News(moment); }

  private:
    // Declared first, so that it exists when m_io and m_bootIo take references from it, and is
    // destroyed after them.
    std::unique_ptr<OpenBus> m_inner;
    TracingIo m_io;
    TracingIo m_bootIo;
    bool m_sameBus;
};

}  // namespace

std::unique_ptr<TraceFile> TraceFile::Open(const std::string& path, std::string& error) {
#ifdef _WIN32
    // The path is UTF-8; Windows' narrow calls would take it for the ANSI code page.
    std::FILE* file = _wfopen(std::filesystem::u8path(path).c_str(), L"w");
#else
    std::FILE* file = std::fopen(path.c_str(), "w");
#endif
    if (file == nullptr) {
        error = "cannot write the trace file " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<TraceFile>(new TraceFile(file));
}

TraceFile::~TraceFile() {
    // Empty once Header has run, so no line is written twice.
    std::fwrite(m_waiting.data(), 1, m_waiting.size(), m_file);
    std::fclose(m_file);
}

void TraceFile::Line(const char* text, std::size_t length) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_headerWritten) {
        m_waiting.append(text, length);
        return;
    }
    std::fwrite(text, 1, length, m_file);
    std::fflush(m_file);
}

void TraceFile::Header(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Only the first header counts; a later call changes nothing.
    if (m_headerWritten) return;
    // Set under the lock that also covers writing the held lines: a Line from another thread waits
    // and lands after them.
    m_headerWritten = true;
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fputc('\n', m_file);
    std::fwrite(m_waiting.data(), 1, m_waiting.size(), m_file);
    m_waiting.clear();
    std::fflush(m_file);
}

std::unique_ptr<OpenBus> TraceBus(std::unique_ptr<OpenBus> bus, TraceFile& file, const DeviceRecord& device) {
    return std::make_unique<TracedBus>(std::move(bus), file, device);
}
