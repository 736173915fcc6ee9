// Window embedding in the host: the stand-in viewer puts its own window into
// the plug-in window on "OWIN". Other windows, and moves the viewer does not
// make itself, come from a second X connection of the test.
#include "PluginHostFixture.h"

#include "DisplayRetry.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <ostream>
#include <sstream>

namespace {

class HostWindowTest : public PluginHostTest {
protected:
    void SetUp() override
    {
        PluginHostTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so without this
        // check the code below would go on with a host that may not exist.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
        otherDisplay_ = OpenDisplayRetrying([] { return XOpenDisplay(nullptr); });
        ASSERT_NE(otherDisplay_, nullptr);
        // Atoms belong to the server, not to a connection, so this one also serves for requests
        // made through otherDisplay_. False creates the atom when it does not exist yet.
        colormapWindows_ = XInternAtom(host_->display(), "WM_COLORMAP_WINDOWS", False);
    }

    void TearDown() override
    {
        // The fixture goes first, while the windows made through the second connection still
        // exist; closing that connection destroys them. The pointer is still null when SetUp
        // stopped early.
        PluginHostTest::TearDown();
        if (otherDisplay_)
            XCloseDisplay(otherDisplay_);
    }

    // Returns once the viewer has logged the "OWIN" of connection 2, the first instance's, since
    // connection 1 is used up by the start-up check. The viewer's window may not be inside yet;
    // ViewerWindowIn() waits for that.
    tavohost::Instance* Embedded(int x = 10, int y = 20)
    {
        tavohost::InstanceOptions options;
        options.x = x;
        options.y = y;
        options.width = 400;
        options.height = 300;
        tavohost::Instance* instance = NewInstance(options);
        EXPECT_EQ(instance->newResult(), NPERR_NO_ERROR);
        WaitLog("recv 2 data 0 OWIN:.*");
        return instance;
    }

    // A top-level window of the test's second connection.
    Window OtherWindow()
    {
        Display* d = otherDisplay_;
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 80, 0, 0, 0);
        // Requests of different connections have no fixed order on the server. The round trip
        // makes sure the window exists before its id is used through the host's connection.
        XSync(d, False);
        return w;
    }

    // On return the server has done the move, but the plug-in has not necessarily handled the
    // resulting events, so callers must still pump or sync the host.
    void Reparent(Window w, Window parent, int x = 0, int y = 0)
    {
        XReparentWindow(otherDisplay_, w, parent, x, y);
        XSync(otherDisplay_, False);
    }

    // Moves the shell and returns the "platformevent" record the move sent.
    std::string MoveAndAwaitPlatformEvent(Widget shell, int x, int y, int conn = 2)
    {
        // Taken before the move, so that the record of an earlier move cannot satisfy the wait.
        size_t from = viewer_->LogCount();
        host_->moveShell(shell, x, y);
        std::string line = WaitLog("recv " + std::to_string(conn) + " data 0 CMD_:" +
                                       HexText("platformevent") + " .*",
                                   from);
        std::vector<LoggedPart> parts = PartsOfLogLine(line);
        // The record is the third part of the message; a message with another number of parts
        // yields an empty string, which fails the callers' checks.
        return parts.size() == 3 ? parts[2].bytes : std::string();
    }

    // Lets the plug-in serve its events, then proves through a "SWIN" that
    // nothing else was sent meanwhile: the platform events since `from`.
    size_t PlatformEventsUntilBarrier(tavohost::Instance* instance, size_t from)
    {
        // The "SWIN" travels on the same connection as the platform events, so one sent earlier is
        // also logged earlier. Syncing first gives the plug-in the chance to send what it should
        // not; without it a zero count would prove little.
        host_->sync();
        instance->setWindow();
        std::string barrier = WaitLog("recv 2 data 0 SWIN:.*", from);
        size_t count = 0;
        std::vector<std::string> lines = viewer_->LogLines();
        for (size_t i = from; i < lines.size() && lines[i] != barrier; ++i)
            count += lines[i].find(HexText("platformevent")) != std::string::npos;
        return count;
    }

