// Null handles and the assertion hook.
#include <cstdlib>

#include "QueueFixture.h"
#include "ewhUnixUtils.h"

namespace {

// Reports carry the condition as text, so this must match the queue's own check character by
// character, spaces included. Changing that condition means changing this string too.
char const kPlainCheck[] = "( Queue != NULL ) && ( StringArray != NULL ) && ( NumStrings > 0 )";

// A function rather than a local object, so the lambdas in the table need no capture and still
// convert to plain function pointers.
Strings const& Some()
{
    static Strings const kSome{u"a"};
    return kSome;
}

// Exactly one of `call` and `plain` is set; `expected` counts only with `call`.
struct NullHandleCase {
    friend void PrintTo(NullHandleCase const& Case, std::ostream* Out) { *Out << Case.name; }
    char const* name;
    MessageSendResultType (*call)();  // null for the calls without a result
    void (*plain)();
    MessageSendResultType expected;
    char const* report;
};

class NullHandleTest : public QueueTest, public ::testing::WithParamInterface<NullHandleCase> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Calls, NullHandleTest,
    ::testing::Values(
        NullHandleCase{"Destruct", nullptr, [] { AsyncStringMessageQueue_Destruct(nullptr); }, MESSAGE_SEND_OK,
                       "Queue != NULL"},
        NullHandleCase{"Cycles", nullptr, [] { AsyncStringMessageQueue_Cycles(nullptr); }, MESSAGE_SEND_OK,
                       "Queue != NULL"},
        NullHandleCase{"ReceivedMessage",
                       [] {
                           // The array and the count are valid here, so the null handle alone
                           // makes the combined check fail. The two receives answer
                           // MESSAGE_SEND_FAILED, while a post answers MESSAGE_SEND_NOT_DELIVERED.
                           return AsyncStringMessageQueue_ReceivedMessageFromRemoteSide(nullptr, Some().array(), 1);
                       },
                       nullptr, MESSAGE_SEND_FAILED, kPlainCheck},
        NullHandleCase{"ReceivedError",
                       [] {
                           return AsyncStringMessageQueue_ReceivedErrorFromRemoteSide(nullptr, 1, Some().array(), 1);
                       },
                       nullptr, MESSAGE_SEND_FAILED, kPlainCheck},
        NullHandleCase{"Post",
                       [] { return AsyncStringMessageQueue_PostMessageToRemoteSide(nullptr, Some().array(), 1); },
                       nullptr, MESSAGE_SEND_NOT_DELIVERED, kPlainCheck}),
    [](auto const& Info) { return std::string(Info.param.name); });

TEST_P(NullHandleTest, IsReportedAndRefused)
{
    if (GetParam().call != nullptr)
        EXPECT_EQ(GetParam().call(), GetParam().expected);
    else
        GetParam().plain();
    // Comparing the whole list also proves that nothing after the first check reported again.
    EXPECT_EQ(reports.Take(), (Names{GetParam().report}));
}

TEST_F(QueueTest, AReportNamesTheCheckAndItsPlace)
{
    Make();
    AsyncStringMessageQueue_Cycles(nullptr);
    std::vector<std::string> Lines = reports.TakeLines();
    ASSERT_EQ(Lines.size(), 1u);
    // rfind with position 0 tests for a prefix. The folder and the line number are left out of the
    // comparison, so the test survives a move of the sources or an edit above the check.
    EXPECT_EQ(Lines[0].rfind("mdEwhAssert : assertion \"Queue != NULL\" failed: file ", 0), 0u) << Lines[0];
    EXPECT_NE(Lines[0].find("AsyncStringMsgQueue.cpp, line "), std::string::npos) << Lines[0];
}

TEST_F(QueueTest, TheHookWritesNothingWhileTheTraceIsOff)
{
    // The hook has to notice the change between two calls; a setting remembered from the start
    // would fail here. The variable is set again before the second call, whose line then shows
    // that reporting resumed.
    unsetenv("TAVODEBUG");
    mdEwhAssert("x == y", "file.cpp", 12);
    setenv("TAVODEBUG", "1", 1);
    EXPECT_TRUE(reports.TakeLines().empty());
    mdEwhAssert("x == y", "file.cpp", 12);
    EXPECT_EQ(reports.TakeLines(), (Names{"mdEwhAssert : assertion \"x == y\" failed: file file.cpp, line 12"}));
}
