/*
 * Gives each test its own Xt application context and display, and an event loop with a deadline.
 * SetUp must succeed before resources or shells are made; TearDown undoes them in reverse and also
 * copes with a SetUp that stopped early.
 */
#include "XtSession.h"

#include "DisplayRetry.h"

#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <chrono>
#include <cstdlib>

void XtSession::SetUp()
{
    const char* name = getenv("DISPLAY");
    ASSERT_TRUE(name && *name) << "these tests need an X server: DISPLAY is not set";
    XtToolkitInitialize();
    app_ = XtCreateApplicationContext();
    display_ = OpenXtDisplay(app_, nullptr, "tavotest", "TavoTest");
    ASSERT_NE(display_, nullptr) << "cannot open display " << name;
}

void XtSession::TearDown()
{
    for (Widget shell : shells_)
        XtDestroyWidget(shell);
    shells_.clear();
    if (app_)
        XtDestroyApplicationContext(app_);  // closes the display as well
    app_ = nullptr;
    display_ = nullptr;
}

void XtSession::PutResource(const std::string& specifier, const std::string& value)
{
    // Putting into a null database creates a new one and changes the local pointer, so the result
    // is handed back to the display.
    XrmDatabase database = XrmGetDatabase(display_);
    XrmPutStringResource(&database, specifier.c_str(), value.c_str());
    XrmSetDatabase(display_, database);
}

Widget XtSession::MakeShell(const char* name, bool realize)
{
    Arg args[2];
    XtSetArg(args[0], XtNwidth, 10);
    XtSetArg(args[1], XtNheight, 10);
    Widget shell = XtAppCreateShell(name, "TavoTest", applicationShellWidgetClass, display_, args, 2);
    if (realize)
        XtRealizeWidget(shell);
    shells_.push_back(shell);
    return shell;
}

bool XtSession::PumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // Time is up, but the condition gets one last look.
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        // A short timeout wakes the loop so that the deadline is seen.
        bool woken = false;
        XtIntervalId wake = XtAppAddTimeOut(
            app_, 10, [](XtPointer flag, XtIntervalId*) { *static_cast<bool*>(flag) = true; },
            &woken);
        // XtAppProcessEvent blocks when nothing is pending; the 10 ms timer bounds that wait.
        while (!woken && !done())
            XtAppProcessEvent(app_, XtIMAll);
        // A timer that has not fired still points at the local flag, so it must go before the flag
        // does.
        if (!woken)
            XtRemoveTimeOut(wake);
    }
    return true;
}
