// Stream records, the viewer's fetches and posts, and its range requests,
// against a recording browser (no viewer: the instance has no PDFX
// instance, and nothing here sends to one).
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "NS_PDFXStreamsInternal.h"
#include "NSConvrt.h"
#include "Queue.h"
#include "StreamBrowser.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Ranges = StreamBrowser::Ranges;

// A failing stat counts as absence whatever its cause. Tests that expect a file to be gone copy
// its path first, because the record holding the path may be freed by then.
bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Gives each test an instance whose record hangs from npp_.pdata, and a browser that logs what it
// is asked. The helpers build records and requests through the plug-in's own functions. A test may
// free a record itself, but must first unlink it from the instance, since TearDown destroys
// whatever the instance still holds.
class StreamBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken from the browser's counted allocator, so liveBlocks is 1 once SetUp is done. Tests
        // that count blocks start from that figure.
        rec_ = static_cast<_t_PDFXInstanceClientData*>(NPN_MemAlloc(sizeof *rec_));
        ASSERT_NE(rec_, nullptr);
        memset(rec_, 0, sizeof *rec_);
        rec_->npp = &npp_;
        npp_.pdata = rec_;
    }

    void TearDown() override
    {
        // A test that has already torn the instance down leaves pdata null. Destroying rec_ again
        // would then release it twice.
        if (npp_.pdata)
            private_destroy(rec_, 1);
        // Catches a leaked block in tests that say nothing about memory themselves.
        EXPECT_EQ(browser_.liveBlocks, 0);
    }

    // The document's record on a browser stream of `end` bytes.
    _t_PDFXStreamClientData* Document(const std::string& url, uint32_t end = 5000,
                                      bool seekable = true)
    {
        _t_PDFXStreamClientData* stream = nullptr;
        EXPECT_EQ(newShimStream(rec_, "docstream", url.c_str(), url.size() + 1,
                                PDFXStreamModeDocument, &stream),
                  0);
        if (!stream)
            return nullptr;
        npStream_.end = end;
        npStream_.url = url.c_str();
        npStream_.pdata = stream;
        // Record and browser stream point at each other. There is a single npStream_, so a second
        // Document call in the same test takes it over from the first record. Loops therefore set
        // docStream to null and free the old record before making another.
        stream->npStream = &npStream_;
        stream->seekable = seekable ? 1 : 0;
        rec_->docStream = stream;
        return stream;
    }

    // A list as subsystem 2 hands it over: records of one block.
    static std::vector<_t_PDFXRange> List(const Ranges& ranges)
    {
        // Sized in full before linking, because growing the vector would move the records and
        // leave the next pointers dangling. Returning it keeps the same block, so the links stay
        // good in the caller.
        std::vector<_t_PDFXRange> list(ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i)
            list[i] = {ranges[i].first, ranges[i].second, i + 1 < ranges.size() ? &list[i + 1] : nullptr};
        return list;
    }

    // Ranges of `step` bytes with gaps as wide between them: a count of 3 gives {0,10}, {20,10},
    // {40,10}. No two touch, so each stays distinct when recorded. A count of 250 ends at byte
    // 4989.
    static Ranges Numbered(int count, int32_t step = 10)
    {
        Ranges ranges;
        for (int i = 0; i < count; ++i)
            ranges.emplace_back(i * step * 2, step);
        return ranges;
    }

    // The list dies when this returns, so a range the plug-in keeps for later has to be its own
    // copy. No ranges means a null list.
    int32_t Request(_t_PDFXStreamClientData* stream, const Ranges& ranges)
    {
        std::vector<_t_PDFXRange> list = List(ranges);
        return shimReqRange(stream, list.empty() ? nullptr : list.data());
    }

    // True when the offset lies in a range recorded as requested, whether or not it was ever sent
    // to the browser. The bounds found are dropped.
    bool Requested(_t_PDFXStreamClientData* stream, long offset)
    {
        long start = 0, length = 0;
        return MapOffsetToRequestedRange(stream, offset, &start, &length) != 0;
    }

    // The number of ranges in each read, in sending order; 250 ranges sent in batches give 100,
    // 100, 50.
    std::vector<size_t> ReadSizes() const
    {
        std::vector<size_t> sizes;
        for (const auto& read : browser_.reads)
            sizes.push_back(read.second.size());
        return sizes;
    }

    // A post stream the viewer opened, with bytes written at offset 0.
    _t_PDFXStreamClientData* Post(const std::string& url, const std::string& bytes = "")
    {
        _t_PDFXStreamClientData* stream = nullptr;
        EXPECT_EQ(shimOpenStream(rec_, const_cast<char*>("form"), const_cast<char*>(url.c_str()),
                                 static_cast<long>(url.size() + 1), PDFXStreamModePost, &stream),
                  0);
        // With no bytes nothing is pushed at all, which leaves an open post whose file is still
        // empty.
        if (stream && !bytes.empty()) {
            EXPECT_EQ(shimStreamPushData(stream, const_cast<char*>(bytes.data()), 0, bytes.size()),
                      static_cast<long>(bytes.size()));
        }
        return stream;
    }

    // Hands back the shim's answer unchecked, since several tests expect a refusal: 1 for a failed
    // fetch, 2 when the notify record cannot be made.
    int32_t Fetch(const std::string& url, _t_PDFXStreamClientData** stream)
    {
        return shimOpenStream(rec_, const_cast<char*>("fetch"), const_cast<char*>(url.c_str()),
                              static_cast<long>(url.size() + 1), PDFXStreamModeDocument, stream);
    }

    // Compares pointers, not URLs, so another record with the same URL does not count. A null head
    // is an empty list.
    static bool Listed(_t_PDFXStreamClientData* head, _t_PDFXStreamClientData* stream)
    {
        for (; head; head = head->next) {
            if (head == stream)
                return true;
        }
        return false;
    }

    // Minor version 10 lets range lists go straight to the browser; tests of held-back lists raise
    // it to 11. SetUp already allocates through this object, so it has to exist before then.
    StreamBrowser browser_{10};
    NPP_t npp_{};
    NPStream npStream_{};
    _t_PDFXInstanceClientData* rec_ = nullptr;
};

