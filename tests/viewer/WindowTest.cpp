// The viewer's window: made on "OWIN" and reparented into a window of the
// test's own, sized by "SWIN", and "platformevent" decoded, under the X server.
#include "Fixture.h"
#include "XDisplay.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Sixteen bytes in the order left, top, right, bottom. Negative values travel as two's complement,
// so -5 becomes 0xfffffffb.
Bytes Rect16(int32_t l, int32_t t, int32_t r, int32_t b)
{
    return W(uint32_t(l)) + W(uint32_t(t)) + W(uint32_t(r)) + W(uint32_t(b));
}

// The record is 4 + 64 + 16 = 84 bytes. The class name is padded with zeros to 64 bytes; a name of
// 64 characters leaves no NUL, which the malformed case relies on.
Bytes OwinFrame(uint32_t window, const std::string& viewClass, const Bytes& rect)
{
    Bytes name(64, 0);
    std::memcpy(name.data(), viewClass.data(), std::min<size_t>(viewClass.size(), 64));
    return FrameBytes(1, 0, Message(1, PartBytes("OWIN", W(window) + name + rect)));
}

Bytes SwinFrame(const Bytes& rect, const Bytes& clip)
{
    return FrameBytes(1, 0, Message(2, PartBytes("SWIN", rect) + PartBytes("SWCP", clip)));
}

// The name goes with its closing NUL, and "CMDL" gives the true size of the data in "CMDD". A test
// that needs the two to disagree has to build its parts by hand.
Bytes CommandFrame(const std::string& name, const Bytes& data)
{
    Bytes text(name.begin(), name.end());
    text.push_back(0);
    Bytes parts = PartBytes("CMD ", text) + PartBytes("CMDL", W(uint32_t(data.size())));
    return FrameBytes(1, 0, Message(3, parts + PartBytes("CMDD", data)));
}

// The children of `window`, as the server has them.
std::vector<Window> Children(Display* d, Window window)
{
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(d, window, &root, &parent, &children, &count)) {
        out.assign(children, children + count);
        XFree(children);
    }
    return out;
}

// Two X clients are at work: the test, through d_, owns the area window, and the viewer process
// puts its view inside it. What the viewer did is checked from both sides, in its log through
// control_ and in the server's own window tree.
class WindowTest : public StandinTest {
protected:
    void SetUp() override
    {
        x_ = std::make_unique<XDisplay>();
        ASSERT_TRUE(*x_) << x_->Error();
        d_ = x_->get();
        area_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 300, 200, 0, 0, 0);
        // Reports changes to the area's children. It is selected before the viewer starts, so the
        // reparenting cannot be missed.
        XSelectInput(d_, area_, SubstructureNotifyMask);
        XMapWindow(d_, area_);
        // The viewer uses another connection, so the window must exist in the server before its id
        // is handed over.
        XSync(d_, False);
    }
    void TearDown() override
    {
        // The connection goes first, then the viewer must end cleanly, and only then is the area
        // destroyed, so that the viewer does not lose its parent window while shutting down.
        if (fd_ >= 0)
            close(fd_);
        ExpectCleanExit();
        if (area_)
            XDestroyWindow(d_, area_);
        XSync(d_, False);
    }
    // Kept out of SetUp so that a test can change the environment before the viewer is started.
    void Connect()
    {
        ASSERT_NO_FATAL_FAILURE(StartLikePlugin(x_->Name()));
        fd_ = Open(2);
        ASSERT_GE(fd_, 0);
    }
    // Sends "OWIN" for the test's window and returns the viewer's window.
    Window OpenView(const Bytes& rect = Rect16(0, 0, 300, 200))
    {
        // Taken before the frame is sent, so an earlier view's line is not mistaken for this one
        // when a test opens a second view.
        size_t mark = control_.LogCount();
        EXPECT_TRUE(WriteBytes(fd_, OwinFrame(uint32_t(area_), "HxExternalView", rect)));
        std::string line = control_.WaitLog("view 2 .*", kWaitMs, {}, mark);
        unsigned long window = 0;
        // A line such as "view 2 failed ..." does not match and leaves window at 0, which reports
        // the failure.
        std::sscanf(line.c_str(), "view 2 window=%lu", &window);
        EXPECT_NE(window, 0u) << line;
        return window;
    }

    std::unique_ptr<XDisplay> x_;
    Display* d_ = nullptr;
    // 0 once a test has destroyed the window itself, so TearDown leaves it alone.
    Window area_ = 0;
    int fd_ = -1;
};

