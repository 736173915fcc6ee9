/*
 * Plays the browser for the plug-in: the constructor puts these functions into gNetscapeFuncs and
 * the destructor clears the table again. They are plain functions, so they reach their object
 * through FuzzBrowser::current, which holds one browser at a time. The request functions check the
 * instance or stream against the live sets, copy the arguments into a BrowserRequest and pass it
 * to Answer, which logs it and lets the harness's onRequest pick the result.
 */
#include "FuzzBrowser.h"
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>

FuzzBrowser* FuzzBrowser::current = nullptr;

namespace {

FuzzBrowser& Browser()
{
    FUZZ_CHECK(FuzzBrowser::current, "a browser function was called with no browser");
    return *FuzzBrowser::current;
}

// Looks up the pointer without following it, so a stale npp can be tested. Nothing here fills
// liveInstances: the harness must insert an instance before requests for it are made.
void CheckInstance(NPP npp, const char* what)
{
    FUZZ_CHECK(Browser().liveInstances.count(npp), std::string(what) + " for an instance the browser has destroyed");
}

void* MemAlloc(uint32 size)
{
    FuzzBrowser& browser = Browser();
    // With allocsLeft at 2, two calls get blocks and later ones get null; a negative value is not
    // counted down, so it never runs out.
    if (browser.allocsLeft == 0)
        return nullptr;
    if (browser.allocsLeft > 0)
        --browser.allocsLeft;
    // malloc(0) may return null, which would look like a failed allocation; one byte gives a
    // distinct block to track.
    void* block = malloc(size ? size : 1);
    browser.blocks.insert(block);
    // Read once, at the first granted allocation, so setting the variable later has no effect.
    static const bool trace = getenv("TAVOFUZZ_TRACE_BLOCKS") != nullptr;
    if (trace) {
        std::vector<void*> frames(12);
        frames.resize(size_t(backtrace(frames.data(), int(frames.size()))));
        browser.origins[block] = frames;
    }
    return block;
}

void MemFree(void* block)
{
    if (!block)
        return;
    // erase returns 1 only for a block still in the set, so a second free or a foreign pointer
    // stops here and does not reach free.
    FUZZ_CHECK(Browser().blocks.erase(block) == 1, "NPN_MemFree of a block the browser did not hand out");
    Browser().origins.erase(block);
    free(block);
}

NPError GetValue(NPP, NPNVariable variable, void* value)
{
    FuzzBrowser& browser = Browser();
    if (variable == NPNVxDisplay && browser.display) {
        *static_cast<Display**>(value) = browser.display;
        return NPERR_NO_ERROR;
    }
    if (variable == NPNVxtAppContext && browser.appContext) {
        *static_cast<XtAppContext*>(value) = browser.appContext;
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}

const char* UserAgent(NPP)
{
    return "TavoFuzz/1.0";
}

BrowserRequest Request(BrowserRequest::Kind kind, NPP npp, const char* what, const char* url,
                       const char* target)
{
    CheckInstance(npp, what);
    BrowserRequest request;
    request.kind = kind;
    request.npp = npp;
    request.url = url ? url : "(null)";
    request.target = target ? target : "(null)";
    return request;
}

NPError GetURL(NPP npp, const char* url, const char* target)
{
    return Browser().Answer(Request(BrowserRequest::GetURL, npp, "NPN_GetURL", url, target));
}

NPError GetURLNotify(NPP npp, const char* url, const char* target, void* notifyData)
{
    BrowserRequest request = Request(BrowserRequest::GetURLNotify, npp, "NPN_GetURLNotify", url, target);
    request.notifyData = notifyData;
    return Browser().Answer(request);
}

NPError PostURL(NPP npp, const char* url, const char* target, uint32 len, const char* buf, NPBool file)
{
    BrowserRequest request = Request(BrowserRequest::PostURL, npp, "NPN_PostURL", url, target);
    // A null buf gives an empty body whatever len says.
    request.postBuffer.assign(buf ? buf : "", buf ? len : 0);
    request.postFile = file != 0;
    return Browser().Answer(request);
}

NPError RequestRead(NPStream* stream, NPByteRange* list)
{
    FUZZ_CHECK(Browser().liveStreams.count(stream), "NPN_RequestRead on a stream the browser has ended");
    BrowserRequest request;
    request.kind = BrowserRequest::RequestRead;
    request.stream = stream;
    size_t count = 0;
    for (NPByteRange* range = list; range; range = range->next) {
        // Stops a list that loops back on itself, which would otherwise grow ranges without end.
        FUZZ_CHECK(++count < 100000, "a range list that does not end");
        request.ranges.push_back({range->offset, range->length});
    }
    return Browser().Answer(request);
}

void ShowStatus(NPP npp, const char* message)
{
    Browser().Answer(Request(BrowserRequest::ShowStatus, npp, "NPN_Status", message, nullptr));
}

}  // namespace

FuzzBrowser::FuzzBrowser()
{
    current = this;
    memset(&gNetscapeFuncs, 0, sizeof gNetscapeFuncs);
    gNetscapeFuncs.size = sizeof gNetscapeFuncs;
    gNetscapeFuncs.version = 0x000e;
    gNetscapeFuncs.memalloc = MemAlloc;
    gNetscapeFuncs.memfree = MemFree;
    gNetscapeFuncs.getvalue = GetValue;
    gNetscapeFuncs.uagent = UserAgent;
    gNetscapeFuncs.geturl = GetURL;
    gNetscapeFuncs.geturlnotify = GetURLNotify;
    gNetscapeFuncs.posturl = PostURL;
    gNetscapeFuncs.requestread = RequestRead;
    gNetscapeFuncs.status = ShowStatus;
}

FuzzBrowser::~FuzzBrowser()
{
    memset(&gNetscapeFuncs, 0, sizeof gNetscapeFuncs);
    current = nullptr;
}

NPError FuzzBrowser::Answer(const BrowserRequest& request)
{
    // Logged before onRequest runs, so requests made from inside the handler come after this one.
    // The handler gets the caller's object, not the vector's element, which such nested requests
    // could move.
    requests.push_back(request);
    return onRequest ? onRequest(request) : NPERR_NO_ERROR;
}

void FuzzBrowser::PrintBlocks(const std::set<void*>& known) const
{
    for (void* block : blocks) {
        if (known.count(block))
            continue;
        fprintf(stderr, "block %p made at:\n", block);
        auto it = origins.find(block);
        if (it != origins.end())
            backtrace_symbols_fd(it->second.data(), int(it->second.size()), 2);
    }
}
