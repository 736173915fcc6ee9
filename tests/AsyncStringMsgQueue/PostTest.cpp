// Posting to the remote side: results, and nothing queued or copied.
#include "QueueFixture.h"

namespace {

// `answer` is what the client's send callback returns, whether it stores a code, and which one;
// `expected` is what the post makes of it.
struct PostCase {
    friend void PrintTo(PostCase const& Case, std::ostream* Out) { *Out << Case.name; }
    char const* name;
    RecordingClient::SendAnswer answer;
    MessageSendResultType expected;
    std::vector<std::string> reports;
};

class PostTest : public QueueTest, public ::testing::WithParamInterface<PostCase> {};

// Valid answers run from MESSAGE_SEND_OK up to, but not including, MESSAGE_SEND_AFTER_LAST.
char const kRangeCheck[] = "( RetVal >= MESSAGE_SEND_OK ) && ( RetVal < MESSAGE_SEND_AFTER_LAST )";

}  // namespace

// A send that fails outweighs any code it stored and gives MESSAGE_SEND_NOT_DELIVERED. If it
// succeeds, the stored code is returned as it is, even out of range: 7 is reported and still comes
// back as 7.
INSTANTIATE_TEST_SUITE_P(
    Answers, PostTest,
    ::testing::Values(PostCase{"Accepted", {1, true, MESSAGE_SEND_OK}, MESSAGE_SEND_OK, {}},
                      PostCase{"NothingStoredIsOk", {1, false, 0}, MESSAGE_SEND_OK, {}},
                      PostCase{"RemoteQueueFull", {1, true, MESSAGE_SEND_QUEUE_FULL}, MESSAGE_SEND_QUEUE_FULL, {}},
                      PostCase{"RemoteFailed", {1, true, MESSAGE_SEND_FAILED}, MESSAGE_SEND_FAILED, {}},
                      PostCase{"SendFailed", {0, false, 0}, MESSAGE_SEND_NOT_DELIVERED, {}},
                      PostCase{"SendFailedWhateverItStored", {0, true, MESSAGE_SEND_QUEUE_FULL},
                               MESSAGE_SEND_NOT_DELIVERED, {}},
                      PostCase{"OutOfRangeIsReportedAndReturned", {1, true, 7},
                               static_cast<MessageSendResultType>(7), {kRangeCheck}},
                      PostCase{"AfterLastIsReported", {1, true, MESSAGE_SEND_AFTER_LAST}, MESSAGE_SEND_AFTER_LAST,
                               {kRangeCheck}}),
    [](auto const& Info) { return std::string(Info.param.name); });

TEST_P(PostTest, ReturnsTheRemoteAnswer)
{
    Make();
    client.send = GetParam().answer;
    EXPECT_EQ(Post(Strings{u"a", u"b"}), GetParam().expected);
    EXPECT_EQ(reports.Take(), GetParam().reports);
}

TEST_F(QueueTest, APostHandsTheArrayOnUnchangedAndQueuesNothing)
{
    Make();
    Strings Given{u"a", u"b", u"c"};
    // A post does not look into the array, so a null string goes through without a report. A
    // receive refuses the same input, since it has to copy the strings.
    Given.SetNull(1);
    EXPECT_EQ(Post(Given), MESSAGE_SEND_OK);
    std::vector<Call> Calls = client.Take();
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].what, "send");
    // Equal pointers show that the caller's own array was handed on, so it only has to live until
    // the post returns.
    EXPECT_EQ(Calls[0].array, Given.array());
    EXPECT_EQ(Calls[0].count, 3u);
    EXPECT_TRUE(reports.Take().empty());
    // A queued item would be offered in this step; silence shows that there is none.
    Cycle();
    EXPECT_TRUE(client.Take().empty());
}

TEST_F(QueueTest, APostLeavesTheBudgetAlone)
{
    Make(28);
    ASSERT_EQ(Receive(Strings{u"ab", u""}), MESSAGE_SEND_OK);
    // Counted as an item this would be 12 + 1000 + 6 = 1018 bytes, far over the budget. The total
    // stays at 28, so the next receive is accepted.
    EXPECT_EQ(Post(Strings{std::u16string(500, u'p')}), MESSAGE_SEND_OK);
    EXPECT_EQ(Receive(Strings{u"x"}), MESSAGE_SEND_OK);
}

TEST_F(QueueTest, APostWithoutStringsIsReportedAndHandedOn)
{
    Make();
    EXPECT_EQ(AsyncStringMessageQueue_PostMessageToRemoteSide(q, nullptr, 0), MESSAGE_SEND_OK);
    // The same empty array fails two checks in turn, and neither ends the call: the client still
    // gets null and 0, and its answer is returned. A null queue, by contrast, stops at the first
    // check.
    EXPECT_EQ(reports.Take(), (Names{
                                  "( Queue != NULL ) && ( StringArray != NULL ) && ( NumStrings > 0 )",
                                  "( StringArray != NULL ) && ( NumStrings > 0 )",
                              }));
    std::vector<Call> Calls = client.Take();
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].array, nullptr);
    EXPECT_EQ(Calls[0].count, 0u);
}