TEST_F(WindowTest, OwinReparentsTheViewerWindowIntoTheGivenWindow)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    Window view = OpenView();
    ASSERT_NE(view, 0u);
    EXPECT_EQ(Children(d_, area_), std::vector<Window>{view});
    EXPECT_EQ(control_.Command("window 2"), "ok " + std::to_string(view) + " " + std::to_string(area_) + " 300 200");

    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(d_, view, &attrs));
    EXPECT_EQ(attrs.map_state, IsViewable);
    EXPECT_EQ(attrs.x, 0);
    EXPECT_EQ(attrs.y, 0);
    XEvent event;
    // This call does not wait. The server sends events ahead of later replies, so the replies to
    // the queries above have already brought the event in.
    ASSERT_TRUE(XCheckTypedWindowEvent(d_, area_, ReparentNotify, &event)) << "the parent saw no ReparentNotify";
    EXPECT_EQ(event.xreparent.window, view);
}

TEST_F(WindowTest, OwinLogsTheDecodedRecord)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    size_t mark = control_.LogCount();
    ASSERT_TRUE(WriteBytes(fd_, OwinFrame(uint32_t(area_), "HxExternalView", Rect16(0, 0, 120, 90))));
    // Both lines are searched from the same mark: the first shows the record as decoded, the
    // second the window made from it, with the rectangle turned into a size.
    EXPECT_EQ(control_.WaitLog("owin 2 .*", kWaitMs, {}, mark),
              "owin 2 window=" + std::to_string(area_) + " class=HxExternalView rect=0,0,120,90");
    EXPECT_NE(control_.WaitLog("view 2 window=[0-9]+ parent=" + std::to_string(area_) +
                                   " size=120x90 colormap=default",
                               kWaitMs, {}, mark),
              "");
}

TEST_F(WindowTest, SwinResizesTheView)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    Window view = OpenView();
    // The size comes from right minus left and bottom minus top. 500 is wider than the 300-pixel
    // area and the clip is empty, yet neither limits the view.
    SendAndExpect(fd_, SwinFrame(Rect16(0, 0, 500, 120), Rect16(0, 0, 0, 0)),
                  "swin 2 rect=0,0,500,120 clip=0,0,0,0 size=500x120");
    Window root;
    int x, y;
    unsigned w = 0, h = 0, border, depth;
    ASSERT_TRUE(XGetGeometry(d_, view, &root, &x, &y, &w, &h, &border, &depth));
    EXPECT_EQ(w, 500u);
    EXPECT_EQ(h, 120u);
    EXPECT_EQ(control_.Command("window 2"), "ok " + std::to_string(view) + " " + std::to_string(area_) + " 500 120");
}

// A width of 0 and a height of -5 are both raised to 1, because X refuses a window with a zero
// side.
TEST_F(WindowTest, DegenerateAreaGivesAOnePixelWindow)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    Window view = OpenView(Rect16(0, 0, 0, -5));
    EXPECT_EQ(control_.Command("window 2"), "ok " + std::to_string(view) + " " + std::to_string(area_) + " 1 1");
}

TEST_F(WindowTest, SwinBeforeAnyViewIsOnlyLogged)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    SendAndExpect(fd_, SwinFrame(Rect16(0, 0, 10, 10), Rect16(1, 2, 3, 4)),
                  "swin 2 rect=0,0,10,10 clip=1,2,3,4 size=none");
    EXPECT_EQ(control_.Command("window 2"), "err no-window 2");
}