    // Reads the shell's list from the server, in order. An absent property and an empty list both
    // give an empty vector; exists tells them apart.
    std::vector<unsigned long> ColormapList(Widget shell, bool* exists = nullptr)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(host_->display(), XtWindow(shell), colormapWindows_, 0, 1000, False,
                           AnyPropertyType, &type, &format, &count, &after, &data);
        std::vector<unsigned long> items;
        if (type == XA_WINDOW && format == 32) {
            // Xlib hands out format 32 items as an array of long, even where long has 64 bits, so
            // the cast must be to unsigned long and not to a 32-bit type.
            const unsigned long* list = reinterpret_cast<const unsigned long*>(data);
            items.assign(list, list + count);
        }
        if (exists)
            *exists = type != None;
        if (data)
            XFree(data);
        return items;
    }

    bool Listed(Widget shell, Window w)
    {
        for (unsigned long item : ColormapList(shell))
            if (item == w)
                return true;
        return false;
    }

    // The root position of a window's origin, from the server.
    void RootPosition(Window w, int* x, int* y)
    {
        Window child;
        XTranslateCoordinates(host_->display(), w, DefaultRootWindow(host_->display()), 0, 0, x, y,
                              &child);
    }

    Window ParentOf(Display* d, Window w)
    {
        Window root, parent;
        Window* children = nullptr;
        unsigned count = 0;
        XQueryTree(d, w, &root, &parent, &children, &count);
        // Xlib allocates the child list even though just the parent is wanted, so it has to be
        // freed here.
        if (children)
            XFree(children);
        return parent;
    }

    // The stand-in viewer's window of a connection, once it is inside
    // `parent`; 0 when it does not get there.
    Window ViewerWindowIn(Window parent, int conn = 2)
    {
        Window found = 0;
        PumpUntil([&] {
            std::istringstream answer(viewer_->Command("window " + std::to_string(conn)));
            std::string ok;
            unsigned long window = 0, inside = 0;
            answer >> ok >> window >> inside;
            // The answer is "ok", the window and its current parent. For parent 30, "ok 41 30"
            // gives 41, while "ok 41 7" gives 0 and the polling goes on.
            found = (ok == "ok" && inside == parent) ? window : 0;
            return found != 0;
        });
        return found;
    }

    // An embedded instance whose viewer window the plug-in has learned (a
    // shell move reports it).
    Window Learned(tavohost::Instance* instance)
    {
        // Being inside on the server is not enough: the plug-in must also have handled the event
        // that says so. The shell move then shows it, because word 16 of the record names the
        // window the plug-in holds.
        Window w = ViewerWindowIn(instance->xwindow());
        EXPECT_NE(w, 0u);
        std::string record = MoveAndAwaitPlatformEvent(host_->shell(), 30, 40);
        EXPECT_EQ(WordAt(record, 16), w);
        return w;
    }

    // The X errors that the plug-in's display (the browser's) has had, as
    // "error <code> on request <major> for <resource>".
    std::vector<std::string> PluginXErrors()
    {
        host_->sync();
        std::vector<std::string> errors;
        for (const tavohost::XErrorRecord& e : host_->xErrors()) {
            if (e.display == host_->display())
                errors.push_back("error " + std::to_string(e.errorCode) + " on request " +
                                 std::to_string(e.requestCode) + " for " +
                                 std::to_string(e.resource));
        }
        return errors;
    }

    XWindowAttributes Attributes(Display* d, Window w)
    {
        XWindowAttributes attributes{};
        EXPECT_TRUE(XGetWindowAttributes(d, w, &attributes));
        return attributes;
    }

    // NPP_SetWindow as a browser makes it, for a window and size the test chooses.
    NPError SetWindow(tavohost::Instance* instance, Window w, uint32_t width, uint32_t height)
    {
        Display* display = host_->display();
        info_ = NPSetWindowCallbackStruct{};
        info_.type = NP_SETWINDOW;
        info_.display = display;
        info_.visual = DefaultVisual(display, DefaultScreen(display));
        info_.colormap = DefaultColormap(display, DefaultScreen(display));
        info_.depth = static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display)));
        window_ = NPWindow{};
        window_.window = reinterpret_cast<void*>(w);
        window_.width = width;
        window_.height = height;
        window_.ws_info = &info_;
        window_.type = NPWindowTypeWindow;
        return host_->pluginFuncs().setwindow(instance->npp(), &window_);
    }

    Display* otherDisplay_ = nullptr;
    Atom colormapWindows_ = None;
    NPSetWindowCallbackStruct info_{};
    NPWindow window_{};
};

