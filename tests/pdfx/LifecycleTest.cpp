// The gates of a closing instance, the busy flag against re-entry, and the
// loss of the connection.
#include "PdfxFixture.h"

#include <cstring>

namespace pdfxtest {
namespace {

constexpr uint32_t kPostId = 0x77;

// The instance under test starts with two open streams, one from each side, because closing treats
// them differently: a lost connection reports the viewer's post stream to the plug-in and leaves
// out the plug-in's own document stream.
class PdfxLifecycle : public PdfxInstanceTest {
protected:
    _t_PDFXInstance* MakeInstance() override { return Open(&client_, &conn_); }

    // An instance with a post stream of the viewer's (kPostId) and a
    // document stream of the plug-in's.
    _t_PDFXInstance* Open(_t_PDFXInstanceClientData* client, int* conn)
    {
        // This function returns a value, so the fatal ASSERT macros cannot be used in it; a failed
        // Create hands null to the caller, which has to check for it.
        _t_PDFXInstance* instance = Create(client, conn);
        if (!instance)
            return nullptr;
        // Must be set before the SOPN goes out: it becomes the client data of the post stream, and
        // the close callbacks are later compared with its address.
        Rec().openStream = &postClient_;
        ViewerSend(*conn, "SOPN:u32:" + std::to_string(kPostId) + " OWNR:s:poster UREQ:s:u MODE:u32:1");
        PumpUntil([&] { return FindStream(instance, kPostId) != nullptr; }, "the post stream");
        EXPECT_EQ(PDFXInstanceStreamOpen(instance, &docClient_, "docstream", "d", 1, -1,
                                         PDFXStreamModeDocument, &doc_),
                  kPDFXOK);
        NextData(*conn, 0, "SOPN");  // everything sent so far is in the log
        Rec().opens.clear();
        return instance;
    }

    // Queues a message from the viewer that the plug-in side reads only when
    // it next serves its connection.
    void Queue(int conn, const std::string& parts)
    {
        EXPECT_EQ(viewer_.Command("send " + std::to_string(conn) + " " + parts), "ok") << parts;
    }

    // Queues a request from the viewer as raw bytes of its frame, so that
    // no control command waits for its answer.
    void Raw(int conn, WireMessage message)
    {
        const _t_TCMessage* msg = message.get();
        const uint32_t header[3] = {2, msg->size, 76};  // a SendRecv frame with room for the answer
        const std::string hex = HexBytes(header, sizeof header) + HexBytes(msg, msg->size);
        EXPECT_EQ(viewer_.Command("raw " + std::to_string(conn) + " " + hex), "ok");
    }

    // Counts the log lines from index `from` on that start with the prefix. An earlier LogCount()
    // as `from` keeps older traffic out; a start past the end gives 0.
    size_t CountLines(const std::string& prefix, size_t from = 0)
    {
        size_t n = 0;
        const std::vector<std::string> lines = viewer_.LogLines();
        for (size_t i = from; i < lines.size(); ++i)
            n += lines[i].rfind(prefix, 0) == 0;
        return n;
    }