// ---- Records ----

TEST_F(StreamBridgeTest, RecordNeedsAURLOfSomeLength)
{
    // Starts out non-null so that the check for null below proves the failing call cleared it. The
    // pointer is never followed.
    _t_PDFXStreamClientData* stream = reinterpret_cast<_t_PDFXStreamClientData*>(this);
    EXPECT_EQ(newShimStream(rec_, "x", "http://a/", 0, PDFXStreamModeDocument, &stream), 0x40000001);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(newShimStream(nullptr, "x", "http://a/", 10, PDFXStreamModeDocument, &stream),
              0x40000001);
    EXPECT_EQ(newShimStream(rec_, "x", nullptr, 10, PDFXStreamModeDocument, &stream), 0x40000001);
}

TEST_F(StreamBridgeTest, NullOwnerNameIsTaken)
{
    _t_PDFXStreamClientData* stream = nullptr;
    ASSERT_EQ(newShimStream(rec_, nullptr, "http://a/", 10, PDFXStreamModeFile, &stream), 0);
    EXPECT_EQ(stream->ownerName, nullptr);
    EXPECT_EQ(stream->owner, rec_);
    EXPECT_EQ(stream->mode, PDFXStreamModeFile);
    EXPECT_EQ(stream->urlLength, 10u);
    freeShimStream(stream);
}

TEST_F(StreamBridgeTest, RecordWithoutMemoryLeavesNothingBehind)
{
    // A record takes three blocks, so allowances of 0, 1 and 2 make the first, the second and the
    // third allocation fail in turn. The blocks obtained before the failure must be given back.
    for (long allowed = 0; allowed < 3; ++allowed) {
        browser_.allocsLeft = allowed;
        _t_PDFXStreamClientData* stream = nullptr;
        EXPECT_EQ(newShimStream(rec_, "owner", "http://a/", 10, PDFXStreamModeDocument, &stream),
                  0x40000002)
            << allowed;
        EXPECT_EQ(stream, nullptr);
    }
    browser_.allocsLeft = -1;
    EXPECT_EQ(browser_.liveBlocks, 1);  // the instance record
}

// The array holds 9 bytes with no zero after them, and urlLength stays 9. The lookup passes a
// terminated string and must still match without reading past the record's copy.
TEST_F(StreamBridgeTest, URLBytesWithoutATerminatorAreComparedSafely)
{
    const char bytes[] = {'h', 't', 't', 'p', ':', '/', '/', 'a', '/'};
    _t_PDFXStreamClientData* stream = nullptr;
    ASSERT_EQ(newShimStream(rec_, "o", bytes, sizeof bytes, PDFXStreamModeDocument, &stream), 0);
    EXPECT_EQ(stream->urlLength, sizeof bytes);
    AddToList(&rec_->streamList, stream);
    EXPECT_EQ(LocateStream(rec_, "http://a/"), stream);
}

// Three records share one URL. The listed one added first wins, and the document's own record is
// the answer once neither of the others is listed.
TEST_F(StreamBridgeTest, LocateStreamPrefersTheFirstListedRecord)
{
    const std::string url = "http://host/doc.pdf";
    _t_PDFXStreamClientData* doc = Document(url);
    rec_->docURL = CopyStreamBytes(url.c_str(), url.size());
    _t_PDFXStreamClientData* first = nullptr;
    _t_PDFXStreamClientData* second = nullptr;
    ASSERT_EQ(newShimStream(rec_, "a", url.c_str(), url.size() + 1, PDFXStreamModeFile, &first), 0);
    ASSERT_EQ(newShimStream(rec_, "b", url.c_str(), url.size() + 1, PDFXStreamModeFile, &second), 0);
    AddToList(&rec_->streamList, first);
    AddToList(&rec_->streamList, second);
    EXPECT_EQ(LocateStream(rec_, url.c_str()), first);
    // The match is exact in case, even in the host part.
    EXPECT_EQ(LocateStream(rec_, "http://HOST/doc.pdf"), nullptr);
    EXPECT_EQ(LocateStream(nullptr, url.c_str()), nullptr);
    // Unlinked before being freed, or the list would lead the lookup below and TearDown into freed
    // records.
    RemoveFromList(&rec_->streamList, first);
    RemoveFromList(&rec_->streamList, second);
    EXPECT_EQ(LocateStream(rec_, url.c_str()), doc);
    freeShimStream(first);
    freeShimStream(second);
}

