// The version log's bytes on disk, and what the user sees when it cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/resource.h"
#include "dialog_harness.h"
#include "scripted_nvapi.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs whole program starts against a scripted controller and compares FwVersionLog.txt with
// expected bytes. The log outlives a start, so a second start within one test adds to what the
// first left unless the test removes or rewrites the file in between.
class VersionLog : public DialogHarness {
  protected:
    // Starts the program with a controller whose application answers `reply` (0xFF: no answer).
    void Start(const std::string& deviceType) {
        ScriptedNvapi& nv = ScriptedNvapi::Get();
        nv.Reset();
        // The text is copied to the front and the rest stays zero. The copy does not check the
        // length, so deviceType must have at most 32 characters.
        Bytes reply(32, 0);
        if (deviceType.empty())
            reply[0] = 0xFF;
        else
            std::copy(deviceType.begin(), deviceType.end(), reply.begin());
        // The reply has to be queued before StartProgram, because the device type is read during
        // the start itself.
        nv.QueueRead(0x92, reply);
        StartProgram(nv.Table());
    }
    // Builds the bytes one start is expected to append: the mark FF FE, then the text and CR LF as
    // UTF-16LE. "N1" gives 2 + 4 * 2 = 10 bytes, "N3070 V2" gives 2 + 10 * 2 = 22.
    static Bytes Record(const std::string& text) {
        Bytes r{0xFF, 0xFE};
        Bytes t = Utf16Le(text + "\r\n");
        r.insert(r.end(), t.begin(), t.end());
        return r;
    }
    Bytes Log() const { return ReadFileBytes("FwVersionLog.txt"); }
};

TEST_F(VersionLog, FirstStartCreatesTheFileWithMarkTextAndLineEnd) {
    Start("N3070 V2");
    EXPECT_EQ(Log(), Record("N3070 V2"));
}

TEST_F(VersionLog, RecordsOfKnownTexts) {
    // A region reply with selector 0 shows "Error."; an unanswered controller leaves the text empty.
    ScriptedNvapi& nv = ScriptedNvapi::Get();
    // Start() can queue a text or no answer, but not a binary reply, so this case does the same
    // steps by hand and in the same order.
    nv.Reset();
    Bytes region(32, 0);
    region[0] = 3;
    region[27] = 0;
    region[28] = 1;
    region[31] = 5;
    nv.QueueRead(0x92, region);
    StartProgram(nv.Table());
    // Spelled out instead of built with Record, so that the encoding is also checked independently
    // of that helper: the mark, the six characters of "Error." with a zero high byte each, then CR
    // LF, 18 bytes in all.
    EXPECT_EQ(Log(),
              (Bytes{0xFF, 0xFE, 0x45, 0, 0x72, 0, 0x72, 0, 0x6F, 0, 0x72, 0, 0x2E, 0, 0x0D, 0, 0x0A, 0}));

    // A start appends to an existing log, so without this removal the "Error." record would still
    // stand in front of the one checked next.
    std::remove(Path("FwVersionLog.txt").c_str());
    Start("");
    // An empty text is logged all the same: the record shrinks to the mark and the line end, 6
    // bytes.
    EXPECT_EQ(Log(), (Bytes{0xFF, 0xFE, 0x0D, 0x00, 0x0A, 0x00}));
    EXPECT_EQ(desktop().ControlText(IDC_STATIC_STATUS), L"");
}

// Each start writes a complete record, so the mark also appears in the middle of the file: the log
// is 20 bytes long here, with the second FF FE at offset 10.
TEST_F(VersionLog, SecondStartAppendsARecordWithItsOwnMark) {
    Start("N1");
    Start("N2");
    Bytes expected = Record("N1");
    Bytes second = Record("N2");
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(Log(), expected);
}

