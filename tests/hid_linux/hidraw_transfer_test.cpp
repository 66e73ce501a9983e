// Moving reports through hidraw: what a write puts on the wire, reads against their deadline in virtual
// time, the input queue's flush, a read after a time-out, and an unplug during a read.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "hidraw_fixture.h"

namespace {

Bytes Pattern(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0x10 + i);
    return bytes;
}

// An input report of the controller: id, length byte, data, zeros to 64 bytes as the device sends it.
Bytes InputReport(const Bytes& data, std::uint8_t id = kId) {
    Bytes report = {id, static_cast<std::uint8_t>(data.size())};
    report.insert(report.end(), data.begin(), data.end());
    report.resize(64, 0);
    return report;
}

class HidrawTransfer : public HidrawTest {
  protected:
    void SetUp() override {
        HidrawTest::SetUp();
        node = kernel->AddNode(Controller());
    }
    int node = -1;
};

TEST_F(HidrawTransfer, WritesWholeReportsWithTheReportIdFirst) {
    auto device = OpenedDevice();
    const Bytes data = Pattern(70);
    ASSERT_EQ(device->WriteBlock(data.data(), 70), HIDSTAT_OK);

    Bytes first = {kId, 61, 1};
    first.insert(first.end(), data.begin(), data.begin() + 61);
    Bytes second = {kId, 9, 0};
    second.insert(second.end(), data.begin() + 61, data.end());
    second.resize(64, 0);
    EXPECT_EQ(kernel->Writes(node), (std::vector<Bytes>{first, second}));
    device->Close();
    EXPECT_EQ(kernel->OpenDescriptors(), 0);
}

// A device with two output reports of different lengths: each write carries its own report's length,
// not the longest one that the layer's buffer is sized for.
struct WriteCase {
    friend std::ostream& operator<<(std::ostream& os, const WriteCase& c) { return os << c.name; }
    const char* name;
    std::uint8_t id;
    std::uint32_t length;
    int result;
    std::size_t onTheWire;  // 0: nothing
};

class WriteLength : public HidrawTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteLength, EachReportGoesOutAtItsOwnLength) {
    const WriteCase& c = GetParam();
    sim::FakeHidrawNode twoReports = Controller();
    // Report 0x3F: 63 bytes out; report 0x01: 7 bytes out.
    twoReports.descriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x85,
                             0x3F, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91,
                             0x02, 0x85, 0x01, 0x95, 0x07, 0x09, 0x01, 0x91, 0x02, 0xC0};
    twoReports.outputReports = {{kId, 64}, {0x01, 8}};
    kernel->AddNode(twoReports, 5);
    const int fd = kernel->Open(root + "/dev/hidraw5", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    HidReportLayout layout;
    ASSERT_EQ(HidrawReadLayout(*kernel, fd, layout), HidrawLayoutResult::Ok);

    Bytes report = Pattern(c.length);
    report[0] = c.id;
    EXPECT_EQ(HidrawWriteReport(*kernel, fd, layout, report.data(), c.length), c.result);
    if (c.onTheWire == 0) {
        EXPECT_TRUE(kernel->Writes(5).empty());
    } else {
        ASSERT_EQ(kernel->Writes(5).size(), 1u);
        EXPECT_EQ(kernel->Writes(5)[0], Bytes(report.begin(), report.begin() + c.onTheWire));
    }
    kernel->Close(fd);
}