TEST_F(StreamBridgeTest, ValidRecordHasOwnerAndBothStreams)
{
    _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf");
    EXPECT_EQ(isValidShimStream(doc), 0);  // no viewer stream
    // Any non-null pointer will do here, as the check is for presence. It is cleared again below
    // so that nothing at tear-down takes the fixture for a viewer stream.
    doc->pdfxStream = reinterpret_cast<_t_PDFXStream*>(this);
    EXPECT_EQ(isValidShimStream(doc), 1);
    doc->pdfxStream = nullptr;
    EXPECT_EQ(isValidShimStream(nullptr), 0);
}

// ---- Posts ----

TEST_F(StreamBridgeTest, PushesInAnyOrderSizeThePost)
{
    _t_PDFXStreamClientData* post = Post("http://host/submit");
    ASSERT_NE(post, nullptr);
    ASSERT_NE(post->tempPath, nullptr);
    std::string ten(10, 'x');
    std::string five(5, 'y');
    EXPECT_EQ(shimStreamPushData(post, &ten[0], 100, 10), 10);
    EXPECT_EQ(shimStreamPushData(post, &five[0], 0, 5), 5);
    // The size is the furthest end written, 100 + 10 = 110, not the 15 bytes pushed. The later
    // push at offset 0 does not lower it.
    EXPECT_EQ(post->tempSize, 110);
    // An open post is not in streamList yet; its close puts it there.
    EXPECT_FALSE(Listed(rec_->streamList, post));
}

TEST_F(StreamBridgeTest, PushesNeedAnOpenPost)
{
    char byte = 'a';
    EXPECT_EQ(shimStreamPushData(nullptr, &byte, 0, 1), 0x40000003);
    EXPECT_EQ(shimStreamClose(nullptr, 0), 0x40000003);
    _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf");
    EXPECT_EQ(shimStreamPushData(doc, &byte, 0, 1), 0x40000003);  // no file
    _t_PDFXStreamClientData* post = Post("http://host/submit");
    // Leaves an open file on a record that is no longer a post. The push then reports 0 bytes
    // taken instead of an error, and the close succeeds without sending anything.
    post->mode = PDFXStreamModeDocument;
    EXPECT_EQ(shimStreamPushData(post, &byte, 0, 1), 0);
    EXPECT_EQ(shimStreamClose(post, 0), 0);
    EXPECT_TRUE(browser_.posts.empty());
}

TEST_F(StreamBridgeTest, PostGoesToTheWindowUnlessTheURLHasAFragment)
{
    struct Case {
        std::string url;
        std::string target;
    };
    const Case cases[] = {
        {"http://host/submit", "_current"},
        {"http://host/submit#reply", "(null)"},
        {"http://host/a#", "(null)"},
    };
    for (const Case& c : cases) {
        browser_.posts.clear();
        _t_PDFXStreamClientData* post = Post(c.url, "field=value");
        ASSERT_NE(post, nullptr);
        // Copied while the post is open, so the comparison below does not depend on what the close
        // does to the record.
        const std::string path = post->tempPath;
        EXPECT_EQ(shimStreamClose(post, 0), 0);
        ASSERT_EQ(browser_.posts.size(), 1u) << c.url;
        const StreamBrowser::Post& sent = browser_.posts[0];
        EXPECT_EQ(sent.url, c.url);
        EXPECT_EQ(sent.target, c.target) << c.url;
        EXPECT_TRUE(sent.file);
        EXPECT_EQ(sent.buffer, "file:///" + path);
        EXPECT_EQ(sent.body, "field=value");
        // A post the browser accepts moves to streamList and its file is closed, so the instance
        // can still find and release the record later.
        EXPECT_TRUE(Listed(rec_->streamList, post)) << c.url;
        EXPECT_EQ(post->tempFile, nullptr);
    }
}

// The close answers 0 just as for a post that was sent, so the browser's log is what shows the
// difference. The record is listed even so, and TearDown must find it there to free it.
TEST_F(StreamBridgeTest, EmptyPostIsListedWithoutBeingSent)
{
    _t_PDFXStreamClientData* post = Post("http://host/submit");
    EXPECT_EQ(shimStreamClose(post, 0), 0);
    EXPECT_TRUE(browser_.posts.empty());
    EXPECT_TRUE(Listed(rec_->streamList, post));
}

