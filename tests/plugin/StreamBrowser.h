// Browser calls of the plug-in's stream code recorded for tests: range
// reads, fetches, posts and URL loads, on top of FakeBrowser's memory and
// values. Results can be scripted per call; the browser's minor version is
// set in the copied table.
#pragma once

#include "FakeBrowser.h"

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct StreamBrowser : FakeBrowser {
    explicit StreamBrowser(int minorVersion = 14);
    ~StreamBrowser();

    static StreamBrowser* current;

    using Ranges = std::vector<std::pair<int32, uint32>>;
    struct Fetch {
        std::string url;
        bool nullTarget = false;
        void* notifyData = nullptr;
    };
    struct Post {
        std::string url;
        std::string target;  // "(null)" for none
        std::string buffer;
        bool file = false;
        std::string body;  // the file's contents when the buffer names one
    };

    void SetMinorVersion(int minor);

    std::vector<std::pair<NPStream*, Ranges>> reads;
    std::deque<NPError> readResults;  // answered in turn; 0 once used up
    // Runs inside NPN_RequestRead (a teardown of the instance, say).
    std::function<void(NPStream* stream)> onRead;
    std::vector<Fetch> fetches;
    NPError fetchResult = NPERR_NO_ERROR;
    // Called inside NPN_GetURLNotify (an early notification, say).
    std::function<void(NPP, const char* url, void* notifyData)> onFetch;
    std::vector<Post> posts;
    NPError postResult = NPERR_NO_ERROR;
    // Runs inside NPN_PostURL (memory running out after it, say).
    std::function<void()> onPost;
    // Blocks allowed before NPN_MemAlloc fails; negative for no limit.
    long allocsLeft = -1;
};
