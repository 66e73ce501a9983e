// Discovery and opening over the fake HID system: device paths, counting, the serial table and the walk
// that picks the interface to open.
#include <cstring>

#include "hid_fixture.h"

namespace {

using sim::FakeCall;
using sim::FakeHolder;
using sim::kNoInterfaceNumber;

// --- device paths ----------------------------------------------------------------------------------------

constexpr char16_t kUntouched = u'\x2A2A';

// The status also selects what the test checks: with HIDSTAT_OK the buffer must hold the whole
// path, with another status its first unit must still be the marker.
struct PathCase {
    // Test names show the case's name, not its bytes.
    friend std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }
    // Also becomes the last part of the test's name, so it must be unique within the suite and
    // made of letters, digits or underscores.
    const char* name;
    std::u16string path;  // empty: the controller's usual path
    std::uint8_t status;
};

class DevicePath : public HidTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(DevicePath, CopiedOnlyWhenItNamesTheDeviceAndFits) {
    const PathCase& c = GetParam();
    const std::size_t device = AddInterface();
    // Only the path is replaced; the interface's other fields stay as AddInterface set them, so a
    // refusal here comes from the path's text or its length.
    if (!c.path.empty()) fake.Interface(device).path = c.path;
    // The 8 units past HID_PATH_UNITS are a guard zone. The function is told no buffer size, so
    // filling everything with a marker is what makes a write past its own limit visible.
    char16_t buffer[HID_PATH_UNITS + 8];
    std::fill(std::begin(buffer), std::end(buffer), kUntouched);

    EXPECT_EQ(HidGetDevicePath(kVid, kPid, 0, buffer), c.status);
    const std::u16string& path = fake.Interface(device).path;
    if (c.status == HIDSTAT_OK) {
        // Building the string from the buffer reads up to the first zero unit, so the comparison
        // also needs the copy to be terminated.
        EXPECT_EQ(std::u16string(buffer), path);
    } else {
        EXPECT_EQ(buffer[0], kUntouched) << "nothing copied";
    }
    // Checked for both outcomes: a refused path must not spill into the guard zone any more than
    // an accepted one.
    for (std::size_t i = HID_PATH_UNITS; i < HID_PATH_UNITS + 8; ++i) EXPECT_EQ(buffer[i], kUntouched);
}

// Lengthens the usual path to exactly the given number of units, not counting the terminator. The
// units asked for must be no fewer than the usual path has: the subtraction is unsigned and would
// wrap to a huge count.
std::u16string PathOfLength(std::size_t units) {
    std::u16string path = sim::FakeHidPath(kVid, kPid, 0, 0);
    // The zeros go in before the last character, so the ids at the front and the path's ending
    // stay as they were and length is all that differs.
    path.insert(path.size() - 1, units - path.size(), u'0');
    return path;
}

// The two boundary cases are one unit apart: HID_PATH_UNITS - 1 units and the terminator fill the
// buffer exactly, while HID_PATH_UNITS units leave no room for the terminator. CapitalIds shows
// that the ids are compared with case, so a path that spells them in capitals is refused although
// it names the same device.
INSTANTIATE_TEST_SUITE_P(
    Hid, DevicePath,
    ::testing::Values(PathCase{"Usual", u"", HIDSTAT_OK},
                      PathCase{"WithInterfacePart", sim::FakeHidPath(kVid, kPid, 1, 0), HIDSTAT_OK},
                      PathCase{"CapitalIds", sim::FakeHidPath(kVid, kPid, 0, 0, true), HIDSTAT_OTHER},
                      PathCase{"OtherProduct", sim::FakeHidPath(kVid, 0x8009, 0, 0), HIDSTAT_OTHER},
                      PathCase{"LongestThatFits", PathOfLength(HID_PATH_UNITS - 1), HIDSTAT_OK},
                      PathCase{"TooLongForTheBuffer", PathOfLength(HID_PATH_UNITS), HIDSTAT_OTHER},
                      PathCase{"FarTooLong", PathOfLength(600), HIDSTAT_OTHER}),
    [](const auto& p) { return std::string(p.param.name); });