TEST_F(StreamBridgeTest, PostsThatGoNowhereAreReleasedAtTheirClose)
{
    struct Case {
        const char* what;
        long reason;
        NPError postResult;
        long allocs;  // allowed at the close; -1 for no limit
        size_t posted;
    };
    const Case cases[] = {
        {"closed with a reason", 2, NPERR_NO_ERROR, -1, 0},
        {"refused by the browser", 0, NPERR_GENERIC_ERROR, -1, 1},
        {"no memory for the file URL", 0, NPERR_NO_ERROR, 0, 0},
    };
    for (const Case& c : cases) {
        browser_.posts.clear();
        // Counted before the post is opened, so a return to this figure shows that the record and
        // its strings have gone.
        const long before = browser_.liveBlocks;
        _t_PDFXStreamClientData* post = Post("http://host/submit", "data");
        ASSERT_NE(post, nullptr);
        const std::string path = post->tempPath;
        browser_.postResult = c.postResult;
        // The limit starts after the post is open. An allowance of 0 therefore fails the first
        // allocation made by the close, before the browser is called.
        browser_.allocsLeft = c.allocs;
        // The close answers 0 in all three cases, so the viewer does not learn of the failure from
        // this value.
        EXPECT_EQ(shimStreamClose(post, c.reason), 0) << c.what;
        browser_.allocsLeft = -1;
        browser_.postResult = NPERR_NO_ERROR;
        // The refused case counts one post, because the browser logs the call before answering.
        EXPECT_EQ(browser_.posts.size(), c.posted) << c.what;
        EXPECT_EQ(rec_->streamList, nullptr) << c.what;
        EXPECT_EQ(rec_->heldStreams, nullptr) << c.what;
        EXPECT_EQ(browser_.liveBlocks, before) << c.what;
        EXPECT_FALSE(FileExists(path)) << c.what;
    }
}

// Running out of memory must leave the record usable: the same post succeeds on a second call. A
// direct call shows the NPError, which shimStreamClose does not pass on.
TEST_F(StreamBridgeTest, PostWithoutMemoryFailsCleanly)
{
    _t_PDFXStreamClientData* post = Post("http://host/submit", "data");
    browser_.allocsLeft = 0;
    EXPECT_EQ(PostTheData(post, "_current"), NPERR_OUT_OF_MEMORY_ERROR);
    browser_.allocsLeft = -1;
    EXPECT_TRUE(browser_.posts.empty());
    EXPECT_EQ(PostTheData(post, "_current"), 0);  // posted once memory is back
    EXPECT_EQ(browser_.posts.size(), 1u);
}

TEST_F(StreamBridgeTest, PostNeedsAPostRecord)
{
    _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf");
    EXPECT_EQ(PostTheData(nullptr, nullptr), 0x40000003);
    EXPECT_EQ(PostTheData(doc, nullptr), 0x40000003);
}

// A post not yet closed is in heldStreams and not in streamList, so destroying the instance has to
// go through that list too, or the temporary file would stay on disk. After the destroy, post is a
// dead pointer and only the copied path is used.
TEST_F(StreamBridgeTest, PostStillBeingWrittenGoesWithTheInstance)
{
    _t_PDFXStreamClientData* post = Post("http://host/submit", "data");
    const std::string path = post->tempPath;
    EXPECT_EQ(rec_->heldStreams, post);
    private_destroy(rec_, 1);
    EXPECT_FALSE(FileExists(path));
}

// ---- Fetches ----

TEST_F(StreamBridgeTest, FetchIsListedAndFollowedByItsNotifyRecord)
{
    _t_PDFXStreamClientData* stream = nullptr;
    ASSERT_EQ(Fetch("http://host/aux.pdf", &stream), 0);
    ASSERT_EQ(browser_.fetches.size(), 1u);
    EXPECT_EQ(browser_.fetches[0].url, "http://host/aux.pdf");
    EXPECT_TRUE(browser_.fetches[0].nullTarget);
    // The browser carries this pointer and returns it with the notification. It is the same record
    // the stream holds, and each points at the other.
    auto* notify = static_cast<URLNotifyClientData*>(browser_.fetches[0].notifyData);
    ASSERT_EQ(notify, stream->notifyData);
    EXPECT_EQ(notify->stream, stream);
    EXPECT_STREQ(notify->ownerName, "fetch");
    EXPECT_TRUE(Listed(rec_->streamList, stream));
    EXPECT_EQ(stream->inGetURLNotify, 0);
    // The fetch ends well after the record went: the notify record is freed.
    RemoveFromList(&rec_->streamList, stream);
    // Freeing the stream clears the notify record's link to it, so a late notification cannot
    // reach freed memory. The notify record itself must survive, because the browser still has its
    // address.
    freeShimStream(stream);
    EXPECT_EQ(notify->stream, nullptr);
    const long before = browser_.liveBlocks;
    NPP_URLNotify(&npp_, "http://host/aux.pdf", NPRES_DONE, notify);
    // The stream's own blocks went before the count was taken, so these three belong to the notify
    // side.
    EXPECT_EQ(browser_.liveBlocks, before - 3);
}

