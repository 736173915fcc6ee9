// The test-side helpers themselves: environment, private directory, waits
// that fail the test, and the X display fixture.
#include "Descriptors.h"
#include "StandinViewer.h"
#include "XDisplay.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "DisplayRetry.h"

#include <X11/Intrinsic.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string Env(const char* name)
{
    const char* value = getenv(name);
    return value ? value : "(unset)";
}

TEST(StandinViewerClient, SetsItsEnvironmentAndRemovesItAllAfterwards)
{
    std::string dir;
    {
        StandinViewer v;
        dir = v.Dir();
        EXPECT_EQ(Env("TAVOSTANDIN_LOG"), v.LogPath());
        EXPECT_EQ(Env("TAVOSTANDIN_CONTROL"), v.ControlPath());
        EXPECT_EQ(Env("TAVOSTANDIN_PROGRESS"), "(unset)");
        v.SetProgressScript("@addr\n200 ok\n");
        std::ifstream script(Env("TAVOSTANDIN_PROGRESS"));
        std::stringstream text;
        text << script.rdbuf();
        EXPECT_EQ(text.str(), "@addr\n200 ok\n");
        v.SetSocket(dir, "s");
        EXPECT_EQ(Env("TAVOSTANDIN_SOCKDIR"), dir);
        EXPECT_EQ(Env("TAVOSTANDIN_SOCKNAME"), "s");
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0);
    for (const char* name : {"TAVOSTANDIN_LOG", "TAVOSTANDIN_CONTROL", "TAVOSTANDIN_PROGRESS", "TAVOSTANDIN_SOCKDIR",
                             "TAVOSTANDIN_SOCKNAME"})
        EXPECT_EQ(Env(name), "(unset)") << name;
}

TEST(StandinViewerClient, ReadsOnlyCompleteLogLines)
{
    StandinViewer v;
    std::ofstream(v.LogPath()) << "accept 1\nrecv 1 da";
    EXPECT_EQ(v.LogLines(), std::vector<std::string>{"accept 1"});
    std::ofstream(v.LogPath(), std::ios::app) << "ta 0\n";
    EXPECT_EQ(v.LogLines(), (std::vector<std::string>{"accept 1", "recv 1 data 0"}));
    EXPECT_EQ(v.WaitLog("recv 1 .*"), "recv 1 data 0");
    // Lines before `from` are not searched.
    EXPECT_NONFATAL_FAILURE(v.WaitLog("accept 1", 1, {}, 1), "matching 'accept 1'");
}

TEST(StandinViewerClient, WaitsThatTimeOutFailTheTest)
{
    StandinViewer v;
    int pumped = 0;
    EXPECT_NONFATAL_FAILURE(v.WaitLog("never", 20, [&] { ++pumped; }), "no stand-in viewer log line");
    EXPECT_GT(pumped, 0);
    EXPECT_NONFATAL_FAILURE(v.Connect(1), "did not come up");
    EXPECT_NONFATAL_FAILURE(v.WaitLog("(", 1), "bad regular expression");
}

class DisplayFixture : public XDisplayTest {};

TEST_F(DisplayFixture, OpensTheTestDisplay)
{
    ASSERT_NE(display(), nullptr);
    EXPECT_GT(ScreenCount(display()), 0);
    EXPECT_EQ(displayName(), Env("DISPLAY"));
}

TEST(XDisplayHelper, ExplainsAMissingDisplay)
{
    std::string saved = Env("DISPLAY");
    unsetenv("DISPLAY");
    {
        XDisplay x;
        EXPECT_FALSE(x);
        EXPECT_NE(x.Error().find("DISPLAY is not set"), std::string::npos) << x.Error();
    }
    setenv("DISPLAY", ":99999", 1);
    {
        XDisplay x;
        EXPECT_FALSE(x);
        EXPECT_EQ(x.Error(), "cannot open X display ':99999'");
    }
    if (saved != "(unset)")
        setenv("DISPLAY", saved.c_str(), 1);
}

// A child looked at while it ends: one reaped between the open and the read
// of its /proc entry is no such process.
TEST(ProcessHelpers, AChildReapedWhileItIsLookedAtIsNoSuchProcess)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        pid_t child = StartExitingChild();
        // The reap comes a little later in each attempt, across the lookup.
        ReapWhile(child, std::chrono::microseconds(attempt % 16), [child] { ProcessState(child); });
        ASSERT_EQ(ProcessState(child), 0) << "attempt " << attempt;
    }
}

// A refused open and then the display of the test run, as a busy server may
// make it: the refused attempt leaves nothing allocated (which the sanitizer
// build checks when the test ends).
TEST(XtDisplayHelper, ARefusedOpenLeavesNothingBehind)
{
    XtToolkitInitialize();
    XtAppContext app = XtCreateApplicationContext();
    EXPECT_EQ(OpenXtDisplay(app, ":99999", "tavotest", "TavoTest", 0), nullptr);
    Display* display = OpenXtDisplay(app, nullptr, "tavotest", "TavoTest");
    ASSERT_NE(display, nullptr) << "cannot open the display of the test run";
    EXPECT_EQ(XtDisplayToApplicationContext(display), app);
    XtDestroyApplicationContext(app);  // closes the display
}

}  // namespace
