/*
 * Opens the display named by $DISPLAY or keeps a text saying why it could not, which the fixture's
 * SetUp turns into a fatal failure before a test body touches a null display.
 */
#include "XDisplay.h"
#include "DisplayRetry.h"

#include <X11/Xlib.h>

#include <cstdlib>

XDisplay::XDisplay()
{
    const char* name = getenv("DISPLAY");
    if (!name || !*name) {
        error_ = "DISPLAY is not set; run the tests under an X server (xvfb-run -a ctest ...)";
        return;
    }
    name_ = name;
    display_ = OpenDisplayRetrying([&] { return XOpenDisplay(name); });
    if (!display_)
        error_ = "cannot open X display '" + name_ + "'";
}

XDisplay::~XDisplay()
{
    if (display_)
        XCloseDisplay(display_);
}

void XDisplayTest::SetUp()
{
    x_ = std::make_unique<XDisplay>();
    ASSERT_TRUE(*x_) << x_->Error();
}
