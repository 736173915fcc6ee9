// The shell's WM_COLORMAP_WINDOWS list and the colormap comparison, on a
// realized shell of the test's own.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "NS_PDFX.h"
#include "XtSession.h"

#include <X11/Xatom.h>
#include <X11/Xproto.h>
#include <vector>

namespace {

// Checks the upkeep of a shell's WM_COLORMAP_WINDOWS property and the comparison of a window's
// colormap with the shell's. Each test gets a realized shell and three plain windows; the list
// tests write the property with SetList, call UpdateColormapList and read the result back with
// GetList. The comparison tests call ColormapsDiffer, which has to cope with a window that is
// already gone. The last test also feeds made-up errors to the X error handler, which relies on
// state left by an earlier ColormapsDiffer call.
class ColormapTest : public XtSession {
protected:
    void SetUp() override
    {
        XtSession::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this check
        // the code below would go on without a working display.
        if (HasFatalFailure())
            return;
        shell_ = MakeShell("cmaptest", true);
        property_ = XInternAtom(display_, "WM_COLORMAP_WINDOWS", False);
        for (Window& w : windows_)
            w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 5, 5, 0, 0, 0);
    }

    // Xlib takes format 32 data as an array of long, whatever the size of a long, so the items can
    // be passed as they are. For formats 8 and 16 only the number of items matters, and the bytes
    // are filler: two items make 2 or 4 bytes.
    void SetList(const std::vector<unsigned long>& items, Atom type = XA_WINDOW, int format = 32)
    {
        if (format == 32) {
            XChangeProperty(display_, XtWindow(shell_), property_, type, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(items.data()),
                            static_cast<int>(items.size()));
        } else {
            std::vector<unsigned char> bytes(items.size() * (format / 8), 7);
            XChangeProperty(display_, XtWindow(shell_), property_, type, format, PropModeReplace,
                            bytes.data(), static_cast<int>(items.size()));
        }
        // Waits until the server has handled the change, so that an error in it would surface here
        // and not in the call under test.
        XSync(display_, False);
    }

    struct List {
        bool exists = false;
        Atom type = None;
        int format = 0;
        std::vector<unsigned long> items;
    };
    // Accepts any type, so that a foreign property can be looked at too. A missing property comes
    // back as type None with format 0 and no items. Values are copied for format 32 only; for the
    // others the list is filled with zeros and just its length means something.
    List GetList()
    {
        List list;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, XtWindow(shell_), property_, 0, 1000, False, AnyPropertyType,
                           &type, &format, &count, &after, &data);
        list.exists = type != None;
        list.type = type;
        list.format = format;
        if (format == 32) {
            const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
            list.items.assign(items, items + count);
        } else {
            list.items.assign(count, 0);
        }
        if (data)
            XFree(data);
        return list;
    }

    Widget shell_ = nullptr;
    Atom property_ = None;
    Window windows_[3] = {};
};

TEST_F(ColormapTest, AddingToAMissingListCreatesIt)
{
    UpdateColormapList(shell_, windows_[0], 1);
    List list = GetList();
    EXPECT_TRUE(list.exists);
    EXPECT_EQ(list.type, XA_WINDOW);
    EXPECT_EQ(list.items, std::vector<unsigned long>{windows_[0]});
}

TEST_F(ColormapTest, AddingAppendsOnce)
{
    SetList({windows_[1]});
    UpdateColormapList(shell_, windows_[0], 1);
    // The second call finds the window already listed and must leave the list alone.
    UpdateColormapList(shell_, windows_[0], 1);
    EXPECT_EQ(GetList().items, (std::vector<unsigned long>{windows_[1], windows_[0]}));
}

TEST_F(ColormapTest, RemovingTheOnlyEntryDeletesTheList)
{
    SetList({windows_[0]});
    UpdateColormapList(shell_, windows_[0], 0);
    EXPECT_FALSE(GetList().exists);
}

TEST_F(ColormapTest, RemovingOneOfSeveralKeepsTheOrder)
{
    SetList({windows_[1], windows_[0], windows_[2], windows_[0]});
    UpdateColormapList(shell_, windows_[0], 0);
    // Only the first match is removed: the window stood at positions 1 and 3, and the later entry
    // stays, behind the other two.
    EXPECT_EQ(GetList().items,
              (std::vector<unsigned long>{windows_[1], windows_[2], windows_[0]}));
}

TEST_F(ColormapTest, RemovingAWindowNotListedChangesNothing)
{
    SetList({windows_[1], windows_[2]});
    UpdateColormapList(shell_, windows_[0], 0);
    EXPECT_EQ(GetList().items, (std::vector<unsigned long>{windows_[1], windows_[2]}));
}

