// Plug-in areas: the window handed to NPP_SetWindow, resizing, moving the
// shell, destroying the area and showing the instance in another widget.
#include "HostFixture.h"

#include <Xm/DrawingA.h>
#include <Xm/Xm.h>

using tavohost::Instance;
using tavohost::InstanceOptions;

namespace {

// Checks the host's plug-in areas by comparing three views of one window: what the test plug-in
// recorded, what the Instance reports, and what Xt or the X server answers. A test usually embeds
// an instance with area(), fetches the plug-in's record with recorded(), changes something through
// the instance or the host and compares again. Embedding already delivers one NPP_SetWindow, so
// the expected call counts start from 1. The last two tests need no instance and check the event
// loop pump itself.
class WindowTest : public HostTest {
 protected:
  Instance* area(int x, int y, int width, int height) {
    InstanceOptions o;
    o.x = x;
    o.y = y;
    o.width = width;
    o.height = height;
    return embed(o);
  }
  // EXPECT is used because ASSERT cannot return from a non-void function; on failure the caller
  // gets the zeroed struct, so its own comparisons fail on known values.
  XWindowAttributes attributesOf(Window window) {
    XWindowAttributes a{};
    EXPECT_NE(XGetWindowAttributes(host->display(), window, &a), 0);
    return a;
  }
  // NPWindow carries the X window's number in a pointer-typed field; it is converted back and must
  // not be dereferenced.
  static Window windowOf(const NPWindow& w) { return reinterpret_cast<Window>(w.window); }
};

bool timerFired = false;
void fire(XtPointer, XtIntervalId*) { timerFired = true; }

}  // namespace

TEST_F(WindowTest, SetWindowHandsTheDrawingAreaWindow) {
  Instance* inst = area(10, 20, 300, 200);
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  ASSERT_EQ(tp->setWindowCalls, 1);
  Window window = windowOf(tp->window);
  EXPECT_EQ(window, inst->xwindow());
  Widget widget = XtWindowToWidget(host->display(), window);
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget, inst->widget());
  EXPECT_TRUE(XmIsDrawingArea(widget));
  EXPECT_EQ(tp->widget, widget);  // the plug-in found the widget of its window
  EXPECT_EQ(tp->shell, host->shell());
  EXPECT_EQ(tp->window.type, NPWindowTypeWindow);
  EXPECT_EQ(tp->window.x, 10);
  EXPECT_EQ(tp->window.y, 20);
  EXPECT_EQ(tp->window.width, 300u);
  EXPECT_EQ(tp->window.height, 200u);
  EXPECT_EQ(tp->window.clipRect.right, 300);
  EXPECT_EQ(tp->window.clipRect.bottom, 200);
  XWindowAttributes a = attributesOf(window);
  // IsViewable needs the window and all its ancestors to be mapped, so this also covers the page
  // and the shell.
  EXPECT_EQ(a.map_state, IsViewable);
  EXPECT_EQ(a.width, 300);
  EXPECT_EQ(a.height, 200);
  EXPECT_EQ(tp->wsInfo.type, NP_SETWINDOW);
  EXPECT_EQ(tp->wsInfo.display, host->display());
  EXPECT_EQ(tp->wsInfo.visual, a.visual);
  EXPECT_EQ(tp->wsInfo.colormap, a.colormap);
  EXPECT_EQ(tp->wsInfo.depth, static_cast<unsigned>(a.depth));
}

TEST_F(WindowTest, ResizeReachesTheWindowAndThePlugin) {
  Instance* inst = area(0, 0, 300, 200);
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(inst->resize(150, 90), NPERR_NO_ERROR);
  // One call came from embedding and one from resize().
  EXPECT_EQ(tp->setWindowCalls, 2);
  EXPECT_EQ(tp->window.width, 150u);
  EXPECT_EQ(tp->window.height, 90u);
  XWindowAttributes a = attributesOf(inst->xwindow());
  EXPECT_EQ(a.width, 150);
  EXPECT_EQ(a.height, 90);
}

TEST_F(WindowTest, SetWindowCanBeRepeatedUnchanged) {
  Instance* inst = area(0, 0, 120, 80);
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  Window first = windowOf(tp->window);
  EXPECT_EQ(inst->setWindow(), NPERR_NO_ERROR);
  EXPECT_EQ(tp->setWindowCalls, 2);
  // A repeated call must hand over the same X window, not a newly created one.
  EXPECT_EQ(windowOf(tp->window), first);
  EXPECT_EQ(tp->window.width, 120u);
}

TEST_F(WindowTest, MovingTheShellSendsTheSyntheticConfigureNotify) {
  Instance* inst = area(10, 20, 100, 100);
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  host->moveShell(host->shell(), 120, 80);
  // The notification arrives through the event loop, so the test has to pump until the plug-in has
  // counted it.
  ASSERT_TRUE(waitFor([&] { return tp->syntheticConfigures > 0; }));
  EXPECT_EQ(tp->eventX, 120);
  EXPECT_EQ(tp->eventY, 80);
  // The event gives the shell's root position, 120,80. The area sits at 10,20 in the shell, so its
  // own root position is 130,100.
  EXPECT_EQ(tp->areaRootX, 130);
  EXPECT_EQ(tp->areaRootY, 100);
}

