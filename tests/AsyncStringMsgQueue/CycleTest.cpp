// Cycle steps: order, dispatch results, exceptions and re-entry.
#include <stdexcept>

#include "QueueFixture.h"

namespace {

// The one call a step made that offered an item, checked by name and strings.
void ExpectOffered(std::vector<Call> const& Calls, std::size_t Index, char const* What, Texts const& Expected)
{
    // A fatal failure leaves only this helper, not the calling test. It keeps a bad index from
    // being read, and callers check the number of calls themselves first.
    ASSERT_LT(Index, Calls.size());
    EXPECT_EQ(Calls[Index].what, What);
    EXPECT_EQ(Calls[Index].strings, Expected);
}

}  // namespace

// The error arrives last and is still offered first; the messages then follow in the order
// received. Four items take four steps, and a fifth step on the empty queue must not give back
// cycles a second time.
TEST_F(QueueTest, ErrorsComeBeforeMessagesOneItemPerStep)
{
    Make();
    ASSERT_EQ(Receive(Strings{u"m1"}), MESSAGE_SEND_OK);
    ASSERT_EQ(Receive(Strings{u"m2", u"two"}), MESSAGE_SEND_OK);
    ASSERT_EQ(Receive(Strings{u"m3"}), MESSAGE_SEND_OK);
    ASSERT_EQ(ReceiveError(9, Strings{u"e"}), MESSAGE_SEND_OK);
    // Discards the request for cycles, so the lists below hold only what the steps did.
    client.Take();

    Cycle();
    std::vector<Call> Calls = client.Take();
    ASSERT_EQ(Calls.size(), 1u);
    ExpectOffered(Calls, 0, "dispatch-error", {u"e"});
    EXPECT_EQ(Calls[0].code, 9u);

    Cycle();
    Calls = client.Take();
    ASSERT_EQ(Calls.size(), 1u);
    ExpectOffered(Calls, 0, "dispatch", {u"m1"});
    EXPECT_EQ(Calls[0].code, 0u);  // the error code starts at 0

    Cycle();
    Calls = client.Take();
    ASSERT_EQ(Calls.size(), 1u);
    ExpectOffered(Calls, 0, "dispatch", {u"m2", u"two"});

    Cycle();  // removes the last item and gives back cycles in the same step
    Calls = client.Take();
    ASSERT_EQ(Calls.size(), 2u);
    ExpectOffered(Calls, 0, "dispatch", {u"m3"});
    EXPECT_EQ(Calls[1].what, "not-needed");

    Cycle();
    EXPECT_TRUE(client.Take().empty());
}

// A message answered with retry stays at the head and blocks the ones behind it, but not errors,
// which are looked at first.
TEST_F(QueueTest, RetryKeepsTheHeadWhileErrorsPass)
{
    Make();
    client.dispatch = [](unsigned long*) { return MESSAGE_DISPATCH_RETRY; };
    ASSERT_EQ(Receive(Strings{u"head"}), MESSAGE_SEND_OK);
    ASSERT_EQ(Receive(Strings{u"behind"}), MESSAGE_SEND_OK);
    client.Take();
    for (int i = 0; i < 3; ++i) {
        Cycle();
        std::vector<Call> Calls = client.Take();
        ASSERT_EQ(Calls.size(), 1u);
        ExpectOffered(Calls, 0, "dispatch", {u"head"});
    }
    ASSERT_EQ(ReceiveError(1, Strings{u"error"}), MESSAGE_SEND_OK);
    EXPECT_TRUE(client.Take().empty());  // cycles are still requested
    // Dispatch still answers retry here, yet this step makes one call only: the error uses up the
    // step and the head is not offered.
    Cycle();
    std::vector<Call> Calls = client.Take();
    ASSERT_EQ(Calls.size(), 1u);
    ExpectOffered(Calls, 0, "dispatch-error", {u"error"});

    // Without a hook the client goes back to its default answer, which lets messages leave. One
    // step removes "head", the next removes "behind" and gives back the cycles.
    client.dispatch = nullptr;
    Cycle();
    Cycle();
    Calls = client.Take();
    ASSERT_EQ(Calls.size(), 3u);
    ExpectOffered(Calls, 0, "dispatch", {u"head"});
    ExpectOffered(Calls, 1, "dispatch", {u"behind"});
    EXPECT_EQ(Calls[2].what, "not-needed");
}