TEST_F(VersionLog, WarnsAboveTheThresholdAndAppendsAllTheSame) {
    // The two sizes sit on either side of the limit: exactly 512000 bytes gives no warning, one
    // byte more does.
    for (std::size_t size : {std::size_t{512000}, std::size_t{512001}}) {
        // The size check below needs this to replace the whole file, since the first pass leaves
        // 512010 bytes behind.
        WriteFileBytes("FwVersionLog.txt", Bytes(size, 0x41));
        Start("N1");
        const bool warned = !desktop().Boxes().empty();
        EXPECT_EQ(warned, size > 512000) << size;
        if (warned) {
            EXPECT_EQ(desktop().Boxes()[0].text, L"日志文件过大，请注意清除部分日志，避免文件过度占用空间。");
            EXPECT_EQ(desktop().Boxes()[0].caption, L"Drevik");
            EXPECT_EQ(desktop().Boxes()[0].type, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
            EXPECT_FALSE(desktop().DialogShown() && desktop().Events().front().kind != headless::Event::Text)
                << "the warning comes before the dialog is shown";
        }
        // The warning does not stop the write: both passes end 10 bytes longer, at 512010 and
        // 512011.
        EXPECT_EQ(Log().size(), size + Record("N1").size());
    }
}

// One reason the log cannot be opened for writing, and the box it leads to. The name becomes part
// of the test's name, so it may hold only letters, digits and underscores.
struct Unwritable {
    const char* name;
    // Receives the log's full path and runs when the file already exists but the program has not
    // started; chmod needs the file to be there.
    std::function<void(DialogHarness&, headless::Desktop&, const std::string&)> arrange;
    std::wstring boxText;  // %1 replaced by the file name as given
};

class VersionLogUnwritable : public VersionLog, public ::testing::WithParamInterface<Unwritable> {};

// A log that cannot be written must not cost the user the dialog: one error box appears, the old
// record survives, and the status line still shows the device type.
TEST_P(VersionLogUnwritable, ShowsTheFileErrorThenTheDialogWithItsStatus) {
    const Unwritable& c = GetParam();
    const Bytes before = Record("old");
    WriteFileBytes("FwVersionLog.txt", before);
    c.arrange(*this, desktop(), Path("FwVersionLog.txt"));

    Start("N3070 V2");

    ASSERT_EQ(desktop().Boxes().size(), 1u);
    EXPECT_EQ(desktop().Boxes()[0].text, c.boxText);
    // The mask picks out the icon bits, so the box's buttons are not checked here.
    EXPECT_EQ(desktop().Boxes()[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONSTOP));
    EXPECT_EQ(Log(), before) << "the file is unchanged";
    EXPECT_TRUE(desktop().DialogCentred());
    EXPECT_EQ(desktop().ControlText(IDC_STATIC_STATUS), L"N3070 V2");
}

INSTANTIATE_TEST_SUITE_P(Causes, VersionLogUnwritable,
                         ::testing::Values(Unwritable{"held_by_another_program",
                                                      [](DialogHarness&, headless::Desktop& d,
                                                         const std::string& p) { d.HoldFile(p); },
                                                      L"访问 FwVersionLog.txt 时遇到共享冲突。"},
                                           Unwritable{"read_only",
                                                      [](DialogHarness&, headless::Desktop&,
                                                         const std::string& p) { chmod(p.c_str(), 0444); },
                                                      L"对 FwVersionLog.txt 的访问被拒绝。"}),
                         [](const ::testing::TestParamInfo<Unwritable>& p) { return p.param.name; });

TEST_F(VersionLog, DiskFullNamesTheFullPathAndKeepsWhatWasWritten) {
    desktop().SetDiskFree(2);  // room for the mark only
    Start("N1");
    ASSERT_EQ(desktop().Boxes().size(), 1u);
    // Widens the path character by character, which gives the right text only while the
    // directory's name is plain ASCII.
    std::wstring full(m_dir.begin(), m_dir.end());
    EXPECT_EQ(desktop().Boxes()[0].text, L"访问 " + full + L"/FwVersionLog.txt 时磁盘已满。");
    // The mark fits into the 2 free bytes and the text does not, so a partial record stays in the
    // file. The status line is filled in regardless.
    EXPECT_EQ(Log(), (Bytes{0xFF, 0xFE}));
    EXPECT_EQ(desktop().ControlText(IDC_STATIC_STATUS), L"N1");
}

}  // namespace