TEST_F(HostWindowTest, FirstWindowOpensTheView)
{
    tavohost::Instance* instance = Embedded(10, 20);
    auto opens = Messages(2, "OWIN");
    ASSERT_EQ(opens.size(), 1u);
    ASSERT_EQ(opens[0].size(), 1u);
    const std::string& record = opens[0][0].bytes;
    // 84 bytes are the 4-byte window id, a 64-byte name field and four 4-byte words for the
    // rectangle: 4 + 64 + 16.
    ASSERT_EQ(record.size(), 84u);
    EXPECT_EQ(WordAt(record, 0), instance->xwindow());
    // The name has 14 characters, so 50 zero bytes fill the field to 64.
    EXPECT_EQ(record.substr(4, 64), std::string("HxExternalView") + std::string(50, '\0'));
    EXPECT_EQ(WordAt(record, 68), 0u);
    EXPECT_EQ(WordAt(record, 72), 0u);
    EXPECT_EQ(WordAt(record, 76), 400u);
    EXPECT_EQ(WordAt(record, 80), 300u);
    // The browser's record comes back with its position cleared.
    EXPECT_EQ(instance->npWindow().x, 0);
    EXPECT_EQ(instance->npWindow().y, 0);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(host_->display(), instance->xwindow(), &attributes));
    EXPECT_TRUE(attributes.override_redirect);
}

TEST_F(HostWindowTest, LaterCallsSendTheSizeEveryTime)
{
    tavohost::Instance* instance = Embedded();
    ASSERT_EQ(instance->resize(300, 200), NPERR_NO_ERROR);
    ASSERT_EQ(instance->setWindow(), NPERR_NO_ERROR);
    WaitLog("recv 2 data 0 SWIN:.*");
    // The wait above is met by the first "SWIN"; the second, from the call with an unchanged size,
    // may arrive later.
    PumpUntil([&] { return Messages(2, "SWIN").size() == 2; });
    auto sizes = Messages(2, "SWIN");
    ASSERT_EQ(sizes.size(), 2u);
    for (const auto& parts : sizes) {
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].bytes, RectBytes(0, 0, 300, 200));
        EXPECT_EQ(parts[1].type, "SWCP");
        EXPECT_EQ(parts[1].bytes, std::string(16, '\0'));
    }
    EXPECT_EQ(Messages(2, "OWIN").size(), 1u);
}

TEST_F(HostWindowTest, PluginWindowTakesTheBrowsersSize)
{
    tavohost::Instance* instance = Embedded();
    NPWindow window = instance->npWindow();
    window.width = 350;
    window.height = 250;
    // Calls the plug-in directly with a changed copy of the record, so the new size can reach the
    // X window only through the plug-in, not through a resize by the host.
    ASSERT_EQ(host_->pluginFuncs().setwindow(instance->npp(), &window), NPERR_NO_ERROR);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(host_->display(), instance->xwindow(), &attributes));
    EXPECT_EQ(attributes.width, 350);
    EXPECT_EQ(attributes.height, 250);
}

