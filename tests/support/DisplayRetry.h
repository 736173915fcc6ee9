// Opening the one X server that all tests share can fail for a moment while
// many tests and their viewers connect at once: opens are retried for a few
// seconds before a test gives up.
#pragma once
#include <X11/Intrinsic.h>
#include <unistd.h>

inline constexpr int kDisplayRetries = 50;  // 100 ms apart

template <class Open>
auto OpenDisplayRetrying(Open open, int retries = kDisplayRetries) -> decltype(open())
{
    for (int attempt = 0;; ++attempt) {
        auto display = open();
        if (display || attempt >= retries)
            return display;
        usleep(100 * 1000);
    }
}

// Opens the display `name` ($DISPLAY when null) as above and makes it a
// display of `app` under appName and appClass; null when every attempt was
// refused. XtDestroyApplicationContext(app) closes it. Xlib makes the
// attempts: a refused XtOpenDisplay keeps a copy of the display name in the
// application context, which nothing frees.
inline Display* OpenXtDisplay(XtAppContext app, const char* name, const char* appName, const char* appClass,
                              int retries = kDisplayRetries)
{
    Display* display = OpenDisplayRetrying([&] { return XOpenDisplay(name); }, retries);
    if (display) {
        int argc = 0;
        XtDisplayInitialize(app, display, appName, appClass, nullptr, 0, &argc, nullptr);
    }
    return display;
}
