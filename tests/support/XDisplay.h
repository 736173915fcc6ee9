// The X display of the test run ($DISPLAY, one Xvfb shared by all tests).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

typedef struct _XDisplay Display;  // as Xlib declares it; include <X11/Xlib.h> to use it

// Opens $DISPLAY; closed on destruction.
class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Null when the display could not be opened; Error() then says why.
    Display* get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }
    const std::string& Error() const { return error_; }
    // The display name that was opened.
    const std::string& Name() const { return name_; }

private:
    Display* display_ = nullptr;
    std::string name_;
    std::string error_;
};

// Base fixture for tests that need the X server: SetUp opens the display or
// fails the test with a message that names the cause. A derived SetUp calls
// XDisplayTest::SetUp() first and returns when HasFatalFailure().
class XDisplayTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { x_.reset(); }
    Display* display() const { return x_ ? x_->get() : nullptr; }
    const std::string& displayName() const { return x_->Name(); }

private:
    std::unique_ptr<XDisplay> x_;
};