TEST_F(StreamBridgeTest, FetchThatFailsAtOnceIsRefused)
{
    struct Case {
        const char* what;
        NPError result;
        bool notifyInside;
        NPReason reason;
        int32_t answer;
    };
    // A fetch succeeds when the browser accepts the call and no failure was notified during it.
    // Either failing sign is enough for an answer of 1, and both together still release the notify
    // record just once.
    const Case cases[] = {
        {"refused", NPERR_GENERIC_ERROR, false, NPRES_DONE, 1},
        {"failed inside the call", NPERR_NO_ERROR, true, NPRES_NETWORK_ERR, 1},
        {"refused after a notice", NPERR_INVALID_URL, true, NPRES_NETWORK_ERR, 1},
        {"done inside the call", NPERR_NO_ERROR, true, NPRES_DONE, 0},
    };
    for (const Case& c : cases) {
        const long before = browser_.liveBlocks;
        browser_.fetchResult = c.result;
        // Drops the hook left by the previous pass, which refers to that pass's case and must not
        // run again.
        browser_.onFetch = nullptr;
        if (c.notifyInside) {
            browser_.onFetch = [&c](NPP npp, const char* url, void* data) {
                NPP_URLNotify(npp, url, c.reason, data);
            };
        }
        _t_PDFXStreamClientData* stream = nullptr;
        EXPECT_EQ(Fetch("http://host/aux.pdf", &stream), c.answer) << c.what;
        if (c.answer == 0) {
            ASSERT_NE(stream, nullptr);
            // The notification came inside the call and already released the notify record, so the
            // stream must not keep a pointer to it.
            EXPECT_EQ(stream->notifyData, nullptr) << c.what;
            RemoveFromList(&rec_->streamList, stream);
            freeShimStream(stream);
        } else {
            EXPECT_EQ(stream, nullptr) << c.what;
            EXPECT_EQ(rec_->streamList, nullptr) << c.what;
        }
        EXPECT_EQ(browser_.liveBlocks, before) << c.what;
    }
}

TEST_F(StreamBridgeTest, FetchDuringWhichTheBrowserTearsTheInstanceDownLeavesNothing)
{
    // The browser destroys the instance inside the call, and refuses the
    // fetch or takes it: a refused fetch's notify record is the plug-in's
    // to release, a taken one comes back with its notification.
    for (NPError result : {NPERR_GENERIC_ERROR, NPERR_NO_ERROR}) {
        SCOPED_TRACE(result);
        // The first pass destroyed the instance, so the second needs a fresh record.
        if (!npp_.pdata)
            SetUp();
        browser_.fetchResult = result;
        browser_.onFetch = [](NPP npp, const char*, void*) { NPP_Destroy(npp, nullptr); };
        _t_PDFXStreamClientData* stream = nullptr;
        // Answers 1 even when the browser took the fetch, since the instance the stream would
        // belong to is gone. The caller gets no stream either way.
        EXPECT_EQ(Fetch("http://host/aux.pdf", &stream), 1);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(npp_.pdata, nullptr);
        browser_.onFetch = nullptr;
        // Just the accepted fetch is notified. Sending a notification for the refused one would
        // hand back a record already freed. With pdata null, NPP_URLNotify must still release the
        // notify record.
        if (result == NPERR_NO_ERROR) {
            ASSERT_FALSE(browser_.fetches.empty());
            NPP_URLNotify(&npp_, "http://host/aux.pdf", NPRES_USER_BREAK, browser_.fetches.back().notifyData);
        }
        // Zero rather than one, because the instance record has gone too.
        EXPECT_EQ(browser_.liveBlocks, 0);
    }
}

TEST_F(StreamBridgeTest, FetchWithoutANotifyRecordAnswersTwo)
{
    _t_PDFXStreamClientData* stream = nullptr;
    browser_.allocsLeft = 3;  // the record and its two copies; no notify record
    EXPECT_EQ(Fetch("http://host/aux.pdf", &stream), 2);
    browser_.allocsLeft = -1;
    EXPECT_EQ(stream, nullptr);
    // Nothing reached the browser, so no notification will ever come to clean up. The three blocks
    // obtained must be released by the failing call, or the count in TearDown is off.
    EXPECT_TRUE(browser_.fetches.empty());
}

TEST_F(StreamBridgeTest, FailedFetchIsReportedOnce)
{
    _t_PDFXStreamClientData* stream = nullptr;
    ASSERT_EQ(Fetch("http://host/aux.pdf", &stream), 0);
    URLNotifyClientData* notify = stream->notifyData;
    // No viewer here: the report fails, but counts as made.
    EXPECT_NE(SendGetURLNotifyErrorNotificationIfNeeded(rec_, notify), 0);
    EXPECT_EQ(notify->sent, 1);
    // The sent flag alone decides: the first call set it despite failing, so this one answers 0
    // without a further attempt.
    EXPECT_EQ(SendGetURLNotifyErrorNotificationIfNeeded(rec_, notify), 0);
    // The browser's own failure notice arrives after the report was made. It still has to release
    // the notify record and cut the stream loose from it.
    NPP_URLNotify(&npp_, "http://host/aux.pdf", NPRES_NETWORK_ERR, notify);
    EXPECT_EQ(stream->notifyData, nullptr);
}

