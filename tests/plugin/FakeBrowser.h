// The browser side of the plug-in's internal functions, for tests that call
// them without a host: fills the plug-in's copy of the browser table with
// counting memory functions and a recorded NPN_GetURL.
#pragma once

#include "NS_PDFX.h"

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

struct FakeBrowser {
    FakeBrowser();
    ~FakeBrowser();

    static FakeBrowser* current;

    XtAppContext appContext = nullptr;  // answered for NPNVxtAppContext
    Display* display = nullptr;         // answered for NPNVxDisplay
    long liveBlocks = 0;
    std::vector<std::string> urls;      // "url -> target"
};