TEST_F(HostWindowTest, CallsWithoutInstanceOrWindowAreRefused)
{
    tavohost::Instance* instance = Embedded();
    NPWindow window = instance->npWindow();
    // A zeroed instance has a null pdata, so it stands for one the plug-in holds no record of. The
    // window passed with it is valid, which leaves the instance as the sole reason for refusal.
    NPP_t stranger{};
    EXPECT_EQ(host_->pluginFuncs().setwindow(nullptr, &window), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(host_->pluginFuncs().setwindow(&stranger, &window), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(host_->pluginFuncs().setwindow(instance->npp(), nullptr), NPERR_INVALID_PARAM);
    window.window = nullptr;
    EXPECT_EQ(host_->pluginFuncs().setwindow(instance->npp(), &window), NPERR_INVALID_PARAM);
}

TEST_F(HostWindowTest, ShellMoveSendsThePluginAreasPosition)
{
    tavohost::Instance* instance = Embedded(10, 20);
    Window w = ViewerWindowIn(instance->xwindow());
    ASSERT_NE(w, 0u);
    std::string record = MoveAndAwaitPlatformEvent(host_->shell(), 50, 60);
    // The words follow the field order of XConfigureEvent, each 4 bytes wide: type, serial,
    // send_event, display, event, window, x, y. These take 32 bytes, and the remaining 64 are
    // zero, width and height included.
    ASSERT_EQ(record.size(), 96u);
    int x = 0, y = 0;
    RootPosition(instance->xwindow(), &x, &y);
    EXPECT_EQ(WordAt(record, 0), static_cast<uint32_t>(ConfigureNotify));
    EXPECT_EQ(WordAt(record, 4), 0u);
    EXPECT_EQ(WordAt(record, 8), 1u);
    EXPECT_EQ(WordAt(record, 12), 0u);
    EXPECT_EQ(WordAt(record, 16), w);
    EXPECT_EQ(WordAt(record, 20), w);
    EXPECT_EQ(static_cast<int32_t>(WordAt(record, 24)), x);
    EXPECT_EQ(static_cast<int32_t>(WordAt(record, 28)), y);
    // The shell's position plus the area's offset within it: 50 + 10 and 60 + 20.
    EXPECT_EQ(x, 60);
    EXPECT_EQ(y, 80);
    EXPECT_EQ(record.substr(32), std::string(64, '\0'));
}

TEST_F(HostWindowTest, NothingIsSentBeforeTheViewerWindowIsKnown)
{
    // The view opens only once the viewer reads the connection again.
    tavohost::InstanceOptions options;
    // The window is held back so that the viewer can be paused between the instance's creation and
    // its "OWIN".
    options.setWindow = false;
    tavohost::Instance* instance = NewInstance(options);
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    WaitLog("recv 2 data 0 NEW_:.*");
    ASSERT_EQ(viewer_->Command("pause 2"), "ok");
    ASSERT_EQ(instance->setWindow(), NPERR_NO_ERROR);
    host_->moveShell(host_->shell(), 70, 80);
    host_->sync();
    // Taken before the resume, so that anything queued for the paused viewer is logged after this
    // point and counted.
    size_t from = viewer_->LogCount();
    ASSERT_EQ(viewer_->Command("resume 2"), "ok");
    EXPECT_EQ(PlatformEventsUntilBarrier(instance, from), 0u);
}

TEST_F(HostWindowTest, RealConfigureEventsSendNothing)
{
    tavohost::Instance* instance = Embedded();
    // The window must be known first; otherwise the silence checked below could come from that and
    // not from the kind of event.
    Learned(instance);
    size_t from = viewer_->LogCount();
    XMoveWindow(host_->display(), XtWindow(host_->shell()), 90, 90);  // no synthetic event
    XResizeWindow(host_->display(), XtWindow(host_->shell()), 820, 620);
    EXPECT_EQ(PlatformEventsUntilBarrier(instance, from), 0u);
}

TEST_F(HostWindowTest, SecondWindowReparentedInIsIgnored)
{
    tavohost::Instance* instance = Embedded();
    Window w = Learned(instance);
    Window other = OtherWindow();
    // The host sees the same kind of reparenting as when the viewer's window came in, so the
    // plug-in has to keep the first child and not take the latest.
    Reparent(other, instance->xwindow(), 5, 5);
    std::string record = MoveAndAwaitPlatformEvent(host_->shell(), 35, 45);
    EXPECT_EQ(WordAt(record, 16), w);
    // A child that leaves and is not the viewer's window changes nothing.
    Reparent(other, DefaultRootWindow(otherDisplay_));
    record = MoveAndAwaitPlatformEvent(host_->shell(), 36, 46);
    EXPECT_EQ(WordAt(record, 16), w);
}

TEST_F(HostWindowTest, ViewerWindowThatLeavesIsForgotten)
{
    // Given before embedding, because the viewer creates its window in answer to "OWIN". The
    // colormap list then gives a visible sign of when the window is forgotten.
    ASSERT_EQ(viewer_->Command("own-colormap 1"), "ok");
    tavohost::Instance* instance = Embedded();
    Window w = Learned(instance);
    EXPECT_TRUE(PumpUntil([&] { return Listed(host_->shell(), w); }));
    Reparent(w, DefaultRootWindow(otherDisplay_));
    EXPECT_TRUE(PumpUntil([&] { return !Listed(host_->shell(), w); }));
    size_t from = viewer_->LogCount();
    host_->moveShell(host_->shell(), 70, 80);
    EXPECT_EQ(PlatformEventsUntilBarrier(instance, from), 0u);
}

TEST_F(HostWindowTest, WindowWithItsOwnColormapIsListedAndKeptListed)
{
    ASSERT_EQ(viewer_->Command("own-colormap 1"), "ok");
    tavohost::Instance* instance = Embedded();
    Window w = Learned(instance);
    EXPECT_TRUE(PumpUntil([&] { return Listed(host_->shell(), w); }));

    // Another client rewrites the list without it: the plug-in puts it back.
    unsigned long other = OtherWindow();
    XChangeProperty(otherDisplay_, XtWindow(host_->shell()), colormapWindows_, XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&other), 1);
    XSync(otherDisplay_, False);
    EXPECT_TRUE(PumpUntil([&] {
        // The order matters: the foreign entry stays in front and the plug-in's window is added
        // behind it, so the other client's list is extended, not replaced.
        return ColormapList(host_->shell()) == std::vector<unsigned long>{other, w};
    }));

    // The instance's teardown takes it out again.
    EXPECT_EQ(host_->destroyInstance(instance), NPERR_NO_ERROR);
    host_->sync();
    // Only the plug-in's own entry goes; the foreign one stays, even though the property was
    // rewritten in between.
    EXPECT_EQ(ColormapList(host_->shell()), std::vector<unsigned long>{other});
}

TEST_F(HostWindowTest, WindowWithTheShellsColormapIsNotListed)
{
    tavohost::Instance* instance = Embedded();
    Learned(instance);
    host_->sync();
    // Starts as true, so the check below passes only if ColormapList() found no property at all;
    // an empty list would still fail it.
    bool exists = true;
    ColormapList(host_->shell(), &exists);
    EXPECT_FALSE(exists);
}

TEST_F(HostWindowTest, DestroyedWidgetGivesTheViewerWindowBack)
{
    ASSERT_EQ(viewer_->Command("own-colormap 1"), "ok");
    tavohost::Instance* instance = Embedded();
    Window w = Learned(instance);
    EXPECT_TRUE(PumpUntil([&] { return Listed(host_->shell(), w); }));

    instance->destroyWidget();
    host_->sync();
    XWindowAttributes attributes;
    // X destroys child windows together with their parent, so this query succeeds only if the
    // viewer's window was moved out before the plug-in window went.
    ASSERT_TRUE(XGetWindowAttributes(otherDisplay_, w, &attributes));
    EXPECT_EQ(ParentOf(otherDisplay_, w), DefaultRootWindow(otherDisplay_));
    EXPECT_EQ(attributes.x, 0);
    EXPECT_EQ(attributes.y, 0);
    EXPECT_EQ(attributes.map_state, IsUnmapped);
    EXPECT_FALSE(Listed(host_->shell(), w));

    // No longer listening on any widget; the teardown leaves the widgets alone.
    size_t from = viewer_->LogCount();
    host_->moveShell(host_->shell(), 70, 80);
    host_->sync();
    EXPECT_EQ(host_->destroyInstance(instance), NPERR_NO_ERROR);
    WaitLog("recv 2 data 0 CLSG:", from);
    for (size_t i = from; i < viewer_->LogLines().size(); ++i)
        EXPECT_EQ(viewer_->LogLines()[i].find(HexText("platformevent")), std::string::npos);
    // A teardown that still touched the destroyed widget's window would show up here as an X
    // error.
    EXPECT_EQ(host_->xErrorCount(), 0);
}

TEST_F(HostWindowTest, AreaShownInAnotherWidgetTakesTheViewerWindowAlong)
{
    tavohost::Instance* instance = Embedded();
    Window w = Learned(instance);
    Widget page = host_->addTopLevel("second", 500, 400);
    ASSERT_EQ(instance->showIn(page, 5, 5), NPERR_NO_ERROR);
    host_->sync();
    // The window's parent is compared with the instance's window as it is after the move. With the
    // single "OWIN" below, this shows that the existing view was carried over and not opened anew.
    EXPECT_EQ(ParentOf(otherDisplay_, w), instance->xwindow());
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(otherDisplay_, w, &attributes));
    EXPECT_NE(attributes.map_state, IsUnmapped);
    EXPECT_EQ(Messages(2, "OWIN").size(), 1u);

    // The new shell's moves are reported, the old one's no longer.
    std::string record = MoveAndAwaitPlatformEvent(XtParent(page), 100, 110);
    // The area now lies in the second top level, so its shell is the one whose moves count; the
    // window reported is still the same.
    EXPECT_EQ(WordAt(record, 16), w);
    size_t from = viewer_->LogCount();
    host_->moveShell(host_->shell(), 70, 80);
    EXPECT_EQ(PlatformEventsUntilBarrier(instance, from), 0u);
}

