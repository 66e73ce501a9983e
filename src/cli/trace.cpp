#include "cli/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "framework/clock.h"

namespace {

// The longest line: the fixed fields, a bus id, and 255 bytes in hex.
constexpr std::size_t kLineCapacity = 1024;

class Line {
  public:
    void Text(const char* text) { Append(text, std::strlen(text)); }
    // A text inside a JSON string: quotes, backslashes and control characters escaped.
    void Escaped(const char* text) {
        for (const char* c = text; *c != '\0'; ++c) {
            const unsigned char u = static_cast<unsigned char>(*c);
            if (u == '"' || u == '\\') {
                const char pair[2] = {'\\', *c};
                Append(pair, 2);
            } else if (u < 0x20) {
                Format("\\u%04x", static_cast<unsigned>(u));
            } else {
                Append(c, 1);
            }
        }
    }
    template <typename... Args>
    void Format(const char* format, Args... args) {
        const int n = std::snprintf(m_text + m_size, kLineCapacity - m_size, format, args...);
        if (n > 0) m_size += std::min<std::size_t>(static_cast<std::size_t>(n), kLineCapacity - 1 - m_size);
    }
    void Hex(const std::uint8_t* bytes, std::size_t count) {
        static const char digits[] = "0123456789ABCDEF";
        for (std::size_t i = 0; i < count && m_size + 2 < kLineCapacity; ++i) {
            m_text[m_size++] = digits[bytes[i] >> 4];
            m_text[m_size++] = digits[bytes[i] & 0xF];
        }
        m_text[m_size] = '\0';
    }
    const char* Data() const { return m_text; }
    std::size_t Size() const { return m_size; }

  private:
    void Append(const char* text, std::size_t length) {
        const std::size_t n = std::min(length, kLineCapacity - 1 - m_size);
        std::memcpy(m_text + m_size, text, n);
        m_size += n;
        m_text[m_size] = '\0';
    }
    char m_text[kLineCapacity] = {};
    std::size_t m_size = 0;
};

class TracingIo final : public RegisterIo {
  public:
    TracingIo(RegisterIo& inner, const OpenBus& owner, TraceFile& file, const char* transport,
              const std::string& bus)
        : m_inner(inner), m_owner(owner), m_file(file), m_transport(transport), m_bus(bus) {}

    int Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, const std::uint8_t* data,
              std::uint8_t length) override {
        const int result = m_inner.Write(devAddress, regByte, regSize, data, length);
        Record("write", devAddress, regByte, regSize, data, length, result);
        return result;
    }
    int Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
             std::uint8_t length) override {
        const int result = m_inner.Read(devAddress, regByte, regSize, buffer, length);
        Record("read", devAddress, regByte, regSize, buffer, result != 0 ? length : 0, result, length,
               m_owner.LastReadVia());
        return result;
    }
    TransportError LastTransportError() const override { return m_inner.LastTransportError(); }

  private:
    void Record(const char* dir, std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize,
                const std::uint8_t* bytes, std::size_t count, int result, int asked = -1,
                const char* via = nullptr) {
        Line line;
        line.Format(
            "{\"t_us\": %llu, \"transport\": \"%s\", \"bus\": \"%s\", \"address\": \"0x%02X\", "
            "\"dir\": \"%s\", \"register\": ",
            static_cast<unsigned long long>(fw::NowMicros()), m_transport, m_bus.c_str(),
            static_cast<unsigned>(devAddress), dir);
        if (regSize == 0) {
            line.Text("null");
        } else {
            line.Format("\"0x%02X\"", static_cast<unsigned>(regByte));
        }
        line.Format(", \"length\": %d, \"bytes\": \"", asked >= 0 ? asked : static_cast<int>(count));
        if (bytes != nullptr) line.Hex(bytes, count);
        if (via != nullptr) line.Format("\", \"via\": \"%s", via);
        if (result != 0) {
            line.Text("\", \"result\": \"ok\"}\n");
        } else {
            const TransportError error = m_inner.LastTransportError();
            line.Format(
                "\", \"result\": \"failed\", \"error\": {\"space\": \"%s\", \"code\": %d, \"name\": \"",
                TransportErrorSpaceName(error.space), static_cast<int>(error.code));
            line.Escaped(error.name);
            line.Text("\", \"meaning\": \"");
            line.Escaped(error.meaning);
            line.Text("\"}}\n");
        }
        m_file.Line(line.Data(), line.Size());
    }

    RegisterIo& m_inner;
    const OpenBus& m_owner;
    TraceFile& m_file;
    const char* m_transport;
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
    RegisterIo& BootBus() override { return m_sameBus ? static_cast<RegisterIo&>(m_io) : m_bootIo; }
    std::uint32_t PauseMs() const override { return m_inner->PauseMs(); }
    std::string TakeNotice() override { return m_inner->TakeNotice(); }
    TransportProblem Problem() const override { return m_inner->Problem(); }
    void Describe(DeviceRecord& device) const override { m_inner->Describe(device); }
    const char* LastReadVia() const override { return m_inner->LastReadVia(); }

  private:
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
    if (m_headerWritten) return;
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
