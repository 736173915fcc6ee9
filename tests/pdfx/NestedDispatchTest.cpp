// Viewer messages handled inside the handler of an earlier one (the browser
// runs its loop inside a call the plug-in makes for a message): a destroy, a
// lost connection or a shutdown waits for the outermost handler.
#include "PdfxFixture.h"

#include <string>

namespace pdfxtest {
namespace {

constexpr uint32_t kPostId = 0x51;

class PdfxNested : public PdfxInstanceTest {
protected:
    void SetUp() override
    {
        PdfxInstanceTest::SetUp();
        if (HasFatalFailure())
            return;
        Rec().openStream = &post_;
        ViewerSend(conn_, "SOPN:u32:" + std::to_string(kPostId) + " OWNR:s:poster UREQ:s:u MODE:u32:1");
        PumpUntil([&] { return FindStream(instance_, kPostId) != nullptr; }, "the post stream");
        Rec().opens.clear();
    }

    // Has the viewer send "PRC " `name` and serves the connection until it
    // was handled: from inside a handler, a nested dispatch.
    void Nested(const std::string& name)
    {
        const size_t before = Rec().processes.size();
        ViewerSend(conn_, "PRC_:s:" + name);
        PumpUntil([&] { return Rec().processes.size() > before; }, "the command " + name);
    }

    // The name of the command being handled (the one recorded last).
    std::string Current() const { return Rec().processes.back().name; }

    bool Listed() const { return context_ && context_->instances == instance_; }

    size_t Count(const std::string& prefix, size_t from)
    {
        size_t n = 0;
        const std::vector<std::string> lines = viewer_.LogLines();
        for (size_t i = from; i < lines.size(); ++i)
            n += lines[i].rfind(prefix, 0) == 0;
        return n;
    }

    std::string Conn() const { return std::to_string(conn_); }

    _t_PDFXStreamClientData post_{2};
};

// Who asks for the destroy: the inner handler, or the outer one once the
// inner has returned. Either way the instance outlives the outer handler's
// use of it and goes, with its close, when that has returned.
TEST_F(PdfxNested, DestroyWaitsForTheOutermostHandler)
{
    for (const bool fromInner : {true, false}) {
        SCOPED_TRACE(fromInner ? "inner" : "outer");
        if (!fromInner) {
            instance_ = Create(&client_, &conn_);
            ASSERT_NE(instance_, nullptr);
        }
        ResetRecorder();
        const size_t mark = viewer_.LogCount();
        int32_t destroyed = -5;
        std::vector<int32_t> seen;
        Rec().onProcess = [&] {
            if (Current() == "inner") {
                if (fromInner)
                    destroyed = PDFXInstanceDestroy(instance_);
                return;
            }
            Nested("inner");
            seen.push_back(Listed());
            seen.push_back(instance_->busy);
            if (!fromInner)
                destroyed = PDFXInstanceDestroy(instance_);
            seen.push_back(Listed());
            seen.push_back(static_cast<int32_t>(Count("recv " + Conn() + " data 0 CLSG:", mark)));
        };
        ViewerSend(conn_, "PRC_:s:outer");
        PumpUntil([&] { return !Listed(); }, "the destroy");
        EXPECT_EQ(destroyed, kPDFXOK);
        EXPECT_EQ(seen, (std::vector<int32_t>{1, 1, 1, 0}));
        viewer_.WaitLog("recv " + Conn() + " data 0 CLSG:", StandinViewer::kTimeoutMs, pump_, mark);
        viewer_.WaitLog("eof " + Conn(), StandinViewer::kTimeoutMs, pump_, mark);
        EXPECT_TRUE(Rec().closes.empty()) << "the plug-in's own destroy calls no close back";
    }
}

// The viewer's end goes inside the nested loop: the plug-in hears of it, and
// the records go, once the outer handler has returned.
TEST_F(PdfxNested, LostConnectionWaitsForTheOutermostHandler)
{
    std::vector<int32_t> seen;
    Rec().onProcess = [&] {
        Command("close " + Conn());
        PumpUntil([&] { return instance_->conn == nullptr; }, "the end of the connection");
        seen.push_back(Listed());
        seen.push_back(static_cast<int32_t>(Rec().closes.size()));
        seen.push_back(static_cast<int32_t>(Rec().streamCloses.size()));
        seen.push_back(PDFXInstanceDoCommand(instance_, "c", nullptr, 0, 0));
    };
    ViewerSend(conn_, "PRC_:s:outer");
    PumpUntil([&] { return !Rec().closes.empty(); }, "the close callback");
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 0, 0, kPDFXErrMissing}));
    ASSERT_EQ(Rec().streamCloses.size(), 1u);
    EXPECT_EQ(Rec().streamCloses[0].stream, &post_);
    EXPECT_EQ(Rec().streamCloses[0].reason, 2);
    ASSERT_EQ(Rec().closes.size(), 1u);
    EXPECT_EQ(Rec().closes[0].instance, &client_);
    EXPECT_EQ(context_->instances, nullptr);
}

// A shutdown inside a handler tells the plug-in at once, and closes and frees
// the busy instance and the context once the handler has returned; nothing
// stays registered with the toolkit.
TEST_F(PdfxNested, ShutdownInsideAHandlerEndsOnceItHasReturned)
{
    _t_PDFXInstanceClientData idle{7};
    int idleConn = 0;
    ASSERT_NE(Create(&idle, &idleConn), nullptr);
    const size_t mark = viewer_.LogCount();
    std::vector<int32_t> seen;
    Rec().onProcess = [&] {
        PDFXTerm(context_);
        seen.push_back(static_cast<int32_t>(Rec().closes.size()));
        seen.push_back(static_cast<int32_t>(Count("recv " + Conn() + " data 0 CLSG:", mark)));
        // A message behind it, handled inside this one, reaches nobody.
        ViewerSend(conn_, "PRC_:s:after");
        for (int i = 0; i < 20; ++i)
            Pump();
    };
    ViewerSend(conn_, "PRC_:s:outer");
    viewer_.WaitLog("recv " + Conn() + " data 0 CLSG:", StandinViewer::kTimeoutMs, pump_, mark);
    context_ = nullptr;  // freed by the shutdown; TearDown finds every block released
    EXPECT_EQ(seen, (std::vector<int32_t>{2, 0}));
    viewer_.WaitLog("eof " + Conn(), StandinViewer::kTimeoutMs, pump_, mark);
    viewer_.WaitLog("eof " + std::to_string(idleConn), StandinViewer::kTimeoutMs, pump_, mark);
    for (int i = 0; i < 20; ++i)
        Pump();
    EXPECT_EQ(Rec().processes.size(), 1u) << "the message behind the shutdown reached nobody";
}

// The viewer closes a post stream again while its close is handled: the
// plug-in hears of the close once and the record is freed once.
TEST_F(PdfxNested, StreamClosedAgainInsideItsClose)
{
    int calls = 0;
    Rec().onStreamClose = [&] {
        if (++calls == 1) {
            ViewerSend(conn_, "SCLO:u32:" + std::to_string(kPostId) + " RESN:u32:0");
            ViewerSend(conn_, "PRC_:s:mark");
            PumpUntil([] { return !Rec().processes.empty(); }, "the message behind the close");
        }
    };
    ViewerSend(conn_, "SCLO:u32:" + std::to_string(kPostId) + " RESN:u32:0");
    PumpUntil([&] { return calls > 0 && FindStream(instance_, kPostId) == nullptr; }, "the close");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(instance_->streams, nullptr);
}

}  // namespace
}  // namespace pdfxtest
