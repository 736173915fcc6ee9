// Receiving messages and errors: cycles, copies and refusals.
#include <memory>
#include <stdexcept>

#include "QueueFixture.h"

namespace {

// Receives a message or an error through the plain interface.
struct Receiver {
    char const* name;
    // The signature has no error code, so that messages and errors fit the same table and run
    // through the same test bodies.
    MessageSendResultType (*receive)(_t_AsyncStringMessageQueue*, unsigned short const* const*, unsigned int);
    char const* dispatched;  // the callback that the queued item reaches
};

MessageSendResultType ReceiveMessage(_t_AsyncStringMessageQueue* Queue, unsigned short const* const* Array,
                                     unsigned int Count)
{
    return AsyncStringMessageQueue_ReceivedMessageFromRemoteSide(Queue, Array, Count);
}

// Binds the code to 7, which gives the error path the same shape as ReceiveMessage. Tests that
// care about the code use QueueTest::ReceiveError instead.
MessageSendResultType ReceiveErrorSeven(_t_AsyncStringMessageQueue* Queue, unsigned short const* const* Array,
                                        unsigned int Count)
{
    return AsyncStringMessageQueue_ReceivedErrorFromRemoteSide(Queue, 7, Array, Count);
}

Receiver const kReceivers[] = {
    {"message", ReceiveMessage, "dispatch"},
    {"error", ReceiveErrorSeven, "dispatch-error"},
};

// Runs each TEST_P once per entry of kReceivers. GetParam picks the receive function and the
// callback name to expect, while Receive and ReceiveError of the base remain available for mixing
// both kinds in one test.
class ReceiveTest : public QueueTest, public ::testing::WithParamInterface<Receiver> {
protected:
    MessageSendResultType ReceiveOne(Strings const& Given)
    {
        return GetParam().receive(q, Given.array(), Given.count());
    }
};

}  // namespace

// The name becomes the suffix of the test, as in Kinds/ReceiveTest.UnitsPassUnconverted/error, so
// it has to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ReceiveTest, ::testing::ValuesIn(kReceivers),
                         [](auto const& Info) { return std::string(Info.param.name); });

TEST_P(ReceiveTest, OnlyTheFirstReceiveAsksForCycles)
{
    Make();
    EXPECT_EQ(ReceiveOne(Strings{u"a"}), MESSAGE_SEND_OK);
    EXPECT_EQ(client.TakeNames(), (Names{"needed"}));
    EXPECT_EQ(ReceiveOne(Strings{u"b"}), MESSAGE_SEND_OK);
    // Both kinds follow whichever came first, which shows that messages and errors share one
    // request for cycles.
    EXPECT_EQ(Receive(Strings{u"c"}), MESSAGE_SEND_OK);
    EXPECT_EQ(ReceiveError(1, Strings{u"d"}), MESSAGE_SEND_OK);
    EXPECT_TRUE(client.TakeNames().empty());
}

TEST_P(ReceiveTest, RefusedCyclesQueueNothingAndTheNextReceiveAsksAgain)
{
    Make();
    // NotifyCyclesNeeded returns this value to the queue, so 0 declines the request.
    client.grantCycles = 0;
    EXPECT_EQ(ReceiveOne(Strings{u"refused"}), MESSAGE_SEND_FAILED);
    EXPECT_EQ(client.TakeNames(), (Names{"needed"}));
    // The refused string must not turn up here: a step on a queue that got no cycles makes no
    // callback, not even "not-needed".
    Cycle();
    EXPECT_TRUE(client.TakeNames().empty());

    client.grantCycles = 1;
    EXPECT_EQ(ReceiveOne(Strings{u"granted"}), MESSAGE_SEND_OK);
    Cycle();
    std::vector<Call> Calls = client.Take();
    ASSERT_EQ(Calls.size(), 3u);
    EXPECT_EQ(Calls[0].what, "needed");
    EXPECT_EQ(Calls[1].what, GetParam().dispatched);
    EXPECT_EQ(Calls[1].strings, (Texts{u"granted"}));
    EXPECT_EQ(Calls[2].what, "not-needed");
}

TEST_P(ReceiveTest, TheQueueKeepsItsOwnCopies)
{
    Make();
    auto Given = std::make_unique<Strings>(Strings{u"first", u"", u"third string"});
    // Keeps the addresses the caller passed in, since Given is gone by the time they are compared
    // with what the client received.
    std::vector<unsigned short const*> Originals(Given->array(), Given->array() + Given->count());
    ASSERT_EQ(ReceiveOne(*Given), MESSAGE_SEND_OK);
    // Frees the caller's strings before the step, so the texts can only come from copies made
    // during the receive.
    Given.reset();
    // Drops the "needed" call, which makes the dispatch Calls[0] below instead of Calls[1].
    client.Take();
    Cycle();
    std::vector<Call> Calls = client.Take();
    ASSERT_FALSE(Calls.empty());
    EXPECT_EQ(Calls[0].strings, (Texts{u"first", u"", u"third string"}));
    ASSERT_EQ(Calls[0].pointers.size(), 3u);
    for (unsigned int i = 0; i < 3; ++i)
        EXPECT_NE(Calls[0].pointers[i], Originals[i]);
}

