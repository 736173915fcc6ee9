/*
 * Fills the plug-in's browser table with functions that count memory blocks, answer two Xt queries
 * and record loads. They reach the live object through `current`, so only one FakeBrowser can be
 * in use at a time.
 */
#include "FakeBrowser.h"

#include <cstdlib>
#include <cstring>

FakeBrowser* FakeBrowser::current = nullptr;

namespace {

void* MemAlloc(uint32 size)
{
    ++FakeBrowser::current->liveBlocks;
    // malloc(0) may return null, which would look like a failed allocation.
    return malloc(size ? size : 1);
}

void MemFree(void* block)
{
    if (block)
        --FakeBrowser::current->liveBlocks;
    free(block);
}

NPError GetValue(NPP, NPNVariable variable, void* value)
{
    FakeBrowser* browser = FakeBrowser::current;
    if (variable == NPNVxtAppContext && browser->appContext) {
        *static_cast<XtAppContext*>(value) = browser->appContext;
        return NPERR_NO_ERROR;
    }
    if (variable == NPNVxDisplay && browser->display) {
        *static_cast<Display**>(value) = browser->display;
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}

NPError GetURL(NPP, const char* url, const char* target)
{
    FakeBrowser::current->urls.push_back(std::string(url) + " -> " + (target ? target : "(null)"));
    return NPERR_NO_ERROR;
}

}  // namespace

FakeBrowser::FakeBrowser()
{
    current = this;
    memset(&gNetscapeFuncs, 0, sizeof gNetscapeFuncs);
    gNetscapeFuncs.size = sizeof gNetscapeFuncs;
    gNetscapeFuncs.version = 0x000e;
    gNetscapeFuncs.memalloc = MemAlloc;
    gNetscapeFuncs.memfree = MemFree;
    gNetscapeFuncs.getvalue = GetValue;
    gNetscapeFuncs.geturl = GetURL;
}

FakeBrowser::~FakeBrowser()
{
    // Entries left in the table would dereference `current`, which is null from here on.
    memset(&gNetscapeFuncs, 0, sizeof gNetscapeFuncs);
    current = nullptr;
}