TEST_F(QueueTest, AnErrorNeverAcceptedHoldsBackEverything)
{
    Make();
    // Makes the client refuse errors. A refused error keeps its place, and since errors go before
    // messages, neither the message nor the later error gets a turn.
    client.deliverErrors = 0;
    ASSERT_EQ(ReceiveError(2, Strings{u"stuck"}), MESSAGE_SEND_OK);
    ASSERT_EQ(Receive(Strings{u"message"}), MESSAGE_SEND_OK);
    ASSERT_EQ(ReceiveError(3, Strings{u"later"}), MESSAGE_SEND_OK);
    client.Take();
    for (int i = 0; i < 4; ++i) {
        Cycle();
        std::vector<Call> Calls = client.Take();
        ASSERT_EQ(Calls.size(), 1u);
        ExpectOffered(Calls, 0, "dispatch-error", {u"stuck"});
    }
}

// `answer` holds the result of the send, whether it stores a code, and the code it stores. `code`
// is what the client should be handed, so it is 0 in the cases where dispatch stores none.
struct DispatchErrorCase {
    friend void PrintTo(DispatchErrorCase const& Case, std::ostream* Out) { *Out << Case.name; }
    char const* name;
    bool storesCode;
    unsigned long code;
    RecordingClient::SendAnswer answer;
    std::vector<std::string> reports;
};

class DispatchErrorTest : public QueueTest, public ::testing::WithParamInterface<DispatchErrorCase> {};

// Fails if the send itself fails or if the remote side answers anything but MESSAGE_SEND_OK. A
// send that stores nothing passes, so the answer must start out as MESSAGE_SEND_OK.
char const kSendErrorCheck[] = "SendErrorResult && ( SendErrorResultCode == MESSAGE_SEND_OK )";

INSTANTIATE_TEST_SUITE_P(
    Answers, DispatchErrorTest,
    ::testing::Values(DispatchErrorCase{"NoCodeStoredSendsZero", false, 0, {1, true, MESSAGE_SEND_OK}, {}},
                      DispatchErrorCase{"StoredCodeIsSent", true, 42, {1, true, MESSAGE_SEND_OK}, {}},
                      DispatchErrorCase{"SendStoringNothingCountsAsAccepted", false, 0, {1, false, 0}, {}},
                      DispatchErrorCase{"FailedSendIsReported", false, 0, {0, false, 0}, {kSendErrorCheck}},
                      DispatchErrorCase{"QueueFullAnswerIsReported", false, 0, {1, true, MESSAGE_SEND_QUEUE_FULL},
                                        {kSendErrorCheck}},
                      DispatchErrorCase{"FailedAnswerIsReported", false, 0, {1, true, MESSAGE_SEND_FAILED},
                                        {kSendErrorCheck}}),
    [](auto const& Info) { return std::string(Info.param.name); });

// The message leaves the queue even when sending the error back fails: the failure is only
// reported, and there is no second try. The "not-needed" at the end of all six cases shows this.
TEST_P(DispatchErrorTest, SendsTheStringsBackAndRemovesTheMessage)
{
    Make();
    DispatchErrorCase const& Case = GetParam();
    client.dispatch = [&Case](unsigned long* Code) {
        if (Case.storesCode)
            *Code = Case.code;
        return MESSAGE_DISPATCH_ERROR;
    };
    client.sendError = Case.answer;
    ASSERT_EQ(Receive(Strings{u"a", u"b"}), MESSAGE_SEND_OK);
    client.Take();
    Cycle();
    std::vector<Call> Calls = client.Take();
    ASSERT_EQ(Calls.size(), 3u);
    ExpectOffered(Calls, 0, "dispatch", {u"a", u"b"});
    ExpectOffered(Calls, 1, "send-error", {u"a", u"b"});
    // The same pointer array serves both callbacks, so it must stay valid until the send has
    // returned and not just for the dispatch.
    EXPECT_EQ(Calls[1].array, Calls[0].array);
    EXPECT_EQ(Calls[1].count, 2u);
    EXPECT_EQ(Calls[1].code, Case.code);
    EXPECT_EQ(Calls[2].what, "not-needed");
    EXPECT_EQ(reports.Take(), Case.reports);
}

class OutOfRangeDispatchTest : public QueueTest, public ::testing::WithParamInterface<int32_t> {};

INSTANTIATE_TEST_SUITE_P(Results, OutOfRangeDispatchTest, ::testing::Values(3, 7, -1));

