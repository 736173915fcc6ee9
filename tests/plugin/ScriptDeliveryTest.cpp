// The viewer's script messages and errors reaching the page's handler in the
// host, one per timer tick: the arrays and Error objects the handler gets,
// what waits and what is dropped, and teardowns that begin inside a delivery.
#include "ScriptHostFixture.h"

#include <X11/Intrinsic.h>

#include <cctype>

namespace {

using tavohost::Call;
using tavohost::Op;
using tavohost::Value;

class ScriptDeliveryTest : public ScriptHostTest {
protected:
    // The viewer posts a message of these texts (control-command words).
    void ViewerPosts(const std::string& texts)
    {
        EXPECT_TRUE(Queued(Viewer("psmg 2 " + texts), "PMRS"));
    }
    void ViewerPostsError(int code, const std::string& texts)
    {
        EXPECT_TRUE(Queued(Viewer("pser 2 " + std::to_string(code) + " " + texts), "PERS"));
    }

    // The answer "ok <size> <type>:00000000": the plug-in queued the item.
    static bool Queued(const std::string& answer, const std::string& type)
    {
        const std::string tail = " " + type + ":00000000";
        if (answer.compare(0, 3, "ok ") != 0 || answer.size() <= 3 + tail.size() ||
            answer.compare(answer.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        for (size_t i = 3; i < answer.size() - tail.size(); ++i)
            if (!isdigit(static_cast<unsigned char>(answer[i])))
                return false;
        return true;
    }

    // A handler made by the host but not set yet; the test keeps its reference.
    tavohost::Handler NewHandler(const std::vector<std::string>& methods = {"onMessage",
                                                                            "onError"})
    {
        tavohost::Handler handler = Engine().newHandler(methods);
        handlers_.push_back(handler.object);
        return handler;
    }

    void TearDown() override
    {
        for (NPObject* object : handlers_)
            Engine().release(object);
        PluginHostTest::TearDown();
    }

    std::vector<NPObject*> handlers_;
};

TEST_F(ScriptDeliveryTest, MessageReachesOnMessageWithItsArrayAndTheHandler)
{
    tavohost::Handler handler = SetRecordingHandler();
    ViewerPosts("a b !empty %F0%9F%98%80");
    ASSERT_TRUE(WaitCalls(*handler.calls, 1));
    const Call& call = handler.calls->front();
    EXPECT_EQ(call.method, "onMessage");
    EXPECT_EQ(call.self, handler.object);
    ASSERT_EQ(call.args.size(), 2u);
    EXPECT_EQ(call.args[0].kind, "Array");
    EXPECT_EQ(call.args[0].items,
              (std::vector<Value>{"a", "b", "", "\xF0\x9F\x98\x80"}));
    EXPECT_EQ(call.args[1].object, handler.object);
    EXPECT_TRUE(call.succeeded);
    EXPECT_TRUE(Messages(2, "PSER").empty());  // nothing went back as an error
}

TEST_F(ScriptDeliveryTest, LongStringArrivesWhole)
{
    std::string text;
    for (size_t i = 0; i < 100000; ++i)
        text += static_cast<char>('a' + i % 26);
    tavohost::Handler handler = SetRecordingHandler();
    ViewerPosts(text);
    ASSERT_TRUE(WaitCalls(*handler.calls, 1));
    ASSERT_EQ(handler.calls->front().args.size(), 2u);
    EXPECT_EQ(handler.calls->front().args[0].items, (std::vector<Value>{text}));
}

// Messages wait at the head of the queue; once the handler can take them
// they come in order, each timer tick delivering at most one.
TEST_F(ScriptDeliveryTest, MessagesWaitAndComeOnePerTick)
{
    ViewerPosts("one");
    tavohost::Handler handler = NewHandler({"onError"});
    ASSERT_TRUE(page_->setMessageHandler(Value::of(handler.object)));  // no onMessage yet
    ViewerPosts("two");
    ViewerPosts("three");
    host_->pump(300);  // ticks pass without a delivery
    EXPECT_TRUE(handler.calls->empty());

    NPObject* onMessage = Engine().newFunction(handler.calls, "onMessage");
    ASSERT_TRUE(Engine().put(handler.object, "onMessage", Value::of(onMessage)));
    Engine().release(onMessage);  // the property holds it
    XtAppContext app = host_->appContext();
    size_t delivered = 0;
    for (int step = 0; step < 1000 && delivered < 3; ++step) {
        XtAppProcessEvent(app, XtIMTimer);
        ASSERT_LE(handler.calls->size(), delivered + 1) << "two deliveries in one tick";
        delivered = handler.calls->size();
    }
    ASSERT_EQ(delivered, 3u);
    const char* expected[] = {"one", "two", "three"};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ((*handler.calls)[i].args[0].items, (std::vector<Value>{expected[i]}));
    EXPECT_TRUE(Messages(2, "PSER").empty());
}

TEST_F(ScriptDeliveryTest, MessageWaitsForAHandler)
{
    ViewerPosts("early");
    host_->pump(300);
    tavohost::Handler handler = SetRecordingHandler();
    ASSERT_TRUE(WaitCalls(*handler.calls, 1));
    EXPECT_EQ(handler.calls->front().args[0].items, (std::vector<Value>{"early"}));
}

// A failed onMessage sends the message back as an error of code 0, once.
TEST_F(ScriptDeliveryTest, FailedOnMessageGoesBackToTheViewer)
{
    ASSERT_EQ(viewer_->Command("reply PSER PERS:u32:0"), "ok");
    tavohost::Handler handler = SetRecordingHandler();
    Engine().failOn(handler.object, Op::Invoke, "onMessage");
    ViewerPosts("x !empty");
    ASSERT_TRUE(PumpUntil([&] { return !Messages(2, "PSER").empty(); }));
    auto errors = Messages(2, "PSER");
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_EQ(errors[0].size(), 4u);
    EXPECT_EQ(WordAt(errors[0][0].bytes, 0), 0u);  // the code
    EXPECT_EQ(WordAt(errors[0][1].bytes, 0), 2u);
    EXPECT_EQ(Hex(errors[0][2].bytes.data(), errors[0][2].bytes.size()), Utf16PartHex(u"x"));
    EXPECT_EQ(Hex(errors[0][3].bytes.data(), errors[0][3].bytes.size()), Utf16PartHex(u""));
    host_->pump(300);
    EXPECT_EQ(handler.calls->size(), 1u);
    EXPECT_FALSE(handler.calls->front().succeeded);
}

struct ErrorCase {
    int code;
    const char* name;
    const char* message;
};

TEST_F(ScriptDeliveryTest, ErrorReachesOnErrorWithItsNameAndMessage)
{
    const ErrorCase cases[] = {
        {1, "MessageDocNotDisclosedError", "Target document not disclosed."},
        {2, "MessageDocRefusedDisclosureError", "Target document refused disclosure."},
        {3, "MessageNotAllowedError", "Access denied."},
        {7, "MessageGeneralError", "Operation failed."},
        {65537, "MessageDocNotDisclosedError", "Target document not disclosed."},
        {-1, "MessageGeneralError", "Operation failed."},
    };
    tavohost::Handler handler = SetRecordingHandler();
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.code);
        size_t before = handler.calls->size();
        ViewerPostsError(c.code, "why %C3%A9");
        ASSERT_TRUE(WaitCalls(*handler.calls, before + 1));
        const Call& call = handler.calls->back();
        EXPECT_EQ(call.method, "onError");
        ASSERT_EQ(call.args.size(), 3u);
        EXPECT_EQ(call.args[0].kind, "Error");
        EXPECT_EQ(call.args[0].field("name"), Value(c.name));
        EXPECT_EQ(call.args[0].field("message"), Value(c.message));
        EXPECT_EQ(call.args[1].items, (std::vector<Value>{"why", "\xC3\xA9"}));
        EXPECT_EQ(call.args[2].object, handler.object);
    }
}

TEST_F(ScriptDeliveryTest, ErrorTextComesFromTheResource)
{
    host_->putResource("tavohost.tavoString.scriptErrorCodeSecurity", "Not for this page.");
    tavohost::Handler handler = SetRecordingHandler();
    ViewerPostsError(3, "a");
    ASSERT_TRUE(WaitCalls(*handler.calls, 1));
    ASSERT_EQ(handler.calls->front().args.size(), 3u);
    EXPECT_EQ(handler.calls->front().args[0].field("message"), Value("Not for this page."));
    EXPECT_EQ(handler.calls->front().args[0].field("name"), Value("MessageNotAllowedError"));
}

// An error is offered once: whether the handler is missing, lacks onError or
// its onError fails, it is gone at the next tick and what follows flows.
TEST_F(ScriptDeliveryTest, ErrorIsNeverRetried)
{
    ViewerPostsError(1, "no-handler");
    host_->pump(300);  // dropped: no handler at its tick

    tavohost::Handler withoutOnError = NewHandler({"onMessage"});
    ASSERT_TRUE(page_->setMessageHandler(Value::of(withoutOnError.object)));
    ViewerPostsError(1, "no-onError");
    ViewerPosts("after-first");
    ASSERT_TRUE(WaitCalls(*withoutOnError.calls, 1));
    EXPECT_EQ(withoutOnError.calls->front().method, "onMessage");

    tavohost::Handler failing = NewHandler();
    Engine().failOn(failing.object, Op::Invoke, "onError");
    ASSERT_TRUE(page_->setMessageHandler(Value::of(failing.object)));
    ViewerPostsError(2, "failing");
    ViewerPosts("after-second");
    ASSERT_TRUE(WaitCalls(*failing.calls, 2));
    host_->pump(300);
    ASSERT_EQ(failing.calls->size(), 2u);
    EXPECT_EQ((*failing.calls)[0].method, "onError");
    EXPECT_FALSE((*failing.calls)[0].succeeded);
    EXPECT_EQ((*failing.calls)[1].method, "onMessage");
    EXPECT_EQ(withoutOnError.calls->size(), 1u);
    EXPECT_TRUE(Messages(2, "PSER").empty());  // errors never go back to the viewer
}

// "new Array;" giving a number is no array: the handler is not called with a
// missing object, and the message is offered again at the next tick.
TEST_F(ScriptDeliveryTest, EvaluationWithoutAnArrayIsNoArray)
{
    tavohost::Handler handler = SetRecordingHandler();
    Engine().nextEvaluateGives(Value(5));
    ViewerPosts("kept");
    ASSERT_TRUE(WaitCalls(*handler.calls, 1));
    EXPECT_EQ(handler.calls->front().args[0].items, (std::vector<Value>{"kept"}));
    const auto& evaluations = Engine().evaluations();
    ASSERT_EQ(evaluations.size(), 2u);
    EXPECT_EQ(evaluations[0].script, "new Array;");
    EXPECT_EQ(evaluations[0].scope, handler.object);
    EXPECT_TRUE(evaluations[0].succeeded);
}

TEST_F(ScriptDeliveryTest, EvaluationWithoutAnErrorDropsTheError)
{
    tavohost::Handler handler = SetRecordingHandler();
    Engine().nextEvaluateGives(Value::array({}));  // the strings' array
    Engine().nextEvaluateGives(Value("no error"));
    ViewerPostsError(2, "lost");
    ViewerPosts("next");
    ASSERT_TRUE(WaitCalls(*handler.calls, 1));
    host_->pump(300);
    ASSERT_EQ(handler.calls->size(), 1u);
    EXPECT_EQ(handler.calls->front().method, "onMessage");
    EXPECT_EQ(Engine().badUses(), 0u);
}

TEST_F(ScriptDeliveryTest, FailedPushDeliversTheStringsPushedSoFar)
{
    Engine().onEvaluate = [this](NPObject* made, const std::string& script) {
        if (script == "new Array;")
            Engine().failOn(made, Op::Invoke, "push", 1);
    };
    tavohost::Handler handler = SetRecordingHandler();
    ViewerPosts("a b c");
    ASSERT_TRUE(WaitCalls(*handler.calls, 1));
    EXPECT_EQ(handler.calls->front().args[0].items, (std::vector<Value>{"a"}));
    EXPECT_TRUE(Messages(2, "PSER").empty());
}

TEST_F(ScriptDeliveryTest, DeliveryWithoutAWidget)
{
    tavohost::Handler handler = SetRecordingHandler();
    instance_->destroyWidget();  // the browser took the plug-in's widget away
    ViewerPosts("after-widget");
    ASSERT_TRUE(WaitCalls(*handler.calls, 1));
    EXPECT_EQ(handler.calls->front().args[0].items, (std::vector<Value>{"after-widget"}));
}

class ScriptDeliveryBeforeWindowTest : public ScriptDeliveryTest {
protected:
    tavohost::InstanceOptions Options() const override
    {
        tavohost::InstanceOptions options;
        options.setWindow = false;
        return options;
    }
};

TEST_F(ScriptDeliveryBeforeWindowTest, DeliveryBeforeTheFirstWindow)
{
    ASSERT_EQ(instance_->setWindowCalls(), 0);
    tavohost::Handler handler = SetRecordingHandler();
    ViewerPosts("before-window");
    ASSERT_TRUE(WaitCalls(*handler.calls, 1));
    EXPECT_EQ(handler.calls->front().args[0].items, (std::vector<Value>{"before-window"}));
}

// A handler that posts back from inside onMessage: the post waits for the
// viewer's reply while the queue is still in its cycle.
TEST_F(ScriptDeliveryTest, HandlerPostsBackFromInsideOnMessage)
{
    ASSERT_EQ(viewer_->Command("reply PSMG PMRS:u32:0"), "ok");
    tavohost::Handler handler = NewHandler({});
    std::vector<bool> posted;
    PutFunction(handler.object, "onMessage", [&](const NPVariant*, uint32_t, NPVariant*) {
        posted.push_back(page_->postMessage({"reply"}));
        return true;
    });
    ViewerPosts("first");
    ViewerPosts("second");
    ASSERT_TRUE(page_->setMessageHandler(Value::of(handler.object)));
    ASSERT_TRUE(PumpUntil([&] { return posted.size() == 2; }));
    EXPECT_EQ(posted, (std::vector<bool>{true, true}));
    auto posts = Messages(2, "PSMG");
    ASSERT_EQ(posts.size(), 2u);
    for (const auto& parts : posts) {
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(Hex(parts[1].bytes.data(), parts[1].bytes.size()), Utf16PartHex(u"reply"));
    }
    EXPECT_TRUE(Messages(2, "PSER").empty());
}

// A handler that replaces messageHandler inside onMessage: the old handler
// lives until the call is over, and later messages go to the new one.
TEST_F(ScriptDeliveryTest, HandlerReplacedInsideOnMessage)
{
    tavohost::Handler next = NewHandler();
    NPObject* first = Engine().newObject();
    PutFunction(first, "onMessage", [&](const NPVariant*, uint32_t, NPVariant*) {
        return page_->setMessageHandler(Value::of(next.object));
    });
    ASSERT_TRUE(page_->setMessageHandler(Value::of(first)));
    Engine().release(first);  // the instance holds the only reference
    ViewerPosts("to-first");
    ViewerPosts("to-next");
    ASSERT_TRUE(WaitCalls(*next.calls, 1));
    EXPECT_EQ(next.calls->front().args[0].items, (std::vector<Value>{"to-next"}));
    EXPECT_FALSE(Engine().isLive(first));
    EXPECT_EQ(Engine().badUses(), 0u);
    EXPECT_TRUE(Messages(2, "PSER").empty());
}

// The page destroys the instance from inside onMessage: the queue and the
// record stay until the delivery is over, then everything goes once.
TEST_F(ScriptDeliveryTest, InstanceDestroyedInsideOnMessage)
{
    tavohost::Handler handler = NewHandler({});
    bool called = false;
    PutFunction(handler.object, "onMessage", [&](const NPVariant*, uint32_t, NPVariant*) {
        called = true;
        EXPECT_EQ(host_->destroyInstance(instance_), NPERR_NO_ERROR);
        instance_ = nullptr;
        return true;
    });
    ViewerPosts("last");
    ViewerPosts("never");
    ASSERT_TRUE(page_->setMessageHandler(Value::of(handler.object)));
    ASSERT_TRUE(PumpUntil([&] { return called; }));
    WaitLog("recv 2 data 0 CLSG:");
    host_->pump(300);  // no tick may come for the freed record
    EXPECT_EQ(Engine().refCount(handler.object), 1u);
    EXPECT_EQ(Engine().badUses(), 0u);
    EXPECT_TRUE(Messages(2, "PSER").empty());
}

// The page destroys the instance from inside a script that the plug-in runs
// to build what it delivers: the browser gets nothing more for the instance
// (its NPP is gone), not even the pushes of the strings, and nothing is
// delivered.
struct TornDownCase {
    const char* what;
    const char* script;  // whose evaluation destroys the instance
    bool error;          // an error item, else a message
};
void PrintTo(const TornDownCase& c, std::ostream* os)
{
    *os << c.what;
}

class TornDownInADeliveryTest : public ScriptDeliveryTest,
                                public ::testing::WithParamInterface<TornDownCase> {};

TEST_P(TornDownInADeliveryTest, NothingMoreReachesTheBrowser)
{
    tavohost::Handler handler = SetRecordingHandler();
    NPObject* made = nullptr;
    Engine().onEvaluate = [&](NPObject* object, const std::string& script) {
        if (made || script != GetParam().script)
            return;
        made = Engine().retain(object);
        EXPECT_EQ(host_->destroyInstance(instance_), NPERR_NO_ERROR);
        instance_ = nullptr;
    };
    if (GetParam().error)
        ViewerPostsError(2, "late");
    else
        ViewerPosts("late");
    ASSERT_TRUE(PumpUntil([&] { return made != nullptr; }));
    WaitLog("recv 2 data 0 CLSG:");
    host_->pump(300);  // no tick may come for the freed record
    EXPECT_EQ(Engine().badUses(), 0u);
    EXPECT_EQ(Engine().peek(made, "length"),
              std::string(GetParam().script) == "new Array;" ? Value(0) : Value());
    EXPECT_EQ(Engine().peek(made, "name"), Value());  // nor was an error named
    EXPECT_EQ(Engine().refCount(made), 1u) << "the plug-in let go of what it was given";
    Engine().release(made);
    EXPECT_TRUE(handler.calls->empty());
    EXPECT_TRUE(Messages(2, "PSER").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, TornDownInADeliveryTest,
    ::testing::Values(TornDownCase{"MessagesArray", "new Array;", false},
                      TornDownCase{"ErrorsArray", "new Array;", true},
                      TornDownCase{"ErrorObject", "new Error;", true}),
    [](const ::testing::TestParamInfo<TornDownCase>& info) { return info.param.what; });

// onMessage posts back and the viewer closes the instance instead of
// answering: the teardown inside the nested wait waits for the delivery.
TEST_F(ScriptDeliveryTest, ViewerClosesTheInstanceDuringAPostFromOnMessage)
{
    ASSERT_EQ(viewer_->Command("reply PSMG !close"), "ok");
    tavohost::Handler handler = NewHandler({});
    std::vector<bool> posted;
    PutFunction(handler.object, "onMessage", [&](const NPVariant*, uint32_t, NPVariant*) {
        posted.push_back(page_->postMessage({"back"}));
        return true;
    });
    ViewerPosts("first");
    ViewerPosts("second");  // both queued before the first can be delivered
    ASSERT_TRUE(page_->setMessageHandler(Value::of(handler.object)));
    ASSERT_TRUE(WaitRecordGone());
    host_->pump(300);
    EXPECT_EQ(posted, (std::vector<bool>{false}));
    EXPECT_EQ(Engine().refCount(handler.object), 1u);
    EXPECT_FALSE(page_->postMessage({"late"}));
    EXPECT_EQ(host_->destroyInstance(instance_), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(Engine().refCount(handler.object), 1u);
    EXPECT_EQ(Engine().badUses(), 0u);
}

}  // namespace
