// NPP_Write on a document stream: the cut at requested range ends, the
// recovery from "Content-Range: bytes" bodies, held-back reads, the
// plug-in's own file and the window check, with the pushes as the stand-in
// viewer records them.
#include "StreamViewerFixture.h"

#include "Descriptors.h"
#include "Queue.h"

#include <unistd.h>

namespace {

using Ranges = StreamBrowser::Ranges;

const char kURL[] = "http://host/doc.pdf";

int gXErrors = 0;
int CountXError(Display*, XErrorEvent*)
{
    ++gXErrors;
    return 0;
}

class StreamDataTest : public StreamViewerTest {
protected:
    void SetUp() override
    {
        StreamViewerTest::SetUp();
        if (HasFatalFailure())
            return;
        browser_.SetMinorVersion(10);
        NewInstance(NP_FULL);
    }

    TestStream* OpenDoc(uint32 end = 5000)
    {
        TestStream* stream = Open(kURL, "application/pdf", end);
        EXPECT_EQ(stream->type, NP_SEEK);
        id_ = ViewerId(stream);
        return stream;
    }

    int32_t Request(TestStream* stream, const Ranges& ranges)
    {
        std::vector<_t_PDFXRange> list(ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i)
            list[i] = {ranges[i].first, ranges[i].second, i + 1 < ranges.size() ? &list[i + 1] : nullptr};
        return shimReqRange(Record(stream), list.data());
    }

    std::vector<std::pair<long, long>> PushedRanges()
    {
        Barrier();
        std::vector<std::pair<long, long>> pushed;
        for (const LoggedPush& push : Pushes(id_))
            pushed.emplace_back(push.offset, push.length);
        return pushed;
    }

    static std::string Header(long first, long last, long total)
    {
        return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
               std::to_string(total) + "\r\n\r\n";
    }

