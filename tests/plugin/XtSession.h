// An X Toolkit application context with a display for the tests that call
// the plug-in's internal functions directly (no browser host).
#pragma once

#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include <X11/Intrinsic.h>

#include <functional>
#include <string>
#include <vector>

class XtSession : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A process-local resource of the display's database ("name.sub: value").
    void PutResource(const std::string& specifier, const std::string& value);
    // An application shell named `name` (resources are looked up under it),
    // realized when asked, with a 10x10 window.
    Widget MakeShell(const char* name, bool realize = false);
    // Runs the event loop until done() holds or timeoutMs pass; done() at the end.
    bool PumpUntil(const std::function<bool()>& done, int timeoutMs);

    XtAppContext app_ = nullptr;
    Display* display_ = nullptr;
    std::vector<Widget> shells_;  // destroyed before the application context
};
