/*
 * Plays the browser's part for the plug-in tests. The constructor makes its object current and
 * points four entries of gNetscapeFuncs at the functions here, which find the object through that
 * pointer. The read, fetch and post functions log their arguments, run the test's hook if one is
 * set, then give the answer the test chose. One object may be in use at a time, and these
 * functions must not be called after its destructor.
 */
#include "StreamBrowser.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

StreamBrowser* StreamBrowser::current = nullptr;

namespace {

void* CountedAlloc(uint32 size)
{
    StreamBrowser* browser = StreamBrowser::current;
    // Zero refuses, a positive allowance is used up block by block, and a negative one is never
    // reduced, so -1 sets no limit.
    if (browser->allocsLeft == 0)
        return nullptr;
    if (browser->allocsLeft > 0)
        --browser->allocsLeft;
    ++browser->liveBlocks;
    return malloc(size ? size : 1);
}

NPError RequestRead(NPStream* stream, NPByteRange* list)
{
    StreamBrowser* browser = StreamBrowser::current;
    StreamBrowser::Ranges ranges;
    for (NPByteRange* range = list; range; range = range->next)
        ranges.emplace_back(range->offset, range->length);
    browser->reads.emplace_back(stream, ranges);
    if (browser->onRead)
        browser->onRead(stream);
    // Prepared answers are used in order; once they run out, reads succeed.
    if (browser->readResults.empty())
        return NPERR_NO_ERROR;
    NPError result = browser->readResults.front();
    browser->readResults.pop_front();
    return result;
}

NPError GetURLNotify(NPP npp, const char* url, const char* target, void* notifyData)
{
    StreamBrowser* browser = StreamBrowser::current;
    browser->fetches.push_back({url, target == nullptr, notifyData});
    if (browser->onFetch)
        browser->onFetch(npp, url, notifyData);
    return browser->fetchResult;
}

NPError PostURL(NPP, const char* url, const char* target, uint32 len, const char* buf, NPBool file)
{
    StreamBrowser* browser = StreamBrowser::current;
    StreamBrowser::Post post;
    post.url = url;
    post.target = target ? target : "(null)";
    post.buffer.assign(buf, len);
    post.file = file != 0;
    const std::string prefix = "file://";
    if (post.file && post.buffer.compare(0, prefix.size(), prefix) == 0) {
        std::ifstream in(post.buffer.substr(prefix.size()), std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        post.body = body.str();
    }
    browser->posts.push_back(post);
    if (browser->onPost)
        browser->onPost();
    return browser->postResult;
}

}  // namespace

StreamBrowser::StreamBrowser(int minorVersion)
{
    current = this;
    gNetscapeFuncs.memalloc = CountedAlloc;
    gNetscapeFuncs.requestread = RequestRead;
    gNetscapeFuncs.geturlnotify = GetURLNotify;
    gNetscapeFuncs.posturl = PostURL;
    SetMinorVersion(minorVersion);
}

StreamBrowser::~StreamBrowser()
{
    current = nullptr;
}

void StreamBrowser::SetMinorVersion(int minor)
{
    gNetscapeFuncs.version = static_cast<uint16>(minor & 0xFF);
}