TEST_F(HostWindowTest, WindowWithoutWidgetGetsItsViewButNoHandlers)
{
    tavohost::InstanceOptions options;
    options.setWindow = false;
    tavohost::Instance* bare = NewInstance(options);
    ASSERT_EQ(bare->newResult(), NPERR_NO_ERROR);
    // A window that belongs to no widget of the browser.
    Display* display = host_->display();
    Window plain = XCreateSimpleWindow(display, XtWindow(host_->shell()), 0, 0, 200, 100, 0, 0, 0);
    XSync(display, False);
    ASSERT_EQ(SetWindow(bare, plain, 200, 100), NPERR_NO_ERROR);
    std::string line = WaitLog("recv 2 data 0 OWIN:.*");
    EXPECT_EQ(WordAt(PartsOfLogLine(line).at(0).bytes, 0), plain);

    // The viewer's window goes in, but is never learned: a shell move
    // reports nothing.
    ASSERT_NE(ViewerWindowIn(plain), 0u);
    size_t from = viewer_->LogCount();
    host_->moveShell(host_->shell(), 70, 80);
    host_->sync();
    ASSERT_EQ(SetWindow(bare, plain, 200, 100), NPERR_NO_ERROR);
    std::string barrier = WaitLog("recv 2 data 0 SWIN:.*", from);
    std::vector<std::string> lines = viewer_->LogLines();
    for (size_t i = from; i < lines.size() && lines[i] != barrier; ++i)
        EXPECT_EQ(lines[i].find(HexText("platformevent")), std::string::npos) << lines[i];
}