// A result outside the enumeration must neither remove the message nor send an error back; it acts
// like a retry.
TEST_P(OutOfRangeDispatchTest, IsReportedAndKeepsTheHead)
{
    Make();
    int32_t const Result = GetParam();
    client.dispatch = [Result](unsigned long*) { return static_cast<MessageDispatchResultType>(Result); };
    ASSERT_EQ(Receive(Strings{u"head"}), MESSAGE_SEND_OK);
    client.Take();
    Cycle();
    // Two reports come from one step: the range check does not stop it, and the result then
    // reaches a second check that fails outright.
    EXPECT_EQ(reports.Take(),
              (Names{"( DispatchResult >= MESSAGE_DISPATCH_OK ) && ( DispatchResult < MESSAGE_DISPATCH_AFTER_LAST )",
                     "false"}));
    client.dispatch = nullptr;
    // The first recorded dispatch is the bad step, the second is this one. Seeing "head" twice
    // proves that the message was kept.
    Cycle();
    std::vector<Call> Calls = client.Take();
    ASSERT_EQ(Calls.size(), 3u);
    ExpectOffered(Calls, 0, "dispatch", {u"head"});
    ExpectOffered(Calls, 1, "dispatch", {u"head"});
    EXPECT_EQ(Calls[2].what, "not-needed");
}

// Where a callback throws during a step, and whether the offered item was
// already removed by then.
struct ThrowCase {
    friend void PrintTo(ThrowCase const& Case, std::ostream* Out) { *Out << Case.name; }
    char const* name;
    bool error;  // the item is an error
    // True only for the callback that gives back cycles, which runs after the item has been taken
    // out.
    bool removed;
    void (*arm)(RecordingClient&);
};

// Fits the hooks that return nothing. The dispatch hook must return a result, so its case has a
// lambda of its own.
void Throw()
{
    throw std::runtime_error("client failure");
}

class StepExceptionTest : public QueueTest, public ::testing::WithParamInterface<ThrowCase> {};

INSTANTIATE_TEST_SUITE_P(
    Callbacks, StepExceptionTest,
    ::testing::Values(
        ThrowCase{"DispatchMessage", false, false,
                  [](RecordingClient& C) {
                      // The return type is spelled out because a body that only throws would be
                      // deduced as void, which the hook's type does not accept.
                      C.dispatch = [](unsigned long*) -> MessageDispatchResultType { throw std::runtime_error("x"); };
                  }},
        ThrowCase{"DispatchErrorMessage", true, false, [](RecordingClient& C) { C.onDispatchError = Throw; }},
        ThrowCase{"SendErrorMessage", false, false,
                  [](RecordingClient& C) {
                      // The error is sent back only after this answer, so without it the throwing
                      // hook would not be reached.
                      C.dispatch = [](unsigned long*) { return MESSAGE_DISPATCH_ERROR; };
                      C.onSendError = Throw;
                  }},
        ThrowCase{"NotifyCyclesNotNeeded", false, true, [](RecordingClient& C) { C.onCyclesNotNeeded = Throw; }}),
    [](auto const& Info) { return std::string(Info.param.name); });

TEST_P(StepExceptionTest, IsCaughtAndReportedAndTheNextStepRuns)
{
    Make();
    ThrowCase const& Case = GetParam();
    ASSERT_EQ(Case.error ? ReceiveError(5, Strings{u"item"}) : Receive(Strings{u"item"}), MESSAGE_SEND_OK);
    client.Take();
    Case.arm(client);
    Cycle();
    // The step lets no exception out to its caller; a single failed check is all that remains of
    // it.
    EXPECT_EQ(reports.Take(), (Names{"false"}));

    // Assigning a new value clears the hooks and the recorded calls but keeps the object's
    // address, which the queue passes to its callbacks.
    client = RecordingClient();
    client.Take();
    Cycle();
    std::vector<Call> Calls = client.Take();
    if (Case.removed) {
        // Cycles were not given back in the failed step; this one does it.
        ASSERT_EQ(Calls.size(), 1u);
        EXPECT_EQ(Calls[0].what, "not-needed");
    } else {
        // An exception before the removal leaves the item queued, and the next step offers it
        // again. This holds for a throwing send too: the message is dispatched a second time
        // although its error may already have gone out.
        ASSERT_EQ(Calls.size(), 2u);
        ExpectOffered(Calls, 0, Case.error ? "dispatch-error" : "dispatch", {u"item"});
        EXPECT_EQ(Calls[1].what, "not-needed");
    }
}

