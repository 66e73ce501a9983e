// The identification at start, against a scripted NVAPI: what the status line shows and exactly what
// went over the bus.
#include <gtest/gtest.h>

#include "app/resource.h"
#include "dialog_harness.h"
#include "scripted_nvapi.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a 32-byte reply from index and value pairs over a fill byte. Indexes must lie in 0 to 31,
// as they are not checked. An empty list with fill 0xFF gives a reply made up of 0xFF alone.
Bytes Reply(std::initializer_list<std::pair<int, std::uint8_t>> at, std::uint8_t fill = 0) {
    Bytes b(32, fill);
    for (auto [i, v] : at) b[static_cast<std::size_t>(i)] = v;
    return b;
}

// Pads the text with zeros up to the given size. The text must not be longer than that size, or
// the copy would run past the vector. With "NBOO" and size 4 there is no room left for a
// terminating zero.
Bytes Text(const std::string& s, std::size_t size = 32) {
    Bytes b(size, 0);
    std::copy(s.begin(), s.end(), b.begin());
    return b;
}

// A region reply: kind 3, selector, digits 1 0 2 5, with one byte overridden.
Bytes Region(std::uint8_t selector, int overrideAt = -1, std::uint8_t overrideValue = 0) {
    Bytes b = Reply({{0, 3}, {27, selector}, {28, 1}, {29, 0}, {30, 2}, {31, 5}});
    // The default of -1 leaves the valid reply as it is. Region(1, 29, 1) turns the digits 1 0 2 5
    // into 1 1 2 5, so each rejection case breaks exactly one condition.
    if (overrideAt >= 0) b[static_cast<std::size_t>(overrideAt)] = overrideValue;
    return b;
}

// One start of the program: the replies waiting at each address, the status text expected at the
// end, and whether the bootloader at 0x90 has to be asked at all.
struct Case {
    const char* name;
    std::vector<Bytes> appReplies;   // empty: the application read fails
    std::vector<Bytes> bootReplies;  // replies at 0x90 in order
    std::wstring status;
    bool bootloaderAsked;
};

class Identification : public DialogHarness, public ::testing::WithParamInterface<Case> {};

