// Framed transfers over the fake HID system: the reports a write puts on the wire, how reads gather input
// reports (pending bytes, time-outs, foreign and malformed reports), the flush and the close.
#include <algorithm>
#include <random>
#include <thread>

#include "hid_fixture.h"

namespace {

// Lays out an input report: id at byte 0, length byte at 1, data from byte 2, one header byte
// fewer than an output report has. The length byte is taken as given and not compared with the
// data, so a case can make a report that claims more than it carries.
Bytes InputReport(std::uint8_t id, std::uint8_t lengthByte, const Bytes& data) {
    Bytes report = {id, lengthByte};
    report.insert(report.end(), data.begin(), data.end());
    return report;
}

// --- writes ----------------------------------------------------------------------------------------------

struct FramingCase {
    // Test names show the case's name, not its bytes.
    friend std::ostream& operator<<(std::ostream& os, const FramingCase& c) { return os << c.name; }
    // Doubles as the test name suffix, so it must be unique within the suite and hold only
    // letters, digits and underscores.
    const char* name;
    std::size_t length;
    // When false the context is reset but not opened, and the write must be turned away before it
    // reaches the device.
    bool open;
    std::uint8_t status;
    std::vector<std::pair<int, int>> reports;  // (length byte, continuation byte) of each report
};

// Every case runs on a new fixture object, so the fake's call counts and the clock start afresh
// and one case can't disturb another.
class Framing : public HidTest, public ::testing::WithParamInterface<FramingCase> {};

// Rebuilds the block from the wire: each report must carry the next slice of the data right after
// its three header bytes, with zeros up to 64. `offset` tracks how much of the block the earlier
// reports have covered.
TEST_P(Framing, ReportsOnTheWire) {
    const FramingCase& c = GetParam();
    const std::size_t device = AddInterface();
    auto context = c.open ? OpenedContext() : NewContext();
    // The longest case has 130 bytes, so the values 1 to 130 don't repeat and a slice taken from
    // the wrong offset can't match by chance.
    const Bytes data = Pattern(c.length);

    EXPECT_EQ(HidWriteData(*context, data.data(), static_cast<std::uint16_t>(data.size())), c.status);

    const auto& reports = fake.OutputReports(device);
    // Must stop the test on a mismatch, since the loop uses the same index for both lists.
    ASSERT_EQ(reports.size(), c.reports.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const Bytes& report = reports[i];
        ASSERT_EQ(report.size(), 64u) << "whole output reports";
        EXPECT_EQ(report[0], 0x3F);
        EXPECT_EQ(report[1], c.reports[i].first);
        EXPECT_EQ(report[2], c.reports[i].second);
        const std::size_t n = report[1];
        EXPECT_EQ(Bytes(report.begin() + 3, report.begin() + 3 + static_cast<std::ptrdiff_t>(n)),
                  Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                        data.begin() + static_cast<std::ptrdiff_t>(offset + n)));
        // 64 bytes less the 3 of the header leave 61 for data; a last report with 8 bytes must end
        // in 53 zeros rather than in leftovers of the report before it.
        EXPECT_EQ(Bytes(report.begin() + 3 + static_cast<std::ptrdiff_t>(n), report.end()), Bytes(61 - n, 0))
            << "the bytes after the data";
        offset += n;
    }
    // An empty list of output reports would also fit a write that was started and then failed; the
    // call count rules that out.
    if (!c.open) {
        EXPECT_EQ(fake.Count(sim::FakeCall::StartWrite), 0);
    }
}