// A zero side (a hidden embed) is passed on to the viewer as the browser gave
// it, while the plug-in window keeps at least 1x1.
struct ZeroSideCase {
    const char* name;
    uint32_t width;
    uint32_t height;
};
void PrintTo(const ZeroSideCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostWindowZeroSideTest : public HostWindowTest,
                               public ::testing::WithParamInterface<ZeroSideCase> {};

TEST_P(HostWindowZeroSideTest, ZeroSidedAreaMakesNoXError)
{
    const ZeroSideCase& c = GetParam();
    tavohost::InstanceOptions options;
    options.setWindow = false;
    tavohost::Instance* instance = NewInstance(options);
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    const Window area = instance->xwindow();
    const int32_t w = static_cast<int32_t>(c.width);
    const int32_t h = static_cast<int32_t>(c.height);

    // First call, the same again, a usable size, and the zero side once more.
    ASSERT_EQ(SetWindow(instance, area, c.width, c.height), NPERR_NO_ERROR);
    std::string open = WaitLog("recv 2 data 0 OWIN:.*");
    EXPECT_EQ(PartsOfLogLine(open).at(0).bytes.substr(68), RectBytes(0, 0, w, h));
    ASSERT_EQ(SetWindow(instance, area, c.width, c.height), NPERR_NO_ERROR);
    ASSERT_EQ(SetWindow(instance, area, 300, 200), NPERR_NO_ERROR);
    ASSERT_EQ(SetWindow(instance, area, c.width, c.height), NPERR_NO_ERROR);
    ASSERT_TRUE(PumpUntil([&] { return Messages(2, "SWIN").size() == 3; }));
    std::vector<std::vector<LoggedPart>> sizes = Messages(2, "SWIN");
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0].at(0).bytes, RectBytes(0, 0, w, h));
    EXPECT_EQ(sizes[1].at(0).bytes, RectBytes(0, 0, 300, 200));
    EXPECT_EQ(sizes[2].at(0).bytes, RectBytes(0, 0, w, h));

    EXPECT_EQ(PluginXErrors(), std::vector<std::string>{});
    XWindowAttributes attributes = Attributes(host_->display(), area);
    EXPECT_EQ(attributes.width, std::max(w, 1));
    EXPECT_EQ(attributes.height, std::max(h, 1));
}

