// Construction, destruction, the callback arguments and missing callbacks.
#include <memory>
#include <stdexcept>

#include "QueueFixture.h"

// Cycles were not asked for, so neither the idle steps nor the destruction may give them back.
TEST_F(QueueTest, ConstructionAndIdleCyclesCallNothing)
{
    Make();
    Cycle();
    Cycle();
    Destroy();
    EXPECT_TRUE(client.calls.empty());
    EXPECT_TRUE(reports.Take().empty());
}

TEST_F(QueueTest, EveryCallbackGetsTheHandleAndTheClientData)
{
    Make();
    // Answering with an error leads the message through the send-error callback as well, so two
    // steps and one post reach all six callbacks.
    client.dispatch = [](unsigned long*) { return MESSAGE_DISPATCH_ERROR; };
    ASSERT_EQ(ReceiveError(1, Strings{u"e"}), MESSAGE_SEND_OK);
    ASSERT_EQ(Receive(Strings{u"m"}), MESSAGE_SEND_OK);
    Cycle();
    Cycle();
    Post(Strings{u"p"});
    std::vector<Call> Calls = client.Take();
    Names Seen;
    for (auto const& Made : Calls) {
        Seen.push_back(Made.what);
        EXPECT_EQ(Made.queue, q) << Made.what;
        EXPECT_EQ(Made.client, &client) << Made.what;
    }
    EXPECT_EQ(Seen, (Names{"needed", "dispatch-error", "dispatch", "send-error", "not-needed", "send"}));
}

TEST_F(QueueTest, TheTableNeedNotOutliveConstruction)
{
    auto Table = std::make_unique<_MessageQueueCallbacks>(RecordingClient::kCallbacks);
    q = AsyncStringMessageQueue_Construct(Table.get(), &client, 0);
    ASSERT_NE(q, nullptr);
    // Frees the table before the first callback is due. The queue has to work from its own copy; a
    // kept pointer would now dangle.
    Table.reset();
    EXPECT_EQ(Receive(Strings{u"a"}), MESSAGE_SEND_OK);
    Cycle();
    EXPECT_EQ(client.TakeNames(), (Names{"needed", "dispatch", "not-needed"}));
}

// Destruction drops the queued items without offering them to the client. It still has to give
// back the cycles requested by the first receive, and once is enough for all three items.
TEST_F(QueueTest, DestructWithItemsQueuedGivesBackCyclesOnceAndDeliversNothing)
{
    Make();
    ASSERT_EQ(Receive(Strings{u"first", u"message"}), MESSAGE_SEND_OK);
    ASSERT_EQ(ReceiveError(4, Strings{u"an", u"error"}), MESSAGE_SEND_OK);
    ASSERT_EQ(Receive(Strings{u"second"}), MESSAGE_SEND_OK);
    client.Take();
    Destroy();
    EXPECT_EQ(client.TakeNames(), (Names{"not-needed"}));
}

TEST_F(QueueTest, AnExceptionFromNotifyCyclesNotNeededPassesDestruct)
{
    Make();
    ASSERT_EQ(Receive(Strings{u"kept"}), MESSAGE_SEND_OK);
    client.onCyclesNotNeeded = [] { throw std::runtime_error("client failure"); };
    // Unlike a step, destruction does not catch what the callback throws. The caller gets the
    // exception, yet the queue must still free itself and the message it holds.
    EXPECT_THROW(Destroy(), std::runtime_error);  // the sanitizer run checks nothing leaked
}

TEST_F(QueueTest, ANullTableGivesNoQueue)
{
    // A missing table is the one case here that stops construction; missing entries in a table are
    // only reported, as the next test shows.
    EXPECT_EQ(AsyncStringMessageQueue_Construct(nullptr, &client, 0), nullptr);
    EXPECT_EQ(reports.Take(), (Names{"pCallbacks != NULL"}));
}

TEST_F(QueueTest, NullEntriesAreReportedInOrder)
{
    _MessageQueueCallbacks const Empty = {};
    // The queue is built in spite of the six reports. Their order is part of the test, so moving
    // the checks in the constructor breaks it.
    q = AsyncStringMessageQueue_Construct(&Empty, &client, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reports.Take(), (Names{
                                  "m_Callbacks.DispatchMessage != NULL",
                                  "m_Callbacks.DispatchErrorMessage != NULL",
                                  "m_Callbacks.SendMessage != NULL",
                                  "m_Callbacks.SendErrorMessage != NULL",
                                  "m_Callbacks.NotifyCyclesNotNeeded != NULL",
                                  "m_Callbacks.NotifyCyclesNeeded != NULL",
                              }));
}

// A missing callback acts as one that answers failure.
TEST_F(QueueTest, WithoutCyclesCallbackNothingIsQueuedAndWithoutSendNothingIsPosted)
{
    _MessageQueueCallbacks const Empty = {};
    q = AsyncStringMessageQueue_Construct(&Empty, &client, 0);
    ASSERT_NE(q, nullptr);
    // A receive asks for cycles before it stores anything. With nobody to grant them it fails, as
    // no step would come to deliver the item.
    EXPECT_EQ(Receive(Strings{u"a"}), MESSAGE_SEND_FAILED);
    EXPECT_EQ(ReceiveError(1, Strings{u"a"}), MESSAGE_SEND_FAILED);
    EXPECT_EQ(Post(Strings{u"a"}), MESSAGE_SEND_NOT_DELIVERED);
    Cycle();
}

TEST_F(QueueTest, WithoutDispatchCallbacksItemsStayUntilDestruct)
{
    // Works on a copy, since the other tests share kCallbacks.
    _MessageQueueCallbacks Table = RecordingClient::kCallbacks;
    Table.DispatchMessage = nullptr;
    Table.DispatchErrorMessage = nullptr;
    q = AsyncStringMessageQueue_Construct(&Table, &client, 0);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(Receive(Strings{u"m"}), MESSAGE_SEND_OK);
    ASSERT_EQ(ReceiveError(2, Strings{u"e"}), MESSAGE_SEND_OK);
    Cycle();
    Cycle();
    // Both steps leave the two items in place, so the cycles stay requested: one "needed" from the
    // first receive and no "not-needed" until the queue is destroyed.
    EXPECT_EQ(client.TakeNames(), (Names{"needed"}));
    Destroy();
    EXPECT_EQ(client.TakeNames(), (Names{"not-needed"}));
}
