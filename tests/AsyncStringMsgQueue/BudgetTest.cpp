// The byte budget: item sizes, the strict test before the new item counts,
// and the total going down as items leave.
#include <string>

#include "QueueFixture.h"

namespace {

// A message of one string whose item counts `Bytes` (12 + 2 * length + 6).
Strings MessageOfSize(unsigned int Bytes)
{
    // The formula is turned round: 100 gives (100 - 18) / 2 = 41 characters, and 12 + 2 * 41 + 6 =
    // 100 again. Pass an even number of at least 18: an odd one gives an item one byte smaller,
    // and one below 18 wraps round in the unsigned subtraction.
    return Strings{std::u16string((Bytes - 18) / 2, u'x')};
}

// One entry to queue before the message under test; `error` picks ReceiveError instead of Receive.
struct Item {
    bool error;
    Strings strings;
};

// GoogleTest finds PrintTo by argument lookup and prints the case's name in place of its raw
// bytes.
struct BudgetCase {
    friend void PrintTo(BudgetCase const& Case, std::ostream* Out) { *Out << Case.name; }
    char const* name;
    uint32_t budget;
    std::vector<Item> queued;        // each is accepted
    MessageSendResultType expected;  // for one more message
};

std::vector<BudgetCase> const& Cases()
{
    // The first eight cases come in pairs that pin a size from both sides. "ab" and "" make 12 +
    // (4 + 6) + (0 + 6) = 28, so a budget of 28 still accepts another message and 27 refuses it.
    // An error counts 16 more, hence 44 and 43, and one of both kinds gives 28 + 44 = 72.
    static std::vector<BudgetCase> const kCases = {
        {"MessageOfAbAndEmptyIs28Bytes", 28, {{false, {u"ab", u""}}}, MESSAGE_SEND_OK},
        {"MessageOfAbAndEmptyIsOver27", 27, {{false, {u"ab", u""}}}, MESSAGE_SEND_QUEUE_FULL},
        {"ErrorOfAbAndEmptyIs44Bytes", 44, {{true, {u"ab", u""}}}, MESSAGE_SEND_OK},
        {"ErrorOfAbAndEmptyIsOver43", 43, {{true, {u"ab", u""}}}, MESSAGE_SEND_QUEUE_FULL},
        {"MessageWithoutStringsIs12Bytes", 12, {{false, {}}}, MESSAGE_SEND_OK},
        {"MessageWithoutStringsIsOver11", 11, {{false, {}}}, MESSAGE_SEND_QUEUE_FULL},
        {"ErrorWithoutStringsIs28Bytes", 28, {{true, {}}}, MESSAGE_SEND_OK},
        {"ErrorWithoutStringsIsOver27", 27, {{true, {}}}, MESSAGE_SEND_QUEUE_FULL},
        {"ErrorsAndMessagesShareTheTotal", 72, {{false, {u"ab", u""}}, {true, {u"ab", u""}}}, MESSAGE_SEND_OK},
        {"ErrorsAndMessagesShareTheTotalOver71", 71, {{false, {u"ab", u""}}, {true, {u"ab", u""}}},
         MESSAGE_SEND_QUEUE_FULL},
        {"TotalEqualToBudgetAccepts", 100, {{false, MessageOfSize(100)}}, MESSAGE_SEND_OK},
        // Every size is even, so 102 is the first total over a budget of 100.
        {"TotalOverBudgetRefuses", 100, {{false, MessageOfSize(102)}}, MESSAGE_SEND_QUEUE_FULL},
        {"TheItemThatPassesTheBudgetIsAccepted", 100, {{false, MessageOfSize(100)}, {false, MessageOfSize(102)}},
         MESSAGE_SEND_QUEUE_FULL},
        {"AFirstItemLargerThanTheBudgetIsAccepted", 20, {{false, MessageOfSize(1000)}}, MESSAGE_SEND_QUEUE_FULL},
    };
    return kCases;
}

class BudgetTest : public QueueTest, public ::testing::WithParamInterface<BudgetCase> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Sizes, BudgetTest, ::testing::ValuesIn(Cases()),
                         [](auto const& Info) { return std::string(Info.param.name); });

