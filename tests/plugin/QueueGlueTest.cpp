// The cycle timer of an instance's script message queue and the teardown
// that waits for a running queue call, on a real X Toolkit loop. The
// instance record is made here as NPP_New makes it, without a viewer.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "FakeBrowser.h"
#include "NS_PDFX.h"
#include "XtSession.h"

#include <cstring>

namespace {

const unsigned short kHello[] = {'h', 'i', 0};
const unsigned short* const kMessage[] = {kHello};

class QueueGlueTest : public XtSession {
protected:
    void SetUp() override
    {
        XtSession::SetUp();
        if (HasFatalFailure())
            return;
        browser_.appContext = app_;
        rec_ = static_cast<_t_PDFXInstanceClientData*>(NPN_MemAlloc(sizeof *rec_));
        memset(rec_, 0, sizeof *rec_);
        rec_->npp = &npp_;
        npp_.pdata = rec_;
        rec_->msgQueue = AsyncStringMessageQueue_Construct(&s_MsgQueueCallbacks, rec_, 0x500000);
        ASSERT_NE(rec_->msgQueue, nullptr);
    }

    void TearDown() override
    {
        if (npp_.pdata)
            private_destroy(rec_, 1);
        EXPECT_EQ(browser_.liveBlocks, 0);
        XtSession::TearDown();
    }

    void Receive()
    {
        EXPECT_EQ(AsyncStringMessageQueue_ReceivedMessageFromRemoteSide(rec_->msgQueue, kMessage, 1),
                  MESSAGE_SEND_OK);
    }

    // Serves the loop until a timeout of the test's own has fired, so that
    // every timer due before it has run.
    void ServeFor(unsigned long ms)
    {
        bool fired = false;
        XtAppAddTimeOut(
            app_, ms, [](XtPointer flag, XtIntervalId*) { *static_cast<bool*>(flag) = true; },
            &fired);
        while (!fired)
            XtAppProcessEvent(app_, XtIMTimer);
    }

    FakeBrowser browser_;
    NPP_t npp_{};
    _t_PDFXInstanceClientData* rec_ = nullptr;
};

TEST_F(QueueGlueTest, ReceivedMessageArmsOneTimer)
{
    EXPECT_EQ(rec_->cycleTimer, 0u);
    Receive();
    XtIntervalId armed = rec_->cycleTimer;
    EXPECT_NE(armed, 0u);
    Receive();
    EXPECT_EQ(rec_->cycleTimer, armed);
    EXPECT_EQ(UnixStartCyclesToQueue(rec_, 1), 1);
    EXPECT_EQ(rec_->cycleTimer, armed);
    EXPECT_EQ(UnixStartCyclesToQueue(rec_, 0), 0);
}

TEST_F(QueueGlueTest, TimerKeepsTickingWhileAMessageWaits)
{
    Receive();
    XtIntervalId first = rec_->cycleTimer;
    // The first tick comes after 10 ms; the message is kept for a later
    // cycle and the timer is armed again.
    XtAppProcessEvent(app_, XtIMTimer);
    EXPECT_NE(rec_->cycleTimer, 0u);
    EXPECT_NE(rec_->cycleTimer, first);
    XtIntervalId second = rec_->cycleTimer;
    XtAppProcessEvent(app_, XtIMTimer);
    EXPECT_NE(rec_->cycleTimer, second);
}

TEST_F(QueueGlueTest, StopRemovesTheArmedTimer)
{
    Receive();
    EXPECT_EQ(UnixStopCyclesToQueue(rec_), 1);
    EXPECT_EQ(rec_->cycleTimer, 0u);
    EXPECT_EQ(UnixStopCyclesToQueue(rec_), 0);
    ServeFor(150);
    EXPECT_EQ(rec_->cycleTimer, 0u);  // no tick armed it again
}

TEST_F(QueueGlueTest, TimerWithoutWidgetOrBrowserContextFallsBackToTheShell)
{
    browser_.appContext = nullptr;
    resWidget = MakeShell("fallback");
    EXPECT_EQ(InstanceAppContext(rec_), app_);
    resWidget = nullptr;
    EXPECT_EQ(InstanceAppContext(rec_), nullptr);
    EXPECT_EQ(UnixStartCyclesToQueue(rec_, 1), 0);
}

TEST_F(QueueGlueTest, TeardownRemovesTheTimerAndFreesTheRecord)
{
    Receive();
    ASSERT_NE(rec_->cycleTimer, 0u);
    private_destroy(rec_, 0);
    EXPECT_EQ(npp_.pdata, nullptr);
    EXPECT_EQ(browser_.liveBlocks, 0);
    ServeFor(150);  // a timer left behind would run on the freed record
}

TEST_F(QueueGlueTest, TeardownDuringAQueueCallWaitsForItsEnd)
{
    Receive();
    {
        InstanceCallGuard guard(rec_);
        private_destroy(rec_, 0);
        EXPECT_EQ(npp_.pdata, nullptr);
        EXPECT_TRUE(TeardownPending(rec_));
        EXPECT_NE(rec_->msgQueue, nullptr);
        EXPECT_EQ(browser_.liveBlocks, 1);  // the record
        private_destroy(rec_, 0);           // a second teardown is ignored
        EXPECT_EQ(browser_.liveBlocks, 1);
    }
    EXPECT_EQ(browser_.liveBlocks, 0);
    ServeFor(150);
}

TEST_F(QueueGlueTest, BrowserDestroyDuringAQueueCallWaitsForItsEnd)
{
    Receive();
    {
        InstanceCallGuard outer(rec_);
        {
            InstanceCallGuard inner(rec_);
            EXPECT_EQ(NPP_Destroy(&npp_, nullptr), NPERR_NO_ERROR);
        }
        EXPECT_EQ(npp_.pdata, nullptr);
        EXPECT_EQ(browser_.liveBlocks, 1);
        EXPECT_EQ(NPP_Destroy(&npp_, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    }
    EXPECT_EQ(browser_.liveBlocks, 0);
    ServeFor(150);
}

}  // namespace
