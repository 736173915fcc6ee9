// The states of an instance's cycle timer on a real X Toolkit loop, with a
// queue whose dispatch is the test's: the cycle's own calls for cycles, and
// no timer left behind whichever road ends the instance.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "FakeBrowser.h"
#include "NS_PDFX.h"
#include "XtSession.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

namespace {

const unsigned short kText[] = {'t', 0};
const unsigned short* const kMessage[] = {kText};

class ScriptTimerTest : public XtSession {
protected:
    void SetUp() override
    {
        XtSession::SetUp();
        if (HasFatalFailure())
            return;
        current_ = this;
        browser_.appContext = app_;
        rec_ = static_cast<_t_PDFXInstanceClientData*>(NPN_MemAlloc(sizeof *rec_));
        memset(rec_, 0, sizeof *rec_);
        rec_->npp = &npp_;
        npp_.pdata = rec_;
        static const _MessageQueueCallbacks callbacks = {
            queueNotifyCyclesNeeded, queueNotifyCyclesNotNeeded, Send, SendError, Dispatch,
            DispatchError,
        };
        rec_->msgQueue = AsyncStringMessageQueue_Construct(&callbacks, rec_, 0);
        ASSERT_NE(rec_->msgQueue, nullptr);
    }

    void TearDown() override
    {
        if (npp_.pdata)
            private_destroy(rec_, 1);
        EXPECT_EQ(browser_.liveBlocks, 0);
        current_ = nullptr;
        XtSession::TearDown();
    }

    void Receive()
    {
        EXPECT_EQ(AsyncStringMessageQueue_ReceivedMessageFromRemoteSide(rec_->msgQueue, kMessage, 1),
                  MESSAGE_SEND_OK);
    }

    // Runs the next timer that is due (waiting for it).
    void Tick() { XtAppProcessEvent(app_, XtIMTimer); }

    // Whether some timer of the application context is due once a wait
    // longer than any period of the cycle timer has passed.
    bool TimerDueAfterAWhile()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return (XtAppPending(app_) & XtIMTimer) != 0;
    }

    static MessageQueueBool Send(_t_AsyncStringMessageQueue*, void*, const unsigned short* const*,
                                 unsigned int, MessageSendResultType* result)
    {
        *result = MESSAGE_SEND_OK;
        return 1;
    }
    static MessageQueueBool SendError(_t_AsyncStringMessageQueue*, void*, unsigned long,
                                      const unsigned short* const*, unsigned int,
                                      MessageSendResultType* result)
    {
        *result = MESSAGE_SEND_OK;
        return 1;
    }
    static MessageDispatchResultType Dispatch(_t_AsyncStringMessageQueue*, void*,
                                              const unsigned short* const*, unsigned int,
                                              unsigned long*)
    {
        ++current_->dispatches_;
        return current_->onDispatch_ ? current_->onDispatch_() : MESSAGE_DISPATCH_OK;
    }
    static MessageQueueBool DispatchError(_t_AsyncStringMessageQueue*, void*, unsigned long,
                                          const unsigned short* const*, unsigned int)
    {
        return 1;
    }

    static ScriptTimerTest* current_;
    FakeBrowser browser_;
    NPP_t npp_{};
    _t_PDFXInstanceClientData* rec_ = nullptr;
    int dispatches_ = 0;
    std::function<MessageDispatchResultType()> onDispatch_;
};

ScriptTimerTest* ScriptTimerTest::current_ = nullptr;

TEST_F(ScriptTimerTest, SecondCyclesNeededWhileArmedLeavesOneTimeout)
{
    Receive();
    ASSERT_NE(rec_->cycleTimer, 0u);
    EXPECT_EQ(UnixStartCyclesToQueue(rec_, 1), 1);
    EXPECT_EQ(UnixStopCyclesToQueue(rec_), 1);
    EXPECT_FALSE(TimerDueAfterAWhile());  // a second timeout would be due now
    EXPECT_EQ(dispatches_, 0);
}