    _t_PDFXStreamClientData postClient_{2};
    _t_PDFXStreamClientData docClient_{3};
    // Set by the latest Open: after a test opens another instance, this points to that instance's
    // stream, no longer to the one of instance_.
    _t_PDFXStream* doc_ = nullptr;
};

// Five messages are waiting when the close begins. The first command is still handled; the push,
// the second command and the stream open are dropped; the CCLS passes the gate nevertheless and
// sets closeConfirmed.
TEST_F(PdfxLifecycle, ClosedInstanceTakesOneCommandAndTheCloseConfirmation)
{
    const std::string id = std::to_string(kPostId);
    Queue(conn_, "PRC_:s:first");
    Queue(conn_, "PUSH:u32:" + id + " PDAT:s:x");
    Queue(conn_, "PRC_:s:second");
    Queue(conn_, "CCLS:");
    Queue(conn_, "SOPN:u32:5 OWNR:s:o UREQ:s:u MODE:u32:1");
    // PDFXTerm closes the instance before its close callback, which waits for
    // a reply and so takes the queued messages.
    int32_t status = -5;
    uint16_t confirmed = 0;
    Rec().onClose = [&](_t_PDFXInstanceClientData*) {
        unsigned long result = 0;
        status = PDFXInstanceDoCommandReturn(instance_, "question", nullptr, 0, 0, &result);
        // Read inside the callback, because the instance's record may not be used once Term() has
        // closed it.
        confirmed = instance_->closeConfirmed;
    };
    Term();
    EXPECT_EQ(status, kPDFXErrBadArgument) << "the default answer has no RNID";
    ASSERT_EQ(Rec().processes.size(), 1u);
    EXPECT_EQ(Rec().processes[0].name, "first");
    EXPECT_TRUE(Rec().pushes.empty());
    EXPECT_TRUE(Rec().opens.empty());
    EXPECT_EQ(confirmed, 1);
}

// Requests that reach a closing instance meet its gate as one-way messages
// do: PDFXTerm's close callback waits for a reply, and the viewer's requests
// queued before it are refused, unanswered.
TEST_F(PdfxLifecycle, ClosingInstanceRefusesRequests)
{
    Raw(conn_, WireMessage().Add("GSTI", {}));
    Raw(conn_, WireMessage().AddU32("PSMG", 1).AddUtf16("PSTR", ToUtf16("a")));
    Raw(conn_, WireMessage().AddU32("PSER", 2).AddU32("PSEC", 0));
    const size_t mark = viewer_.LogCount();
    int32_t status = -5;
    Rec().onClose = [&](_t_PDFXInstanceClientData*) {
        unsigned long result = 0;
        status = PDFXInstanceDoCommandReturn(instance_, "question", nullptr, 0, 0, &result);
    };
    Term();
    EXPECT_EQ(status, kPDFXErrBadArgument) << "the wait ended with the viewer's answer";
    EXPECT_TRUE(Rec().statusQuestions.empty());
    EXPECT_TRUE(Rec().messages.empty());
    EXPECT_TRUE(Rec().errors.empty());
    // The end of the connection is logged after whatever came over it, so a count of zero replies
    // is final only from here on.
    viewer_.WaitLog("eof " + std::to_string(conn_), StandinViewer::kTimeoutMs, pump_, mark);
    EXPECT_EQ(CountLines("recv " + std::to_string(conn_) + " reply ", mark), 0u);
}

// A range request for an open stream is answered with an error and does not reach the plug-in,
// while the other queued messages are dropped. Two PESTs are expected in all: one for the READ
// taken during the wait, one for the READ of docId sent afterwards.
TEST_F(PdfxLifecycle, WillCloseAnswersRangeRequestsWithStreamErrors)
{
    const std::string docId = std::to_string(doc_->id);
    Queue(conn_, "READ:u32:" + docId + " RANG:u32:0,10,0,0,0,0");
    Queue(conn_, "SOPN:u32:5 OWNR:s:o UREQ:s:u MODE:u32:1");
    Queue(conn_, "PRC_:s:docready");
    Queue(conn_, "CRNG:u32:" + docId);
    Queue(conn_, "PUSH:u32:" + std::to_string(kPostId) + " PDAT:s:x");
    const size_t mark = viewer_.LogCount();
    PDFXInstanceWillClose(instance_);  // the queued messages arrive during its wait
    // One stream error answers the whole READ, with offset and length 0 even though its RANG held
    // a 10.
    const std::vector<std::string> pest{
        PartText("PEST", HexU32(doc_->id)), PartText("PEER", HexU32(1)),
        PartText("POFS", HexU32(0)), PartText("LEN ", HexU32(0))};
    EXPECT_EQ(LoggedParts(NextData(conn_, mark, "PEST")), pest);

    // Later messages meet the same gate.
    ViewerSend(conn_, "PRC_:s:status");
    ViewerSend(conn_, "READ:u32:0x999 RANG:u32:0,10,0");
    // Sent last: messages of a connection are handled in order, so its error shows that the two
    // before it have met the gate by the time the lists are checked.
    ViewerSend(conn_, "READ:u32:" + docId + " RANG:u32:5,10,0");
    PumpUntil([&] { return CountLines("recv " + std::to_string(conn_) + " data 0 PEST:", mark) == 2; },
              "the second stream error");
    EXPECT_TRUE(Rec().ranges.empty());
    EXPECT_TRUE(Rec().opens.empty());
    EXPECT_TRUE(Rec().processes.empty());
    EXPECT_TRUE(Rec().clears.empty());
    EXPECT_TRUE(Rec().pushes.empty());
}

// Inside a handler of the instance's own message, what goes one way is sent
// at once, in order; a request, which would wait for its reply inside the
// handler, is refused.
TEST_F(PdfxLifecycle, HandlersSendOneWayButAskNothing)
{
    const uint8_t data[76] = {};
    const _t_PDFXPostMessageInfo message{0, nullptr};
    const _t_PDFXPostErrorInfo error{1, 0, nullptr};
    unsigned long result = 0;
    void* block = nullptr;
    unsigned long length = 0;
    _t_PDFXStream* stream = nullptr;
    _t_PDFXStreamClientData other{9};
    struct Call {
        const char* name;
        std::function<int32_t()> call;
        const char* sent;  // the message it sends; null for a refused request
    };
    // Fifteen calls, ten of them one-way. Their order matters where they share doc_: the push and
    // the error must come before the close, and no later entry uses that stream.
    const Call calls[] = {
        {"command", [&] { return PDFXInstanceDoCommand(instance_, "c", nullptr, 0, 0); }, "CMD_"},
        {"command with result", [&] { return PDFXInstanceDoCommandReturn(instance_, "c", nullptr, 0, 0, &result); }, nullptr},
        {"stream open", [&] { return PDFXInstanceStreamOpen(instance_, &other, "o", "u", 1, 1, PDFXStreamModeFile, &stream); }, "SOPN"},
        {"push", [&] { return PDFXStreamPushData(doc_, 1, data, 0, 1); }, "PUSH"},
        {"stream error", [&] { return PDFXStreamPushError(doc_, 0, 1, 0); }, "PEST"},
        {"stream close", [&] { return PDFXStreamClose(doc_, 0); }, "SCLO"},
        {"file open", [&] { return PDFXInstanceFileOpen(instance_, "o", "p", 1, "u", 1, "Cstring", ""); }, "FOPN"},
        {"local file open", [&] { return PDFXInstanceFileOpenLocal(instance_, "o", "p", 1, "u", 1, "Cstring", ""); }, "FOpL"},
        {"open window", [&] { return PDFXInstanceOpenWindow(instance_, 5, "HxExternalView", nullptr); }, "OWIN"},
        {"window size", [&] { return PDFXInstanceSetWindowSize(instance_, nullptr, nullptr); }, "SWIN"},
        {"menu info", [&] { return PDFXInstanceRequestMenuInfo(instance_, &block, &length); }, nullptr},
        {"view definition question", [&] { return PDFXInstanceGetDocViewDef(instance_, &block, &length); }, nullptr},
        {"view definition", [&] { return PDFXInstanceSetDocViewDef(instance_, data, 76); }, "SDVD"},
        {"script message", [&] { return PDFXInstancePostMessage(instance_, &message, &result); }, nullptr},
        {"script error", [&] { return PDFXInstancePostError(instance_, &error, &result); }, nullptr},
    };
    std::vector<int32_t> results;
    Rec().onProcess = [&] {
        for (const auto& call : calls)
            results.push_back(call.call());
        // Returns no status, so its refusal is checked through the willClose flag, which has to
        // stay 0.
        PDFXInstanceWillClose(instance_);
    };
    const size_t mark = viewer_.LogCount();
    ViewerSend(conn_, "PRC_:s:reenter");
    PumpUntil([] { return !Rec().processes.empty(); }, "the command");

    // This also shows that the handler ran once; a second run would give 30 results and index past
    // the end of calls below.
    ASSERT_EQ(results.size(), std::size(calls));
    std::vector<std::string> expected;
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], calls[i].sent ? kPDFXOK : kPDFXErrBusy) << calls[i].name;
        if (calls[i].sent)
            expected.push_back(calls[i].sent);
    }
    EXPECT_EQ(instance_->willClose, 0) << "the will-close request was not sent";
    const std::string prefix = "recv " + std::to_string(conn_) + " data 0 ";
    // The messages reach the viewer's log some time after the calls return, so wait for all ten
    // before comparing their order.
    PumpUntil([&] { return CountLines(prefix, mark) == expected.size(); }, "the one-way messages");
    std::vector<std::string> sent;
    const std::vector<std::string> lines = viewer_.LogLines();
    for (size_t i = mark; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0)
            sent.push_back(lines[i].substr(prefix.size(), 4));
    }
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(CountLines("recv " + std::to_string(conn_) + " sendrecv ", mark), 0u);
}