// The continuation byte is 1 on every report but the last. For 130 bytes that gives 61, 61 and 8
// with 1, 1, 0. An exact multiple such as 122 ends with a full report marked 0, not with an extra
// empty one, and a length of 0 sends nothing yet still returns OK, provided the context is open.
INSTANTIATE_TEST_SUITE_P(
    Hid, Framing,
    ::testing::Values(FramingCase{"Nothing", 0, true, HIDSTAT_OK, {}},
                      FramingCase{"OneFullReport", 61, true, HIDSTAT_OK, {{61, 0}}},
                      FramingCase{"OneByteMore", 62, true, HIDSTAT_OK, {{61, 1}, {1, 0}}},
                      FramingCase{"TwoFullReports", 122, true, HIDSTAT_OK, {{61, 1}, {61, 0}}},
                      FramingCase{"DataBlock", 130, true, HIDSTAT_OK, {{61, 1}, {61, 1}, {8, 0}}},
                      FramingCase{"Closed", 5, false, HIDSTAT_NOT_OPEN, {}},
                      FramingCase{"NothingClosed", 0, false, HIDSTAT_NOT_OPEN, {}}),
    [](const auto& p) { return std::string(p.param.name); });

struct WriteEndingCase {
    friend std::ostream& operator<<(std::ostream& os, const WriteEndingCase& c) { return os << c.name; }
    const char* name;
    sim::FakeWrite write;
    // Applies to each report separately: two reports at 20 ms each make the write take 40 ms.
    std::uint32_t latencyMs;
    std::uint8_t status;
    // Milliseconds of the virtual clock, which is why the tests can demand an exact value.
    std::uint64_t elapsedMs;
    int reportsDelivered;  // of the two a 100-byte block needs
    // Only a report that was started and then timed out is cancelled; a refused one leaves nothing
    // in progress, so its count stays 0.
    int cancels;
};

class WriteEnding : public HidTest, public ::testing::WithParamInterface<WriteEndingCase> {};

// A write waits for each report at most its write time-out; a report that does not go is cancelled and
// waited out, the rest of the block is not sent, and the context stays usable.
TEST_P(WriteEnding, StatusTimeAndWhatWentOut) {
    const WriteEndingCase& c = GetParam();
    const std::size_t device = AddInterface();
    auto context = OpenedContext();
    fake.Interface(device).write = c.write;
    fake.Interface(device).writeLatencyMs = c.latencyMs;
    // 100 bytes need two reports, 61 and 39, so a failure on the first shows whether the second is
    // still sent.
    const Bytes data = Pattern(100);
    const std::uint64_t start = NowMs();

    EXPECT_EQ(HidWriteData(*context, data.data(), 100), c.status);
    EXPECT_EQ(NowMs() - start, c.elapsedMs);
    EXPECT_EQ(static_cast<int>(fake.OutputReports(device).size()), c.reportsDelivered);
    EXPECT_EQ(fake.Count(sim::FakeCall::CancelAndWait), c.cancels);

    // The fault is lifted on the same open context: the full block must go out now, adding two
    // reports to whatever was delivered before.
    fake.Interface(device).write = sim::FakeWrite::Complete;
    EXPECT_EQ(HidWriteData(*context, data.data(), 100), HIDSTAT_OK) << "the record is free again";
    EXPECT_EQ(static_cast<int>(fake.OutputReports(device).size()), c.reportsDelivered + 2);
}