TEST_F(ScriptTimerTest, CyclesNotNeededDuringACycleStopsWithoutAFurtherTick)
{
    onDispatch_ = [this] {
        EXPECT_NE(rec_->cycleTimer, 0u);  // in the cycle, cycles are still wanted
        EXPECT_EQ(UnixStartCyclesToQueue(rec_, 1), 1);
        return MESSAGE_DISPATCH_OK;  // the queue runs empty and gives its cycles back
    };
    Receive();
    Tick();
    EXPECT_EQ(dispatches_, 1);
    EXPECT_EQ(rec_->cycleTimer, 0u);
    EXPECT_FALSE(TimerDueAfterAWhile());
}

TEST_F(ScriptTimerTest, CycleThatKeepsItsItemArmsTheNextTick)
{
    onDispatch_ = [] { return MESSAGE_DISPATCH_RETRY; };
    Receive();
    Tick();
    EXPECT_EQ(dispatches_, 1);
    EXPECT_NE(rec_->cycleTimer, 0u);
    Tick();
    EXPECT_EQ(dispatches_, 2);
    EXPECT_EQ(UnixStopCyclesToQueue(rec_), 1);
    EXPECT_FALSE(TimerDueAfterAWhile());
}

// Cycles given back and asked for again inside one cycle: the cycle's end
// arms one timeout, not a second beside one armed meanwhile.
TEST_F(ScriptTimerTest, CyclesAskedForAgainInsideACycleArmOneTimeout)
{
    onDispatch_ = [this] {
        EXPECT_EQ(UnixStopCyclesToQueue(rec_), 1);
        EXPECT_EQ(UnixStartCyclesToQueue(rec_, 1), 1);
        return MESSAGE_DISPATCH_RETRY;
    };
    Receive();
    Tick();
    ASSERT_NE(rec_->cycleTimer, 0u);
    onDispatch_ = nullptr;
    Tick();
    EXPECT_EQ(dispatches_, 2);
    EXPECT_EQ(rec_->cycleTimer, 0u);  // the item went, cycles were given back
    EXPECT_FALSE(TimerDueAfterAWhile());
}

// Both roads of the teardown, from outside a cycle and from inside one.
struct Road {
    const char* name;
    bool insideCycle;
    bool browser;  // NPP_Destroy, else the viewer's close
};

void PrintTo(const Road& road, std::ostream* os)
{
    *os << road.name;
}

class ScriptTimerRoadTest : public ScriptTimerTest, public ::testing::WithParamInterface<Road> {
protected:
    void End()
    {
        if (GetParam().browser)
            EXPECT_EQ(NPP_Destroy(&npp_, nullptr), NPERR_NO_ERROR);
        else
            private_destroy(rec_, 0);
        EXPECT_EQ(npp_.pdata, nullptr);
    }
};

TEST_P(ScriptTimerRoadTest, NoTimerOutlivesTheInstance)
{
    Receive();
    ASSERT_NE(rec_->cycleTimer, 0u);
    if (GetParam().insideCycle) {
        onDispatch_ = [this] {
            End();
            EXPECT_EQ(browser_.liveBlocks, 1);  // the record waits for the cycle's end
            return MESSAGE_DISPATCH_RETRY;
        };
        Tick();
        EXPECT_EQ(dispatches_, 1);
    } else {
        End();
    }
    EXPECT_EQ(browser_.liveBlocks, 0);
    EXPECT_FALSE(TimerDueAfterAWhile());
}

INSTANTIATE_TEST_SUITE_P(Roads, ScriptTimerRoadTest,
                         ::testing::Values(Road{"BrowserDestroy", false, true},
                                           Road{"ViewerClose", false, false},
                                           Road{"BrowserDestroyInsideACycle", true, true},
                                           Road{"ViewerCloseInsideACycle", true, false}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             return std::string(info.param.name);
                         });

// A timeout that fires while a teardown waits for a running queue call runs
// no cycle and arms nothing.
TEST_F(ScriptTimerTest, TickDuringAPendingTeardownRunsNoCycle)
{
    Receive();
    {
        InstanceCallGuard guard(rec_);
        private_destroy(rec_, 0);
        ASSERT_TRUE(TeardownPending(rec_));
        Tick();
        EXPECT_EQ(dispatches_, 0);
        EXPECT_EQ(rec_->cycleTimer, 0u);
    }
    EXPECT_EQ(browser_.liveBlocks, 0);
    EXPECT_FALSE(TimerDueAfterAWhile());
}

}  // namespace