// A destroy from inside a handler of the instance's own message waits for
// the handler: the instance goes, with its close, once the handler has
// returned, and no message behind it reaches the plug-in.
TEST_F(PdfxLifecycle, DestroyInsideAHandlerWaitsForTheHandler)
{
    std::vector<int32_t> inside;
    const size_t mark = viewer_.LogCount();
    Rec().onProcess = [&] {
        inside.push_back(PDFXInstanceDestroy(instance_));
        inside.push_back(PDFXInstanceDestroy(instance_));  // asked for once
        // The record is still whole here: busy is 1, the instance is on the context's list and no
        // CLSG has gone out, hence the 1, 1, 0 at the end of the expected values.
        inside.push_back(instance_->busy);
        inside.push_back(context_->instances == instance_);
        inside.push_back(static_cast<int32_t>(CountLines("recv " + std::to_string(conn_) + " data 0 CLSG:", mark)));
    };
    // All three are queued before the loop runs, so the last two are already behind the command
    // when the destroy is asked for and must be dropped with the instance.
    Queue(conn_, "PRC_:s:leave");
    Queue(conn_, "PRC_:s:after");
    Queue(conn_, "GSTI:");
    PumpUntil([] { return !Rec().processes.empty(); }, "the command");
    EXPECT_EQ(inside, (std::vector<int32_t>{kPDFXOK, kPDFXOK, 1, 1, 0}));
    EXPECT_EQ(context_->instances, nullptr);
    viewer_.WaitLog("recv " + std::to_string(conn_) + " data 0 CLSG:", StandinViewer::kTimeoutMs, pump_, mark);
    viewer_.WaitLog("eof " + std::to_string(conn_), StandinViewer::kTimeoutMs, pump_, mark);
    ASSERT_EQ(Rec().processes.size(), 1u);
    EXPECT_EQ(Rec().processes[0].name, "leave");
    EXPECT_TRUE(Rec().statusQuestions.empty());
    EXPECT_TRUE(Rec().closes.empty());
}

