// Memory running out inside the queue: at every allocation of a construction
// and a receive, and for the pointer array of a step. The sanitizer run checks
// that nothing leaks on any of these roads.
#include "FailingAllocator.h"
#include "QueueFixture.h"

namespace {

// Upper bound on the allocations that the calls under test make.
constexpr long kEnoughAllocations = 64;

}  // namespace

TEST_F(QueueTest, ConstructionWithoutMemoryGivesNoQueueAndCallsNothing)
{
    long Failures = 0;
    for (long Succeeding = 0; Succeeding < kEnoughAllocations; ++Succeeding) {
        FailAllocationAfter(Succeeding);
        _t_AsyncStringMessageQueue* Made = AsyncStringMessageQueue_Construct(&RecordingClient::kCallbacks, &client, 0);
        bool Failed = StopFailingAllocations();
        if (!Failed) {
            ASSERT_NE(Made, nullptr);
            AsyncStringMessageQueue_Destruct(Made);
            break;
        }
        ++Failures;
        EXPECT_EQ(Made, nullptr) << Succeeding;
    }
    EXPECT_GT(Failures, 0);
    EXPECT_TRUE(client.calls.empty());
}

TEST_F(QueueTest, AReceiveWithoutMemoryQueuesNothing)
{
    Strings const Given{u"first string", u"", u"third"};
    long Failures = 0;
    for (long Succeeding = 0; Succeeding < kEnoughAllocations; ++Succeeding) {
        Make();
        FailAllocationAfter(Succeeding);
        MessageSendResultType Result = Receive(Given);
        bool Failed = StopFailingAllocations();
        std::vector<Call> Calls = client.Take();
        ASSERT_EQ(Calls.size(), 1u);
        EXPECT_EQ(Calls[0].what, "needed");
        Cycle();
        Calls = client.Take();
        if (!Failed) {
            EXPECT_EQ(Result, MESSAGE_SEND_OK);
            ASSERT_EQ(Calls.size(), 2u);
            EXPECT_EQ(Calls[0].strings, (Texts{u"first string", u"", u"third"}));
            break;
        }
        ++Failures;
        EXPECT_EQ(Result, MESSAGE_SEND_FAILED) << Succeeding;
        // Nothing was queued; the step gives back the cycles asked for.
        ASSERT_EQ(Calls.size(), 1u) << Succeeding;
        EXPECT_EQ(Calls[0].what, "not-needed");
        Destroy();
    }
    EXPECT_GT(Failures, 0);
}

TEST_F(QueueTest, AFailedReceiveLeavesTheBudgetAlone)
{
    Make(28);
    Strings const Refused{u"cd", u""};
    ASSERT_EQ(Receive(Strings{u"ab", u""}), MESSAGE_SEND_OK);  // 28
    FailAllocationAfter(0);
    EXPECT_EQ(Receive(Refused), MESSAGE_SEND_FAILED);
    ASSERT_TRUE(StopFailingAllocations());
    EXPECT_EQ(Receive(Strings{u"ef", u""}), MESSAGE_SEND_OK);  // still 28 before this one
}

TEST_F(QueueTest, AStepWithoutMemoryForThePointerArrayKeepsTheItem)
{
    Make();
    ASSERT_EQ(Receive(Strings{u"kept"}), MESSAGE_SEND_OK);
    client.Take();
    FailAllocationAfter(0);
    Cycle();
    ASSERT_TRUE(StopFailingAllocations());
    EXPECT_TRUE(client.Take().empty());
    EXPECT_EQ(reports.Take(), (Names{"false"}));

    Cycle();
    std::vector<Call> Calls = client.Take();
    ASSERT_EQ(Calls.size(), 2u);
    EXPECT_EQ(Calls[0].what, "dispatch");
    EXPECT_EQ(Calls[0].strings, (Texts{u"kept"}));
    EXPECT_EQ(Calls[1].what, "not-needed");
}