// The step guards against running inside itself. Otherwise the inner call would offer "m1" again,
// since it leaves the queue only after its dispatch has returned.
TEST_F(QueueTest, ACycleFromInsideADispatchReturnsAtOnce)
{
    Make();
    int Dispatches = 0;
    client.dispatch = [this, &Dispatches](unsigned long*) {
        // The count limits the nested call to the first dispatch, so a missing guard would show as
        // an extra call and not as endless recursion.
        if (++Dispatches == 1)
            Cycle();
        return MESSAGE_DISPATCH_OK;
    };
    ASSERT_EQ(Receive(Strings{u"m1"}), MESSAGE_SEND_OK);
    ASSERT_EQ(Receive(Strings{u"m2"}), MESSAGE_SEND_OK);
    client.Take();
    Cycle();
    std::vector<Call> Calls = client.Take();
    // One call and no "not-needed": the inner step did nothing at all, and "m2" still waits for a
    // step of its own.
    ASSERT_EQ(Calls.size(), 1u);
    ExpectOffered(Calls, 0, "dispatch", {u"m1"});
    Cycle();
    Calls = client.Take();
    ASSERT_EQ(Calls.size(), 2u);
    ExpectOffered(Calls, 0, "dispatch", {u"m2"});
    EXPECT_EQ(Calls[1].what, "not-needed");
}

TEST_F(QueueTest, AReceiveFromInsideADispatchQueuesBehindTheOfferedMessage)
{
    Make();
    // Starts at a value that no valid receive returns, so the check below also proves that the
    // inner call took place.
    MessageSendResultType Inner = MESSAGE_SEND_AFTER_LAST;
    int Dispatches = 0;
    client.dispatch = [this, &Inner, &Dispatches](unsigned long*) {
        if (++Dispatches == 1)
            Inner = Receive(Strings{u"inner"});
        return MESSAGE_DISPATCH_OK;
    };
    ASSERT_EQ(Receive(Strings{u"outer"}), MESSAGE_SEND_OK);
    client.Take();
    // "outer" is still the head while "inner" is added, and the step must then remove the one it
    // offered, not the newest. The queue does not become empty, so the cycles are kept.
    Cycle();
    EXPECT_EQ(Inner, MESSAGE_SEND_OK);
    std::vector<Call> Calls = client.Take();
    ASSERT_EQ(Calls.size(), 1u);  // the inner receive asked nothing; cycles stay
    ExpectOffered(Calls, 0, "dispatch", {u"outer"});
    Cycle();
    Calls = client.Take();
    ASSERT_EQ(Calls.size(), 2u);
    ExpectOffered(Calls, 0, "dispatch", {u"inner"});
    EXPECT_EQ(Calls[1].what, "not-needed");
}

// The order is decided anew at the start of a step, so an error that arrives while "m1" is being
// dispatched overtakes "m2", which was queued earlier.
TEST_F(QueueTest, AnErrorReceivedDuringADispatchComesNext)
{
    Make();
    int Dispatches = 0;
    client.dispatch = [this, &Dispatches](unsigned long*) {
        if (++Dispatches == 1) {
            EXPECT_EQ(ReceiveError(6, Strings{u"late error"}), MESSAGE_SEND_OK);
        }
        return MESSAGE_DISPATCH_OK;
    };
    ASSERT_EQ(Receive(Strings{u"m1"}), MESSAGE_SEND_OK);
    ASSERT_EQ(Receive(Strings{u"m2"}), MESSAGE_SEND_OK);
    Cycle();
    // Drops the request for cycles and the dispatch of "m1", leaving only the second step to look
    // at.
    client.Take();
    Cycle();
    std::vector<Call> Calls = client.Take();
    ASSERT_EQ(Calls.size(), 1u);
    ExpectOffered(Calls, 0, "dispatch-error", {u"late error"});
}

TEST_F(QueueTest, APostFromInsideADispatchGoesOutAtOnce)
{
    Make();
    MessageSendResultType Posted = MESSAGE_SEND_AFTER_LAST;
    // An answer other than the default, so that `Posted` can only match if the client's own answer
    // came back through the nested call.
    client.send = {1, true, MESSAGE_SEND_QUEUE_FULL};
    client.dispatch = [this, &Posted](unsigned long*) {
        Posted = Post(Strings{u"reply"});
        return MESSAGE_DISPATCH_OK;
    };
    ASSERT_EQ(Receive(Strings{u"m"}), MESSAGE_SEND_OK);
    client.Take();
    Cycle();
    EXPECT_EQ(Posted, MESSAGE_SEND_QUEUE_FULL);
    // The send comes between the dispatch and the giving back of cycles, so the post neither
    // waited for the dispatch to return nor went through the queue.
    EXPECT_EQ(client.TakeNames(), (Names{"dispatch", "send", "not-needed"}));
}