// The default write time-out is 500 ms here. A latency of 501 just misses it, so the write ends at
// 500 with nothing delivered, and the second report is never tried, or the time would reach 1000.
INSTANTIATE_TEST_SUITE_P(
    Hid, WriteEnding,
    ::testing::Values(WriteEndingCase{"AtOnce", sim::FakeWrite::Complete, 0, HIDSTAT_OK, 0, 2, 0},
                      WriteEndingCase{"WithinTheTimeOut", sim::FakeWrite::Later, 20, HIDSTAT_OK, 40, 2, 0},
                      WriteEndingCase{"AfterTheTimeOut", sim::FakeWrite::Later, 501, HIDSTAT_TIMEOUT, 500, 0,
                                      1},
                      WriteEndingCase{"Stalled", sim::FakeWrite::Stall, 0, HIDSTAT_TIMEOUT, 500, 0, 1},
                      WriteEndingCase{"Refused", sim::FakeWrite::Fail, 0, HIDSTAT_IO_ERROR, 0, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// --- reads -----------------------------------------------------------------------------------------------

struct Arrival {
    Bytes report;
    // Measured from the start of the first read, as all arrivals are queued before any time
    // passes.
    std::uint32_t atMs;
};

// One call of the read and its full outcome. The steps of a case share a context, so bytes left
// pending by one step are the first ones the next step gets.
struct ReadStep {
    std::uint32_t length;
    std::uint8_t status;
    // May be shorter than `length`, and may hold bytes even when the status is a time-out.
    Bytes delivered;
    std::uint64_t elapsedMs;
};

struct ReadCase {
    friend std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<ReadStep> reads;
    // Total over all steps. A read that pending bytes satisfy starts none, so two steps can add up
    // to 1.
    int startReads;
};

class Reading : public HidTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Reading, DeliversWhatArrived) {
    const ReadCase& c = GetParam();
    const std::size_t device = AddInterface();
    auto context = OpenedContext();
    for (const Arrival& a : c.arrivals) fake.QueueInput(device, a.report, a.atMs);

    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        const ReadStep& step = c.reads[i];
        SCOPED_TRACE("read " + std::to_string(i));
        // The 0xEE fill occurs in none of the expected data, so a byte written past the delivered
        // count shows up.
        Bytes buffer(step.length, 0xEE);
        // A value no case expects: the read must set the count itself, also when it times out with
        // nothing.
        std::uint32_t delivered = 12345;
        const std::uint64_t start = NowMs();
        EXPECT_EQ(HidReadData(*context, buffer.data(), step.length, delivered), step.status);
        EXPECT_EQ(NowMs() - start, step.elapsedMs);
        // Has to stop the test, because the count is used below as an iterator offset and is
        // subtracted from the length.
        ASSERT_EQ(delivered, step.delivered.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + delivered), step.delivered);
        EXPECT_EQ(Bytes(buffer.begin() + delivered, buffer.end()), Bytes(step.length - delivered, 0xEE))
            << "nothing written past what was delivered";
    }
    EXPECT_EQ(fake.Count(sim::FakeCall::StartRead), c.startReads);
}

// Well-formed reports under another id, one per millisecond, so that only the id can be the reason
// for dropping them.
std::vector<Arrival> ForeignReports(int count) {
    std::vector<Arrival> arrivals;
    for (int i = 0; i < count; ++i)
        arrivals.push_back({InputReport(0x40, 4, {9, 9, 9, 9}), static_cast<std::uint32_t>(i)});
    return arrivals;
}

// Reports of our id whose length byte says they carry nothing.
std::vector<Arrival> EmptyReports(int count) {
    std::vector<Arrival> arrivals;
    for (int i = 0; i < count; ++i)
        arrivals.push_back({InputReport(0x3F, 0, {}), static_cast<std::uint32_t>(i)});
    return arrivals;
}

