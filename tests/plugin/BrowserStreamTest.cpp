// NPP_NewStream, NPP_DestroyStream, NPP_StreamAsFile and NPP_URLNotify, and
// the streams the viewer opens itself ("SOPN", "PUSH", "SCLO"), with the
// stand-in viewer recording what the plug-in tells it.
#include "StreamViewerFixture.h"

#include <fstream>
#include <unistd.h>

namespace {

// Drives the plug-in's stream entry points the way a browser would and compares three views of the
// outcome: the NPStream with the record behind it, the requests the fake browser collected, and
// the lines the viewer logged. Each test starts one instance, full-page or embedded, then opens
// streams on it or has the viewer ask for its own. The viewer answers asynchronously, so expected
// lines are waited for with WaitLog, while checks that a line is absent come after Barrier(). The
// order of opens matters: a full-page instance takes its first stream as the document, so tests of
// fetches and replies open the document before the stream they are about.
const char kURL[] = "http://host/doc.pdf";

class BrowserStreamTest : public StreamViewerTest {
protected:
    void Start(uint16 mode)
    {
        NewInstance(mode);
    }

    // The temporary ofstream is destroyed at the end of its statement, which flushes and closes
    // the file, so the bytes are complete on disk before the path is handed out.
    std::string SavedFile(const std::string& name, const std::string& bytes)
    {
        const std::string path = viewer_->Dir() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Expects success whatever the reason: a broken-off stream is still ended normally as far as
    // the browser is told.
    void Destroy(TestStream* stream, NPReason reason = NPRES_DONE)
    {
        EXPECT_EQ(NPP_DestroyStream(&npp_, &stream->np, reason), NPERR_NO_ERROR);
    }

    // The viewer opens a stream of its own; answers "ok" once the plug-in has it.
    void ViewerOpens(uint32_t id, const char* mode, const char* owner, const std::string& url)
    {
        ASSERT_EQ(viewer_->Command("sopn 2 " + std::to_string(id) + " " + mode + " " + owner + " " +
                                   url),
                  "ok");
        ViewerSync();
    }
};

TEST_F(BrowserStreamTest, FullPageDocumentIsSeekable)
{
    Start(NP_FULL);
    TestStream* doc = Open(kURL, "application/pdf", 5000);
    EXPECT_EQ(doc->type, NP_SEEK);
    _t_PDFXStreamClientData* record = Record(doc);
    // The record on the NPStream and the instance's docStream are the same object; the later
    // checks read it through either pointer.
    ASSERT_EQ(rec_->docStream, record);
    EXPECT_EQ(record->mode, PDFXStreamModeDocument);
    EXPECT_EQ(record->seekable, 1);
    EXPECT_EQ(record->fileSize, 5000);
    EXPECT_STREQ(rec_->docURL, kURL);
    const uint32_t id = ViewerId(doc);
    // The announced mode=2 goes with PDFXStreamModeDocument, as mode=0 does with
    // PDFXStreamModeNone in the reply tests.
    WaitLog("sopn 2 " + std::to_string(id) + " owner=docstream url=" + kURL + " uact=" + kURL +
            " length=5000 mode=2");
}

TEST_F(BrowserStreamTest, DocumentWithoutLengthIsAnnouncedWithMinusOne)
{
    Start(NP_FULL);
    // An end of 0 is how NPAPI says the length is unknown; the viewer must see -1 instead, since 0
    // would read as an empty document.
    TestStream* doc = Open(kURL, "application/pdf", 0);
    WaitLog("sopn 2 " + std::to_string(ViewerId(doc)) + " .* length=-1 mode=2");
}

TEST_F(BrowserStreamTest, SecureDocumentIsTakenWhole)
{
    Start(NP_FULL);
    // The mixed case shows that the scheme is compared without regard to case. The stream is
    // offered as seekable with a known length, so the scheme alone makes it NP_ASFILE.
    const char url[] = "HtTpS://host/doc.pdf";
    AddCorruptServerInfo(url);
    TestStream* doc = Open(url, "application/pdf", 5000);
    EXPECT_EQ(doc->type, NP_ASFILE);
    EXPECT_EQ(Record(doc)->seekable, 0);
    EXPECT_TRUE(QueryCorruptServerInfo(url));  // not used up
    // The entry is keyed by URL and tied to no instance, so it is taken out here rather than left
    // to outlive the test.
    RemoveCorruptServerInfo(url);
}

TEST_F(BrowserStreamTest, EachCorruptEntryTakesOneSeekableStream)
{
    Start(NP_FULL);
    AddCorruptServerInfo(kURL);
    AddCorruptServerInfo(kURL);
    // A stream that is not seekable anyway leaves the entries alone.
    TestStream* plain = Open(kURL, "application/pdf", 5000, false);
    EXPECT_EQ(plain->type, NP_ASFILE);
    Destroy(plain);
    // Duplicate entries are counted, not merged: two entries turn the first two seekable streams
    // into files, and the third finds none left and is NP_SEEK.
    const uint16 expected[] = {NP_ASFILE, NP_ASFILE, NP_SEEK};
    for (uint16 type : expected) {
        TestStream* doc = Open(kURL, "application/pdf", 5000);
        EXPECT_EQ(doc->type, type);
        // Ending each stream before the next open keeps this apart from the case where a second
        // stream takes over a record still in use.
        Destroy(doc);
    }
    EXPECT_FALSE(QueryCorruptServerInfo(kURL));
}

TEST_F(BrowserStreamTest, EmbeddedDocumentArrivesAsAFile)
{
    Start(NP_EMBED);
    TestStream* doc = Open(kURL, "application/pdf", 11);
    EXPECT_EQ(doc->type, NP_ASFILE);
    EXPECT_EQ(Record(doc)->mode, PDFXStreamModeFile);
    EXPECT_EQ(Record(doc)->fileSize, 11);
    // The saved text is 11 bytes, the same as the announced length, and the viewer's size=11 must
    // agree with both.
    const std::string path = SavedFile("doc.pdf", "hello world");
    NPP_StreamAsFile(&npp_, &doc->np, path.c_str());
    // The number after the instance counts the file notices: 1 here, and 1 to 4 over the four
    // types of the forms data test.
    const std::string line = WaitLog("file 2 1 kind=FOPN .*");
    EXPECT_NE(line.find("owner=docstream path=" + path + " fsys= fstp=Cstring url=" + kURL +
                        " size=11 "),
              std::string::npos)
        << line;
    EXPECT_EQ(rec_->docAsFile, 1);
    EXPECT_EQ(Record(doc)->allDataIn, 1);
    Barrier();
    // An embedded document reaches the viewer as a path only; announcing it as a stream too would
    // offer the same document twice.
    EXPECT_TRUE(LinesStarting("sopn 2").empty());
}

// All four types share one instance and one saved file. Even in full-page mode, where a PDF would
// be seekable, each must become NP_ASFILE, and its notice carries kind FOpL where an ordinary file
// has FOPN.
TEST_F(BrowserStreamTest, FormsDataGoesToTheViewerAsALocalFile)
{
    const char* const types[] = {"application/vnd.fdf", "application/vnd.vantrel.xfdf",
                                 "application/vnd.vantrel.xdp+xml",
                                 "application/vnd.vantrel.xfd+xml"};
    Start(NP_FULL);
    const std::string path = SavedFile("form.fdf", "%FDF-1.2");
    int index = 0;
    for (const char* type : types) {
        TestStream* doc = Open(kURL, type, 8);
        EXPECT_EQ(doc->type, NP_ASFILE) << type;
        EXPECT_EQ(Record(doc)->formsData, 1) << type;
        NPP_StreamAsFile(&npp_, &doc->np, path.c_str());
        WaitLog("file 2 " + std::to_string(++index) + " kind=FOpL owner=docstream path=" + path +
                " .*");
        Destroy(doc);
        rec_->docAsFile = 0;  // so that the next stream is the document again
    }
}

// The type is matched as a whole string, so a parameter after it is enough to make the stream an
// ordinary seekable document.
TEST_F(BrowserStreamTest, TypeWithParametersIsNotFormsData)
{
    Start(NP_FULL);
    TestStream* doc = Open(kURL, "application/vnd.fdf; charset=utf-8", 8);
    EXPECT_EQ(doc->type, NP_SEEK);
    EXPECT_EQ(Record(doc)->formsData, 0);
}

TEST_F(BrowserStreamTest, StreamNoRecordWaitsForIsRefused)
{
    Start(NP_FULL);
    // Takes the document's place, which leaves no record that a stream with another URL could
    // belong to.
    Open(kURL, "application/pdf", 5000);
    NPError err = NPERR_NO_ERROR;
    TestStream* other = Open("http://host/other.pdf", "application/pdf", 10, true, &err);
    EXPECT_EQ(err, NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(other->np.pdata, nullptr);
    NPStream stream{};
    uint16 type = 0;
    char mime[] = "application/pdf";
    // A null stream is refused with the same error as an unexpected URL, before anything is read
    // from it.
    EXPECT_EQ(NPP_NewStream(&npp_, mime, nullptr, 1, &type), NPERR_INVALID_INSTANCE_ERROR);
    // A zeroed NPP has a null pdata, so no instance stands behind it; the valid URL set below
    // leaves that as the only cause for refusal.
    NPP_t empty{};
    stream.url = kURL;
    EXPECT_EQ(NPP_NewStream(&empty, mime, &stream, 1, &type), NPERR_INVALID_INSTANCE_ERROR);
}

TEST_F(BrowserStreamTest, UserBreakDeactivatesTheDocument)
{
    struct Case {
        NPReason reason;
        bool deactivated;
    };
    Start(NP_FULL);
    for (const Case& c : {Case{NPRES_USER_BREAK, true}, Case{NPRES_NETWORK_ERR, false}}) {
        TestStream* doc = Open(kURL, "application/pdf", 5000);
        const uint32_t id = ViewerId(doc);
        // Taken before the stream ends, so that the wait and the scan below see this round's lines
        // only. Otherwise the command logged in the first round would count as deactivation in the
        // second.
        const size_t from = viewer_->LogCount();
        Destroy(doc, c.reason);
        EXPECT_EQ(rec_->docStream, nullptr);
        EXPECT_EQ(doc->np.pdata, nullptr);
        // Both NPAPI reasons reach the viewer as reason=1; the two cases differ only in the extra
        // command looked for below.
        viewer_->WaitLog("sclo 2 " + std::to_string(id) + " reason=1 .*", StandinViewer::kTimeoutMs,
                         Pump(), from);
        Barrier();
        bool deactivate = false;
        const auto lines = viewer_->LogLines();
        for (size_t i = from; i < lines.size(); ++i)
            deactivate = deactivate || lines[i].find("CMD_:6465616374697661746500") != std::string::npos;
        EXPECT_EQ(deactivate, c.deactivated) << c.reason;
    }
}

TEST_F(BrowserStreamTest, WriteReadyOffersAHundredKilobytes)
{
    Start(NP_FULL);
    NPStream stream{};
    // The zeroed stream has no record, yet the full offer of 100 * 1024 bytes is made. Only a null
    // instance or a null stream gives 0.
    EXPECT_EQ(NPP_WriteReady(&npp_, &stream), 102400);
    EXPECT_EQ(NPP_WriteReady(nullptr, &stream), 0);
    EXPECT_EQ(NPP_WriteReady(&npp_, nullptr), 0);
}

TEST_F(BrowserStreamTest, WriteReadyHoldsBackWhileTheViewerFallsBehind)
{
    Start(NP_FULL);
    const int32 chunk = 102400;
    // 64 MiB is only a ceiling: if the plug-in never held back, the loop below would still end,
    // after 656 chunks.
    const int32 end = 64 * 1024 * 1024;
    TestStream* doc = Open(kURL, "application/pdf", end);
    const uint32_t id = ViewerId(doc);
    ASSERT_EQ(viewer_->Command("pause 2"), "ok");

    // The browser writes what it is offered until the offer is 0.
    const std::string bytes = Pattern(chunk, 3);
    int32 written = 0;
    // Any offer other than a full chunk ends the loop, so the check after it makes sure that the
    // offer was really 0 and not just smaller.
    while (written < end && NPP_WriteReady(&npp_, &doc->np) == chunk) {
        ASSERT_EQ(Write(doc, written, bytes), chunk);
        written += chunk;
    }
    EXPECT_EQ(NPP_WriteReady(&npp_, &doc->np), 0);
    // About a megabyte queued, besides what the socket holds.
    EXPECT_GT(written, 1024 * 1024);
    // With chunks of 102400 bytes the two bounds allow 11 to 40 writes, which leaves room for
    // socket buffers of different sizes.
    EXPECT_LT(written, 4 * 1024 * 1024);

    // Once the viewer reads again, the queue drains and the offer returns.
    ASSERT_EQ(viewer_->Command("resume 2"), "ok");
    StandinViewer::Pump pump = Pump();
    // The rounds are bounded so that a queue that never drains fails the check below, after at
    // least 100 seconds of sleeping, instead of hanging the test.
    for (int rounds = 0; rounds < 100000 && NPP_WriteReady(&npp_, &doc->np) != chunk; ++rounds) {
        pump();
        usleep(1000);
    }
    EXPECT_EQ(NPP_WriteReady(&npp_, &doc->np), chunk);
    Barrier();
    long next = 0;
    // Each push must start where the one before it ended, and the sum must equal what was written.
    // A chunk lost, repeated or reordered while the queue was full would break one or the other.
    for (const LoggedPush& push : Pushes(id)) {
        ASSERT_EQ(push.offset, next);
        next += push.length;
    }
    EXPECT_EQ(next, written);
}

TEST_F(BrowserStreamTest, ViewerKeepsNamingAStreamTheBrowserEnded)
{
    Start(NP_FULL);
    browser_.SetMinorVersion(10);
    TestStream* doc = Open(kURL, "application/pdf", 5000);
    const uint32_t id = ViewerId(doc);
    Destroy(doc);
    WaitLog("sclo 2 " + std::to_string(id) + " reason=0 .*");
    // The record outlives the browser's stream on the heldStreams list, because the viewer may
    // still name its id.
    EXPECT_NE(rec_->heldStreams, nullptr);
    ViewerRead(id, {{0, 10}, {100, 10}});
    ASSERT_EQ(viewer_->Command("crng 2 " + std::to_string(id)), "ok");
    ViewerSync();
    // The two ranges and the crng named a stream the browser has already ended; none of them may
    // turn into a read request to the browser.
    EXPECT_TRUE(browser_.reads.empty());
}

// Opening the same URL again moves the existing record to the new NPStream instead of making a
// second one. Both the seekable and the as-file form are tried.
TEST_F(BrowserStreamTest, SecondStreamOfARecordTakesItFromTheFirst)
{
    Start(NP_FULL);
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable);
        TestStream* first = Open(kURL, "application/pdf", 5000, seekable);
        _t_PDFXStreamClientData* record = Record(first);
        ASSERT_NE(record, nullptr);
        // The browser loads the document again before it ends the first stream.
        TestStream* second = Open(kURL, "application/pdf", 5000, seekable);
        EXPECT_EQ(Record(second), record);
        EXPECT_EQ(record->npStream, &second->np);
        // Clearing the old stream's pdata is what cuts it off: its writes now fail with -1, and
        // its end finds no record to release.
        EXPECT_EQ(first->np.pdata, nullptr);
        // The first stream's end and writes reach the record no more.
        EXPECT_EQ(Write(first, 0, Pattern(10)), -1);
        Destroy(first);
        // Were the first stream's end to reach the record, docStream would be cleared here while
        // the second stream still uses it.
        EXPECT_EQ(rec_->docStream, record);
        EXPECT_EQ(record->npStream, &second->np);
        Destroy(second);
        EXPECT_EQ(rec_->docStream, nullptr);
    }
}

// ---- Fetches the viewer asks for ----

TEST_F(BrowserStreamTest, ViewerFetchArrivesAsItsOwnStream)
{
    Start(NP_FULL);
    const std::string url = "http://host/aux.pdf";
    ViewerOpens(77, "document", "fetch", url);
    ASSERT_EQ(browser_.fetches.size(), 1u);
    EXPECT_EQ(browser_.fetches[0].url, url);
    // In NPAPI a null target asks the browser to deliver the data to the plug-in as a stream
    // rather than to load it into a window.
    EXPECT_TRUE(browser_.fetches[0].nullTarget);
    // Kept to be handed back in NPP_URLNotify, as a browser does; it is how a notice is tied to
    // its request.
    void* notifyData = browser_.fetches[0].notifyData;

    Open(kURL, "application/pdf", 5000);  // the document comes first
    TestStream* fetched = Open(url, "application/pdf", 20);
    EXPECT_EQ(fetched->type, NP_SEEK);
    // The fetch record waits on streamList only until its stream arrives; an entry left here could
    // catch a later stream with the same URL.
    EXPECT_EQ(rec_->streamList, nullptr);
    WaitLog("sopn 2 77 owner=fetch url=" + url + " .* length=20 mode=2");
    // These 20 bytes are the whole announced length, so this single push must already be marked
    // complete=1.
    EXPECT_EQ(Write(fetched, 0, Pattern(20)), 20);
    WaitLog("push 2 77 offset=0 length=20 .* complete=1");
    Destroy(fetched);
    NPP_URLNotify(&npp_, url.c_str(), NPRES_DONE, notifyData);
    Barrier();
    // The data went through as a stream, so the closing NPRES_DONE notice must not add a file
    // notice.
    EXPECT_TRUE(LinesStarting("file 2").empty());
}

TEST_F(BrowserStreamTest, FailedFetchIsReportedOnceWhicheverNoticeComesFirst)
{
    Start(NP_FULL);
    const std::string url = "http://host/aux.pdf";
    ViewerOpens(78, "file", "fetch", url);
    void* notifyData = browser_.fetches.at(0).notifyData;
    Open(kURL, "application/pdf", 5000);
    TestStream* fetched = Open(url, "application/pdf", 20);
    EXPECT_EQ(fetched->type, NP_ASFILE);
    // The first of three signs of failure for one fetch, followed by the stream's end and the URL
    // notice, both with an error. The null path is passed on as an empty path with size=-1, and
    // the two later signs must add no line.
    NPP_StreamAsFile(&npp_, &fetched->np, nullptr);  // the browser saved nothing
    const std::string line = WaitLog("file 2 1 kind=FOPN .*");
    EXPECT_NE(line.find("owner=fetch path= fsys= fstp=Cstring url=" + url + " size=-1"),
              std::string::npos)
        << line;
    Destroy(fetched, NPRES_NETWORK_ERR);
    NPP_URLNotify(&npp_, url.c_str(), NPRES_NETWORK_ERR, notifyData);
    Barrier();
    EXPECT_EQ(LinesStarting("file 2").size(), 1u);
}

TEST_F(BrowserStreamTest, FetchNotificationsReportOnlyFailures)
{
    Start(NP_FULL);
    struct Case {
        NPReason reason;
        size_t notices;
    };
    // A running total, since the log is not cleared between rounds: 0 after the success, 1 after
    // the network error, 2 after the user break.
    size_t notices = 0;
    uint32_t id = 80;
    for (const Case& c : {Case{NPRES_DONE, 0}, Case{NPRES_NETWORK_ERR, 1}, Case{NPRES_USER_BREAK, 1}}) {
        // Emptied so that at(0) below is this round's fetch and its notifyData, not that of an
        // earlier round with the same URL.
        browser_.fetches.clear();
        ViewerOpens(id++, "document", "fetch", "http://host/aux.pdf");
        NPP_URLNotify(&npp_, "http://host/aux.pdf", c.reason, browser_.fetches.at(0).notifyData);
        notices += c.notices;
        Barrier();
        EXPECT_EQ(LinesStarting("file 2").size(), notices) << c.reason;
    }
    // The fetch records wait for streams that will not come; the instance
    // releases them.
}

TEST_F(BrowserStreamTest, FetchTheBrowserFailsAtOnceIsNotReported)
{
    Start(NP_FULL);
    // Reports the failure from inside the fetch request itself, before the plug-in's call has
    // returned. The record must be gone afterwards, and the viewer gets no file notice.
    browser_.onFetch = [](NPP npp, const char* url, void* data) {
        NPP_URLNotify(npp, url, NPRES_NETWORK_ERR, data);
    };
    ViewerOpens(79, "document", "fetch", "http://host/missing.pdf");
    EXPECT_EQ(rec_->streamList, nullptr);
    Barrier();
    EXPECT_TRUE(LinesStarting("file 2").empty());
}

TEST_F(BrowserStreamTest, InstanceClosedByTheViewerLeavesNoRecordBehind)
{
    Start(NP_FULL);
    const std::string url = "http://host/aux.pdf";
    ViewerOpens(77, "document", "fetch", url);
    Open(kURL, "application/pdf", 5000);
    TestStream* fetched = Open(url, "application/pdf", 20);
    ASSERT_EQ(viewer_->Command("close 2"), "ok");
    // The close travels through the viewer, so the instance goes away only while events are
    // pumped; a null pdata marks that it has.
    ASSERT_TRUE(PumpUntil([this] { return npp_.pdata == nullptr; }, StandinViewer::kTimeoutMs));
    // The browser still holds a stream of the dead instance. Writing to it must fail, while ending
    // it must succeed and clear its pdata.
    EXPECT_EQ(Write(fetched, 0, Pattern(20)), -1);
    EXPECT_EQ(NPP_DestroyStream(&npp_, &fetched->np, NPRES_NETWORK_ERR), NPERR_NO_ERROR);
    EXPECT_EQ(fetched->np.pdata, nullptr);
    // The browser's notice of the fetch still comes, to an instance that is gone.
    NPP_URLNotify(&npp_, url.c_str(), NPRES_NETWORK_ERR, browser_.fetches.at(0).notifyData);
}

// ---- Posts the viewer writes ----

TEST_F(BrowserStreamTest, ViewerPostIsCollectedAndPosted)
{
    Start(NP_FULL);
    ViewerOpens(90, "post", "form", "http://host/submit");
    // Sent out of order on purpose: these 6 bytes go to offset 6, then the 5 bytes of "field" go
    // to offset 0. Byte 5 is never written, and the body comes to 12 bytes.
    ASSERT_EQ(viewer_->Command("push 2 90 6 t:%3Dvalue"), "ok");
    ASSERT_EQ(viewer_->Command("push 2 90 0 t:field"), "ok");
    ASSERT_EQ(viewer_->Command("sclo 2 90 0"), "ok");
    ViewerSync();
    ASSERT_EQ(browser_.posts.size(), 1u);
    const StreamBrowser::Post& post = browser_.posts[0];
    EXPECT_EQ(post.url, "http://host/submit");
    EXPECT_EQ(post.target, "_current");
    EXPECT_TRUE(post.file);
    // The explicit length of 12 is needed; built from the literal alone, the expected string would
    // stop at the zero byte.
    EXPECT_EQ(post.body, std::string("field\0=value", 12));  // the gap stays a zero byte
    // The post's record stays on streamList after the data went out, because the server's reply
    // will arrive as a stream with this URL.
    ASSERT_NE(rec_->streamList, nullptr);
    EXPECT_EQ(rec_->streamList->mode, PDFXStreamModePost);
}

TEST_F(BrowserStreamTest, PostTheViewerAbandonsIsReleasedAtOnce)
{
    Start(NP_FULL);
    ViewerOpens(91, "post", "form", "http://host/submit");
    ASSERT_EQ(viewer_->Command("push 2 91 0 t:data"), "ok");
    ViewerSync();
    ASSERT_NE(rec_->heldStreams, nullptr);
    // Copied now, because the record that holds the path is released when the viewer abandons the
    // post.
    const std::string path = rec_->heldStreams->tempPath;
    // The nonzero reason is what abandons the post; the same command with 0 sends it.
    ASSERT_EQ(viewer_->Command("sclo 2 91 1"), "ok");
    ViewerSync();
    EXPECT_TRUE(browser_.posts.empty());
    EXPECT_EQ(rec_->heldStreams, nullptr);
    EXPECT_EQ(rec_->streamList, nullptr);
    std::ifstream gone(path);
    EXPECT_FALSE(gone.good());
}

// Starts each test with a post already sent and its record waiting for a reply stream with the
// same URL. The type of the reply and the URL's fragment then decide what becomes of it.
class PostReplyTest : public BrowserStreamTest {
protected:
    // A post to `url` that went out, the document already in.
    void Posted(const std::string& url)
    {
        Start(NP_FULL);
        Open(kURL, "application/pdf", 5000);
        ViewerOpens(92, "post", "form", url);
        ASSERT_EQ(viewer_->Command("push 2 92 0 t:data"), "ok");
        ASSERT_EQ(viewer_->Command("sclo 2 92 0"), "ok");
        ViewerSync();
        ASSERT_EQ(browser_.posts.size(), 1u);
    }
};

TEST_F(PostReplyTest, FormsReplyIsAFileOwnedByTheFragment)
{
    const std::string url = "http://host/submit#replyform";
    Posted(url);
    // This fragment sends the post without a window target, so that the reply comes back to the
    // plug-in; the post without a fragment names "_current".
    EXPECT_EQ(browser_.posts[0].target, "(null)");
    TestStream* reply = Open(url, "application/vnd.fdf", 8);
    EXPECT_EQ(reply->type, NP_ASFILE);
    _t_PDFXStreamClientData* record = Record(reply);
    EXPECT_EQ(record->mode, PDFXStreamModeFile);
    // The owner is now the fragment of the URL, no longer the "form" that the viewer gave when it
    // opened the post.
    EXPECT_STREQ(record->ownerName, "replyform");
    EXPECT_EQ(rec_->streamList, nullptr);
    const std::string path = SavedFile("reply.fdf", "%FDF-1.2");
    NPP_StreamAsFile(&npp_, &reply->np, path.c_str());
    WaitLog("file 2 1 kind=FOPN owner=replyform path=" + path + " .*");
    EXPECT_EQ(browser_.posts.size(), 1u);
}

TEST_F(PostReplyTest, OtherReplyIsPostedToTheWindowAndAnnounced)
{
    const std::string url = "http://host/submit#frag";
    Posted(url);
    TestStream* reply = Open(url, "text/html", 100);
    EXPECT_EQ(reply->type, NP_SEEK);
    EXPECT_EQ(Record(reply)->mode, PDFXStreamModeNone);
    // A reply that is not forms data belongs in the window, so the kept body is posted a second
    // time, now to "_current". The stream itself is only announced, with mode=0.
    ASSERT_EQ(browser_.posts.size(), 2u);
    EXPECT_EQ(browser_.posts[1].target, "_current");
    EXPECT_EQ(browser_.posts[1].body, "data");
    WaitLog("sopn 2 [0-9]+ owner=form url=" + url + " .* length=100 mode=0");
}

TEST_F(PostReplyTest, ReplyWhosePostTearsTheInstanceDownIsRefused)
{
    const std::string url = "http://host/submit";
    Posted(url);
    // Set after Posted(), so only the second post, made while the reply is being opened, destroys
    // the instance. The open must notice on return that its instance is gone and leave no record
    // on the stream.
    browser_.onPost = [this] { NPP_Destroy(&npp_, nullptr); };
    NPError err = NPERR_NO_ERROR;
    TestStream* reply = Open(url, "text/html", 8, true, &err);
    browser_.onPost = nullptr;
    EXPECT_NE(err, NPERR_NO_ERROR);
    EXPECT_EQ(npp_.pdata, nullptr);
    EXPECT_EQ(reply->np.pdata, nullptr);
    ASSERT_EQ(browser_.posts.size(), 2u);
}

TEST_F(PostReplyTest, ReplyWithoutMemoryForItsOwnerIsRefused)
{
    const std::string url = "http://host/submit#replyform";
    Posted(url);
    // Set after Posted(), so the setup has its memory and the first browser allocation made for
    // the reply fails; -1 lifts the limit again.
    browser_.allocsLeft = 0;
    NPError err = NPERR_NO_ERROR;
    TestStream* reply = Open(url, "application/vnd.fdf", 8, true, &err);
    browser_.allocsLeft = -1;
    EXPECT_EQ(err, NPERR_OUT_OF_MEMORY_ERROR);
    EXPECT_EQ(reply->np.pdata, nullptr);
    // The refused reply must also take the waiting record off the list, or it would stay there for
    // a stream that will not come again.
    EXPECT_EQ(rec_->streamList, nullptr);
}

}  // namespace