    uint32_t id_ = 0;
};

TEST_F(StreamDataTest, ChunkIsCutAtTheEndOfItsRequestedRange)
{
    TestStream* doc = OpenDoc();
    ASSERT_EQ(Request(doc, {{1000, 500}}), 0);
    EXPECT_EQ(Write(doc, 1200, Pattern(1000)), 1000);
    EXPECT_EQ(Write(doc, 0, Pattern(1000)), 1000);  // outside every request: whole
    EXPECT_EQ(PushedRanges(), (std::vector<std::pair<long, long>>{{1200, 300}, {0, 1000}}));
    EXPECT_EQ(Record(doc)->pushedEnd, 1000);
}

// Ranges asked for one after another touch without merging: a chunk over
// several of them is cut where the requested bytes end, not between them.
TEST_F(StreamDataTest, ChunkOverTouchingRequestedRangesIsCutWhereTheyEnd)
{
    TestStream* doc = OpenDoc();
    ASSERT_EQ(Request(doc, {{1000, 10}}), 0);
    ASSERT_EQ(Request(doc, {{1000, 500}, {3000, 10}}), 0);  // adds 1010..1499 as a range of its own
    EXPECT_EQ(Write(doc, 1000, Pattern(500)), 500);
    EXPECT_EQ(Write(doc, 1005, Pattern(600)), 600);  // runs past the requested bytes: cut at 1500
    EXPECT_EQ(Write(doc, 3005, Pattern(100)), 100);
    EXPECT_EQ(PushedRanges(), (std::vector<std::pair<long, long>>{{1000, 500}, {1005, 495}, {3005, 5}}));
}

// A requested range whose 32-bit end wraps, from the viewer's "READ":
// chunks are cut at its end as computed in 64 bits, and never lengthened.
TEST_F(StreamDataTest, CutAtAWrappingRangeEndNeverLengthensAChunk)
{
    TestStream* doc = OpenDoc();
    ViewerRead(id_, {{-10, 20}});  // offset 0xFFFFFFF6 on the wire
    ASSERT_EQ(browser_.reads.size(), 1u);
    const struct {
        int32 offset;
        int32 length;
        int32 pushed;
    } cases[] = {
        {-5, 4, 4},    // ends inside the range: whole
        {-5, 20, 15},  // runs past its end: cut there
        {5, 10, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<char> buffer(static_cast<size_t>(c.length), 'x');  // exactly the chunk
        EXPECT_EQ(NPP_Write(&npp_, &doc->np, c.offset, c.length, buffer.data()), c.length);
        EXPECT_EQ(Record(doc)->pushedEnd, c.offset + c.pushed);
    }
    EXPECT_EQ(PushedRanges(), (std::vector<std::pair<long, long>>{{5, 5}}));  // the others lie before 0
}

// "RANG" lengths of 2^31 or more do not fit the document's 32-bit offsets:
// such ranges are left out of the requested set and of the browser's request.
TEST_F(StreamDataTest, RangesLongerThanTheOffsetSpaceAreLeftOut)
{
    TestStream* doc = OpenDoc();
    _t_PDFXStreamClientData* record = Record(doc);
    ViewerRead(id_, {{0, 0x80000000u}, {1000, 10}, {2000, 0xFFFFFFFFu}, {3000, 0x7FFFFFFFu}});
    ASSERT_EQ(browser_.reads.size(), 1u);
    EXPECT_EQ(browser_.reads[0].second, (Ranges{{1000, 10}, {3000, 0x80000000u - 3000}}));
    long start = 0, length = 0;
    EXPECT_EQ(MapOffsetToRequestedRange(record, 0, &start, &length), 0);
    EXPECT_EQ(MapOffsetToRequestedRange(record, 2000, &start, &length), 0);
    ASSERT_EQ(MapOffsetToRequestedRange(record, 3000, &start, &length), 1);
    EXPECT_EQ(length, 0x80000000L - 3000);  // ends with the offset space, as asked of the browser
    EXPECT_EQ(record->requestedRanges->GetSize(), 2);

    // A list of nothing but such ranges asks for nothing.
    ViewerRead(id_, {{5000, 0x80000000u}});
    EXPECT_EQ(browser_.reads.size(), 1u);
    EXPECT_EQ(record->requestedRanges->GetSize(), 2);
}

TEST_F(StreamDataTest, ContentRangeBodyIsDroppedAndCountsOffOneRange)
{
    TestStream* doc = OpenDoc();
    _t_PDFXStreamClientData* record = Record(doc);
    record->pendingRanges = 2;
    const std::string body = Pattern(100);
    std::string first = Header(100, 199, 5000) + body.substr(0, 60);
    const int32 headerLength = static_cast<int32>(Header(100, 199, 5000).size());
    EXPECT_EQ(WriteText(doc, 0, &first), static_cast<int32>(first.size()));
    EXPECT_EQ(record->corruptActive, 1);
    EXPECT_EQ(record->corruptStart, 100);
    EXPECT_EQ(record->corruptEnd, 199);
    EXPECT_EQ(record->headerLength, headerLength);
    EXPECT_EQ(record->ignoreReadRequests, 1);
    EXPECT_EQ(record->pendingRanges, 2);

    const std::string rest = body.substr(60);
    EXPECT_EQ(Write(doc, static_cast<int32>(first.size()), rest), 40);
    EXPECT_EQ(record->corruptActive, 0);
    EXPECT_EQ(record->pendingRanges, 1);
    EXPECT_EQ(record->refetchedWhole, 0);
    EXPECT_TRUE(browser_.reads.empty());
    EXPECT_TRUE(PushedRanges().empty());
}

TEST_F(StreamDataTest, LastPendingBodyAsksForTheWholeFile)
{
    TestStream* doc = OpenDoc();
    _t_PDFXStreamClientData* record = Record(doc);
    record->pendingRanges = 1;
    std::string chunk = Header(100, 199, 5000) + Pattern(100);
    EXPECT_EQ(WriteText(doc, 0, &chunk), static_cast<int32>(chunk.size()));
    ASSERT_EQ(browser_.reads.size(), 1u);
    EXPECT_EQ(browser_.reads[0].second, (Ranges{{0, 5000}}));
    EXPECT_EQ(record->refetchedWhole, 1);
    EXPECT_EQ(record->pendingRanges, 0);
    EXPECT_TRUE(PushedRanges().empty());
}

TEST_F(StreamDataTest, HeaderWithoutUsableDataAsksForTheWholeFileAtOnce)
{
    const std::string cases[] = {
        "Content-Range: bytes nonsense\r\n\r\nsome data",  // numbers not found
        "Content-Range: bytes 100-199/5000",               // nothing but the header
        "Content-Range: bytes 100-199/5000\r\n\r\n",       // no data after it
    };
    for (const std::string& text : cases) {
        browser_.reads.clear();
        TestStream* doc = OpenDoc();
        _t_PDFXStreamClientData* record = Record(doc);
        record->pendingRanges = 3;
        std::string chunk = text;
        EXPECT_EQ(WriteText(doc, 0, &chunk), -1) << text;
        ASSERT_EQ(browser_.reads.size(), 1u) << text;
        EXPECT_EQ(browser_.reads[0].second, (Ranges{{0, 5000}})) << text;
        EXPECT_EQ(record->refetchedWhole, 1);
        EXPECT_EQ(record->pendingRanges, 0);
        EXPECT_EQ(record->corruptActive, 0);
        EXPECT_EQ(record->ignoreReadRequests, 1);
        EXPECT_EQ(NPP_DestroyStream(&npp_, &doc->np, NPRES_NETWORK_ERR), NPERR_NO_ERROR);
    }
}

TEST_F(StreamDataTest, HeaderTextElsewhereIsOrdinaryData)
{
    TestStream* doc = OpenDoc();
    EXPECT_EQ(Write(doc, 0, "Content-Range: byte"), 19);
    EXPECT_EQ(Write(doc, 100, Header(0, 9, 10) + "0123456789"), 41);
    EXPECT_EQ(PushedRanges(), (std::vector<std::pair<long, long>>{{0, 19}, {100, 41}}));
    EXPECT_EQ(Record(doc)->ignoreReadRequests, 0);
}

// A document whose only pending range was answered by a Content-Range body,
// which made the plug-in ask for the whole file.
class WholeFileAskedTest : public StreamDataTest {
protected:
    void SetUp() override
    {
        StreamDataTest::SetUp();
        if (HasFatalFailure())
            return;
        doc_ = OpenDoc();
        record_ = Record(doc_);
        record_->pendingRanges = 1;
        std::string body = Header(100, 199, 5000) + Pattern(100);
        ASSERT_EQ(WriteText(doc_, 0, &body), static_cast<int32>(body.size()));
        ASSERT_EQ(record_->refetchedWhole, 1);
    }

    TestStream* doc_ = nullptr;
    _t_PDFXStreamClientData* record_ = nullptr;
};

TEST_F(WholeFileAskedTest, WholeFileAnswerIsPushedWithoutItsHeader)
{
    // The answer to the whole-file request, a body of its own again.
    const std::string file = Pattern(5000, 3);
    const std::string header = Header(0, 4999, 5000);
    std::string head = header + file.substr(0, 1000);
    EXPECT_EQ(WriteText(doc_, 0, &head), static_cast<int32>(head.size()));
    EXPECT_EQ(record_->headerLength, static_cast<int32>(header.size()));
    doc_->np.end = static_cast<uint32>(header.size() + file.size());  // the body's length
    const int32 at = static_cast<int32>(head.size());
    EXPECT_EQ(Write(doc_, at, file.substr(1000)), 4000);
    EXPECT_EQ(doc_->np.end, 5000u);
    EXPECT_EQ(PushedRanges(), (std::vector<std::pair<long, long>>{{0, 1000}, {1000, 4000}}));
    const std::string answer = viewer_->Command("doc 2 " + std::to_string(id_));
    EXPECT_NE(answer.find(" received=5000 "), std::string::npos) << answer;
    EXPECT_NE(answer.find(" complete=1 "), std::string::npos) << answer;
}

// After the whole-file request a body whose header names another place (the
// late answer to an earlier range read) goes to that place, not to the start.
TEST_F(WholeFileAskedTest, BodyAfterTheWholeFileRequestGoesWhereItsHeaderPlacesIt)
{
    const std::string file = Pattern(5000, 3);
    const std::string header = Header(300, 399, 5000);
    std::string late = header + file.substr(300, 60);
    EXPECT_EQ(WriteText(doc_, 0, &late), static_cast<int32>(late.size()));
    std::string rest = file.substr(360, 40);
    EXPECT_EQ(WriteText(doc_, static_cast<int32>(late.size()), &rest), 40);
    EXPECT_EQ(PushedRanges(), (std::vector<std::pair<long, long>>{{300, 60}, {360, 40}}));
    EXPECT_EQ(record_->corruptActive, 0);  // the body ended where its header said
}

TEST_F(StreamDataTest, NewBodyBeforeTheLastEndedCountsTheLastOff)
{
    TestStream* doc = OpenDoc();
    _t_PDFXStreamClientData* record = Record(doc);
    record->pendingRanges = 3;
    std::string unfinished = Header(100, 199, 5000) + Pattern(50);
    ASSERT_EQ(WriteText(doc, 0, &unfinished), static_cast<int32>(unfinished.size()));
    EXPECT_EQ(record->corruptActive, 1);
    std::string next = Header(300, 399, 5000) + Pattern(100);
    EXPECT_EQ(WriteText(doc, 0, &next), static_cast<int32>(next.size()));
    EXPECT_EQ(record->corruptActive, 0);  // that one ended at once
    EXPECT_EQ(record->pendingRanges, 1);
    EXPECT_TRUE(browser_.reads.empty());
}

TEST_F(StreamDataTest, HeldBackReadsGoOutWithTheFirstRequestedData)
{
    browser_.SetMinorVersion(11);
    TestStream* doc = OpenDoc();
    _t_PDFXStreamClientData* record = Record(doc);
    ASSERT_EQ(Request(doc, {{1000, 10}}), 0);
    ASSERT_EQ(Request(doc, {{2000, 10}, {3000, 10}}), 0);
    EXPECT_EQ(Write(doc, 0, Pattern(100)), 100);
    EXPECT_TRUE(browser_.reads.empty());
    EXPECT_EQ(record->rangeDataArrived, 0);

    EXPECT_EQ(Write(doc, 1000, Pattern(10)), 10);
    ASSERT_EQ(browser_.reads.size(), 2u);
    EXPECT_EQ(browser_.reads[0].second, (Ranges{{1000, 5}, {1005, 5}}));
    EXPECT_EQ(browser_.reads[1].second, (Ranges{{2000, 10}, {3000, 10}}));
    EXPECT_EQ(record->pendingRanges, 4);
    EXPECT_EQ(record->rangeDataArrived, 1);
    EXPECT_EQ(GetQueueLength(record->deferredReads), 0u);

    ASSERT_EQ(Request(doc, {{4000, 10}, {4500, 10}}), 0);
    EXPECT_EQ(browser_.reads.size(), 3u);
}

// Without requested data yet: a held-back list goes once the download has
// passed all its bytes, or has ended; lists ahead of it keep their place.
TEST_F(StreamDataTest, HeldBackReadsGoOnceTheDownloadHasPassedThem)
{
    browser_.SetMinorVersion(14);
    TestStream* doc = OpenDoc(5000);
    _t_PDFXStreamClientData* record = Record(doc);
    ASSERT_EQ(Request(doc, {{3000, 10}, {4000, 10}}), 0);
    ASSERT_EQ(Request(doc, {{50, 10}, {150, 10}}), 0);
    ASSERT_EQ(Request(doc, {{4500, 10}, {4900, 10}}), 0);
    EXPECT_EQ(Write(doc, 0, Pattern(100)), 100);
    EXPECT_TRUE(browser_.reads.empty());  // 150 lies ahead
    EXPECT_EQ(Write(doc, 100, Pattern(100)), 100);
    ASSERT_EQ(browser_.reads.size(), 1u);
    EXPECT_EQ(browser_.reads[0].second, (Ranges{{50, 10}, {150, 10}}));
    EXPECT_EQ(GetQueueLength(record->deferredReads), 2u);

    // Asked for once passed: sent at once.
    ASSERT_EQ(Request(doc, {{20, 10}, {60, 10}}), 0);
    ASSERT_EQ(browser_.reads.size(), 2u);
    EXPECT_EQ(record->rangeDataArrived, 0);

    // The last byte ends the download: what is held goes, in order.
    EXPECT_EQ(Write(doc, 200, Pattern(4800)), 4800);
    ASSERT_EQ(browser_.reads.size(), 4u);
    EXPECT_EQ(browser_.reads[2].second, (Ranges{{3000, 10}, {4000, 10}}));
    EXPECT_EQ(browser_.reads[3].second, (Ranges{{4500, 10}, {4900, 10}}));
    EXPECT_EQ(GetQueueLength(record->deferredReads), 0u);
    ASSERT_EQ(Request(doc, {{10, 10}, {30, 10}}), 0);
    EXPECT_EQ(browser_.reads.size(), 5u);
}

// The browser destroys the instance inside a read that a write releases:
// nothing more is asked of it, and nothing more is pushed for it.
class TeardownInReadTest : public StreamDataTest {
protected:
    // Two lists held back, then a write at `offset` with the teardown armed.
    int32 WriteWithTeardown(int32 offset)
    {
        browser_.SetMinorVersion(14);
        TestStream* doc = OpenDoc(5000);
        EXPECT_EQ(Request(doc, {{3000, 10}, {4000, 10}}), 0);
        EXPECT_EQ(Request(doc, {{10, 10}, {20, 10}}), 0);
        EXPECT_TRUE(browser_.reads.empty());
        browser_.onRead = [this](NPStream*) { NPP_Destroy(&npp_, nullptr); };
        const int32 taken = Write(doc, offset, Pattern(2000));
        browser_.onRead = nullptr;
        EXPECT_EQ(npp_.pdata, nullptr);
        EXPECT_EQ(browser_.reads.size(), 1u);
        return taken;
    }
};

TEST_F(TeardownInReadTest, ReadsReleasedByRequestedDataStopAndNothingIsPushed)
{
    EXPECT_EQ(WriteWithTeardown(3000), -1);
    WaitLog("recv 2 data 0 CLSG:.*");  // the last the instance sends
    EXPECT_TRUE(Pushes(id_).empty());
}

TEST_F(TeardownInReadTest, ReadsTheDownloadHasPassedStopAfterThePush)
{
    WriteWithTeardown(0);
    WaitLog("recv 2 data 0 CLSG:.*");
    EXPECT_EQ(Pushes(id_).size(), 1u);
}

TEST_F(StreamDataTest, HeldBackReadsAreDroppedAfterAContentRangeBody)
{
    browser_.SetMinorVersion(11);
    TestStream* doc = OpenDoc();
    _t_PDFXStreamClientData* record = Record(doc);
    ASSERT_EQ(Request(doc, {{1000, 10}}), 0);
    record->ignoreReadRequests = 1;
    EXPECT_EQ(Write(doc, 1000, Pattern(10)), 10);
    EXPECT_TRUE(browser_.reads.empty());
    EXPECT_EQ(GetQueueLength(record->deferredReads), 0u);
    EXPECT_EQ(record->rangeDataArrived, 1);
    EXPECT_EQ(PushedRanges(), (std::vector<std::pair<long, long>>{{1000, 10}}));
}

TEST_F(StreamDataTest, DataOfTheFirstCancelledRangesReleasesHeldBackReads)
{
    browser_.SetMinorVersion(11);
    TestStream* doc = OpenDoc();
    _t_PDFXStreamClientData* record = Record(doc);
    ASSERT_EQ(Request(doc, {{1000, 100}}), 0);
    ASSERT_EQ(shimClearOutstandingReadRanges(record), 0);
    EXPECT_EQ(Write(doc, 1050, Pattern(200)), 200);
    ASSERT_EQ(browser_.reads.size(), 1u);
    EXPECT_EQ(record->rangeDataArrived, 1);
    long start = 0, length = 0;
    EXPECT_EQ(MapOffsetToFirstCanceledRange(record, 1050, &start, &length), 0);
    EXPECT_EQ(PushedRanges(), (std::vector<std::pair<long, long>>{{1050, 200}}));  // not cut
}

TEST_F(StreamDataTest, StreamWithoutLengthEndsWithItsFirstChunk)
{
    TestStream* doc = Open(kURL, "application/pdf", 0);
    id_ = ViewerId(doc);
    WaitLog("sopn 2 " + std::to_string(id_) + " .* length=-1 mode=2");
    EXPECT_EQ(Write(doc, 0, Pattern(10)), 10);
    Barrier();
    ASSERT_EQ(Pushes(id_).size(), 1u);
    EXPECT_EQ(Pushes(id_)[0].total, -1);
    EXPECT_EQ(Record(doc)->linearDone, 1);
}

TEST_F(StreamDataTest, LinearDocumentInFullHasAllItsData)
{
    struct Case {
        bool reads;
        uint16_t allDataIn;
    };
    for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
        TestStream* doc = OpenDoc(300);
        if (c.reads) {
            ASSERT_EQ(Request(doc, {{1000, 10}, {2000, 10}}), 0);
        }
        EXPECT_EQ(Write(doc, 0, Pattern(200)), 200);
        EXPECT_EQ(Record(doc)->linearDone, c.reads ? 1 : 0);  // a request gives up on linear
        EXPECT_EQ(Write(doc, 200, Pattern(100)), 100);
        EXPECT_EQ(Record(doc)->allDataIn, c.allDataIn);
        EXPECT_EQ(Record(doc)->linearDone, 1);
        EXPECT_EQ(NPP_DestroyStream(&npp_, &doc->np, NPRES_DONE), NPERR_NO_ERROR);
    }
}

TEST_F(StreamDataTest, MissingWindowReloadsTheURLAndMarksIt)
{
    XErrorHandler previous = XSetErrorHandler(CountXError);
    XDestroyWindow(display_, window_);
    window_ = 0;
    XSync(display_, False);
    TestStream* doc = OpenDoc();
    EXPECT_EQ(Write(doc, 0, Pattern(100)), -1);
    XSync(display_, False);
    XSetErrorHandler(previous);
    EXPECT_GT(gXErrors, 0);  // the browser's handler heard of the missing window
    ASSERT_EQ(browser_.urls.size(), 1u);
    EXPECT_EQ(browser_.urls[0], std::string(kURL) + " -> _current");
    EXPECT_TRUE(PushedRanges().empty());

    // The reload is not read by ranges; the one after it is again.
    EXPECT_EQ(NPP_DestroyStream(&npp_, &doc->np, NPRES_NETWORK_ERR), NPERR_NO_ERROR);
    EXPECT_EQ(Open(kURL, "application/pdf", 5000)->type, NP_ASFILE);
    EXPECT_FALSE(QueryCorruptServerInfo(kURL));
}

TEST_F(StreamDataTest, InstanceWithoutWindowTakesNoData)
{
    rec_->pluginWindow = 0;
    TestStream* doc = OpenDoc();
    EXPECT_EQ(Write(doc, 0, Pattern(100)), -1);
    EXPECT_TRUE(QueryCorruptServerInfo(kURL));
    RemoveCorruptServerInfo(kURL);
}

TEST_F(StreamDataTest, MissingArgumentsAreRefused)
{
    TestStream* doc = OpenDoc();
    char byte = 0;
    EXPECT_EQ(NPP_Write(nullptr, &doc->np, 0, 1, &byte), -1);
    EXPECT_EQ(NPP_Write(&npp_, nullptr, 0, 1, &byte), -1);
    NPStream stranger{};
    stranger.url = kURL;
    EXPECT_EQ(NPP_Write(&npp_, &stranger, 0, 1, &byte), -1);
    EXPECT_EQ(NPP_Write(&npp_, &doc->np, 0, -1, &byte), -1);
    EXPECT_EQ(NPP_Write(&npp_, &doc->np, 0, 1, nullptr), -1);
}

class OwnFileTest : public StreamViewerTest {
protected:
    void SetUp() override
    {
        StreamViewerTest::SetUp();
        if (HasFatalFailure())
            return;
        NewInstance(NP_EMBED);
    }
};

TEST_F(OwnFileTest, FileModeDocumentWaitsForTheBrowsersFile)
{
    TestStream* doc = Open(kURL, "application/pdf", 300);
    EXPECT_EQ(doc->type, NP_ASFILE);
    EXPECT_EQ(Record(doc)->mode, PDFXStreamModeFile);
    EXPECT_EQ(Write(doc, 0, Pattern(300)), 300);
    Barrier();
    EXPECT_TRUE(LinesStarting("sopn 2").empty());
    EXPECT_TRUE(LinesStarting("push 2").empty());
}

TEST_F(OwnFileTest, DocumentTheBrowserDidNotSaveIsFetchedIntoAFileOfOurOwn)
{
    TestStream* first = Open(kURL, "application/pdf", 500);
    ASSERT_EQ(first->type, NP_ASFILE);
    _t_PDFXStreamClientData* record = Record(first);
    NPP_StreamAsFile(&npp_, &first->np, nullptr);
    EXPECT_EQ(rec_->ownTempFile, 1);
    ASSERT_EQ(browser_.urls.size(), 1u);
    EXPECT_EQ(browser_.urls[0], std::string(kURL) + " -> (null)");
    EXPECT_EQ(NPP_DestroyStream(&npp_, &first->np, NPRES_NETWORK_ERR), NPERR_NO_ERROR);
    EXPECT_EQ(rec_->docStream, record);  // kept for the next stream
    EXPECT_EQ(record->npStream, nullptr);

    TestStream* again = Open(kURL, "application/pdf", 500);
    EXPECT_EQ(again->type, NP_SEEK);
    EXPECT_EQ(Record(again), record);
    ASSERT_NE(rec_->tempPath, nullptr);
    const std::string path = rec_->tempPath;
    const std::string bytes = Pattern(500, 7);
    for (int32 offset = 0; offset < 400; offset += 100)
        EXPECT_EQ(Write(again, offset, bytes.substr(offset, 100)), 100);
    Barrier();
    EXPECT_TRUE(LinesStarting("file 2").empty());
    EXPECT_EQ(Write(again, 400, bytes.substr(400)), 100);
    EXPECT_EQ(rec_->ownTempFile, 0);
    EXPECT_EQ(rec_->tempFile, nullptr);
    const std::string line = WaitLog("file 2 1 kind=FOPN .*");
    EXPECT_NE(line.find(" owner=docstream path=" + path + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" size=500 "), std::string::npos) << line;
    EXPECT_EQ(rec_->docAsFile, 1);
    EXPECT_TRUE(LinesStarting("sopn 2").empty());
}

// The fetch into the plug-in's own file ends before a last byte was written:
// a stream without a length that the browser ends normally is the whole
// document, handed over then; one that ends otherwise (or short of its
// length) hands nothing over and ends as a failed document: its file goes,
// a user break deactivates the viewer's document, and the next stream is
// the document again.
TEST_F(OwnFileTest, FetchEndingBeforeItsLastByteHandsOverOnlyAWholeDocument)
{
    struct Case {
        const char* what;
        uint32 end;
        NPReason reason;
        bool handedOver;
        bool deactivated;
    };
    // After a failed document the next stream is the document again.
    const Case cases[] = {
        {"no length, network error", 0, NPRES_NETWORK_ERR, false, false},
        {"no length, user break", 0, NPRES_USER_BREAK, false, true},
        {"short of its length", 500, NPRES_NETWORK_ERR, false, false},
        {"no length, ended normally", 0, NPRES_DONE, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t from = viewer_->LogCount();
        TestStream* first = Open(kURL, "application/pdf", c.end);
        ASSERT_EQ(first->type, NP_ASFILE);
        NPP_StreamAsFile(&npp_, &first->np, nullptr);
        EXPECT_EQ(NPP_DestroyStream(&npp_, &first->np, NPRES_NETWORK_ERR), NPERR_NO_ERROR);
        TestStream* again = Open(kURL, "application/pdf", c.end);
        ASSERT_NE(rec_->tempPath, nullptr);
        const std::string path = rec_->tempPath;
        const std::string bytes = Pattern(300, 5);
        for (int32 offset = 0; offset < 300; offset += 100)
            EXPECT_EQ(Write(again, offset, bytes.substr(offset, 100)), 100);
        EXPECT_EQ(rec_->ownTempFile, 1) << "no length: not complete before the stream ends";
        EXPECT_EQ(NPP_DestroyStream(&npp_, &again->np, c.reason), NPERR_NO_ERROR);
        EXPECT_EQ(rec_->ownTempFile, 0);
        EXPECT_EQ(rec_->tempFile, nullptr);
        EXPECT_EQ(rec_->docStream, nullptr);
        EXPECT_EQ(again->np.pdata, nullptr);
        EXPECT_EQ(rec_->docAsFile, c.handedOver ? 1 : 0);
        if (c.handedOver) {
            const std::string line = viewer_->WaitLog("file 2 [0-9]+ kind=FOPN .*",
                                                      StandinViewer::kTimeoutMs, Pump(), from);
            EXPECT_NE(line.find(" owner=docstream path=" + path + " "), std::string::npos) << line;
            EXPECT_NE(line.find(" size=300 "), std::string::npos) << line;
        } else {
            EXPECT_EQ(rec_->tempPath, nullptr);
            EXPECT_EQ(access(path.c_str(), F_OK), -1) << path;
            EXPECT_EQ(Targets(OpenDescriptors()).count(path), 0u);
        }
        Barrier();
        bool file = false, deactivate = false;
        const auto lines = viewer_->LogLines();
        for (size_t i = from; i < lines.size(); ++i) {
            file = file || lines[i].compare(0, 7, "file 2 ") == 0;
            deactivate = deactivate || lines[i].find("CMD_:6465616374697661746500") != std::string::npos;
        }
        EXPECT_EQ(file, c.handedOver);
        EXPECT_EQ(deactivate, c.deactivated);
        EXPECT_EQ(browser_.urls.size(), size_t(&c - cases + 1)) << "fetched again once only";
    }
}

TEST_F(OwnFileTest, ViewerFetchArrivingMeanwhileStaysTheViewersFetch)
{
    TestStream* first = Open(kURL, "application/pdf", 500);
    _t_PDFXStreamClientData* doc = Record(first);
    NPP_StreamAsFile(&npp_, &first->np, nullptr);
    EXPECT_EQ(NPP_DestroyStream(&npp_, &first->np, NPRES_NETWORK_ERR), NPERR_NO_ERROR);
    const std::string url = "http://host/aux.pdf";
    ASSERT_EQ(viewer_->Command("sopn 2 77 document fetch " + url), "ok");
    ViewerSync();

    // The fetch comes while the document is on its way again: it is the
    // viewer's stream, and the document's own file waits for the document.
    TestStream* fetched = Open(url, "application/pdf", 20);
    _t_PDFXStreamClientData* record = Record(fetched);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record, doc);
    EXPECT_NE(record->pdfxStream, nullptr);
    EXPECT_EQ(rec_->tempFile, nullptr);
    EXPECT_EQ(Write(fetched, 0, Pattern(20)), 20);
    WaitLog("push 2 77 offset=0 length=20 .*");
    EXPECT_EQ(NPP_DestroyStream(&npp_, &fetched->np, NPRES_DONE), NPERR_NO_ERROR);
    ASSERT_EQ(browser_.fetches.size(), 1u);
    NPP_URLNotify(&npp_, url.c_str(), NPRES_DONE, browser_.fetches[0].notifyData);
    WaitLog("sclo 2 77 reason=0 .*");
    EXPECT_EQ(rec_->ownTempFile, 1);
    EXPECT_EQ(rec_->docStream, doc);

    TestStream* again = Open(kURL, "application/pdf", 500);
    EXPECT_EQ(Record(again), doc);
    ASSERT_NE(rec_->tempPath, nullptr);
    const std::string path = rec_->tempPath;
    EXPECT_EQ(Write(again, 0, Pattern(500, 7)), 500);
    const std::string line = WaitLog("file 2 1 kind=FOPN .*");
    EXPECT_NE(line.find(" owner=docstream path=" + path + " "), std::string::npos) << line;
}

TEST_F(OwnFileTest, DocumentFetchedAgainOnceMoreKeepsOnlyTheNewFile)
{
    TestStream* first = Open(kURL, "application/pdf", 500);
    NPP_StreamAsFile(&npp_, &first->np, nullptr);
    EXPECT_EQ(NPP_DestroyStream(&npp_, &first->np, NPRES_NETWORK_ERR), NPERR_NO_ERROR);
    TestStream* again = Open(kURL, "application/pdf", 500);
    ASSERT_NE(rec_->tempPath, nullptr);
    const std::string earlier = rec_->tempPath;
    EXPECT_EQ(Write(again, 0, Pattern(100)), 100);
    EXPECT_EQ(Targets(OpenDescriptors()).count(earlier), 1u);

    // The browser starts the document over before the first fetch is in.
    TestStream* third = Open(kURL, "application/pdf", 500);
    EXPECT_EQ(third->type, NP_SEEK);
    ASSERT_NE(rec_->tempPath, nullptr);
    const std::string path = rec_->tempPath;
    EXPECT_NE(path, earlier);
    EXPECT_EQ(access(earlier.c_str(), F_OK), -1) << earlier;
    EXPECT_EQ(Targets(OpenDescriptors()).count(earlier), 0u);
    // The earlier stream no longer leads to the document.
    EXPECT_EQ(again->np.pdata, nullptr);
    EXPECT_EQ(Write(again, 100, Pattern(100)), -1);
    EXPECT_EQ(Write(third, 0, Pattern(500, 3)), 500);
    const std::string line = WaitLog("file 2 1 kind=FOPN .*");
    EXPECT_NE(line.find(" path=" + path + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" size=500 "), std::string::npos) << line;
}

}  // namespace
