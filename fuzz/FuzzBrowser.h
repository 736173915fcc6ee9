// The browser side of the harnesses that drive the plug-in's entries: the
// browser's function table with counted memory and recorded requests. Every
// request is checked to name a live instance (and a live stream), and may
// run an action inside the call, as a browser's own event handling does (a
// teardown of the instance, an early notification).
#pragma once

#include "NS_PDFX.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct BrowserRequest {
    enum Kind { GetURL, GetURLNotify, PostURL, RequestRead, ShowStatus } kind;
    NPP npp = nullptr;
    std::string url;     // the URL, or the status text
    std::string target;  // "(null)" for none
    void* notifyData = nullptr;
    NPStream* stream = nullptr;
    std::vector<std::pair<int32_t, uint32_t>> ranges;
    std::string postBuffer;
    bool postFile = false;
};

class FuzzBrowser {
public:
    FuzzBrowser();
    ~FuzzBrowser();
    static FuzzBrowser* current;

    Display* display = nullptr;
    XtAppContext appContext = nullptr;

    // Instances the browser made and has not destroyed, and streams it
    // delivers and has not ended: every request must name one of them.
    std::set<NPP> liveInstances;
    std::set<NPStream*> liveStreams;
    std::set<void*> blocks;  // NPN_MemAlloc blocks not yet freed
    // With TAVOFUZZ_TRACE_BLOCKS set, where each block was made; printed by
    // PrintBlocks for the ones not in `known`.
    std::map<void*, std::vector<void*>> origins;
    void PrintBlocks(const std::set<void*>& known) const;
    long allocsLeft = -1;    // allocations granted before they fail; -1 for all

    std::vector<BrowserRequest> requests;
    // Answers a request (its NPError), inside the call; unset answers 0.
    std::function<NPError(const BrowserRequest&)> onRequest;

    NPError Answer(const BrowserRequest& request);
};