// ---- Range requests ----

TEST_F(StreamBridgeTest, LongListsGoOutInBatchesOfAHundred)
{
    struct Case {
        int count;
        std::vector<size_t> batches;
    };
    // Exact multiples matter here: 200 gives two batches and 100 gives one, with no empty read at
    // the end.
    const Case cases[] = {
        {250, {100, 100, 50}},
        {200, {100, 100}},
        {150, {100, 50}},
        {100, {100}},
    };
    for (const Case& c : cases) {
        browser_.reads.clear();
        _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf", 100000);
        const Ranges ranges = Numbered(c.count);
        EXPECT_EQ(Request(doc, ranges), 0) << c.count;
        EXPECT_EQ(ReadSizes(), c.batches) << c.count;
        // Joining the batches back together shows that no range is lost, repeated or reordered
        // where one batch ends and the next begins.
        Ranges sent;
        for (const auto& read : browser_.reads)
            sent.insert(sent.end(), read.second.begin(), read.second.end());
        EXPECT_EQ(sent, ranges) << c.count;
        EXPECT_EQ(doc->pendingRanges, c.count);
        // Tests the last byte of each range, such as 29 for {20,10}, so a range recorded one byte
        // short would fail.
        for (const auto& range : ranges)
            EXPECT_TRUE(Requested(doc, range.first + range.second - 1)) << range.first;
        EXPECT_EQ(doc->linearDone, 1);
        EXPECT_EQ(doc->readsIssued, 1);
        rec_->docStream = nullptr;
        freeShimStream(doc);
    }
}

TEST_F(StreamBridgeTest, RefusedBatchIsSentOnceMore)
{
    struct Case {
        std::deque<NPError> results;
        int32_t answer;
    };
    const Case cases[] = {
        {{NPERR_GENERIC_ERROR, NPERR_GENERIC_ERROR}, 1},
        {{NPERR_GENERIC_ERROR, NPERR_NO_ERROR}, 0},
    };
    for (const Case& c : cases) {
        browser_.reads.clear();
        browser_.readResults = c.results;
        _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf", 100000);
        doc->readsCleared = 1;
        const Ranges ranges = Numbered(250);
        EXPECT_EQ(Request(doc, ranges), c.answer);
        // In both cases the log holds the first 100 ranges twice and none of the 150 after them.
        // pendingRanges counts both sendings, hence 200.
        ASSERT_EQ(ReadSizes(), (std::vector<size_t>{100, 100}));
        EXPECT_EQ(browser_.reads[1].second, browser_.reads[0].second);
        EXPECT_EQ(browser_.reads[0].second.front(), ranges.front());
        // The cleared mark is lifted when the request succeeds and stays when it fails.
        EXPECT_EQ(doc->readsCleared, c.answer == 0 ? 0 : 1);
        EXPECT_EQ(doc->pendingRanges, 200);
        rec_->docStream = nullptr;
        freeShimStream(doc);
    }
}

TEST_F(StreamBridgeTest, BatchesLeaveTheViewersListAsItWas)
{
    _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf", 100000);
    std::vector<_t_PDFXRange> list = List(Numbered(250));
    // The first batch goes out, the second is refused twice, and the request ends there with 1.
    browser_.readResults = {NPERR_NO_ERROR, NPERR_GENERIC_ERROR, NPERR_GENERIC_ERROR};
    EXPECT_EQ(shimReqRange(doc, list.data()), 1);
    // The browser follows next until null and sees 100 records a batch, so the chain has to end at
    // each seam during the call. The links at 99 and 199 are the ones at risk, above all on the
    // failing path.
    for (size_t i = 0; i + 1 < list.size(); ++i)
        EXPECT_EQ(list[i].next, &list[i + 1]) << i;
    EXPECT_EQ(list.back().next, nullptr);
}

