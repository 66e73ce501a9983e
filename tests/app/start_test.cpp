// The program as it starts and as a person handles the idle dialog: the application object, the
// keyboard filter, the minimised icon, the status line.
#include <gtest/gtest.h>

#include "app/resource.h"
#include "app/tessik_app.h"
#include "dialog_harness.h"
#include "scripted_nvapi.h"

namespace {

using headless::UserAction;

class Start : public DialogHarness {
  protected:
    void StartWithDeviceType(const std::string& text) {
        ScriptedNvapi& nv = ScriptedNvapi::Get();
        nv.Reset();
        std::vector<std::uint8_t> reply(32, 0);
        std::copy(text.begin(), text.end(), reply.begin());
        nv.QueueRead(0x92, reply);
        StartProgram(nv.Table());
    }
};

TEST_F(Start, OpensCentredWithTheDeviceTypeAndIcons) {
    StartWithDeviceType("N3070-LED-CONTROLLER-REV-B V2.41");  // longer than 30 characters: shown whole

    EXPECT_EQ(desktop().CommonControlSize(), 8u);
    EXPECT_EQ(desktop().CommonControlClasses(), static_cast<std::uint32_t>(ICC_WIN95_CLASSES));
    EXPECT_EQ(AfxGetApp()->GetRegistryKey(), TESSIK_REGISTRY_KEY);
    EXPECT_TRUE(desktop().DialogShown());
    EXPECT_TRUE(desktop().DialogCentred());
    EXPECT_EQ(desktop().ControlText(IDC_STATIC_STATUS), L"N3070-LED-CONTROLLER-REV-B V2.41");
    EXPECT_TRUE(desktop().Boxes().empty());
    // The template text never shows: the empty text comes first, then the identification.
    EXPECT_EQ(desktop().TextsOf(IDC_STATIC_STATUS),
              (std::vector<std::wstring>{L"", L"N3070-LED-CONTROLLER-REV-B V2.41"}));
    EXPECT_EQ(desktop().TextLimits().at(IDC_STATIC_STATUS), 30u);
    EXPECT_NE(desktop().BigIcon(), nullptr);
    EXPECT_EQ(desktop().BigIcon(), desktop().SmallIcon());
    EXPECT_EQ(desktop().DialogResult(), IDCANCEL);
    EXPECT_EQ(AfxGetApp()->ExitInstance(), 0);
}

// Whoever started the program (a person's shortcut, an installer, a script) learns from the exit code that
// nothing came up: a dialog that cannot be created is a failed start, not a run that ended well.
TEST_F(Start, ADialogThatCannotBeCreatedEndsTheProgramWithAFailure) {
    desktop().UndefineTemplate(IDD_TESSIK_DIALOG);
    StartWithDeviceType("N1");

    EXPECT_FALSE(desktop().DialogShown());
    EXPECT_TRUE(desktop().Boxes().empty());
    EXPECT_EQ(AfxGetApp()->ExitInstance(), CTessikApp::kExitNoDialog);

    // The next start that does show its dialog ends well again.
    desktop().DefineTemplate(IDD_TESSIK_DIALOG,
                             {{IDC_STATIC_STATUS, L"静态", false}, {IDC_BUTTON_UPDATE, L"Update", true}});
    StartWithDeviceType("N1");
    EXPECT_TRUE(desktop().DialogShown());
    EXPECT_EQ(AfxGetApp()->ExitInstance(), 0);
}

TEST_F(Start, EnterAndEscapeLeaveTheDialogOpenAndTheCloseBoxEndsIt) {
    desktop().QueueAction({UserAction::Key, VK_RETURN});
    desktop().QueueAction({UserAction::Key, VK_ESCAPE});
    desktop().QueueAction({UserAction::Paint, 0});  // still there to be painted
    desktop().QueueAction({UserAction::Close, 0});
    StartWithDeviceType("N1");

    EXPECT_EQ(desktop().DefaultPaints(), 1);
    EXPECT_EQ(desktop().DialogResult(), IDCANCEL);
}

TEST_F(Start, SpaceStillClicksTheFocusedButton) {
    desktop().QueueAction({UserAction::Key, VK_SPACE});  // the file dialog comes up and is cancelled
    StartWithDeviceType("N1");
    EXPECT_EQ(desktop().FileDialogs().size(), 1u);
}

struct IconCase {
    int clientWidth;
    int clientHeight;
    int x;
    int y;
};

class MinimisedIcon : public Start, public ::testing::WithParamInterface<IconCase> {};

TEST_P(MinimisedIcon, IsCentredInTheClientAreaWithTruncatingDivision) {
    const IconCase& c = GetParam();
    desktop().SetIconic(true);
    desktop().SetIconMetrics(32, 32);
    desktop().SetClientRect(CRect{0, 0, c.clientWidth, c.clientHeight});
    desktop().QueueAction({UserAction::Paint, 0});
    desktop().QueueAction({UserAction::QueryDragIcon, 0});
    StartWithDeviceType("N1");

    EXPECT_EQ(desktop().IconEraseMessages(), 1);
    ASSERT_EQ(desktop().IconsDrawn().size(), 1u);
    EXPECT_EQ(desktop().IconsDrawn()[0].x, c.x);
    EXPECT_EQ(desktop().IconsDrawn()[0].y, c.y);
    EXPECT_EQ(desktop().IconsDrawn()[0].icon, desktop().BigIcon());
    EXPECT_EQ(desktop().LastDragIcon(), desktop().BigIcon());
    EXPECT_EQ(desktop().DefaultPaints(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MinimisedIcon,
                         ::testing::Values(IconCase{29, 32, -1, 0},  // 3 narrower: (-3+1)/2 = -1
                                           IconCase{36, 36, 2, 2},   // 4 wider
                                           IconCase{37, 28, 3, -1},  // 5 wider; 4 lower
                                           IconCase{160, 60, 64, 14}));

}  // namespace