TEST_P(ReceiveTest, UnitsPassUnconverted)
{
    Make();
    // Unpaired surrogates and 0xFFFF would be changed or rejected by a UTF-16 conversion. Zero is
    // left out because it would end the string.
    std::u16string const Odd = {0xD800, 0xFFFF, 0x00E9, 0xDC00, u'x'};
    ASSERT_EQ(ReceiveOne(Strings{Odd}), MESSAGE_SEND_OK);
    Cycle();
    std::vector<Call> Calls = client.Take();
    ASSERT_GE(Calls.size(), 2u);
    EXPECT_EQ(Calls[1].strings, (Texts{Odd}));
}

TEST_P(ReceiveTest, ANullStringRefusesTheWholeItem)
{
    Make();
    Strings Given{u"a", u"b", u"c"};
    // The null sits in the middle, so a valid string comes before it and another after it; neither
    // may reach the client.
    Given.SetNull(1);
    EXPECT_EQ(ReceiveOne(Given), MESSAGE_SEND_FAILED);
    EXPECT_EQ(reports.Take(), (Names{"StringArray[ i ] != NULL"}));
    // The request for cycles comes before the strings are checked, so it is made even though the
    // item is then refused.
    EXPECT_EQ(client.TakeNames(), (Names{"needed"}));

    // The cycles it asked for are given back by the next step, which offers nothing.
    Cycle();
    EXPECT_EQ(client.TakeNames(), (Names{"not-needed"}));
    EXPECT_EQ(ReceiveOne(Strings{u"next"}), MESSAGE_SEND_OK);
    Cycle();
    EXPECT_EQ(client.TakeNames(), (Names{"needed", GetParam().dispatched, "not-needed"}));
}

TEST_P(ReceiveTest, ANullArrayWithStringsIsRefused)
{
    Make();
    EXPECT_EQ(GetParam().receive(q, nullptr, 2), MESSAGE_SEND_FAILED);
    // One call yields three reports, the last two with the same text, because the arguments are
    // asserted more than once on the way in. The list is exact, so another check on that path
    // changes this expectation.
    EXPECT_EQ(reports.Take(), (Names{
                                  "( Queue != NULL ) && ( StringArray != NULL ) && ( NumStrings > 0 )",
                                  "( StringArray != NULL ) && ( NumStrings > 0 )",
                                  "( StringArray != NULL ) && ( NumStrings > 0 )",
                              }));
    Cycle();
    EXPECT_EQ(client.TakeNames(), (Names{"needed", "not-needed"}));
}

TEST_P(ReceiveTest, ACountOfZeroQueuesAnItemWithoutStrings)
{
    Make();
    Strings const Unread{u"never read"};
    // The first pass gives a null array and the second a real one. With a count of 0 both are
    // accepted with the same reports, so the count alone decides that nothing is read.
    for (unsigned short const* const* Array : {static_cast<unsigned short const* const*>(nullptr), Unread.array()}) {
        EXPECT_EQ(GetParam().receive(q, Array, 0), MESSAGE_SEND_OK);
        EXPECT_EQ(reports.Take(), (Names{
                                      "( Queue != NULL ) && ( StringArray != NULL ) && ( NumStrings > 0 )",
                                      "( StringArray != NULL ) && ( NumStrings > 0 )",
                                      "( StringArray != NULL ) && ( NumStrings > 0 )",
                                  }));
        client.Take();
        Cycle();
        std::vector<Call> Calls = client.Take();
        ASSERT_EQ(Calls.size(), 2u);
        EXPECT_EQ(Calls[0].what, GetParam().dispatched);
        EXPECT_EQ(Calls[0].count, 0u);
        // The client gets a usable array pointer even for no strings, also when the caller passed
        // null.
        EXPECT_NE(Calls[0].array, nullptr);
        EXPECT_EQ(Calls[1].what, "not-needed");
        // This report comes from the step and not from the receive, whose own reports were taken
        // above.
        EXPECT_EQ(reports.Take(), (Names{"SourceVector.size() > 0"}));
    }
}

TEST_P(ReceiveTest, AnExceptionFromNotifyCyclesNeededPassesTheReceive)
{
    Make();
    // The hook runs after the call is recorded, so the failed request leaves a "needed" entry that
    // has to be dropped before the second receive.
    client.onCyclesNeeded = [] { throw std::runtime_error("client failure"); };
    EXPECT_THROW(ReceiveOne(Strings{u"a"}), std::runtime_error);
    client.onCyclesNeeded = nullptr;
    client.Take();
    EXPECT_EQ(ReceiveOne(Strings{u"b"}), MESSAGE_SEND_OK);
    // Being asked again shows that the failed request did not leave the queue believing it had
    // cycles.
    EXPECT_EQ(client.TakeNames(), (Names{"needed"}));
}

TEST_F(QueueTest, ErrorsKeepTheirCode)
{
    Make();
    // All 32 low bits are set, so a code that was narrowed or sign-extended on the way would
    // compare unequal.
    ASSERT_EQ(ReceiveError(0xFFFFFFFFul, Strings{u"x"}), MESSAGE_SEND_OK);
    Cycle();
    std::vector<Call> Calls = client.Take();
    ASSERT_GE(Calls.size(), 2u);
    EXPECT_EQ(Calls[1].what, "dispatch-error");
    EXPECT_EQ(Calls[1].code, 0xFFFFFFFFul);
}