TEST_P(Identification, ShowsTheAnswerAndAsksTheRightAddresses) {
    const Case& c = GetParam();
    ScriptedNvapi& nv = ScriptedNvapi::Get();
    nv.Reset();
    // Replies are queued per address and before the program starts, because the identification
    // runs during the start and takes them in order.
    for (const Bytes& r : c.appReplies) nv.QueueRead(0x92, r);
    for (const Bytes& r : c.bootReplies) nv.QueueRead(0x90, r);

    StartProgram(nv.Table());

    EXPECT_EQ(desktop().ControlText(IDC_STATIC_STATUS), c.status);
    EXPECT_TRUE(desktop().Boxes().empty());

    std::vector<NvCall> io = nv.I2cCalls();
    ASSERT_GE(io.size(), 2u);
    // The application query: F1 and six zero bytes to register A0, then 32 bytes from it.
    EXPECT_EQ(io[0].kind, NvCall::Write);
    EXPECT_EQ(io[0].devAddress, 0x92);
    EXPECT_EQ(io[0].regSize, 1u);
    EXPECT_EQ(io[0].regByte, 0xA0);
    EXPECT_EQ(io[0].data, (Bytes{0xF1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(io[1].kind, NvCall::Read);
    EXPECT_EQ(io[1].devAddress, 0x92);
    EXPECT_EQ(io[1].regSize, 1u);
    EXPECT_EQ(io[1].length, 32u);
    EXPECT_EQ(io[1].timeMicros - io[0].timeMicros, 6000u) << "5 ms after the write, then 1 ms for the reply";

    // An answer the application query can settle ends the identification after its two transfers.
    // That includes the 0xFF reply, which leaves the status empty, and selector 0, which shows
    // "Error."
    if (!c.bootloaderAsked) {
        EXPECT_EQ(io.size(), 2u);
        return;
    }
    // The first byte of the four-byte head decides the next read. With 'N' the other 28 bytes are
    // fetched, making 32 in total; otherwise four bytes are read again. The emptiness test comes
    // first because a failing read has no queued reply to look at.
    const bool headIsN = !c.bootReplies.empty() && c.bootReplies[0][0] == 'N';
    ASSERT_EQ(io.size(), 5u);
    EXPECT_EQ(io[2].kind, NvCall::Write);
    EXPECT_EQ(io[2].devAddress, 0x90);
    EXPECT_EQ(io[2].regSize, 1u);
    EXPECT_EQ(io[2].regByte, 0xA0);
    // Just the first byte is compared, because the six behind it depend on what the application
    // replied.
    EXPECT_EQ(io[2].data[0], 0xF1);
    EXPECT_EQ(io[2].length, 7u);
    EXPECT_EQ(io[3].kind, NvCall::Read);
    EXPECT_EQ(io[3].regSize, 0u) << "the head goes without a register byte";
    EXPECT_EQ(io[3].length, 4u);
    EXPECT_EQ(io[4].kind, NvCall::Read);
    EXPECT_EQ(io[4].devAddress, 0x90);
    EXPECT_EQ(io[4].regSize, headIsN ? 1u : 0u);
    EXPECT_EQ(io[4].length, headIsN ? 28u : 4u);
}

// A reply with no zero byte anywhere, so the shown text has to end at the buffer's 32 characters
// and not at a terminator.
const Bytes kNoZero = [] {
    Bytes b(32, 'x');
    b[0] = 'N';
    return b;
}();

// A region reply counts if the kind is at most 9, the selector at most 3, the first and fourth
// digits nonzero and the second digit zero. Selectors 1 to 3 then choose the prefix, so selector 2
// with 1 0 2 5 shows EU1025. A reply that breaks one of these rules sends the query on to the
// bootloader, whose two reads are joined: "NBOO" and "T-LOADER V1".
INSTANTIATE_TEST_SUITE_P(
    Replies, Identification,
    ::testing::Values(
        Case{"no_answer", {Reply({}, 0xFF)}, {}, L"", false},
        Case{"device_type", {Text("N3070-LED-C")}, {}, L"N3070-LED-C", false},
        Case{"device_type_zero_at_12", {Text("N12345678901xyz")}, {}, L"N12345678901xyz", false},
        Case{"device_type_fills_buffer", {kNoZero}, {}, std::wstring(L"N") + std::wstring(31, L'x'), false},
        Case{"region_cn", {Region(1)}, {}, L"CN1025", false},
        Case{"region_eu", {Region(2)}, {}, L"EU1025", false},
        Case{"region_ask", {Region(3)}, {}, L"ASK1025", false},
        Case{"region_error", {Region(0)}, {}, L"Error.", false},
        Case{"second_digit_not_zero", {Region(1, 29, 1)}, {Text("Zzz")}, L"read device type error!", true},
        Case{"first_digit_zero", {Region(1, 28, 0)}, {Text("Zzz")}, L"read device type error!", true},
        Case{"fourth_digit_zero", {Region(1, 31, 0)}, {Text("Zzz")}, L"read device type error!", true},
        Case{"selector_above_3", {Region(4)}, {Text("Zzz")}, L"read device type error!", true},
        Case{"kind_above_9", {Region(1, 0, 0x0A)}, {Text("Zzz")}, L"read device type error!", true},
        Case{"bootloader_with_n",
             {Text("?")},
             {Text("NBOO", 4), Text("T-LOADER V1")},
             L"IAP mode,Device type:NBOOT-LOADER V1",
             true},
        Case{"bootloader_without_n",
             {Text("?")},
             {Text("QQQQ", 4), Text("QQQQ", 4)},
             L"read device type error!",
             true},
        Case{"application_read_fails", {}, {}, L"read device type error!", true}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// A separate fixture, because GoogleTest does not let TEST_F tests run on the parameterised one
// above.
class IdentificationFailures : public DialogHarness {};

TEST_F(IdentificationFailures, ApplicationReadFailureSendsTheRequestBytesOnToTheBootloader) {
    ScriptedNvapi& nv = ScriptedNvapi::Get();
    nv.Reset();
    nv.QueueRead(0x92, Text("Q-abcdefg"));  // no usable answer, bytes 1..6 "-abcde"
    nv.QueueRead(0x90, Text("QQQQ", 4));
    StartProgram(nv.Table());
    std::vector<NvCall> io = nv.I2cCalls();
    ASSERT_GE(io.size(), 3u);
    // The application's reply does arrive here but yields no usable text. Request and reply share
    // their bytes: the bootloader request sets F1 in front and carries reply bytes 1 to 6 behind
    // it.
    EXPECT_EQ(io[2].data, (Bytes{0xF1, '-', 'a', 'b', 'c', 'd', 'e'}));
}

TEST_F(IdentificationFailures, NvapiNotStartedShowsTheBoxThenTheErrorText) {
    ScriptedNvapi& nv = ScriptedNvapi::Get();
    nv.Reset();
    nv.initializeStatus = NVAPI_LIBRARY_NOT_FOUND;
    StartProgram(nv.Table());

    ASSERT_EQ(desktop().Boxes().size(), 1u);
    EXPECT_EQ(desktop().Boxes()[0].text, L"NVAPI Initialize Error!");
    EXPECT_EQ(desktop().Boxes()[0].caption, L"Drevik");
    // The mask picks out the icon bits, so the check does not depend on the button flags.
    EXPECT_EQ(desktop().Boxes()[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(desktop().ControlText(IDC_STATIC_STATUS), L"read device type error!");
    // No enumeration after the failed start; each request still goes to NVAPI and fails without a pause.
    int enums = 0;
    for (const NvCall& c : nv.calls) enums += c.kind == NvCall::Enum;
    EXPECT_EQ(enums, 0);
    // Two transfers for the application query and three for the bootloader query, the same number
    // as when NVAPI is running and the application gives no usable answer.
    EXPECT_EQ(nv.I2cCalls().size(), 5u);
    EXPECT_EQ(desktop().TotalSleptMicros(), 2000u) << "only the two 1 ms reply waits";
}

}  // namespace