INSTANTIATE_TEST_SUITE_P(Hidraw, WriteLength,
                         ::testing::Values(WriteCase{"LongReport", kId, 64, 0, 64},
                                           WriteCase{"ShortReportNotPadded", 0x01, 64, 0, 8},
                                           WriteCase{"UndeclaredReportId", 0x02, 64, -EINVAL, 0},
                                           WriteCase{"BufferShorterThanTheReport", kId, 10, -EINVAL, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- reads against their deadline -------------------------------------------------------------------

struct Arrival {
    Bytes report;
    std::uint32_t atMs;
};

struct ReadCase {
    friend std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }
    const char* name;
    std::vector<Arrival> input;
    std::uint32_t length;
    std::uint8_t status;
    Bytes delivered;
    std::uint64_t elapsedMs;
};

class ReadDeadline : public HidrawTransfer, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadDeadline, PollWaitsForTheReportOrTheDeadline) {
    const ReadCase& c = GetParam();
    auto device = OpenedDevice();
    for (const Arrival& a : c.input) kernel->QueueInput(node, a.report, a.atMs);
    Bytes buffer(c.length, 0);
    std::uint32_t delivered = 0;
    const std::uint64_t start = NowMs();

    EXPECT_EQ(device->ReadBlock(buffer.data(), c.length, delivered), c.status);
    EXPECT_EQ(NowMs() - start, c.elapsedMs);
    ASSERT_EQ(delivered, c.delivered.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + delivered), c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Hidraw, ReadDeadline,
    ::testing::Values(
        ReadCase{"Silence", {}, 4, HIDSTAT_TIMEOUT, {}, TARVO_READ_TIMEOUT_MS},
        ReadCase{"AnswerAfter250Ms", {{InputReport({1, 2, 3, 4}), 250}}, 4, HIDSTAT_OK, {1, 2, 3, 4}, 250},
        ReadCase{"AnswerInTwoReports",
                 {{InputReport({1, 2, 3}), 10}, {InputReport({4, 5, 6}), 20}},
                 6,
                 HIDSTAT_OK,
                 {1, 2, 3, 4, 5, 6},
                 20},
        // Data restarts the read's time-out: what came is counted once it has passed again.
        ReadCase{"ShortAnswerThenSilence",
                 {{InputReport({0xAB, 0xCD}), 250}},
                 8,
                 HIDSTAT_OK,
                 {0xAB, 0xCD},
                 250 + TARVO_READ_TIMEOUT_MS},
        // Reports of another id do not move the deadline.
        ReadCase{
            "ForeignReportsOnly",
            {{InputReport({9}, 0x01), 100}, {InputReport({9}, 0x01), 300}, {InputReport({9}, 0x01), 500}},
            4,
            HIDSTAT_TIMEOUT,
            {},
            TARVO_READ_TIMEOUT_MS}),
    [](const auto& p) { return std::string(p.param.name); });

// A device that dies mid-read ends the read at once as an I/O error, with what it had sent before.
struct UnplugCase {
    friend std::ostream& operator<<(std::ostream& os, const UnplugCase& c) { return os << c.name; }
    const char* name;
    std::vector<Arrival> input;
    Bytes delivered;
};

class UnplugMidRead : public HidrawTransfer, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(UnplugMidRead, FailsTheTransferWhenTheDeviceGoes) {
    const UnplugCase& c = GetParam();
    constexpr std::uint32_t kUnplugMs = 200;
    auto device = OpenedDevice();
    for (const Arrival& a : c.input) kernel->QueueInput(node, a.report, a.atMs);
    kernel->Unplug(node, kUnplugMs);
    Bytes buffer(8, 0);
    std::uint32_t delivered = 0;
    const std::uint64_t start = NowMs();

    EXPECT_EQ(device->ReadBlock(buffer.data(), 8, delivered), HIDSTAT_IO_ERROR);
    EXPECT_EQ(device->BlockErrno(), EIO) << "hidraw's answer to a read once the device is gone";
    EXPECT_EQ(NowMs() - start, kUnplugMs) << "the hang-up ends the wait, not the read time-out";
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + delivered), c.delivered);

    const Bytes data = Pattern(3);
    EXPECT_EQ(device->WriteBlock(data.data(), 3), HIDSTAT_IO_ERROR);
    EXPECT_EQ(device->BlockErrno(), ENODEV) << "hidraw's answer to a write once the device is gone";
    EXPECT_EQ(device->ReadBlock(buffer.data(), 8, delivered), HIDSTAT_IO_ERROR);
    EXPECT_EQ(device->BlockErrno(), EIO);
    EXPECT_EQ(NowMs() - start, kUnplugMs) << "nothing waits on a device that is gone";
    device->Close();
    EXPECT_EQ(kernel->OpenDescriptors(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Hidraw, UnplugMidRead,
    ::testing::Values(UnplugCase{"NothingSent", {}, {}},
                      UnplugCase{"PartOfTheAnswerSent", {{InputReport({7, 8, 9}), 100}}, {7, 8, 9}}),
    [](const auto& p) { return std::string(p.param.name); });

// --- the queue, and a read after a time-out ----------------------------------------------------------

TEST_F(HidrawTransfer, FlushDropsWhatArrivedNotWhatIsOnItsWay) {
    constexpr std::uint32_t kOnItsWayMs = 5;
    auto device = OpenedDevice();
    kernel->QueueInput(node, InputReport({0xEE}));
    kernel->QueueInput(node, InputReport({0xEE, 0xEE}));
    kernel->QueueInput(node, InputReport({1, 2}), kOnItsWayMs);
    EXPECT_EQ(device->FlushInput(), HIDSTAT_OK);
    Bytes buffer(2, 0);
    std::uint32_t delivered = 0;
    const std::uint64_t start = NowMs();
    EXPECT_EQ(device->ReadBlock(buffer.data(), 2, delivered), HIDSTAT_OK);
    EXPECT_EQ(buffer, (Bytes{1, 2}));
    EXPECT_EQ(NowMs() - start, kOnItsWayMs);
}

// After a read that timed out, the next read brings the next report whole: a report shorter than the input
// report length is padded with zeros to it, so a length byte that claims more brings zeros, never bytes of
// an earlier report.
TEST_F(HidrawTransfer, ReadAfterATimeOutTakesTheNextReportWhole) {
    constexpr std::uint32_t kArrivalMs = 3;
    auto device = OpenedDevice();
    ASSERT_EQ(device->InputReportLength(), 64u);
    kernel->QueueInput(node, InputReport({0x55, 0x55, 0x55, 0x55, 0x55}));
    Bytes buffer(8, 0xEE);
    std::uint32_t delivered = 0;
    ASSERT_EQ(device->ReadBlock(buffer.data(), 5, delivered), HIDSTAT_OK);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(device->ReadBlock(buffer.data(), 4, delivered), HIDSTAT_TIMEOUT);
    EXPECT_EQ(NowMs() - start, TARVO_READ_TIMEOUT_MS);

    kernel->QueueInput(node, {kId, 5, 0xAB, 0xCD}, kArrivalMs);
    EXPECT_EQ(device->ReadBlock(buffer.data(), 5, delivered), HIDSTAT_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + delivered), (Bytes{0xAB, 0xCD, 0, 0, 0}));
    EXPECT_EQ(NowMs() - start, TARVO_READ_TIMEOUT_MS + kArrivalMs);

    device->Close();
    EXPECT_EQ(kernel->OpenDescriptors(), 0);
}

}  // namespace