TEST_F(StreamBridgeTest, LoneRangeIsAskedForInTwoHalves)
{
    struct Case {
        std::pair<int32, uint32> range;
        uint32_t end;
        Ranges sent;
    };
    // Ten bytes at 1000 go as 5 and 5. The very short ranges are not cut: 2 bytes at 1000 are sent
    // twice, and 1 byte at 0 is followed by the byte after it. When the browser stream's end is 0,
    // the range goes out alone and as given.
    const Case cases[] = {
        {{1000, 10}, 5000, {{1000, 5}, {1005, 5}}},
        {{1000, 2}, 5000, {{1000, 2}, {1000, 2}}},
        {{0, 1}, 5000, {{0, 1}, {1, 1}}},
        {{1000, 10}, 0, {{1000, 10}}},
    };
    for (const Case& c : cases) {
        browser_.reads.clear();
        _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf", c.end);
        EXPECT_EQ(Request(doc, {c.range}), 0);
        ASSERT_EQ(browser_.reads.size(), 1u);
        EXPECT_EQ(browser_.reads[0].second, c.sent) << c.range.first << "," << c.range.second;
        // Counts the ranges sent, so one range asked for can leave two pending.
        EXPECT_EQ(doc->pendingRanges, static_cast<int32_t>(c.sent.size()));
        rec_->docStream = nullptr;
        freeShimStream(doc);
    }
}

TEST_F(StreamBridgeTest, LocalFileRangesGoOneAtATime)
{
    browser_.SetMinorVersion(11);  // would hold lists back
    // The scheme is recognised in capitals and with a single slash. Local ranges are neither
    // halved nor counted as pending.
    _t_PDFXStreamClientData* doc = Document("FILE:/tmp/doc.pdf", 5000);
    const Ranges ranges = {{0, 10}, {100, 10}, {4000, 1000}};
    EXPECT_EQ(Request(doc, ranges), 0);
    ASSERT_EQ(browser_.reads.size(), 3u);
    for (size_t i = 0; i < ranges.size(); ++i)
        EXPECT_EQ(browser_.reads[i].second, Ranges{ranges[i]});
    EXPECT_EQ(doc->pendingRanges, 0);
    EXPECT_EQ(doc->deferredReads, nullptr);
}

// Two reads show both that the third range is not tried and that the refused one is not repeated,
// unlike a refused batch for a remote document.
TEST_F(StreamBridgeTest, LocalFileReadsStopAtTheFirstRefusal)
{
    _t_PDFXStreamClientData* doc = Document("file:///tmp/doc.pdf", 5000);
    doc->ignoreReadRequests = 1;  // local reads go out all the same
    browser_.readResults = {NPERR_NO_ERROR, NPERR_GENERIC_ERROR};
    EXPECT_EQ(Request(doc, {{0, 10}, {100, 10}, {200, 10}}), 1);
    EXPECT_EQ(browser_.reads.size(), 2u);
}

TEST_F(StreamBridgeTest, NewerBrowsersGetListsOnlyAfterRequestedData)
{
    browser_.SetMinorVersion(11);
    _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf", 5000);
    EXPECT_EQ(Request(doc, {{1000, 10}}), 0);
    EXPECT_EQ(Request(doc, {{0, 10}, {20, 10}}), 0);
    EXPECT_TRUE(browser_.reads.empty());
    EXPECT_EQ(doc->pendingRanges, 0);
    ASSERT_NE(doc->deferredReads, nullptr);
    ASSERT_EQ(GetQueueLength(doc->deferredReads), 2u);
    std::vector<Ranges> queued;
    // Each request is held as a list of its own, in order of arrival. The lone range was already
    // halved before it was queued. The callers' lists are gone by now, so these have to be copies.
    for (ValueQueueNode* node = doc->deferredReads->head; node; node = node->next) {
        Ranges pairs;
        for (auto* r = static_cast<_t_PDFXRange*>(node->value); r; r = r->next)
            pairs.emplace_back(r->offset, r->length);
        queued.push_back(pairs);
    }
    EXPECT_EQ(queued, (std::vector<Ranges>{{{1000, 5}, {1005, 5}}, {{0, 10}, {20, 10}}}));
    // Recorded as requested although still held back; 1009 is the last byte of the second half.
    EXPECT_TRUE(Requested(doc, 1009));

    doc->rangeDataArrived = 1;  // as the first requested data does
    EXPECT_EQ(Request(doc, {{0, 10}, {20, 10}}), 0);
    // One read: the new list goes straight out, and the two held lists are not sent along with it.
    EXPECT_EQ(browser_.reads.size(), 1u);
}

TEST_F(StreamBridgeTest, ListThatCannotBeHeldBackFails)
{
    browser_.SetMinorVersion(11);
    // No queue; no first copy; no second copy; no queue node.
    for (long allowed = 0; allowed < 4; ++allowed) {
        _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf", 5000);
        doc->readsCleared = 1;
        browser_.allocsLeft = allowed;
        std::vector<_t_PDFXRange> list = List({{0, 10}, {20, 10}});
        // Called directly because shimReqRange turns this error into a plain 1, as the second call
        // shows.
        EXPECT_EQ(DoTheReads(doc, list.data()), NPERR_OUT_OF_MEMORY_ERROR) << allowed;
        browser_.allocsLeft = 0;
        EXPECT_EQ(shimReqRange(doc, list.data()), 1) << allowed;
        browser_.allocsLeft = -1;
        EXPECT_EQ(doc->readsCleared, 1);
        EXPECT_TRUE(browser_.reads.empty());
        rec_->docStream = nullptr;
        freeShimStream(doc);
    }
}