TEST_F(ColormapTest, ListsOfAnotherTypeOrFormatAreNeverTouched)
{
    struct Case {
        Atom type;
        int format;
    };
    const Case cases[] = {{XA_INTEGER, 32}, {XA_WINDOW, 8}, {XA_WINDOW, 16}};
    for (const Case& c : cases) {
        SetList({windows_[0], windows_[1]}, c.type, c.format);
        // Adding and removing are each tried with a window that is in the list and one that is
        // not, so every case sees four calls, and type, format and length must survive all of
        // them.
        for (char add : {1, 0}) {
            UpdateColormapList(shell_, windows_[0], add);
            UpdateColormapList(shell_, windows_[2], add);
            List list = GetList();
            EXPECT_EQ(list.type, c.type);
            EXPECT_EQ(list.format, c.format);
            EXPECT_EQ(list.items.size(), 2u) << c.format;
        }
    }
}

TEST_F(ColormapTest, WindowWithTheShellsColormapDoesNotDiffer)
{
    // Simple windows inherit their colormap from their parent, here the root window, and the shell
    // has the same one.
    EXPECT_EQ(ColormapsDiffer(shell_, windows_[0]), 0);
    // Without a shell there is nothing to compare with, which counts as no difference.
    EXPECT_EQ(ColormapsDiffer(nullptr, windows_[0]), 0);
}

TEST_F(ColormapTest, WindowWithItsOwnColormapDiffers)
{
    Window root = DefaultRootWindow(display_);
    Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
    XSetWindowAttributes attributes;
    attributes.colormap = XCreateColormap(display_, root, visual, AllocNone);
    // The visual is the default one, so the colormap is the only thing that sets this window
    // apart.
    Window own = XCreateWindow(display_, root, 0, 0, 5, 5, 0, CopyFromParent, InputOutput, visual,
                               CWColormap, &attributes);
    EXPECT_EQ(ColormapsDiffer(shell_, own), 1);
}

int gOtherErrors = 0;
// Counts instead of exiting, which is what Xlib's default handler does on a protocol error. The
// count is global because a handler gets no data pointer of its own.
int CountingHandler(Display*, XErrorEvent*)
{
    ++gOtherErrors;
    return 0;
}

TEST_F(ColormapTest, GoneWindowCountsAsEqualAndItsErrorIsSwallowed)
{
    Window gone = windows_[2];
    XDestroyWindow(display_, gone);
    // Makes sure that the window is gone on the server before it is asked about.
    XSync(display_, False);
    XErrorHandler before = XSetErrorHandler(CountingHandler);
    EXPECT_EQ(ColormapsDiffer(shell_, gone), 0);
    // Brings in any error still on its way, so that the count below is final.
    XSync(display_, False);
    EXPECT_EQ(gOtherErrors, 0);
    // The guard put the handler back.
    EXPECT_EQ(XSetErrorHandler(before), &CountingHandler);

    // During a guard only the window-gone errors of the guarded request are
    // swallowed; everything else goes to the handler that was there before.
    XErrorHandler installed = XSetErrorHandler(CountingHandler);
    // Run for what it leaves behind: the handler that was installed at the time, here
    // CountingHandler, and the point from which requests count as guarded. The direct calls below
    // depend on both.
    ColormapsDiffer(shell_, windows_[0]);
    XSetErrorHandler(installed);
    // Lies ahead of every request sent so far, so it falls after the start of the guard; serial 1
    // in the last case lies before it.
    const unsigned long serial = NextRequest(display_) + 5;
    struct Case {
        unsigned char errorCode;
        unsigned char requestCode;
        unsigned long serial;
        bool swallowed;
    };
    // Error and request must match as a pair: BadWindow with X_GetWindowAttributes, or BadDrawable
    // with X_GetGeometry. The fourth case mixes the two pairs and has to be passed on.
    const Case cases[] = {
        {BadWindow, X_GetWindowAttributes, serial, true},
        {BadDrawable, X_GetGeometry, serial, true},
        {BadWindow, X_MapWindow, serial, false},
        {BadDrawable, X_GetWindowAttributes, serial, false},
        {BadWindow, X_GetWindowAttributes, 1, false},  // before the guarded request
    };
    for (const Case& c : cases) {
        XErrorEvent error{};
        error.type = 0;
        error.display = display_;
        error.serial = c.serial;
        error.error_code = c.errorCode;
        error.request_code = c.requestCode;
        // The counter is never reset, so each case looks at the difference: 0 when swallowed, 1
        // when passed on to CountingHandler.
        int before = gOtherErrors;
        GetWinAttrErrorHandler(display_, &error);
        EXPECT_EQ(gOtherErrors - before, c.swallowed ? 0 : 1)
            << int(c.errorCode) << "/" << int(c.requestCode);
    }
}

}  // namespace