// Each frame fails at a different step: a record of 4 bytes, a class name without a NUL, a window
// id of 0 that decodes well but gives no view, and "SWIN" without its "SWCP". None may leave a
// child in the area.
TEST_F(WindowTest, MalformedWindowMessagesAreLoggedAndIgnored)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    SendAndExpect(fd_, FrameBytes(1, 0, Message(1, PartBytes("OWIN", W(1)))), "owin 2 bad length 4");
    SendAndExpect(fd_, OwinFrame(uint32_t(area_), std::string(64, 'A'), Rect16(0, 0, 1, 1)),
                  "owin 2 bad class-not-terminated");
    SendAndExpect(fd_, OwinFrame(0, "HxExternalView", Rect16(0, 0, 1, 1)), "view 2 failed no-window");
    SendAndExpect(fd_, FrameBytes(1, 0, Message(1, PartBytes("SWIN", Rect16(0, 0, 1, 1)))), "swin 2 bad no-clip");
    EXPECT_EQ(Children(d_, area_), std::vector<Window>{});
}

TEST_F(WindowTest, WindowThatDoesNotExistIsAnXErrorNotACrash)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    Window gone = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(d_, gone);
    // Makes sure the server has dropped the window before the viewer is given its id.
    XSync(d_, False);
    size_t mark = control_.LogCount();
    ASSERT_TRUE(WriteBytes(fd_, OwinFrame(uint32_t(gone), "HxExternalView", Rect16(0, 0, 10, 10))));
    // Request 3 is GetWindowAttributes in the core protocol, so the error comes from looking the
    // parent up. The dot is escaped because WaitLog takes a pattern.
    EXPECT_NE(control_.WaitLog("xerror BadWindow request=3\\.0 resource=" + std::to_string(gone), kWaitMs, {}, mark), "");
    EXPECT_NE(control_.WaitLog("view 2 failed no-parent " + std::to_string(gone), kWaitMs, {}, mark), "");
    // Xlib's default error handler ends the process, so an answer here shows that the viewer
    // handles the error itself.
    EXPECT_EQ(control_.Command("ping"), "ok");
}

TEST_F(WindowTest, PluginWindowDestroyedTakesTheViewWithIt)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    OpenView();
    size_t mark = control_.LogCount();
    // The server destroys child windows along with their parent, even those of another client, so
    // the viewer loses its view without having asked for it.
    XDestroyWindow(d_, area_);
    area_ = 0;
    XSync(d_, False);
    EXPECT_EQ(control_.WaitLog("destroyed 2", kWaitMs, {}, mark), "destroyed 2");
    // After the loss "SWIN" must behave as if there had never been a view, rather than resize a
    // window id that is gone.
    SendAndExpect(fd_, SwinFrame(Rect16(0, 0, 50, 50), Rect16(0, 0, 0, 0)),
                  "swin 2 rect=0,0,50,50 clip=0,0,0,0 size=none");
    EXPECT_EQ(control_.Command("window 2"), "err no-window 2");
}

TEST_F(WindowTest, NextOwinAfterTheViewWasDestroyedMakesANewOne)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(control_.Command("own-colormap 1"), "ok");
    Window first = OpenView();
    size_t mark = control_.LogCount();
    XDestroyWindow(d_, area_);
    // The new area is neither mapped nor watched for events; only the window tree is looked at
    // afterwards.
    area_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 300, 200, 0, 0, 0);
    XSync(d_, False);
    EXPECT_EQ(control_.WaitLog("destroyed 2", kWaitMs, {}, mark), "destroyed 2");
    Window second = OpenView();
    EXPECT_NE(second, first);
    EXPECT_EQ(Children(d_, area_), std::vector<Window>{second});
}