// When the viewer drops the connection, the plug-in gets a stream close with reason 2 and an
// instance close with reason 3, and the instance leaves the context's list without a successful
// PDFXInstanceDestroy.
TEST_F(PdfxLifecycle, LostConnectionClosesPostStreamsAndTheInstance)
{
    std::vector<int32_t> inside;
    Rec().onClose = [&](_t_PDFXInstanceClientData*) {
        // During the close callback the instance takes no more calls: both report kPDFXErrMissing.
        // Its record is still there to be read, with busy at 1.
        inside.push_back(PDFXInstanceDestroy(instance_));
        inside.push_back(PDFXInstanceDoCommand(instance_, "c", nullptr, 0, 0));
        inside.push_back(instance_->busy);
    };
    ASSERT_EQ(Command("close " + std::to_string(conn_)), "ok");
    PumpUntil([] { return !Rec().closes.empty(); }, "the close callback");

    ASSERT_EQ(Rec().streamCloses.size(), 1u) << "only the post stream is closed";
    EXPECT_EQ(Rec().streamCloses[0].stream, &postClient_);
    EXPECT_EQ(Rec().streamCloses[0].reason, 2);
    ASSERT_EQ(Rec().closes.size(), 1u);
    EXPECT_EQ(Rec().closes[0].instance, &client_);
    EXPECT_EQ(Rec().closes[0].reason, 3);
    EXPECT_EQ(inside, (std::vector<int32_t>{kPDFXErrMissing, kPDFXErrMissing, 1}));
    EXPECT_EQ(context_->instances, nullptr);
}