// Arrival times are not shifted, so both lists start at 0 ms; the reports of `a` come first
// because they are queued first.
std::vector<Arrival> Concat(std::vector<Arrival> a, const std::vector<Arrival>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kLong = Pattern(62, 0x80);  // all the data an input report of 64 bytes can carry

// The default read time-out is 600 ms. Foreign and empty reports don't extend it: those due at 0
// to 599 ms use up 600 reads, and a 601st is started before time runs out; a data report ahead of
// them makes it 602. A report that arrives during the call turns a later silence into OK with
// fewer bytes. Pending bytes alone don't: in the last case 62 - 10 = 52 bytes are handed over with
// a time-out status, so callers must look at the count as well.
INSTANTIATE_TEST_SUITE_P(
    Hid, Reading,
    ::testing::Values(
        ReadCase{"PendingBytesServeTheNextRead",
                 {{InputReport(0x3F, 10, Pattern(10)), 0}},
                 {{4, HIDSTAT_OK, Pattern(4), 0}, {6, HIDSTAT_OK, Pattern(6, 5), 0}},
                 1},
        ReadCase{"ShortReportThenSilence",
                 {{InputReport(0x3F, 4, {1, 2, 3, 4}), 0}},
                 {{10, HIDSTAT_OK, {1, 2, 3, 4}, 600}},
                 2},
        ReadCase{"Silence", {}, {{10, HIDSTAT_TIMEOUT, {}, 600}}, 1},
        ReadCase{
            "LateReport", {{InputReport(0x3F, 3, {7, 8, 9}), 450}}, {{3, HIDSTAT_OK, {7, 8, 9}, 450}}, 1},
        ReadCase{"DataRestartsTheTimeOut",
                 {{InputReport(0x3F, 2, {1, 2}), 0}, {InputReport(0x3F, 2, {3, 4}), 500}},
                 {{4, HIDSTAT_OK, {1, 2, 3, 4}, 500}},
                 2},
        ReadCase{"SecondReportTooLate",
                 {{InputReport(0x3F, 2, {1, 2}), 0}, {InputReport(0x3F, 2, {3, 4}), 700}},
                 {{4, HIDSTAT_OK, {1, 2}, 600}},
                 2},
        ReadCase{"ForeignReportDropped",
                 {{InputReport(0x40, 2, {9, 9}), 0}, {InputReport(0x3F, 2, {1, 2}), 10}},
                 {{2, HIDSTAT_OK, {1, 2}, 10}},
                 2},
        ReadCase{"OnlyForeignReports", ForeignReports(1000), {{4, HIDSTAT_TIMEOUT, {}, 600}}, 601},
        ReadCase{"ForeignReportsAfterData",
                 Concat({{InputReport(0x3F, 1, {5}), 0}}, ForeignReports(1000)),
                 {{4, HIDSTAT_OK, {5}, 600}},
                 602},
        ReadCase{"OnlyEmptyReports", EmptyReports(1000), {{4, HIDSTAT_TIMEOUT, {}, 600}}, 601},
        ReadCase{"EmptyReportsAfterData",
                 Concat({{InputReport(0x3F, 1, {5}), 0}}, EmptyReports(1000)),
                 {{4, HIDSTAT_OK, {5}, 600}},
                 602},
        ReadCase{"LengthByteBeyondTheReport",
                 {{InputReport(0x3F, 200, kLong), 0}},
                 {{100, HIDSTAT_OK, kLong, 600}},
                 2},
        ReadCase{"LengthByteBeyondTheReportKeepsOnlyItsBytesPending",
                 {{InputReport(0x3F, 200, kLong), 0}},
                 {{10, HIDSTAT_OK, Pattern(10, 0x80), 0}, {100, HIDSTAT_TIMEOUT, Pattern(52, 0x8A), 600}},
                 2}),
    [](const auto& p) { return std::string(p.param.name); });

// Reports of every shape, read in pieces of every size: the reads hand on exactly the data the accepted
// reports carried, in order, and nothing else; the sanitizers watch every buffer.
TEST_F(HidTest, ArbitraryReportsDeliverExactlyTheirData) {
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 random(20261215);
    for (const std::uint16_t inputLength : {3, 64, 65, 300, 8192}) {
        SCOPED_TRACE("input report length " + std::to_string(inputLength));
        // Interfaces from earlier rounds stay in the fake with the same vendor and product id; the
        // serial makes the open pick this round's.
        const std::string serial = "L" + std::to_string(inputLength);
        const std::size_t device = AddInterface(std::u16string(serial.begin(), serial.end()));
        fake.Interface(device).inputReportLength = inputLength;
        auto context = NewContext();
        ASSERT_EQ(HidOpenDevice(*context, kVid, kPid, 0, serial.c_str(), 1, 1), HIDSTAT_OK);

        Bytes expected;
        for (int i = 0; i < 300; ++i) {
            const bool ours = random() % 4 != 0;
            // From 2 bytes, the bare header, up to the full input report length.
            Bytes report(2 + random() % (inputLength - 1));
            for (std::uint8_t& b : report) b = static_cast<std::uint8_t>(random());
            // Foreign ids fall in 0x40 to 0xBF and so can't hit 0x3F by accident.
            report[0] = ours ? 0x3F : static_cast<std::uint8_t>(0x40 + random() % 0x80);
            report[1] = static_cast<std::uint8_t>(random());
            if (ours) {
                // The driver pads a report to the input report length: the padding is data when the
                // length byte claims it.
                Bytes padded = report;
                padded.resize(inputLength, 0);
                // The length byte counts only as far as the report reaches. With an input length
                // of 64, a byte of 200 yields 62; with 300 it can claim at most 255 of the 298,
                // and the rest is ignored.
                const std::size_t n = std::min<std::size_t>(report[1], inputLength - 2);
                expected.insert(expected.end(), padded.begin() + 2,
                                padded.begin() + 2 + static_cast<long>(n));
            }
            fake.QueueInput(device, report);
        }

        Bytes received;
        // The bound only stops a runaway loop: 300 reports carry at most 300 * 255 = 76500 bytes,
        // so even one byte per read would finish in time.
        for (int reads = 0; reads < 100000; ++reads) {
            // Lengths from 1 to 300 make some reads split a report and others span several.
            const std::uint32_t length = 1 + random() % 300;
            Bytes buffer(length);
            std::uint32_t delivered = 0;
            const std::uint8_t status = HidReadData(*context, buffer.data(), length, delivered);
            ASSERT_LE(delivered, length);
            received.insert(received.end(), buffer.begin(), buffer.begin() + delivered);
            // A time-out that still delivered bytes is not the end, since pending data can come
            // with that status; only an empty one means the queue is used up.
            if (status == HIDSTAT_TIMEOUT && delivered == 0) break;
            ASSERT_TRUE(status == HIDSTAT_OK || status == HIDSTAT_TIMEOUT) << int{status};
        }
        EXPECT_EQ(received, expected);
        EXPECT_EQ(HidCloseDevice(*context), HIDSTAT_OK);
    }
}

TEST_F(HidTest, ReadOnAClosedContextCallsNoRead) {
    AddInterface();
    auto context = NewContext();
    Bytes buffer(4);
    // Starts non-zero to prove that the count is cleared even when the read is refused at once.
    std::uint32_t delivered = 99;
    EXPECT_EQ(HidReadData(*context, buffer.data(), 4, delivered), HIDSTAT_NOT_OPEN);
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(fake.Count(sim::FakeCall::StartRead), 0);
}

// A context without its events could start no transfer: it must not look open.
TEST_F(HidTest, OpenFailsWhenItsEventsCannotBeMade) {
    AddInterface();
    // Set before the open, which must then give back whatever it had acquired: the counts of
    // device handles and events below both have to be 0.
    fake.FailEventCreation(true);
    auto context = NewContext();
    EXPECT_EQ(HidOpenDevice(*context, kVid, kPid, 0, "", 1, 1), HIDSTAT_OTHER);
    EXPECT_EQ(context->bOpened, 0);
    EXPECT_EQ(fake.OpenDeviceHandles(), 0);
    EXPECT_EQ(fake.OpenEvents(), 0);
    Bytes buffer(4);
    EXPECT_EQ(HidWriteData(*context, buffer.data(), 4), HIDSTAT_NOT_OPEN);
}

// --- flush and close -------------------------------------------------------------------------------------

TEST_F(HidTest, FlushDropsPendingBytesAndArrivedReportsButNotThoseOnTheirWay) {
    const std::size_t device = AddInterface();
    auto context = OpenedContext();
    fake.QueueInput(device, InputReport(0x3F, 4, {1, 2, 3, 4}));
    fake.QueueInput(device, InputReport(0x3F, 2, {5, 6}));
    fake.QueueInput(device, InputReport(0x3F, 2, {7, 8}), 5);
    Bytes buffer(2);
    std::uint32_t delivered = 0;
    // Takes in the first report and hands out half of it, so the flush finds bytes in the context
    // as well as a report waiting in the device.
    ASSERT_EQ(HidReadData(*context, buffer.data(), 2, delivered), HIDSTAT_OK);
    ASSERT_EQ(context->wPendingBytes, 2);

    EXPECT_EQ(HidFlushInput(*context), HIDSTAT_OK);
    EXPECT_EQ(context->wPendingBytes, 0);
    // The bytes 3, 4 were pending and 5, 6 had arrived, so both are gone; the report due at 5 ms
    // is the first thing left to read.
    EXPECT_EQ(HidReadData(*context, buffer.data(), 2, delivered), HIDSTAT_OK);
    EXPECT_EQ(buffer, (Bytes{7, 8}));
    // The clock starts at 0, so 5 ms is just the wait for the last report: the flush itself took
    // no time.
    EXPECT_EQ(NowMs(), 5u);
}

TEST_F(HidTest, CloseTwice) {
    AddInterface();
    auto context = OpenedContext();
    ASSERT_EQ(fake.OpenDeviceHandles(), 1);
    ASSERT_EQ(fake.OpenEvents(), 2);

    EXPECT_EQ(HidCloseDevice(*context), HIDSTAT_OK);
    EXPECT_EQ(context->hDevice, INVALID_HANDLE_VALUE);
    EXPECT_EQ(context->bOpened, 0);
    EXPECT_EQ(fake.OpenDeviceHandles(), 0);
    EXPECT_EQ(fake.OpenEvents(), 0) << "both events closed";
    // Counts the open and the close together; no transfer runs in between.
    EXPECT_EQ(fake.Count(sim::FakeCall::ResetEvent), 2);

    // The second close finds the context marked closed and says so, without touching the invalid
    // handle left by the first.
    EXPECT_EQ(HidCloseDevice(*context), HIDSTAT_NOT_OPEN);
    const Bytes data = {1, 2, 3};
    EXPECT_EQ(HidWriteData(*context, data.data(), 3), HIDSTAT_NOT_OPEN);
}

// Tells apart two failures of the close: a context not marked open gives NOT_OPEN, while one
// marked open without a valid handle gives BAD_HANDLE, keeps its mark and closes nothing.
TEST_F(HidTest, CloseWithoutAHandleKeepsTheContextOpen) {
    auto context = NewContext();
    context->bOpened = 1;  // as after an open whose handle went missing
    EXPECT_EQ(HidCloseDevice(*context), HIDSTAT_BAD_HANDLE);
    EXPECT_EQ(context->bOpened, 1);
    EXPECT_EQ(fake.Count(sim::FakeCall::CloseHandle), 0);
}

TEST_F(HidTest, FlushOnAClosedContextReleasesTheLock) {
    AddInterface();
    auto context = OpenedContext();
    ASSERT_EQ(HidCloseDevice(*context), HIDSTAT_OK);
    // Planted by hand to show that the flush clears the pending count even though it then fails
    // for want of a handle.
    context->wPendingBytes = 3;

    EXPECT_EQ(HidFlushInput(*context), HIDSTAT_BAD_HANDLE);
    EXPECT_EQ(context->wPendingBytes, 0);

    // The lock is recursive for its owner, so only another thread can tell whether it was released.
    std::uint8_t status = HIDSTAT_OTHER;
    // The open needs the context's lock. Were it still held by this thread, the open could not get
    // through and the join would hang instead of reporting a failure. Success also shows that a
    // closed context can be opened again.
    std::thread other([&] { status = HidOpenDevice(*context, kVid, kPid, 0, "", 1, 1); });
    other.join();
    EXPECT_EQ(status, HIDSTAT_OK);
}

}  // namespace