// HID_MAX_MEMBER_INDEX is itself the first index refused. The count of zero path queries shows
// that the refusal comes from the index alone, before the system is asked, and not from a query
// that found nothing.
TEST_F(HidTest, MemberIndexPastTheScanIsNotLookedUp) {
    AddInterface();
    char16_t buffer[HID_PATH_UNITS];
    EXPECT_EQ(HidGetDevicePath(kVid, kPid, HID_MAX_MEMBER_INDEX, buffer), HIDSTAT_OTHER);
    EXPECT_EQ(fake.Count(FakeCall::GetInterfacePath), 0);
}

// An interface is present, so the refusal can only come from the failed enumeration.
TEST_F(HidTest, NoInterfaceListMeansNoPath) {
    AddInterface();
    fake.FailEnumeration(true);
    char16_t buffer[HID_PATH_UNITS];
    EXPECT_EQ(HidGetDevicePath(kVid, kPid, 0, buffer), HIDSTAT_OTHER);
}

// --- opening a path --------------------------------------------------------------------------------------

TEST_F(HidTest, OpenPathKeepsOnlyTheWantedDevice) {
    const std::size_t device = AddInterface();
    fake.Interface(device).productId = 0x1234;  // the path says 8008, the device says otherwise
    // Starts at a value no check expects, so that the 0 below proves the function wrote it. The 0
    // also tells the two failures apart: here the open worked and the ids were wrong, while a
    // failed open reports its system error.
    std::uint32_t error = 77;
    EXPECT_EQ(HidOpenPath(fake.Interface(device).path.c_str(), kVid, kPid, error, 1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(fake.OpenDeviceHandles(), 0) << "the wrong device's handle is closed";
}

TEST_F(HidTest, OpenPathRetriesSharedAfterASharingViolation) {
    const std::size_t device = AddInterface();
    // A shared holder makes the exclusive attempt fail but lets a shared one through. The error
    // must end as 0, not as the violation left by the first attempt.
    fake.Interface(device).holder = FakeHolder::Shared;
    std::uint32_t error = 77;
    HANDLE handle = HidOpenPath(fake.Interface(device).path.c_str(), kVid, kPid, error, 1);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, 0u);
    // Stops the test here if there were fewer opens, because the next lines index the call log.
    // They also rely on the two opens being its first two records.
    ASSERT_EQ(fake.Count(FakeCall::OpenPath), 2);
    EXPECT_TRUE(fake.Calls()[0].exclusive);
    EXPECT_FALSE(fake.Calls()[1].exclusive);

    // With an exclusive holder a shared open fails too, and the caller gets the sharing violation
    // as the error.
    fake.Interface(device).holder = FakeHolder::Exclusive;
    EXPECT_EQ(HidOpenPath(fake.Interface(device).path.c_str(), kVid, kPid, error, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
}

// --- counting --------------------------------------------------------------------------------------------

TEST_F(HidTest, CountDevicesCountsHeldInterfacesAndDivides) {
    AddInterface(u"A", 0, 0);
    const std::size_t held = AddInterface(u"A", 1, 0);
    fake.Interface(held).holder = FakeHolder::Exclusive;
    AddInterface(u"K", kNoInterfaceNumber, 0, 0x046D, 0xC31C);  // somebody's keyboard
    const std::size_t denied = AddInterface(u"B", 0, 1);
    // Access denied is not taken as a sign of a held device: of the four interfaces only the free
    // one and the held one of device A are counted.
    fake.Interface(denied).openError = ERROR_ACCESS_DENIED;

    // The last argument divides the number of interfaces found: 2 / 1 = 2 and 2 / 2 = 1. A divisor
    // of 0 answers 0 instead of dividing.
    EXPECT_EQ(HidCountDevices(kVid, kPid, 1), 2u);
    EXPECT_EQ(HidCountDevices(kVid, kPid, 2), 1u);
    EXPECT_EQ(HidCountDevices(kVid, kPid, 0), 0u);
    EXPECT_EQ(fake.OpenDeviceHandles(), 0);
}

// --- the serial table ------------------------------------------------------------------------------------

struct Iface {
    // No value stands for a serial that cannot be read, which differs from an empty one: an
    // unreadable serial is passed over, an empty one still counts and can be matched. The case
    // tables fill this struct by position, so the order of the fields matters.
    std::optional<std::u16string> serial;
    int interfaceNumber = kNoInterfaceNumber;
    // Interfaces of one physical device share an instance; another instance means another device
    // of the same kind.
    int instance = 0;
    FakeHolder holder = FakeHolder::None;
    std::uint16_t pid = kPid;
    bool capitals = false;  // the path spells the ids in capitals
};

// Adds the interfaces in list order, because OpenCase::opened names an interface by its place in
// the list. Fields not set here keep the fake's defaults, among them the report lengths that the
// OpenDevice test expects to be 64.
void AddInterfaces(sim::FakeHidSystem& fake, const std::vector<Iface>& interfaces) {
    for (const Iface& i : interfaces) {
        sim::FakeHidInterface description;
        description.path = sim::FakeHidPath(kVid, i.pid, i.interfaceNumber, i.instance, i.capitals);
        description.vendorId = kVid;
        description.productId = i.pid;
        description.serial = i.serial;
        description.holder = i.holder;
        fake.AddInterface(description);
    }
}

struct SerialCase {
    friend std::ostream& operator<<(std::ostream& os, const SerialCase& c) { return os << c.name; }
    const char* name;
    std::vector<Iface> interfaces;
    // The records the function may fill. The count it returns is independent of this: two devices
    // with room for one record still give 2, and seven serials with room for eight give 6.
    std::uint32_t capacity;
    std::uint32_t count;
    std::vector<std::string> table;  // the records written, from the first; the rest stay untouched
};

class SerialList : public HidTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialList, CountsDevicesAndFillsTheTable) {
    const SerialCase& c = GetParam();
    AddInterfaces(fake, c.interfaces);
    // One record more than the function is told of, so that a write past the capacity lands in a
    // record that is checked.
    std::vector<HidSerialEntry> table(c.capacity + 1);
    for (HidSerialEntry& e : table) {
        e.dwNumber = 0;
        std::memset(e.szSerial, '#', sizeof e.szSerial);
    }

    EXPECT_EQ(HidGetSerialList(kVid, kPid, table.data(), c.capacity), c.count);
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(table[i].dwNumber, 0u);
        if (i < c.table.size()) {
            EXPECT_STREQ(table[i].szSerial, c.table[i].c_str());
        } else {
            // An untouched record has no terminator, so it is compared over its full size instead
            // of as a C string.
            EXPECT_EQ(std::string(table[i].szSerial, sizeof table[i].szSerial),
                      std::string(HID_SERIAL_BYTES, '#'));
        }
    }
    EXPECT_EQ(fake.OpenDeviceHandles(), 0);
}

// 39 single-byte characters are the longest text a record keeps; one more, as in k40, is cut.
const std::u16string k39 = std::u16string(39, u'S');
const std::u16string k40 = std::u16string(40, u'S');

// Repeated serials count once: ABC, DEF, DEF gives 2. Without serials, four interfaces numbered 0
// and 1 on two instances also give 2. The last cases cut by UTF-8 bytes and never inside a
// character: 38 + 2 = 40 is over 39, so the two-byte character goes whole and 38 remain; 37 + 2 =
// 39 fits; 36 + 4 = 40 drops the surrogate pair's four bytes.
INSTANTIATE_TEST_SUITE_P(
    Hid, SerialList,
    ::testing::Values(
        SerialCase{"OneDeviceTwoInterfaces", {{u"ABC", 0}, {u"ABC", 1}}, 1, 1, {"ABC"}},
        SerialCase{
            "TwoDevicesWithoutSerial", {{u"", 0, 0}, {u"", 1, 0}, {u"", 0, 1}, {u"", 1, 1}}, 2, 2, {"", ""}},
        SerialCase{"TwoDevicesWithoutSerialOneRecord",
                   {{u"", 0, 0}, {u"", 1, 0}, {u"", 0, 1}, {u"", 1, 1}},
                   1,
                   2,
                   {""}},
        SerialCase{"TwoDevicesWithSerials", {{u"ABC", 0, 0}, {u"DEF", 0, 1}}, 2, 2, {"ABC", "DEF"}},
        SerialCase{"TwoDevicesWithSerialsOneRecord",
                   {{u"ABC", 0, 0}, {u"DEF", 0, 1}, {u"DEF", 1, 1}},
                   1,
                   2,
                   {"ABC"}},
        SerialCase{"HeldInterfaceNotCounted",
                   {{u"ABC", 0, 0, FakeHolder::Exclusive}, {u"DEF", 0, 1}},
                   1,
                   1,
                   {"DEF"}},
        SerialCase{"UnreadableSerialPassedOver", {{std::nullopt, 0, 0}, {u"DEF", 0, 1}}, 1, 1, {"DEF"}},
        SerialCase{"OtherProductsIgnored", {{u"ABC", 0, 0, FakeHolder::None, 0x8009}}, 1, 0, {}},
        SerialCase{"NoDevice", {}, 1, 0, {}},
        SerialCase{"AtMostSixSerials",
                   {{u"A", 0, 0},
                    {u"B", 0, 1},
                    {u"C", 0, 2},
                    {u"D", 0, 3},
                    {u"E", 0, 4},
                    {u"F", 0, 5},
                    {u"G", 0, 6}},
                   8,
                   6,
                   {"A", "B", "C", "D", "E", "F"}},
        SerialCase{"LongestSerialFits", {{k39}}, 1, 1, {std::string(39, 'S')}},
        SerialCase{"SerialCutToFit", {{k40}}, 1, 1, {std::string(39, 'S')}},
        SerialCase{"CutBeforeATwoByteCharacter",
                   {{std::u16string(38, u'S') + u"\u00e9"}},
                   1,
                   1,
                   {std::string(38, 'S')}},
        SerialCase{"TwoByteCharacterThatFits",
                   {{std::u16string(37, u'S') + u"\u00e9"}},
                   1,
                   1,
                   {std::string(37, 'S') + "\xC3\xA9"}},
        SerialCase{"CutBeforeASurrogatePair",
                   {{std::u16string(36, u'S') + u"\U0001F4A1"}},
                   1,
                   1,
                   {std::string(36, 'S')}}),
    [](const auto& p) { return std::string(p.param.name); });

// Whatever number a path carries after "&mi_", the count stays a count.
TEST_F(HidTest, SerialListSurvivesAnyInterfaceNumber) {
    AddInterface(u"", 0, 0);
    const std::size_t odd = AddInterface(u"", 1, 0);
    // The number after "&mi_" is too large even for 64 bits, so it cannot be read at its true
    // value. Only the path changes; the interface keeps its ids and its empty serial, and so still
    // takes part in the count.
    fake.Interface(odd).path = u"\\\\?\\hid#vid_04d9&pid_8008&mi_04294967295999999999999#7&1&0&0000#{x}";
    HidSerialEntry table[1] = {};
    EXPECT_EQ(HidGetSerialList(kVid, kPid, table, 1), 0u);
}

// --- opening into a context ------------------------------------------------------------------------------

struct OpenCase {
    friend std::ostream& operator<<(std::ostream& os, const OpenCase& c) { return os << c.name; }
    const char* name;
    std::vector<Iface> interfaces;
    // A single character is special: "0" picks the interface with an empty serial rather than one
    // whose serial is "0", and "1" finds nothing when only one empty serial is present.
    std::string serial;
    std::uint8_t status;
    int opened;  // index of the interface open in the context, -1: none
};

class OpenDevice : public HidTest, public ::testing::WithParamInterface<OpenCase> {};

// As the device object opens: device number 0, the count of present interfaces, index cycle 1.
TEST_P(OpenDevice, PicksTheInterfaceOrRefuses) {
    const OpenCase& c = GetParam();
    AddInterfaces(fake, c.interfaces);
    auto context = NewContext(1000, 50);
    const std::uint32_t count = HidCountDevices(kVid, kPid, 1);
    // Counting opens interfaces too. Its records are dropped so that the search by handle below
    // sees only the opens made by HidOpenDevice.
    fake.ClearCalls();

    EXPECT_EQ(HidOpenDevice(*context, kVid, kPid, 0, c.serial.c_str(), count, 1), c.status);
    // After a refusal the handle is null, not INVALID_HANDLE_VALUE, and handles opened during the
    // walk are closed.
    if (c.opened < 0) {
        EXPECT_EQ(context->bOpened, 0);
        EXPECT_EQ(context->hDevice, nullptr);
        EXPECT_EQ(fake.OpenDeviceHandles(), 0);
    } else {
        EXPECT_EQ(context->bOpened, 1);
        EXPECT_EQ(fake.OpenDeviceHandles(), 1) << "every other handle closed";
        ASSERT_NE(context->olRead.hEvent, nullptr);
        ASSERT_NE(context->olWrite.hEvent, nullptr);
        // Reads and writes each need their own event, or the end of one transfer would wake a wait
        // for the other.
        EXPECT_NE(context->olRead.hEvent, context->olWrite.hEvent);
        EXPECT_EQ(context->wInputReportLength, 64);
        EXPECT_EQ(context->wOutputReportLength, 64);
        // The context holds only a handle, so the call log is searched for the open that returned
        // it. If a handle value was reused, the last such open wins; -1 remains if none matches.
        int index = -1;
        for (const sim::FakeCallRecord& r : fake.Calls()) {
            if (r.call == FakeCall::OpenPath && r.handle == context->hDevice) index = r.interfaceIndex;
        }
        EXPECT_EQ(index, c.opened);
    }
    // Checked for both outcomes: neither a successful nor a refused open may replace the time-outs
    // given to NewContext.
    EXPECT_EQ(context->dwReadTimeout, 1000u);
    EXPECT_EQ(context->dwWriteTimeout, 50u);
}

// The walk's order decides the held cases. A held interface met before the match ends the walk
// with HIDSTAT_IN_USE even though the next one is free and would match; met after the match, it
// has no effect. A holder that shares does not stop the open.
INSTANTIATE_TEST_SUITE_P(
    Hid, OpenDevice,
    ::testing::Values(
        OpenCase{"SingleInterface", {{u""}}, "", HIDSTAT_OK, 0},
        OpenCase{"BySerial", {{u"ABC", 0, 0}, {u"DEF", 0, 1}}, "DEF", HIDSTAT_OK, 1},
        OpenCase{"NoSuchSerial", {{u"ABC", 0, 0}}, "XYZ", HIDSTAT_NO_DEVICE, -1},
        OpenCase{"EmptySerialMatchesOnlyEmpty", {{u"ABC", 0, 0}}, "", HIDSTAT_NO_DEVICE, -1},
        OpenCase{
            "HeldBeforeTheMatch", {{u"", 0, 0, FakeHolder::Exclusive}, {u"", 1, 0}}, "", HIDSTAT_IN_USE, -1},
        OpenCase{"HeldAfterTheMatch", {{u"", 0, 0}, {u"", 1, 0, FakeHolder::Exclusive}}, "", HIDSTAT_OK, 0},
        OpenCase{
            "SharedByAnotherProgram", {{u"", kNoInterfaceNumber, 0, FakeHolder::Shared}}, "", HIDSTAT_OK, 0},
        OpenCase{"CapitalIds", {{u"", 0, 0, FakeHolder::None, kPid, true}}, "", HIDSTAT_NO_DEVICE, -1},
        OpenCase{"OneCharacterZeroPicksAnEmptySerial", {{u"ABC", 0, 0}, {u"", 0, 1}}, "0", HIDSTAT_OK, 1},
        OpenCase{"OneCharacterOneFindsNone", {{u"", 0, 0}}, "1", HIDSTAT_NO_DEVICE, -1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HidTest, OpenFirstAsksForTheOnlyInterfaceExclusively) {
    AddInterface();
    auto context = NewContext();
    ASSERT_EQ(HidOpenDevice(*context, kVid, kPid, 0, "", 1, 1), HIDSTAT_OK);
    // Exactly one open, so the loop below checks a single record and no shared attempt followed
    // the exclusive one.
    ASSERT_EQ(fake.Count(FakeCall::OpenPath), 1);
    for (const sim::FakeCallRecord& r : fake.Calls()) {
        if (r.call == FakeCall::OpenPath) {
            EXPECT_TRUE(r.exclusive);
        }
    }
}

TEST_F(HidTest, OpenOnAnOpenContextChangesNothing) {
    AddInterface();
    // A second, free interface is there to be opened, so the refusal comes from the context being
    // open already and not from a lack of devices.
    AddInterface(u"", 1);
    auto context = OpenedContext();
    const HANDLE before = context->hDevice;
    fake.ClearCalls();
    EXPECT_EQ(HidOpenDevice(*context, kVid, kPid, 0, "", 2, 1), HIDSTAT_IN_USE);
    EXPECT_EQ(context->hDevice, before);
    EXPECT_TRUE(fake.Calls().empty()) << "no scan";
}

struct LengthsCase {
    friend std::ostream& operator<<(std::ostream& os, const LengthsCase& c) { return os << c.name; }
    const char* name;
    HidCapsResult caps;
    std::uint16_t input;
    std::uint16_t output;
    std::uint8_t status;
};

class ReportLengths : public HidTest, public ::testing::WithParamInterface<LengthsCase> {};

// Reports our buffers cannot serve are refused at open, so no transfer can run past a buffer.
TEST_P(ReportLengths, RefusedAtOpenUnlessTheyFit) {
    const LengthsCase& c = GetParam();
    // Only the capabilities and report lengths vary; the interface is otherwise one that opens, so
    // they alone decide the status.
    const std::size_t device = AddInterface();
    fake.Interface(device).caps = c.caps;
    fake.Interface(device).inputReportLength = c.input;
    fake.Interface(device).outputReportLength = c.output;
    auto context = NewContext();

    EXPECT_EQ(HidOpenDevice(*context, kVid, kPid, 0, "", 1, 1), c.status);
    if (c.status == HIDSTAT_OK) {
        EXPECT_EQ(context->wInputReportLength, c.input);
        EXPECT_EQ(context->wOutputReportLength, c.output);
        // 200 bytes need at least four reports of 64 bytes but can fit in one of 256; either way
        // the device must receive the same data in the same order.
        const Bytes data(200, 0x55);
        EXPECT_EQ(HidWriteData(*context, data.data(), 200), HIDSTAT_OK);
        EXPECT_EQ(fake.OutputData(device), data);
    } else {
        EXPECT_EQ(context->bOpened, 0);
        EXPECT_EQ(fake.OpenDeviceHandles(), 0);
        // The refusal must release the events as well as the handle.
        EXPECT_EQ(fake.OpenEvents(), 0);
    }
}

// Accepted are input lengths from 3 to 8192 and output lengths from 64 to 256. Each length refused
// is one step outside a limit while the other length stays valid, and the last two cases have
// valid lengths, so only the failed capability query can refuse them.
INSTANTIATE_TEST_SUITE_P(
    Hid, ReportLengths,
    ::testing::Values(LengthsCase{"Smallest", HidCapsResult::Ok, 3, 64, HIDSTAT_OK},
                      LengthsCase{"Largest", HidCapsResult::Ok, 8192, 256, HIDSTAT_OK},
                      LengthsCase{"OutputTooShort", HidCapsResult::Ok, 64, 63, HIDSTAT_OTHER},
                      LengthsCase{"OutputTooLong", HidCapsResult::Ok, 64, 257, HIDSTAT_OTHER},
                      LengthsCase{"InputTooLong", HidCapsResult::Ok, 8193, 64, HIDSTAT_OTHER},
                      LengthsCase{"InputTooShort", HidCapsResult::Ok, 2, 64, HIDSTAT_OTHER},
                      LengthsCase{"NoCapabilities", HidCapsResult::CapsFailed, 64, 64, HIDSTAT_OTHER},
                      LengthsCase{"NoReportDescriptor", HidCapsResult::NoPreparsedData, 64, 64,
                                  HIDSTAT_OTHER}),
    [](const auto& p) { return std::string(p.param.name); });

struct BuffersCase {
    friend std::ostream& operator<<(std::ostream& os, const BuffersCase& c) { return os << c.name; }
    const char* name;
    HidOsVersion os;
    // No value means the open must leave the system's own number of input buffers alone.
    std::optional<std::uint32_t> buffers;
};

class InputBuffers : public HidTest, public ::testing::WithParamInterface<BuffersCase> {};

TEST_P(InputBuffers, RaisedOnlyOnWindows2000AndXp) {
    const BuffersCase& c = GetParam();
    const std::size_t device = AddInterface();
    // Must come before the open, which is when the version is consulted.
    fake.SetOsVersion(c.os);
    OpenedContext();
    EXPECT_EQ(fake.InputBuffers(device), c.buffers);
}

INSTANTIATE_TEST_SUITE_P(Hid, InputBuffers,
                         ::testing::Values(BuffersCase{"Windows2000", {HID_OS_PLATFORM_NT, 5, 0}, 200u},
                                           BuffersCase{"WindowsXp", {HID_OS_PLATFORM_NT, 5, 1}, 512u},
                                           BuffersCase{"Server2003", {HID_OS_PLATFORM_NT, 5, 2}, 512u},
                                           BuffersCase{"Windows7", {HID_OS_PLATFORM_NT, 6, 1}, std::nullopt},
                                           BuffersCase{"Windows98", {1, 4, 10}, std::nullopt}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- reset -----------------------------------------------------------------------------------------------

TEST_F(HidTest, ResetKeepsTimeOutsThatWereSet) {
    HidContext context;
    // Makes every field non-zero first, so that each zero below was written by the reset. It also
    // leaves a meaningless handle and events in the context, which the reset must overwrite
    // without trying to close them; a context that is really open therefore has to be closed
    // before it is reset.
    std::memset(&context, 0x5A, sizeof context);
    context.dwReadTimeout = 1000;
    context.dwWriteTimeout = 50;
    HidResetContext(context);
    EXPECT_EQ(context.dwReadTimeout, 1000u);
    EXPECT_EQ(context.dwWriteTimeout, 50u);
    EXPECT_EQ(context.hDevice, nullptr);
    EXPECT_EQ(context.bOpened, 0);
    EXPECT_EQ(context.wPendingBytes, 0);
    EXPECT_EQ(context.wInputReportLength, 0);
    EXPECT_EQ(context.wOutputReportLength, 0);
    EXPECT_EQ(context.olRead.hEvent, nullptr);
    EXPECT_EQ(context.olWrite.hEvent, nullptr);
    EXPECT_EQ(context.olRead.Internal, 0u);

    // Zero counts as not set and is replaced by the defaults, 600 for reads and 500 for writes, so
    // a time-out of zero cannot outlive a reset.
    context.dwReadTimeout = 0;
    context.dwWriteTimeout = 0;
    HidResetContext(context);
    EXPECT_EQ(context.dwReadTimeout, 600u);
    EXPECT_EQ(context.dwWriteTimeout, 500u);
    // The log covers both resets, the one over the filled context included.
    EXPECT_EQ(fake.Calls().size(), 0u) << "closes nothing";
}

}  // namespace