// The queued items must all be accepted, even one that takes the total over the budget, because
// only the total before an item is tested. The size of the last message therefore plays no part in
// its own result.
TEST_P(BudgetTest, OneMoreMessage)
{
    Make(GetParam().budget);
    for (auto const& Queued : GetParam().queued) {
        ASSERT_EQ(Queued.error ? ReceiveError(3, Queued.strings) : Receive(Queued.strings), MESSAGE_SEND_OK);
    }
    // Drops the request for cycles made by the first receive, so the last line can show that one
    // more message, accepted or refused, calls nothing.
    client.Take();
    EXPECT_EQ(Receive(Strings{u"x"}), GetParam().expected);
    EXPECT_TRUE(client.TakeNames().empty());
}

// Zero means no limit, not a limit of nothing. Each item is 12 + 2 * 20000 + 6 = 40018 bytes, so
// 200 of them come to 8,003,600.
TEST_F(QueueTest, ABudgetOfZeroNeverRefuses)
{
    Make(0);
    Strings const Large = MessageOfSize(40018);
    for (int i = 0; i < 200; ++i)  // 8 MB by the item-size rule
        ASSERT_EQ(Receive(Large), MESSAGE_SEND_OK) << i;
}

TEST_F(QueueTest, RemovedMessagesGiveTheirBytesBack)
{
    // Totals: 28 after the first message, which is not over 28, so the second is accepted and
    // makes 56. The third is refused until the step takes off 28; "x" then adds 20 for 48, and the
    // queue is full again.
    Make(28);
    ASSERT_EQ(Receive(Strings{u"ab", u""}), MESSAGE_SEND_OK);
    ASSERT_EQ(Receive(Strings{u"cd", u""}), MESSAGE_SEND_OK);
    EXPECT_EQ(Receive(Strings{u"x"}), MESSAGE_SEND_QUEUE_FULL);
    Cycle();  // total back at 28
    EXPECT_EQ(Receive(Strings{u"x"}), MESSAGE_SEND_OK);
    EXPECT_EQ(Receive(Strings{u"x"}), MESSAGE_SEND_QUEUE_FULL);
}

TEST_F(QueueTest, RemovedErrorsGiveTheirBytesBack)
{
    // The error counts 44, equal to the budget, so the message still gets in and makes 72. The
    // step takes the error first, which leaves the message's 28; "x" brings 48, over 44.
    Make(44);
    ASSERT_EQ(ReceiveError(1, Strings{u"ab", u""}), MESSAGE_SEND_OK);
    ASSERT_EQ(Receive(Strings{u"ab", u""}), MESSAGE_SEND_OK);
    EXPECT_EQ(Receive(Strings{u"x"}), MESSAGE_SEND_QUEUE_FULL);
    Cycle();  // the error leaves: total back at 28
    EXPECT_EQ(Receive(Strings{u"x"}), MESSAGE_SEND_OK);
    EXPECT_EQ(Receive(Strings{u"x"}), MESSAGE_SEND_QUEUE_FULL);
}

TEST_F(QueueTest, AFullQueueAcceptsAgainOnceStepsBringTheTotalToTheBudget)
{
    Make(100);
    ASSERT_EQ(Receive(MessageOfSize(60)), MESSAGE_SEND_OK);
    ASSERT_EQ(Receive(MessageOfSize(40)), MESSAGE_SEND_OK);  // 100: still open
    ASSERT_EQ(Receive(MessageOfSize(60)), MESSAGE_SEND_OK);  // 160
    EXPECT_EQ(Receive(Strings{u"x"}), MESSAGE_SEND_QUEUE_FULL);
    Cycle();  // 100
    EXPECT_EQ(Receive(Strings{u"x"}), MESSAGE_SEND_OK);
}

TEST_F(QueueTest, ARefusedItemLeavesTheTotalAlone)
{
    Make(28);
    Strings WithNull{u"ab", u""};
    // A null string makes the receive fail as a whole. It is tried with the total exactly at the
    // budget, so even one byte left behind by the failed item would turn the last receive into
    // MESSAGE_SEND_QUEUE_FULL.
    WithNull.SetNull(1);
    ASSERT_EQ(Receive(Strings{u"ab", u""}), MESSAGE_SEND_OK);  // 28
    EXPECT_EQ(Receive(WithNull), MESSAGE_SEND_FAILED);
    EXPECT_EQ(Receive(Strings{u"ab", u""}), MESSAGE_SEND_OK);  // still accepted at 28
}
