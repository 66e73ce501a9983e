// The trace's codec (src/cli/trace_format.h): what a header or a request line says is what reading it back
// gives, device by device and state by state, and a request line's bytes are those the recorded traces hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/trace_format.h"
#include "cli_fixture.h"

namespace cli_test {
namespace {

// Builds the part that the three i2c devices share, so that only the id and the node tell them
// apart. The i2c part is assigned before its node is set, because the arrow needs a part to point
// into.
DeviceRecord I2cRecord(const std::string& id, const std::string& node) {
    DeviceRecord r;
    r.id = id;
    r.transport = TransportKind::I2c;
    r.where = node + " (0000:01:00.0 port 1)";
    r.pci = "0000:01:00.0";
    r.port = 1;
    r.i2c = I2cPart::Driver("595.45.04");
    r.i2c->node = node;
    return r;
}

// A machine with a device in each state discovery can leave one in.
TraceHeader Machine() {
    TraceHeader header;
    header.toolVersion = "drevik 1.1";
    header.platform = "linux";
    header.command = {"--trace", "t.jsonl", "list"};
    header.startMicros = 1234;

    // The order in which devices are pushed matters: the tests look them up by index, 0 for the
    // opened one, 1 for the busy one and 2 for the one that could not be opened.
    TraceTransport i2c;
    i2c.kind = TransportKind::I2c;
    i2c.looked = {"i2c: NVIDIA driver 595.45.04"};
    // The lock is left at its default here, and both header tests expect that default to be Taken.
    TraceDevice opened;
    opened.record = I2cRecord("i2c-3", "/dev/i2c-3");
    opened.record.i2c->access = "i2c-slave";
    opened.record.i2c->registerReads = "split";
    opened.pauseMs = 5;
    opened.notice = "/dev/i2c-3: NVIDIA's driver refused I2C_RDWR";
    // This problem carries a driver part while the open error of i2c-5 carries none, so reading
    // back has to tell the two cases apart.
    opened.problem = TransportProblem(ReportCode::Transport, "the GPU is down", I2cPart::Driver("595.45.04"));
    // An empty identification is enough: the tests look for the presence of the key, not for what
    // it holds.
    opened.identification = Identification{};
    i2c.devices.push_back(opened);
    TraceDevice busy;
    busy.record = I2cRecord("i2c-4", "/dev/i2c-4");
    busy.lock = TraceLock::Busy;
    busy.lockMessage = "another program is updating it (process 42)";
    i2c.devices.push_back(busy);
    TraceDevice unopened;
    unopened.record = I2cRecord("i2c-5", "/dev/i2c-5");
    unopened.lock = TraceLock::Failed;
    unopened.lockMessage = "no lock file";
    unopened.openError = TransportProblem(ReportCode::Permission, "no access to /dev/i2c-5");
    i2c.devices.push_back(unopened);

    TraceTransport usb;
    usb.kind = TransportKind::Usb;
    // A transport can carry a problem of its own and still list devices, so usb gets both.
    usb.problem = TransportProblem(ReportCode::Transport, "usb: the scan failed");
    TraceDevice held;
    held.record.id = "usb0";
    held.record.transport = TransportKind::Usb;
    held.record.where = "/dev/hidraw1";
    held.lock = TraceLock::Held;
    held.lockMessage = "another program holds /dev/hidraw1";
    usb.devices.push_back(held);

    // The braces copy both transports, so a device pushed after this line would be missing from
    // the header.
    header.transports = {i2c, usb};
    return header;
}

TEST(TraceFormat, AHeaderReadsBackAsItWasWritten) {
    const TraceHeader written = Machine();
    const std::string line = TraceHeaderLine(written);
    TraceHeader read;
    std::string error;
    // An assertion that stops the test, since everything below looks at what was read. On failure
    // it prints the reader's error and the whole line.
    ASSERT_TRUE(ReadTraceHeader(nlohmann::json::parse(line), read, error)) << error << "\n" << line;

    EXPECT_EQ(read.toolVersion, "drevik 1.1");
    EXPECT_EQ(read.command, written.command);
    EXPECT_EQ(read.startMicros, std::optional<std::uint64_t>(1234));
    // The sizes are asserted before the indexing, so a lost transport or device ends the test
    // instead of reading past the end of a vector.
    ASSERT_EQ(read.transports.size(), 2u);
    const TraceTransport& i2c = read.transports[0];
    EXPECT_EQ(i2c.kind, TransportKind::I2c);
    EXPECT_EQ(i2c.looked, written.transports[0].looked);
    ASSERT_EQ(i2c.devices.size(), 3u);

    const TraceDevice& opened = i2c.devices[0];
    ASSERT_TRUE(opened.record.i2c);
    EXPECT_EQ(opened.record.i2c->node, "/dev/i2c-3");
    EXPECT_EQ(opened.record.i2c->access, "i2c-slave");
    EXPECT_EQ(opened.record.i2c->registerReads, "split");
    EXPECT_EQ(opened.record.i2c->driverVersion, "595.45.04");
    EXPECT_EQ(opened.record.port, std::optional<unsigned>(1));
    EXPECT_EQ(opened.lock, TraceLock::Taken);
    EXPECT_EQ(opened.pauseMs, 5u);
    EXPECT_EQ(opened.notice, written.transports[0].devices[0].notice);
    // The line holds this code as a number under "exit_code" (see the next test), yet it has to
    // come back as the ReportCode that was put in.
    EXPECT_EQ(opened.problem.code, std::optional<ReportCode>(ReportCode::Transport));
    ASSERT_TRUE(opened.problem.i2c);
    EXPECT_EQ(opened.problem.i2c->driverVersion, "595.45.04");
    // Every field was known: none travels as a field of a later drevik's.
    EXPECT_TRUE(opened.record.recordedFields.empty());

    EXPECT_EQ(i2c.devices[1].lock, TraceLock::Busy);
    EXPECT_EQ(i2c.devices[1].lockMessage, "another program is updating it (process 42)");
    EXPECT_FALSE(i2c.devices[1].Opened());
    EXPECT_EQ(i2c.devices[2].lock, TraceLock::Failed);
    ASSERT_TRUE(i2c.devices[2].openError);
    EXPECT_EQ(i2c.devices[2].openError->code, std::optional<ReportCode>(ReportCode::Permission));
    EXPECT_FALSE(i2c.devices[2].openError->i2c) << "a problem with no driver says none";

    const TraceTransport& usb = read.transports[1];
    EXPECT_EQ(usb.problem.message, "usb: the scan failed");
    ASSERT_EQ(usb.devices.size(), 1u);
    EXPECT_EQ(usb.devices[0].lock, TraceLock::Held);
    EXPECT_FALSE(usb.devices[0].record.i2c) << "only an i2c device has the i2c part";
}

// What discovery did not reach is not written: a busy or held device stops at its lock, one that could not be
// opened at its error.
TEST(TraceFormat, ADeviceCarriesWhatDiscoveryLearntOfItAndNoMore) {
    // Looks at the parsed JSON directly instead of going through ReadTraceHeader, because a reader
    // that fills in defaults could hide a key that should not be there. A key missing on the way
    // down makes at() throw, which also fails the test.
    const nlohmann::json header = nlohmann::json::parse(TraceHeaderLine(Machine()));
    const nlohmann::json& devices = header.at("transports").at(0).at("devices");
    EXPECT_TRUE(devices.at(0).contains("identification"));
    EXPECT_EQ(devices.at(0).at("lock"), "taken");
    EXPECT_FALSE(devices.at(0).contains("lock_message"));
    EXPECT_EQ(devices.at(0).at("problem").at("exit_code"), EXIT_TRANSPORT);
    EXPECT_EQ(devices.at(0).at("problem").at("driver_version"), "595.45.04");
    // Neither device got past discovery, so a pause or an identification in the line would claim
    // something that was never learnt.
    for (int i : {1, 2}) {
        EXPECT_FALSE(devices.at(i).contains("pause_ms")) << i;
        EXPECT_FALSE(devices.at(i).contains("identification")) << i;
    }
    EXPECT_TRUE(devices.at(2).contains("open_error"));
    EXPECT_FALSE(devices.at(1).contains("open_error"));
}

// Checks both directions for each case: the written line must match the expected text byte for
// byte, including key order, spaces and upper-case hex digits, and the reader must then recover
// the request from that same line.
TEST(TraceFormat, ARequestLineIsTheRecordedTracesAndReadsBack) {
    const std::uint8_t written[] = {0x01, 0x81, 0xFE, 0x7E};
    struct Case {
        const char* name;
        TraceRequestOut out;
        const char* line;
    };
    TraceRequestOut write;
    write.micros = 16342;
    write.transport = "i2c";
    write.bus = "i2c-3";
    write.address = 0x92;
    write.write = true;
    write.length = 4;
    write.bytes = written;
    write.count = 4;
    // Starts as a copy of the write and changes only what differs. The length stays 4, the number
    // of bytes asked for, while the count drops to 0, the number that arrived. The line therefore
    // says "length": 4 next to "bytes": "", even though the bytes member still refers to the
    // array.
    TraceRequestOut failedRead = write;
    failedRead.write = false;
    failedRead.hasRegister = true;
    failedRead.registerByte = 0xA1;
    failedRead.count = 0;
    failedRead.via = "smbus-i2c-block";
    failedRead.ok = false;
    failedRead.error = TransportError{TransportErrorSpace::Errno, 5, "EIO", "a \"quoted\"\\ text\n"};
    // A request without a register has "register": null, whereas one without a via has no "via"
    // key at all.
    const Case cases[] = {
        {"write", write,
         "{\"t_us\": 16342, \"transport\": \"i2c\", \"bus\": \"i2c-3\", \"address\": \"0x92\", \"dir\": "
         "\"write\", "
         "\"register\": null, \"length\": 4, \"bytes\": \"0181FE7E\", \"result\": \"ok\"}\n"},
        {"failed read", failedRead,
         "{\"t_us\": 16342, \"transport\": \"i2c\", \"bus\": \"i2c-3\", \"address\": \"0x92\", \"dir\": "
         "\"read\", "
         "\"register\": \"0xA1\", \"length\": 4, \"bytes\": \"\", \"via\": \"smbus-i2c-block\", \"result\": "
         "\"failed\", \"error\": {\"space\": \"errno\", \"code\": 5, \"name\": \"EIO\", \"meaning\": \"a "
         "\\\"quoted\\\"\\\\ text\\u000a\"}}\n"},
    };
    // The bus named in the lines must be a key here. Its request list is empty and the map is
    // const, so the reader can consult it but not add the request to it.
    const std::map<std::string, std::vector<TraceRequest>> buses{{"i2c-3", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char line[kTraceLineCapacity];
        // The returned size includes the closing line feed, and the text is taken by that size
        // rather than up to a terminating zero. Parsing it below still works, since JSON allows
        // white space after the value.
        const std::size_t size = WriteTraceRequestLine(c.out, line);
        EXPECT_EQ(std::string(line, size), c.line);
        TraceRequest read;
        std::string error;
        ASSERT_TRUE(ReadTraceRequest(nlohmann::json::parse(std::string(line, size)), buses, read, error))
            << error;
        EXPECT_EQ(read.bus, "i2c-3");
        EXPECT_EQ(read.write, c.out.write);
        EXPECT_EQ(read.address, 0x92);
        EXPECT_EQ(read.hasRegister, c.out.hasRegister);
        EXPECT_EQ(read.length, 4);
        // Compared with the count and not with the length: 4 bytes for the write, none for the
        // failed read.
        EXPECT_EQ(read.bytes.size(), c.out.count);
        EXPECT_EQ(read.ok, c.out.ok);
        EXPECT_EQ(read.micros, std::optional<std::uint64_t>(16342));
        // Only a failed request has an error to compare. The meaning must come back with its
        // escapes undone, equal to the text that went in.
        if (!c.out.ok) {
            EXPECT_EQ(read.code, 5);
            EXPECT_EQ(read.errorMeaning, "a \"quoted\"\\ text\n");
            EXPECT_EQ(read.via, "smbus-i2c-block");
        }
    }
}

}  // namespace
}  // namespace cli_test