// Each case opens an extra instance, has the viewer close that connection in place of answering
// one kind of request, and then makes the request. The instance goes while the call is still
// waiting, so the call has to return without relying on the record it was given.
TEST_F(PdfxLifecycle, LostConnectionDuringARequest)
{
    struct Case {
        const char* name;
        std::function<int32_t(_t_PDFXInstance*)> request;
        bool hasResult = true;
    };
    // A recognisable start value: still 42 after each case, it shows that a request without a
    // reply leaves its output alone.
    unsigned long result = 42;
    void* block = nullptr;
    unsigned long length = 0;
    const Case cases[] = {
        {"CMD_", [&](_t_PDFXInstance* in) { return PDFXInstanceDoCommandReturn(in, "c", nullptr, 0, 0, &result); }},
        {"PSMG", [&](_t_PDFXInstance* in) {
             const _t_PDFXPostMessageInfo message{0, nullptr};
             return PDFXInstancePostMessage(in, &message, &result);
         }},
        {"RMNU", [&](_t_PDFXInstance* in) { return PDFXInstanceRequestMenuInfo(in, &block, &length); }},
        {"WCLS", [&](_t_PDFXInstance* in) {
             PDFXInstanceWillClose(in);
             return 0;
         }, false},
    };
    // One per case, so that the address in the close callback tells which instance went.
    _t_PDFXInstanceClientData clients[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(Command(std::string("reply ") + cases[i].name + " !close"), "ok");
        int conn = 0;
        _t_PDFXInstance* instance = Open(&clients[i], &conn);
        ASSERT_NE(instance, nullptr);
        Rec().closes.clear();
        Rec().streamCloses.clear();
        // After this call `instance` may point to a released record, so the checks below use the
        // client data and the connection number.
        const int32_t status = cases[i].request(instance);
        if (cases[i].hasResult) {
            EXPECT_EQ(status, kPDFXErrBadArgument) << "no reply";
        }
        EXPECT_EQ(result, 42u);
        ASSERT_EQ(Rec().closes.size(), 1u) << "the instance went during the wait";
        EXPECT_EQ(Rec().closes[0].instance, &clients[i]);
        EXPECT_EQ(Rec().streamCloses.size(), 1u);
        viewer_.WaitLog("closed " + std::to_string(conn));
    }
    // The first instance was not touched.
    EXPECT_EQ(context_->instances, instance_);
    // A null next means the four extra instances are off the list, not just that instance_ is at
    // its head.
    EXPECT_EQ(instance_->next, nullptr);
}

// One crash ends two connections, and each instance is closed on its own together with its post
// stream: two closes and two stream closes.
TEST_F(PdfxLifecycle, ViewerCrashLosesEveryInstance)
{
    _t_PDFXInstanceClientData second{5};
    int conn = 0;
    ASSERT_NE(Open(&second, &conn), nullptr);
    Rec().streamCloses.clear();
    ASSERT_EQ(Command("die"), "ok");
    PumpUntil([] { return Rec().closes.size() == 2; }, "both close callbacks");
    EXPECT_EQ(Rec().streamCloses.size(), 2u);
    EXPECT_EQ(context_->instances, nullptr);
}

}  // namespace
}  // namespace pdfxtest