TEST_F(WindowTest, ViewTakenOutToTheRootIsLogged)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    Window view = OpenView();
    size_t mark = control_.LogCount();
    // Reparenting a mapped window would unmap it and map it again. Unmapping first keeps the view
    // hidden once it sits in the root.
    XUnmapWindow(d_, view);
    XReparentWindow(d_, view, DefaultRootWindow(d_), 0, 0);
    XSync(d_, False);
    EXPECT_EQ(control_.WaitLog("unmap 2", kWaitMs, {}, mark), "unmap 2");
    // The view's own move into the area may be logged after `mark` as well.
    const std::string root = std::to_string(DefaultRootWindow(d_));
    // The root's id is part of the pattern, so a late line about the move into the area does not
    // match.
    EXPECT_EQ(control_.WaitLog("reparent 2 parent=" + root + " .*", kWaitMs, {}, mark),
              "reparent 2 parent=" + root + " x=0 y=0");
    // The view still belongs to the connection: it keeps its size and only its parent has changed.
    EXPECT_EQ(control_.Command("window 2"),
              "ok " + std::to_string(view) + " " + std::to_string(DefaultRootWindow(d_)) + " 300 200");
}

TEST_F(WindowTest, ClosedConnectionDestroysItsView)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    OpenView();
    close(fd_);
    // Keeps TearDown from closing the same descriptor number again.
    fd_ = -1;
    EXPECT_EQ(control_.WaitLog("eof 2"), "eof 2");
    // The tree is read once, right after the log line, so the view must be gone from the server
    // before the viewer logs "eof 2".
    EXPECT_EQ(Children(d_, area_), std::vector<Window>{});
}

// Both connections name the same area, and the second must neither take over nor replace the first
// one's view.
TEST_F(WindowTest, EachConnectionGetsAViewOfItsOwn)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    Window first = OpenView();
    int other = Open(3);
    size_t mark = control_.LogCount();
    ASSERT_TRUE(WriteBytes(other, OwinFrame(uint32_t(area_), "HxExternalView", Rect16(0, 0, 30, 20))));
    std::string line = control_.WaitLog("view 3 .*", kWaitMs, {}, mark);
    unsigned long second = 0;
    std::sscanf(line.c_str(), "view 3 window=%lu", &second);
    EXPECT_NE(second, first);
    std::vector<Window> children = Children(d_, area_);
    EXPECT_EQ(children.size(), 2u);
    close(other);
}

TEST_F(WindowTest, ViewShowsTextInTheArea)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    Window view = OpenView();
    // The view draws when its Expose comes; look until its white background
    // and some black text show.
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(d_, view, &attrs));
    unsigned long black = BlackPixelOfScreen(attrs.screen), white = WhitePixelOfScreen(attrs.screen);
    int dark = 0, light = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while ((dark == 0 || light == 0) && std::chrono::steady_clock::now() < deadline) {
        // The strip must lie within the 300x200 view, as XGetImage fails for a part outside the
        // window.
        XImage* image = XGetImage(d_, view, 0, 0, 300, 60, AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        // Counting starts afresh for each image, so the final numbers describe a single picture.
        // Pixels that are neither pure black nor pure white count for neither side.
        dark = light = 0;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 300; ++x) {
                unsigned long pixel = XGetPixel(image, x, y);
                dark += pixel == black;
                light += pixel == white;
            }
        XDestroyImage(image);
        if (dark == 0 || light == 0)
            usleep(10000);
    }
    EXPECT_GT(dark, 0) << "no text drawn";
    // Rules out a view that is mostly black with a few white pixels.
    EXPECT_GT(light, dark) << "text on a light background";
}

// One way to choose the colormap, by environment, by command, by both or by neither, and whether
// the view should end up with its own.
struct ColormapCase {
    const char* name;
    const char* env;      // TAVOSTANDIN_OWN_COLORMAP, or null
    const char* command;  // sent before "OWIN", or null
    bool own;
};

void PrintTo(const ColormapCase& c, std::ostream* out) { *out << c.name; }

class ColormapTest : public WindowTest, public ::testing::WithParamInterface<ColormapCase> {
protected:
    void TearDown() override
    {
        // Runs even when an assertion stopped the test early; otherwise the viewers of later tests
        // would inherit the variable.
        unsetenv("TAVOSTANDIN_OWN_COLORMAP");
        WindowTest::TearDown();
    }
};