TEST_F(WindowTest, DestroyingTheAreaRunsThePluginsDestroyCallback) {
  Instance* inst = area(0, 0, 100, 100);
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  // The number is kept before the widget goes, for the lookup below.
  Window old = inst->xwindow();
  inst->destroyWidget();
  EXPECT_EQ(tp->destroyCallbacks, 1);
  EXPECT_EQ(tp->widget, nullptr);
  EXPECT_EQ(inst->widget(), nullptr);
  // The lookup only consults Xt's own table and sends nothing to the server, so the number of a
  // destroyed window raises no X error.
  EXPECT_EQ(XtWindowToWidget(host->display(), old), nullptr);
  // Without an area the call fails and does not reach the plug-in, whose count stays at 1.
  EXPECT_EQ(inst->setWindow(), NPERR_INVALID_PARAM);
  EXPECT_EQ(tp->setWindowCalls, 1);
}

TEST_F(WindowTest, ShowingTheInstanceInAnotherShellMovesItToANewWindow) {
  Instance* inst = area(0, 0, 140, 110);
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  Window old = inst->xwindow();
  Widget otherPage = host->addTopLevel("second", 400, 300);
  EXPECT_EQ(inst->showIn(otherPage, 5, 6), NPERR_NO_ERROR);
  EXPECT_EQ(tp->setWindowCalls, 2);
  Window now = windowOf(tp->window);
  EXPECT_NE(now, old);
  EXPECT_EQ(now, inst->xwindow());
  EXPECT_EQ(tp->window.x, 5);
  EXPECT_EQ(tp->window.y, 6);
  // showIn() takes only a position; the size carries over from embedding.
  EXPECT_EQ(tp->window.width, 140u);
  // addTopLevel() returns the page, and its parent is the shell the plug-in finds by walking up
  // from its widget.
  EXPECT_EQ(tp->shell, XtParent(otherPage));
  // The plug-in's listenOn() takes the destroy callback off the old widget during the second
  // NPP_SetWindow. Destroying the old area before that call would make this count 1.
  EXPECT_EQ(tp->destroyCallbacks, 0);  // it had moved off the former area before that went
  EXPECT_EQ(XtWindowToWidget(host->display(), old), nullptr);
}

TEST_F(WindowTest, AnInstanceWithoutAreaCanBeShownAgain) {
  Instance* inst = area(0, 0, 90, 60);
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  inst->destroyWidget();
  // No parent is named, yet the new area must be viewable and keep its width of 90.
  EXPECT_EQ(inst->showIn(nullptr, 0, 0), NPERR_NO_ERROR);
  EXPECT_EQ(tp->widget, inst->widget());
  EXPECT_EQ(tp->window.width, 90u);
  EXPECT_EQ(attributesOf(inst->xwindow()).map_state, IsViewable);
}

TEST_F(WindowTest, APlainWindowHasNoWidget) {
  Instance* inst = area(0, 0, 80, 70);
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(inst->showInPlainWindow(nullptr, 4, 3), NPERR_NO_ERROR);
  Window plain = windowOf(tp->window);
  EXPECT_EQ(plain, inst->xwindow());
  EXPECT_EQ(inst->widget(), nullptr);
  // Xt knows only windows that belong to its widgets, so a window made directly with Xlib has no
  // entry.
  EXPECT_EQ(XtWindowToWidget(host->display(), plain), nullptr);
  EXPECT_EQ(tp->widget, nullptr);  // the plug-in found no widget to listen on
  EXPECT_EQ(tp->window.x, 4);
  EXPECT_EQ(tp->window.width, 80u);
  XWindowAttributes a = attributesOf(plain);
  EXPECT_EQ(a.map_state, IsViewable);
  // Resizing has to work without a widget too, and on the same X window.
  EXPECT_EQ(inst->resize(60, 50), NPERR_NO_ERROR);
  EXPECT_EQ(attributesOf(plain).width, 60);
  EXPECT_EQ(tp->window.height, 50u);
}

TEST_F(WindowTest, DestroyingTheInstanceRemovesItsPlainWindow) {
  Instance* inst = area(0, 0, 80, 70);
  ASSERT_EQ(inst->showInPlainWindow(nullptr, 0, 0), NPERR_NO_ERROR);
  Window plain = inst->xwindow();
  host->destroyInstance(inst);
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  // The parent's list of children is searched, because asking the server about the destroyed
  // window itself would raise a BadWindow error.
  ASSERT_NE(XQueryTree(host->display(), XtWindow(host->page()), &root, &parent, &children, &count),
            0);
  for (unsigned i = 0; i < count; ++i) EXPECT_NE(children[i], plain);
  // The list belongs to the caller, and it stays null when the page has no children.
  if (children) XFree(children);
}

TEST_F(WindowTest, DestroyingTheInstanceRemovesItsArea) {
  Instance* inst = area(0, 0, 90, 60);
  Window window = inst->xwindow();
  TpInstance* tp = recorded(inst);
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(host->destroyInstance(inst), NPERR_NO_ERROR);
  // The record can still be read here: the module's NPP_Destroy marks it and leaves it in the
  // state's list.
  EXPECT_TRUE(tp->destroyed);
  EXPECT_EQ(XtWindowToWidget(host->display(), window), nullptr);
}

TEST_F(WindowTest, PumpRunsTimersOfTheApplicationContext) {
  // The flag outlives a test run, so it is cleared before the timer is set; a repeated run would
  // otherwise pass at once.
  timerFired = false;
  XtAppAddTimeOut(host->appContext(), 20, fire, nullptr);
  EXPECT_TRUE(waitFor([] { return timerFired; }));
}

TEST_F(WindowTest, PumpAnswersFalseWhenTheTimeRunsOut) {
  // The condition never holds, so only the 30 ms limit can end the pump.
  EXPECT_FALSE(host->pumpUntil([] { return false; }, 30));
}
