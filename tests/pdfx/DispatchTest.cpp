// The viewer's messages reaching the plug-in's callbacks: each handler's main
// path, absent parts and parts of the wrong length, through the receive
// callbacks of a real instance and through the stand-in viewer.
#include "PdfxFixture.h"

#include <cstring>

namespace pdfxtest {
namespace {

Bytes Words(std::initializer_list<uint32_t> words)
{
    Bytes bytes(words.size() * 4);
    size_t at = 0;
    for (uint32_t w : words) {
        memcpy(&bytes[at], &w, 4);
        at += 4;
    }
    return bytes;
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

constexpr uint32_t kPostId = 0x77;

// Every test starts with a post stream that came from the viewer under a fixed id and a document
// stream that the plug-in opened, whose id the layer chose. The two follow different rules: ranges
// are asked of the document, while data and close messages are taken for the post stream.
class PdfxDispatch : public PdfxInstanceTest {
protected:
    void SetUp() override
    {
        PdfxInstanceTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the code would go on with no usable instance.
        if (HasFatalFailure())
            return;
        // A stream the viewer opens to post (mode 1), and the document (mode 2).
        Rec().openStream = &postClient_;
        ASSERT_EQ(OneWay(WireMessage().AddU32("SOPN", kPostId).AddText("OWNR", "poster")
                             .Add("UREQ", Text("http://host/form")).AddU32("MODE", 1)),
                  kPDFXOK);
        ASSERT_NE(FindStream(instance_, kPostId), nullptr);
        ASSERT_EQ(PDFXInstanceStreamOpen(instance_, &docClient_, "docstream", "d", 1, -1,
                                         PDFXStreamModeDocument, &doc_),
                  kPDFXOK);
        docId_ = doc_->id;
        // The opening above was recorded too; starting afresh lets the tests count from zero. It
        // also drops openStream, so a test that needs it sets it again.
        Rec() = Recorder();
    }

    int32_t OneWay(WireMessage message) { return IncomingMessage(instance_, message.get()); }
    int32_t Request(WireMessage message, ReplyBuffer& reply)
    {
        return IncomingSyncMessage(instance_, message.get(), reply.get());
    }
    // Sends parts from the viewer and pumps until `done`.
    void FromViewer(const std::string& parts, const std::function<bool()>& done)
    {
        ViewerSend(conn_, parts);
        PumpUntil(done, parts);
    }

    _t_PDFXStreamClientData postClient_{2};
    _t_PDFXStreamClientData docClient_{3};
    _t_PDFXStream* doc_ = nullptr;
    uint32_t docId_ = 0;
};

using Ranges = std::vector<std::pair<int32_t, uint32_t>>;

TEST_F(PdfxDispatch, RangeRequestsBecomeRangeLists)
{
    struct Case {
        const char* what;
        Bytes rang;
        Ranges expected;
    };
    // A record is three words: offset, length and a third that is ignored, as 0xdead shows. A
    // length of 0 ends the list, so {0,10}, {100,20}, {0,0} gives two ranges; when it comes first
    // it is still delivered, as {5,0}, and what follows is dropped.
    const Case cases[] = {
        {"two ranges and the end", Words({0, 10, 0, 100, 20, 0xdead, 0, 0, 0}), {{0, 10}, {100, 20}}},
        {"the end first", Words({5, 0, 0, 7, 8, 0}), {{5, 0}}},
        {"no end record", Words({1, 2, 0, 3, 4, 0}), {{1, 2}, {3, 4}}},
        {"a part record after a whole one", [] {
             // -4u is stored as 0xfffffffc and read back as the signed offset -4. The extra byte
             // makes 13, and only the whole 12-byte record counts.
             Bytes b = Words({-4u, 9, 0});
             b.push_back(1);
             return b;
         }(),
         {{-4, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rec().ranges.clear();
        EXPECT_EQ(OneWay(WireMessage().AddU32("READ", docId_).Add("RANG", c.rang)), kPDFXOK);
        ASSERT_EQ(Rec().ranges.size(), 1u);
        EXPECT_EQ(Rec().ranges[0].stream, &docClient_);
        EXPECT_EQ(Rec().ranges[0].ranges, c.expected);
    }
    Rec().rangeResult = 5;
    EXPECT_EQ(OneWay(WireMessage().AddU32("READ", docId_).Add("RANG", Words({0, 1, 0}))), 5);
}

TEST_F(PdfxDispatch, RangeRequestsWithoutUsableParts)
{
    struct Case {
        const char* what;
        WireMessage message;
    };
    // One whole record, valid by itself, so the last three cases can fail only because of the
    // stream id.
    const Bytes one = Words({0, 1, 0});
    Case cases[] = {
        {"no RANG", WireMessage().AddU32("READ", docId_)},
        {"an empty RANG", WireMessage().AddU32("READ", docId_).Add("RANG", {})},
        {"a RANG shorter than a record", WireMessage().AddU32("READ", docId_).Add("RANG", Bytes(11, 1))},
        {"an unknown stream", WireMessage().AddU32("READ", 0x12345).Add("RANG", one)},
        {"an id of 2 bytes", WireMessage().Add("READ", {1, 2}).Add("RANG", one)},
        {"an id of 8 bytes", WireMessage().Add("READ", Words({docId_, 0})).Add("RANG", one)},
    };
    for (Case& c : cases)
        EXPECT_EQ(OneWay(c.message), kPDFXErrBadArgument) << c.what;
    EXPECT_TRUE(Rec().ranges.empty());

    // The range list needs memory; when that fails the message ends there and the stream's
    // callback is not called.
    GrantAllocations(0);
    EXPECT_EQ(OneWay(WireMessage().AddU32("READ", docId_).Add("RANG", one)), kPDFXErrNoMemory);
    GrantAllocations(-1);
    EXPECT_TRUE(Rec().ranges.empty());
}

TEST_F(PdfxDispatch, ClearingReadsReachesTheStream)
{
    Rec().clearResult = 4;
    EXPECT_EQ(OneWay(WireMessage().AddU32("CRNG", docId_)), 4);
    EXPECT_EQ(Rec().clears, std::vector<_t_PDFXStreamClientData*>{&docClient_});
    EXPECT_EQ(OneWay(WireMessage().AddU32("CRNG", 0x999)), kPDFXErrBadArgument);
    EXPECT_EQ(OneWay(WireMessage().Add("CRNG", {})), kPDFXErrBadArgument);
    EXPECT_EQ(Rec().clears.size(), 1u);
}

TEST_F(PdfxDispatch, ViewerOpensAStream)
{
    _t_PDFXStreamClientData client{5};
    Rec().openStream = &client;
    EXPECT_EQ(OneWay(WireMessage().AddU32("SOPN", 0x500).AddText("OWNR", "fetch")
                         .Add("UREQ", Text("http://a/b")).AddU32("MODE", 3)),
              kPDFXOK);
    ASSERT_EQ(Rec().opens.size(), 1u);
    EXPECT_EQ(Rec().opens[0].instance, &client_);
    EXPECT_EQ(Rec().opens[0].owner, "fetch");
    EXPECT_EQ(Rec().opens[0].url, Text("http://a/b"));
    EXPECT_EQ(Rec().opens[0].urlLength, 10);
    EXPECT_EQ(Rec().opens[0].mode, PDFXStreamModeFile);
    _t_PDFXStream* stream = FindStream(instance_, 0x500);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->clientData, &client);
    EXPECT_EQ(stream->mode, PDFXStreamModeFile);

    // The plug-in's own announcement of that stream finds the record.
    _t_PDFXStream* announced = nullptr;
    ASSERT_EQ(PDFXInstanceStreamOpen(instance_, &client, "fetch", "http://a/b", 10, -1,
                                     PDFXStreamModeFile, &announced),
              kPDFXOK);
    EXPECT_EQ(announced, stream);
    // The viewer's number is kept, so later messages for 0x500 still reach this stream.
    EXPECT_EQ(announced->id, 0x500u);
}

// An id that names an open stream, the viewer's or the plug-in's, is not
// opened a second time; once its stream has ended it may be used again.
TEST_F(PdfxDispatch, SecondOpenOfAnOpenIdIsRefused)
{
    _t_PDFXStreamClientData client{5};
    Rec().openStream = &client;
    auto open = [](uint32_t id, uint32_t mode) {
        return WireMessage().AddU32("SOPN", id).AddText("OWNR", "again").Add("UREQ", Text("u"))
            .AddU32("MODE", mode);
    };
    for (uint32_t id : {kPostId, docId_}) {
        SCOPED_TRACE(id);
        _t_PDFXStream* held = FindStream(instance_, id);
        EXPECT_EQ(OneWay(open(id, 3)), kPDFXErrBadArgument);
        // The refusal comes before the plug-in is asked, so it makes no client data for a stream
        // that will not exist.
        EXPECT_TRUE(Rec().opens.empty());
        EXPECT_EQ(FindStream(instance_, id), held);
        EXPECT_EQ(held->clientData, id == kPostId ? &postClient_ : &docClient_);
        // FindStream returns one record at most, so a duplicate shows only by counting the whole
        // list.
        size_t named = 0;
        for (_t_PDFXStream* stream = instance_->streams; stream; stream = stream->next)
            named += stream->id == id;
        EXPECT_EQ(named, 1u);
    }
    // The close removes the post stream's record; only then does the same id open again, with the
    // new client data.
    ASSERT_EQ(OneWay(WireMessage().AddU32("SCLO", kPostId).AddU32("RESN", 0)), kPDFXOK);
    EXPECT_EQ(OneWay(open(kPostId, 1)), kPDFXOK);
    EXPECT_EQ(Rec().opens.size(), 1u);
    EXPECT_EQ(FindStream(instance_, kPostId)->clientData, &client);
}

TEST_F(PdfxDispatch, ViewerStreamWithIdZeroGetsANumberOfItsOwn)
{
    EXPECT_EQ(OneWay(WireMessage().AddU32("SOPN", 0).AddText("OWNR", "o").Add("UREQ", Text("u"))
                         .AddU32("MODE", 1)),
              kPDFXOK);
    // New records go to the end of the list, so the last one is the stream just opened. It can't
    // be looked up by id, since the id is what the test wants to learn.
    _t_PDFXStream* last = instance_->streams;
    while (last->next)
        last = last->next;
    EXPECT_NE(last->id, 0u);
    EXPECT_NE(last->id, kPostId);
    EXPECT_NE(last->id, docId_);
}

TEST_F(PdfxDispatch, FailedViewerStreamOpenLeavesNoRecord)
{
    // openResult is what the plug-in's callback answers, expected the message's status, and called
    // tells whether the callback is reached at all. A bad part stops the message before it; a
    // refusal by the plug-in, 2, is passed on as the status.
    struct Case {
        const char* what;
        WireMessage message;
        int32_t openResult;
        int32_t expected;
        bool called;
    };
    auto full = [] { return WireMessage().AddU32("SOPN", 0x600); };
    Case cases[] = {
        {"no MODE", full().AddText("OWNR", "o").Add("UREQ", Text("u")), 0, 1, false},
        {"a MODE of 2 bytes", full().AddText("OWNR", "o").Add("UREQ", Text("u")).Add("MODE", {1, 0}), 0, 1, false},
        {"no OWNR", full().Add("UREQ", Text("u")).AddU32("MODE", 1), 0, 1, false},
        {"no UREQ", full().AddText("OWNR", "o").AddU32("MODE", 1), 0, 1, false},
        {"an OWNR without its NUL", full().Add("OWNR", Text("owner")).Add("UREQ", Text("u")).AddU32("MODE", 1), 0, 1, false},
        {"an empty OWNR", full().Add("OWNR", {}).Add("UREQ", Text("u")).AddU32("MODE", 1), 0, 1, false},
        {"the plug-in refuses", full().AddText("OWNR", "o").Add("UREQ", Text("u")).AddU32("MODE", 1), 2, 2, true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rec().opens.clear();
        Rec().openResult = c.openResult;
        EXPECT_EQ(OneWay(c.message), c.expected);
        EXPECT_EQ(Rec().opens.size(), c.called ? 1u : 0u);
        // Checked after the plug-in's refusal too: a record made before it said no must be gone,
        // or 0x600 would stay taken.
        EXPECT_EQ(FindStream(instance_, 0x600), nullptr);
    }
    Rec().openResult = 0;
    Rec().opens.clear();
    EXPECT_EQ(OneWay(WireMessage().Add("SOPN", {1}).AddText("OWNR", "o").Add("UREQ", Text("u"))
                         .AddU32("MODE", 1)),
              kPDFXErrBadArgument);
    // Out of memory is reported here as a bad argument, unlike the range request and the process
    // command, which give kPDFXErrNoMemory.
    GrantAllocations(0);
    EXPECT_EQ(OneWay(full().AddText("OWNR", "o").Add("UREQ", Text("u")).AddU32("MODE", 1)),
              kPDFXErrBadArgument);
    GrantAllocations(-1);
    EXPECT_TRUE(Rec().opens.empty());
}

TEST_F(PdfxDispatch, PostStreamDataReachesThePlugin)
{
    EXPECT_EQ(OneWay(WireMessage().AddU32("PUSH", kPostId).Add("PDAT", Text("hello")).AddU32("POFS", 7)),
              kPDFXOK);
    EXPECT_EQ(OneWay(WireMessage().AddU32("PUSH", kPostId).Add("PDAT", Text("ab"))), kPDFXOK);
    EXPECT_EQ(OneWay(WireMessage().AddU32("PUSH", kPostId).Add("PDAT", Text("c")).AddU32("POFS", -1u)),
              kPDFXOK);
    ASSERT_EQ(Rec().pushes.size(), 3u);
    EXPECT_EQ(Rec().pushes[0].stream, &postClient_);
    EXPECT_EQ(Rec().pushes[0].data, Text("hello"));
    EXPECT_EQ(Rec().pushes[0].offset, 7);
    EXPECT_EQ(Rec().pushes[1].offset, 0) << "offset 0 without POFS";
    EXPECT_EQ(Rec().pushes[2].offset, -1);

    // The callback now answers that it took less than the three bytes it got. That turns into an
    // error, though the push did reach it, hence the fourth record.
    Rec().pushShortBy = 1;
    EXPECT_EQ(OneWay(WireMessage().AddU32("PUSH", kPostId).Add("PDAT", Text("xyz"))), kPDFXErrBadArgument);
    EXPECT_EQ(Rec().pushes.size(), 4u);
}

TEST_F(PdfxDispatch, DataForOtherStreamsIsRefused)
{
    // The document's id is a known one; it is refused because data from the viewer is only taken
    // for a post stream.
    EXPECT_EQ(OneWay(WireMessage().AddU32("PUSH", docId_).Add("PDAT", Text("x"))), kPDFXErrBadArgument);
    EXPECT_EQ(OneWay(WireMessage().AddU32("PUSH", 0x999).Add("PDAT", Text("x"))), kPDFXErrBadArgument);
    EXPECT_EQ(OneWay(WireMessage().Add("PUSH", {}).Add("PDAT", Text("x"))), kPDFXErrBadArgument);
    EXPECT_TRUE(Rec().pushes.empty());
}

TEST_F(PdfxDispatch, ClosingAPostStreamFreesItsRecordWhateverTheResult)
{
    // The second round opens 0x800 again, which works only when the first close removed the
    // record. The 1 then shows that a failing callback does not keep the record alive.
    for (int32_t result : {0, 1}) {
        SCOPED_TRACE(result);
        Rec().openStream = &postClient_;
        ASSERT_EQ(OneWay(WireMessage().AddU32("SOPN", 0x800).AddText("OWNR", "o")
                             .Add("UREQ", Text("u")).AddU32("MODE", 1)),
                  kPDFXOK);
        Rec().streamCloses.clear();
        Rec().streamCloseResult = result;
        EXPECT_EQ(OneWay(WireMessage().AddU32("SCLO", 0x800).AddU32("RESN", 4)), result);
        ASSERT_EQ(Rec().streamCloses.size(), 1u);
        EXPECT_EQ(Rec().streamCloses[0].stream, &postClient_);
        EXPECT_EQ(Rec().streamCloses[0].reason, 4);
        EXPECT_EQ(FindStream(instance_, 0x800), nullptr);
    }
}

TEST_F(PdfxDispatch, CloseOfOtherStreamsIsRefusedAndKeepsThem)
{
    EXPECT_EQ(OneWay(WireMessage().AddU32("SCLO", docId_).AddU32("RESN", 0)), kPDFXErrBadArgument);
    EXPECT_EQ(FindStream(instance_, docId_), doc_);
    EXPECT_EQ(OneWay(WireMessage().AddU32("SCLO", kPostId)), kPDFXErrBadArgument) << "no RESN";
    // RESN must be a whole 4-byte word; two bytes are refused like a missing part, and the stream
    // stays open for a proper close later.
    EXPECT_EQ(OneWay(WireMessage().AddU32("SCLO", kPostId).Add("RESN", {0, 0})), kPDFXErrBadArgument);
    EXPECT_NE(FindStream(instance_, kPostId), nullptr);
    EXPECT_TRUE(Rec().streamCloses.empty());
}

TEST_F(PdfxDispatch, ViewerCommandsReachTheProcessCallback)
{
    Rec().processResult = 6;
    // The name has no NUL here, yet the callback gets "status" as a string; the next message
    // carries its name with one and comes out the same way.
    EXPECT_EQ(OneWay(WireMessage().Add("PRC ", Text("status")).Add("PRCD", Text("Loading"))
                         .Add("RLTD", Text("rel"))),
              6);
    EXPECT_EQ(OneWay(WireMessage().AddText("PRC ", "docready")), 6) << "the callback's result";
    ASSERT_EQ(Rec().processes.size(), 2u);
    EXPECT_EQ(Rec().processes[0].instance, &client_);
    EXPECT_EQ(Rec().processes[0].name, "status");
    EXPECT_EQ(Rec().processes[0].data, Text("Loading"));
    EXPECT_TRUE(Rec().processes[0].hasRelated);
    EXPECT_EQ(Rec().processes[0].relatedLength, 3);
    EXPECT_EQ(Rec().processes[1].name, "docready");
    EXPECT_FALSE(Rec().processes[1].hasData);
    EXPECT_FALSE(Rec().processes[1].hasRelated);
    EXPECT_EQ(Rec().processes[1].relatedLength, 0);

    GrantAllocations(0);
    EXPECT_EQ(OneWay(WireMessage().Add("PRC ", Text("status"))), kPDFXErrNoMemory);
    GrantAllocations(-1);
    EXPECT_EQ(Rec().processes.size(), 2u);
}

TEST_F(PdfxDispatch, ViewerCommandsWithoutAProcessEntry)
{
    instance_->callbacks.shimProcess = nullptr;
    // Without a process entry the message is accepted when all three parts are there, even empty
    // ones; lacking RLTD it is a bad argument.
    EXPECT_EQ(OneWay(WireMessage().Add("PRC ", Text("x")).Add("PRCD", {}).Add("RLTD", {})), kPDFXOK);
    EXPECT_EQ(OneWay(WireMessage().Add("PRC ", Text("x")).Add("PRCD", {})), kPDFXErrBadArgument);
    EXPECT_TRUE(Rec().processes.empty());
}

TEST_F(PdfxDispatch, OtherOneWayMessages)
{
    EXPECT_EQ(OneWay(WireMessage().Add("CNSR", {})), kPDFXOK);
    EXPECT_EQ(OneWay(WireMessage().Add("CCLS", {})), kPDFXErrBadArgument) << "on an open instance";
    EXPECT_EQ(OneWay(WireMessage().Add("ZZZZ", {})), kPDFXErrBadArgument);
    EXPECT_EQ(OneWay(WireMessage()), kPDFXErrBadArgument) << "a message without parts";
    // A refused CCLS must not mark the close as confirmed while the instance is still in use.
    EXPECT_EQ(instance_->closeConfirmed, 0);
}

TEST_F(PdfxDispatch, InstanceIsBusyOnlyWhileAMessageIsHandled)
{
    std::vector<uint16_t> seen;
    // The hook runs inside the callback, while the message is being handled, so it can see busy at
    // 1; afterwards the count has to be back at 0.
    Rec().onProcess = [&] { seen.push_back(instance_->busy); };
    EXPECT_EQ(OneWay(WireMessage().Add("PRC ", Text("x"))), 0);
    EXPECT_EQ(seen, std::vector<uint16_t>{1});
    EXPECT_EQ(instance_->busy, 0);
}

TEST_F(PdfxDispatch, StatusQuestionIsAnsweredWithTheRecord)
{
    const Bytes record = Words({16, 1, kPDFXVersion, 0});
    Rec().statusBlock = record;
    ReplyBuffer reply(76);
    EXPECT_EQ(Request(WireMessage().Add("GSTI", {}), reply), kPDFXOK);
    EXPECT_EQ(reply.Parts(), std::vector<std::string>{PartText("STIR", HexBytes(record.data(), 16))});
    EXPECT_EQ(Rec().statusQuestions, std::vector<_t_PDFXInstanceClientData*>{&client_});

    // A reply too small for the record goes back without it.
    ReplyBuffer small(40);
    EXPECT_EQ(Request(WireMessage().Add("GSTI", {}), small), kPDFXOK);
    EXPECT_TRUE(small.Parts().empty());

    Rec().statusBlock.clear();
    ReplyBuffer none(76);
    EXPECT_EQ(Request(WireMessage().Add("GSTI", {}), none), kPDFXOK);
    EXPECT_TRUE(none.Parts().empty());

    Rec().statusResult = 1;
    ReplyBuffer failed(76);
    EXPECT_EQ(Request(WireMessage().Add("GSTI", {}), failed), 1);
    EXPECT_TRUE(failed.Parts().empty());
}

TEST_F(PdfxDispatch, OtherRequestsAreRefused)
{
    ReplyBuffer reply(76);
    // READ with a known id works as a one-way message; as a request it is refused and no range
    // callback runs.
    EXPECT_EQ(Request(WireMessage().Add("READ", Words({docId_})), reply), kPDFXErrBadArgument);
    EXPECT_EQ(Request(WireMessage(), reply), kPDFXErrBadArgument);
    EXPECT_TRUE(reply.Parts().empty());
    EXPECT_TRUE(Rec().ranges.empty());
}

// The same through the stand-in viewer and the link.

TEST_F(PdfxDispatch, ViewerPostStreamEndToEnd)
{
    _t_PDFXStreamClientData client{8};
    Rec().openStream = &client;
    // Each step waits for its own callback before the next is sent, because the message comes over
    // the link and the recorder is read straight after.
    FromViewer("SOPN:u32:0x900 OWNR:s:upload UREQ:s:http://h/p MODE:u32:1",
               [] { return !Rec().opens.empty(); });
    EXPECT_EQ(Rec().opens[0].owner, "upload");
    FromViewer("PUSH:u32:0x900 PDAT:s:field=1 POFS:u32:0", [] { return !Rec().pushes.empty(); });
    // The s kind of part carries its NUL, so the 7 characters of field=1 arrive as 8 bytes.
    EXPECT_EQ(Rec().pushes[0].data, Bytes({'f', 'i', 'e', 'l', 'd', '=', '1', 0}));
    FromViewer("SCLO:u32:0x900 RESN:u32:0", [] { return !Rec().streamCloses.empty(); });
    EXPECT_EQ(Rec().streamCloses[0].stream, &client);
    EXPECT_EQ(FindStream(instance_, 0x900), nullptr);
}

TEST_F(PdfxDispatch, ViewerRangeRequestEndToEnd)
{
    FromViewer("READ:u32:" + std::to_string(docId_) + " RANG:u32:0,10,0,100,20,0,0,0,0",
               [] { return !Rec().ranges.empty(); });
    EXPECT_EQ(Rec().ranges[0].stream, &docClient_);
    EXPECT_EQ(Rec().ranges[0].ranges, (Ranges{{0, 10}, {100, 20}}));
    // The underscore is how the viewer's commands write the blank in the PRC tag, since blanks
    // separate the parts.
    FromViewer("PRC_:s:docready", [] { return !Rec().processes.empty(); });
    EXPECT_EQ(Rec().processes[0].name, "docready");
}

TEST_F(PdfxDispatch, ViewerStatusQuestionEndToEnd)
{
    const Bytes record = Words({16, 0, kPDFXVersion, 1});
    Rec().statusBlock = record;
    // 76 is the room for the reply, as in the direct test. The viewer can answer only after the
    // plug-in's side has replied, so reading the answer also pumps; otherwise the wait would run
    // into the timeout.
    ASSERT_TRUE(viewer_.SendCommand("request " + std::to_string(conn_) + " 76 GSTI:"));
    EXPECT_EQ(viewer_.ReadAnswer(StandinViewer::kTimeoutMs, pump_),
              "ok 44 " + PartText("STIR", HexBytes(record.data(), record.size())));
}

}  // namespace
}  // namespace pdfxtest