TEST_P(ColormapTest, ViewColormapIsTheScreensOrItsOwn)
{
    // Has to come before Connect, since the viewer gets its environment when it is started.
    if (GetParam().env) {
        setenv("TAVOSTANDIN_OWN_COLORMAP", GetParam().env, 1);
    }
    ASSERT_NO_FATAL_FAILURE(Connect());
    // Sent before the view is opened, because the colormap is chosen when the window is made.
    if (GetParam().command) {
        ASSERT_EQ(control_.Command(GetParam().command), "ok");
    }
    Window view = OpenView();
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(d_, view, &attrs));
    // Any colormap other than the screen's default counts as the view's own; the log must then
    // name the same choice.
    EXPECT_EQ(attrs.colormap != DefaultColormapOfScreen(attrs.screen), GetParam().own);
    EXPECT_NE(control_.WaitLog(std::string("view 2 .* colormap=") + (GetParam().own ? "own" : "default")), "");
}

// The last row sets the two against each other: the environment asks for an own colormap, the
// command says no, and the command wins.
INSTANTIATE_TEST_SUITE_P(
    Choices, ColormapTest,
    ::testing::Values(ColormapCase{"Default", nullptr, nullptr, false},
                      ColormapCase{"EnvironmentOne", "1", nullptr, true},
                      ColormapCase{"EnvironmentZero", "0", nullptr, false},
                      ColormapCase{"Command", nullptr, "own-colormap 1", true},
                      ColormapCase{"CommandOverridesEnvironment", "1", "own-colormap 0", false}),
    [](const ::testing::TestParamInfo<ColormapCase>& info) { return std::string(info.param.name); });

TEST_F(WindowTest, PlatformEventIsDecoded)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    // Thirteen words and 44 zero bytes make 52 + 44 = 96 bytes. Type 22 is ConfigureNotify, whose
    // fields the log names. 0x1234 is printed as 4660, and -15 must keep its sign.
    Bytes record = W(22) + W(0) + W(1) + W(0) + W(0x1234) + W(0x1234) + W(uint32_t(-15)) + W(40) + W(0) + W(0) +
                   W(0) + W(0) + W(0) + Bytes(44, 0);
    SendAndExpect(fd_, CommandFrame("platformevent", record),
                  "platformevent 2 type=22 serial=0 send_event=1 display=0 event=4660 window=4660 x=-15 y=40 "
                  "width=0 height=0 border_width=0 above=0 override_redirect=0");
}

TEST_F(WindowTest, PlatformEventOfAnotherSizeIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    // An XEvent is padded to 24 longs: 96 bytes where a long has four bytes, 192 where it has
    // eight. Only the 96-byte form is accepted.
    SendAndExpect(fd_, CommandFrame("platformevent", Bytes(192, 0)), "platformevent 2 bad length 192");
    Bytes text = B({'p', 'l', 'a', 't', 'f', 'o', 'r', 'm', 'e', 'v', 'e', 'n', 't', 0});
    // The stated length of 96 would be right, but only 8 bytes follow, so the viewer must compare
    // the two before it decodes anything.
    Bytes lying = PartBytes("CMD ", text) + PartBytes("CMDL", W(96)) + PartBytes("CMDD", Bytes(8, 0));
    SendAndExpect(fd_, FrameBytes(1, 0, Message(3, lying)), "cmd 2 bad platformevent length-mismatch");
}

// Built on the plain fixture because the test needs no X connection of its own. The window id is
// arbitrary: opening the display fails before it could be looked up.
TEST_F(StandinTest, ViewWithoutADisplayIsRefusedAndTheViewerRunsOn)
{
    ASSERT_NO_FATAL_FAILURE(StartLikePlugin(":999"));
    int fd = Open(2);
    SendAndExpect(fd, OwinFrame(0x400001, "HxExternalView", Rect16(0, 0, 10, 10)),
                  "view 2 failed cannot-open-display :999");
    EXPECT_EQ(control_.Command("ping"), "ok");
    close(fd);
    ExpectCleanExit();
}

}  // namespace
