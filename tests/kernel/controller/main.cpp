// nvsim-controller: the lighting controllers behind the test adapters of the kernel stage's module
// (tests/kernel/module/nvsim.c), in user space, so that the kernel part is only the adapter, as NVIDIA's is.
//
//   nvsim-controller SCENARIO LOG READY
//
// Runs the simulated controllers of SCENARIO (src/sim/README.md: card k sits on port 1 of GPU k; its
// flash and trace files are written as the scenario says), opens /dev/nvsim_bus, creates the file READY
// once it is attached, and then answers every transaction the module hands over. Nothing but card k
// answers on port 1 of GPU k; the other ports, and GPUs without a card, acknowledge nothing.
//
// LOG gets one JSON line per transaction the adapters saw, whether or not it reached the bus
//   {"call":7,"gpu":0,"port":1,"via":"master_xfer","kind":"write","addr":73,"flags":512,"len":5,
//    "bytes":"a0f1000000","on_bus":true,"ok":true}
// and one per adapter call's end, with what it answered (and the SMBus call's fields):
//   {"call":7,"gpu":0,"port":1,"end":"smbus_xfer","result":0,"read_write":1,"command":160,"size":8,"count":4}
// Bytes are those written, or those delivered by a read that succeeded. The log is flushed line by line,
// so it is complete whenever the program is stopped.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fakes/i2cdev/i2cdev_adapter.h"
#include "nvsim_bus.h"
#include "sim/host.h"

namespace {

constexpr int kControllerPort = 1;

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

const char* KindName(unsigned kind) {
    switch (kind) {
        case NVSIM_WRITE:
            return "write";
        case NVSIM_READ:
            return "read";
        case NVSIM_COMBINED:
            return "combined";
        case NVSIM_QUICK:
            return "quick";
        default:
            return "unknown";
    }
}

const char* CallName(unsigned callType) {
    return callType == NVSIM_CALL_SMBUS_XFER ? "smbus_xfer" : "master_xfer";
}

// Carries one transaction to the card on the request's port; false when nobody acknowledged it.
bool Carry(sim::Host& host, const nvsim_request& request, nvsim_answer& answer) {
    if (request.port != kControllerPort || request.gpu >= host.Cards()) return false;
    sim::Controller& card = host.Model(request.gpu);
    std::uint8_t written[NVSIM_MAX_MESSAGE];
    switch (request.kind) {
        case NVSIM_WRITE:
            // The model may keep a pointer to nothing of it, but takes a mutable buffer.
            std::memcpy(written, request.data, request.len);
            return sim::PortTransaction(card, request.addr, false, written, request.len);
        case NVSIM_READ:
            answer.len = request.len;
            return sim::PortTransaction(card, request.addr, true, answer.data, request.len);
        case NVSIM_COMBINED:
            answer.len = request.len;
            return sim::PortCombinedRead(card, request.addr, request.command, answer.data, request.len);
        case NVSIM_QUICK:
            return sim::PortAcknowledges(card, request.addr);
        default:
            return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: nvsim-controller SCENARIO LOG READY\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    sim::Host host(argv[1], [start] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count());
    });
    for (const std::string& problem : host.Problems())
        std::fprintf(stderr, "nvsim-controller: %s: %s\n", argv[1], problem.c_str());
    const int bus = open("/dev/nvsim_bus", O_RDWR | O_CLOEXEC);
    if (bus < 0) {
        std::fprintf(stderr,
                     "nvsim-controller: cannot open /dev/nvsim_bus: %s (is the nvidia test module loaded?)\n",
                     std::strerror(errno));
        return 1;
    }
    std::FILE* log = std::fopen(argv[2], "w");
    if (log == nullptr) {
        std::fprintf(stderr, "nvsim-controller: cannot write %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    std::FILE* ready = std::fopen(argv[3], "w");
    if (ready == nullptr) {
        std::fprintf(stderr, "nvsim-controller: cannot write %s: %s\n", argv[3], std::strerror(errno));
        return 1;
    }
    std::fprintf(ready, "%d\n", static_cast<int>(getpid()));
    std::fclose(ready);

    static nvsim_request request;
    static nvsim_answer answer;
    for (;;) {
        const ssize_t got = read(bus, &request, sizeof request);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof request)) {
            std::fprintf(stderr, "nvsim-controller: reading /dev/nvsim_bus: %s\n",
                         got < 0 ? std::strerror(errno) : "a short request");
            return 1;
        }
        std::memset(&answer, 0, offsetof(nvsim_answer, data));
        answer.seq = request.seq;
        if (request.kind == NVSIM_END) {
            std::fprintf(log, "{\"call\":%u,\"gpu\":%u,\"port\":%u,\"end\":\"%s\",\"result\":%d",
                         request.call, request.gpu, request.port, CallName(request.call_type),
                         request.result);
            if (request.call_type == NVSIM_CALL_SMBUS_XFER)
                std::fprintf(log, ",\"read_write\":%u,\"command\":%u,\"size\":%u,\"count\":%u",
                             request.smbus_read_write, request.smbus_command, request.smbus_size,
                             request.smbus_count);
            std::fprintf(log, "}\n");
        } else {
            const bool ok = request.carried != 0 && Carry(host, request, answer);
            answer.status = ok ? 0 : -EIO;
            const bool isWrite = request.kind == NVSIM_WRITE;
            const std::size_t shown = request.len > NVSIM_MAX_MESSAGE ? NVSIM_MAX_MESSAGE : request.len;
            const std::string bytes = isWrite ? Hex(request.data, shown)
                                      : ok    ? Hex(answer.data, answer.len)
                                              : "";
            std::fprintf(log,
                         "{\"call\":%u,\"gpu\":%u,\"port\":%u,\"via\":\"%s\",\"kind\":\"%s\",\"addr\":%u,"
                         "\"flags\":%u,\"len\":%u,\"command\":%u,\"bytes\":\"%s\",\"on_bus\":%s,\"ok\":%s}\n",
                         request.call, request.gpu, request.port, CallName(request.call_type),
                         KindName(request.kind), request.addr, request.flags, request.len, request.command,
                         bytes.c_str(), request.carried ? "true" : "false", ok ? "true" : "false");
        }
        std::fflush(log);
        if (write(bus, &answer, sizeof answer) < 0 && errno != ESTALE)
            std::fprintf(stderr, "nvsim-controller: answering on /dev/nvsim_bus: %s\n", std::strerror(errno));
    }
}