INSTANTIATE_TEST_SUITE_P(, HostWindowZeroSideTest,
                         ::testing::Values(ZeroSideCase{"NoArea", 0, 0},
                                           ZeroSideCase{"NoWidth", 0, 300},
                                           ZeroSideCase{"NoHeight", 400, 0}),
                         [](const ::testing::TestParamInfo<ZeroSideCase>& info) {
                             return std::string(info.param.name);
                         });

// The viewer's window destroyed, inside the plug-in window or after it left:
// the plug-in forgets it, drops its colormap entry and names it in no request
// afterwards, neither at the widget's destroy nor at the teardown.
struct GoneCase {
    const char* name;
    bool leavesFirst;
};
void PrintTo(const GoneCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostWindowGoneTest : public HostWindowTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(HostWindowGoneTest, DestroyedViewerWindowIsNamedInNoRequest)
{
    ASSERT_EQ(viewer_->Command("own-colormap 1"), "ok");
    tavohost::Instance* instance = Embedded();
    Window w = Learned(instance);
    ASSERT_TRUE(PumpUntil([&] { return Listed(host_->shell(), w); }));
    if (GetParam().leavesFirst)
        Reparent(w, DefaultRootWindow(otherDisplay_));
    XDestroyWindow(otherDisplay_, w);
    XSync(otherDisplay_, False);
    host_->sync();  // the plug-in has its DestroyNotify
    host_->sync();
    EXPECT_FALSE(Listed(host_->shell(), w));

    size_t from = viewer_->LogCount();
    host_->moveShell(host_->shell(), 70, 80);
    EXPECT_EQ(PlatformEventsUntilBarrier(instance, from), 0u);
    instance->destroyWidget();
    EXPECT_EQ(PluginXErrors(), std::vector<std::string>{});

    // A new area has nothing to take in; the teardown touches nothing.
    Widget page = host_->addTopLevel("second", 500, 400);
    ASSERT_EQ(instance->showIn(page, 5, 5), NPERR_NO_ERROR);
    EXPECT_EQ(host_->destroyInstance(instance), NPERR_NO_ERROR);
    EXPECT_EQ(PluginXErrors(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, HostWindowGoneTest,
                         ::testing::Values(GoneCase{"InsideThePluginWindow", false},
                                           GoneCase{"AfterItLeft", true}),
                         [](const ::testing::TestParamInfo<GoneCase>& info) {
                             return std::string(info.param.name);
                         });

// An area moved to a window that no widget owns: the viewer's window is given
// back to the root, as at a widget's destroy, and comes back in with the next
// widget.
TEST_F(HostWindowTest, AreaMovedToAWindowWithoutWidgetKeepsTheViewerWindow)
{
    tavohost::Instance* instance = Embedded();
    Window w = Learned(instance);
    ASSERT_EQ(instance->showInPlainWindow(host_->page(), 0, 0), NPERR_NO_ERROR);
    ASSERT_EQ(instance->widget(), nullptr);
    EXPECT_EQ(PluginXErrors(), std::vector<std::string>{});
    std::istringstream answer(viewer_->Command("window 2"));
    std::string ok;
    unsigned long window = 0, parent = 0;
    answer >> ok >> window >> parent;
    ASSERT_EQ(ok, "ok") << "the viewer's window went with the old area";
    EXPECT_EQ(window, w);
    EXPECT_EQ(parent, DefaultRootWindow(otherDisplay_));
    EXPECT_EQ(Attributes(otherDisplay_, w).map_state, IsUnmapped);

    Widget page = host_->addTopLevel("second", 500, 400);
    ASSERT_EQ(instance->showIn(page, 5, 5), NPERR_NO_ERROR);
    host_->sync();
    EXPECT_EQ(ParentOf(otherDisplay_, w), instance->xwindow());
    EXPECT_NE(Attributes(otherDisplay_, w).map_state, IsUnmapped);
    EXPECT_EQ(Messages(2, "OWIN").size(), 1u);
    std::string record = MoveAndAwaitPlatformEvent(XtParent(page), 100, 110);
    EXPECT_EQ(WordAt(record, 16), w);
    EXPECT_EQ(PluginXErrors(), std::vector<std::string>{});
}

}  // namespace