// Answers 0 as if the ranges had gone out, and sets readsIssued, yet pendingRanges stays 0 because
// the browser owes nothing.
TEST_F(StreamBridgeTest, IgnoredReadsAreRecordedButNotSent)
{
    _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf", 5000);
    doc->ignoreReadRequests = 1;
    EXPECT_EQ(Request(doc, {{0, 10}, {20, 10}}), 0);
    EXPECT_TRUE(browser_.reads.empty());
    EXPECT_TRUE(Requested(doc, 25));
    EXPECT_EQ(doc->pendingRanges, 0);
    EXPECT_EQ(doc->readsIssued, 1);
}

TEST_F(StreamBridgeTest, StreamThatIsNotSeekableTakesNothing)
{
    _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf", 5000, false);
    doc->readsCleared = 1;
    // Also answers 0, but unlike ignored reads it records no range and leaves readsIssued at 0.
    // The cleared mark is lifted all the same.
    EXPECT_EQ(Request(doc, Numbered(150)), 0);
    EXPECT_TRUE(browser_.reads.empty());
    EXPECT_FALSE(Requested(doc, 0));
    EXPECT_EQ(doc->readsCleared, 0);
    EXPECT_EQ(doc->readsIssued, 0);
}

TEST_F(StreamBridgeTest, StreamWithoutBrowserStreamStillRecords)
{
    _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf", 5000);
    doc->npStream = nullptr;
    doc->readsCleared = 1;
    // The ranges are recorded before the missing browser stream makes the request fail, so they
    // can be looked up in spite of the answer 1.
    EXPECT_EQ(Request(doc, {{0, 10}, {20, 10}}), 1);
    EXPECT_TRUE(Requested(doc, 20));
    EXPECT_EQ(doc->readsCleared, 1);
    EXPECT_EQ(doc->readsIssued, 0);
    EXPECT_EQ(shimReqRange(nullptr, nullptr), 1);
}

TEST_F(StreamBridgeTest, FirstClearKeepsTheRequestsAsCancelled)
{
    _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf", 5000);
    EXPECT_EQ(Request(doc, {{100, 10}, {300, 10}}), 0);
    EXPECT_EQ(shimClearOutstandingReadRanges(doc), 0);
    EXPECT_EQ(doc->readsCleared, 1);
    // The set moves from requested to cancelled, so the same offset is now found through the other
    // lookup, with the bounds of its whole range.
    EXPECT_FALSE(Requested(doc, 105));
    long start = 0, length = 0;
    EXPECT_EQ(MapOffsetToFirstCanceledRange(doc, 105, &start, &length), 1);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(length, 10);

    // The next request makes a new set; a second clear empties it and keeps
    // the first-cancelled one.
    EXPECT_EQ(Request(doc, {{500, 10}}), 0);
    EXPECT_EQ(doc->readsCleared, 0);
    EXPECT_TRUE(Requested(doc, 505));
    EXPECT_EQ(shimClearOutstandingReadRanges(doc), 0);
    EXPECT_FALSE(Requested(doc, 505));
    // 305 lies in {300,10} of the first set and is still found. 505 belongs to the second set,
    // which was emptied and not added to the cancelled ones.
    EXPECT_EQ(MapOffsetToFirstCanceledRange(doc, 305, &start, &length), 1);
    EXPECT_EQ(MapOffsetToFirstCanceledRange(doc, 505, &start, &length), 0);
}

TEST_F(StreamBridgeTest, ClearAfterRequestedDataDropsTheRequests)
{
    _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf", 5000);
    EXPECT_EQ(Request(doc, {{100, 10}}), 0);
    // Once requested data has arrived, a clear no longer keeps the set as cancelled, so offset 105
    // is found by neither lookup.
    doc->rangeDataArrived = 1;
    EXPECT_EQ(shimClearOutstandingReadRanges(doc), 0);
    long start = 0, length = 0;
    EXPECT_EQ(MapOffsetToFirstCanceledRange(doc, 105, &start, &length), 0);
    EXPECT_FALSE(Requested(doc, 105));
}

TEST_F(StreamBridgeTest, ClearWithoutRequestsOnlyMarksTheStream)
{
    _t_PDFXStreamClientData* doc = Document("http://host/doc.pdf", 5000);
    EXPECT_EQ(shimClearOutstandingReadRanges(doc), 0);  // drops the set made with the record
    EXPECT_EQ(shimClearOutstandingReadRanges(doc), 0);
    EXPECT_EQ(doc->readsCleared, 1);
    // A null stream is accepted here, while shimReqRange answers 1 for one.
    EXPECT_EQ(shimClearOutstandingReadRanges(nullptr), 0);
    long start = 0, length = 0;
    EXPECT_EQ(MapOffsetToRange(RCPtr<CRangeTree>(), 0, &start, &length), 0);
    EXPECT_EQ(MapOffsetToRequestedRange(nullptr, 0, &start, &length), 0);
}

}  // namespace
