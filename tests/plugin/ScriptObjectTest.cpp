// The page's scriptable object in the host: what postMessage sends to the
// stand-in viewer for each kind of argument, its methods and properties, the
// messageHandler's references, and an object whose instance has gone.
#include "ScriptHostFixture.h"

namespace {

using tavohost::Op;
using tavohost::Value;

class ScriptObjectTest : public ScriptHostTest {
protected:
    void SetUp() override
    {
        ScriptHostTest::SetUp();
        if (HasFatalFailure())
            return;
        // Result 0 is the answer that makes postMessage return true. It stays in force until a
        // test gives another reply command.
        ASSERT_EQ(viewer_->Command("reply PSMG PMRS:u32:0"), "ok");
    }

    // The strings of every "PSMG" the plug-in sent, as part hex.
    std::vector<std::vector<std::string>> Posted()
    {
        // Collects all messages since the test began, not just the new ones, so callers compare
        // sizes or look at the last entry.
        std::vector<std::vector<std::string>> posted;
        for (const auto& parts : Messages(2, "PSMG")) {
            std::vector<std::string> strings;
            // Part 0 begins with the number of strings, and each string is a part of its own:
            // {"a", "b"} gives three parts and the word 2.
            EXPECT_EQ(WordAt(parts[0].bytes, 0), parts.size() - 1);
            for (size_t i = 1; i < parts.size(); ++i) {
                EXPECT_EQ(parts[i].type, "PSTR");
                strings.push_back(Hex(parts[i].bytes.data(), parts[i].bytes.size()));
            }
            posted.push_back(strings);
        }
        return posted;
    }
};

// postMessage with one argument of each kind, and the strings the viewer gets.
struct PostCase {
    const char* name;
    std::function<NPObject*(tavohost::ScriptEngine&)> argument;  // one reference, released after
    std::vector<std::u16string> sent;
};

// The rules behind the expected strings: a length that is not an int32 counts as 0, and the
// message still goes out, empty. Otherwise the message has exactly length strings. An element that
// is read but is no string ends the reading, and the rest stay empty: "x", 5, "y" gives "x", "",
// "", so "y" is lost.
std::vector<PostCase> PostCases()
{
    using Engine = tavohost::ScriptEngine;
    // The last cases are about the conversion to UTF-16. A string ends at its first NUL, so "a\0b"
    // arrives as "a", and a character beyond the basic plane becomes a surrogate pair. Bytes that
    // form no valid UTF-8 vanish without a replacement character. The literal "\xE2" "A" is split
    // because A is a hex digit and would otherwise be read as part of the escape.
    return {
        {"two strings", [](Engine& e) { return e.newArray({"a", "b"}); }, {u"a", u"b"}},
        {"empty array", [](Engine& e) { return e.newArray(); }, {}},
        {"length not an integer",
         [](Engine& e) {
             NPObject* o = e.newObject();
             // The string "2" is not converted to a number, so element "0" is never sent.
             e.put(o, "length", Value("2"));
             e.put(o, "0", Value("a"));
             return o;
         },
         {}},
        {"length a double",
         [](Engine& e) {
             // Even a whole number is refused as a length when it comes as a double.
             NPObject* o = e.newObject();
             e.put(o, "length", Value(2.0));
             return o;
         },
         {}},
        {"string, number, string",
         [](Engine& e) { return e.newArray({"x", Value(5), "y"}); },
         {u"x", u"", u""}},
        {"failed element read",
         [](Engine& e) {
             // A failed read costs only its own element, unlike a value of the wrong type: "c"
             // after it is still sent.
             NPObject* a = e.newArray({"a", "b", "c"});
             e.failOn(a, Op::Get, "1");
             return a;
         },
         {u"a", u"", u"c"}},
        {"missing element of a plain object",
         [](Engine& e) {
             // Element "1" does hold "z", but the reading has ended at "0", so both strings go out
             // empty.
             NPObject* o = e.newObject();
             e.put(o, "length", Value(2));
             e.put(o, "1", Value("z"));
             return o;  // "0" reads as undefined: the reading ends there
         },
         {u"", u""}},
        {"embedded NUL", [](Engine& e) { return e.newArray({std::string("a\0b", 3)}); }, {u"a"}},
        {"beyond the basic plane",
         [](Engine& e) { return e.newArray({"\xF0\x9F\x98\x80z"}); },
         {u"\U0001F600z"}},
        {"invalid UTF-8 dropped",
         [](Engine& e) { return e.newArray({"\xE2" "A\xC0\x80"}); },
         {u"A"}},
        {"empty string", [](Engine& e) { return e.newArray({""}); }, {u""}},
    };
}

TEST_F(ScriptObjectTest, PostMessageSendsTheArgumentsStrings)
{
    for (const PostCase& c : PostCases()) {
        SCOPED_TRACE(c.name);
        NPObject* argument = c.argument(Engine());
        ASSERT_NE(argument, nullptr);
        // The messages of the earlier cases are still in the list, so each case checks that it
        // adds exactly one.
        size_t before = Posted().size();
        EXPECT_TRUE(page_->callPlugin("postMessage", {Value::of(argument)}));
        Engine().release(argument);
        auto posted = Posted();
        ASSERT_EQ(posted.size(), before + 1);
        std::vector<std::string> expected;
        for (const std::u16string& s : c.sent)
            expected.push_back(Utf16PartHex(s));
        EXPECT_EQ(posted.back(), expected);
    }
}

// All three messages reach the viewer. False here means that the viewer's result was not 0 or was
// absent, not that nothing was sent.
TEST_F(ScriptObjectTest, PostMessageAnswersWhetherTheViewerTookIt)
{
    ASSERT_EQ(viewer_->Command("reply PSMG PMRS:u32:3"), "ok");
    EXPECT_FALSE(page_->postMessage({"a"}));
    ASSERT_EQ(viewer_->Command("reply PSMG"), "ok");  // a reply without a result
    EXPECT_FALSE(page_->postMessage({"b"}));
    ASSERT_EQ(viewer_->Command("reply PSMG PMRS:u32:0"), "ok");
    EXPECT_TRUE(page_->postMessage({"c"}));
    EXPECT_EQ(Posted().size(), 3u);
}

// Calls that fail before anything is sent.
TEST_F(ScriptObjectTest, PostMessageRefusesWhatIsNoArray)
{
    // A real array whose length read fails, so the refusal comes from the failed read and not from
    // the kind of argument.
    NPObject* unreadable = Engine().newArray({"a"});
    Engine().failOn(unreadable, Op::Get, "length");
    NPObject* negative = Engine().newObject();
    Engine().put(negative, "length", Value(-1));
    const struct {
        const char* name;
        std::vector<Value> args;
    } cases[] = {
        {"a string", {Value("a")}},
        {"a number", {Value(3)}},
        {"null", {Value::null()}},
        {"no argument", {}},
        {"two arguments", {Value::array({"a"}), Value::array({"b"})}},
        {"length not readable", {Value::of(unreadable)}},
        {"negative length", {Value::of(negative)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(page_->callPlugin("postMessage", c.args));
    }
    Engine().release(unreadable);
    Engine().release(negative);
    // Had one of the refused calls queued a message, it would stand ahead of this one in the list.
    EXPECT_TRUE(page_->postMessage({"after"}));  // the one message the viewer got
    EXPECT_EQ(Posted(), (std::vector<std::vector<std::string>>{{Utf16PartHex(u"after")}}));
}

// A length no message could have is refused at once: no element is read and
// nothing is sent. The queue's budget counts 12 bytes for a message and at
// least 6 for each of its strings.
TEST_F(ScriptObjectTest, PostMessageRefusesAnImpossibleLength)
{
    // This is (5242880 - 12) / 6 = 873811. That many strings count 5242878 bytes and fit; one more
    // counts 5242884 and does not. INT32_MAX covers overflow: 2147483647 * 6 + 12 would wrap to 6
    // in 32 bits and seem to fit.
    const int32_t most = (0x500000 - 12) / 6;
    for (int32_t length : {most + 1, INT32_MAX}) {
        SCOPED_TRACE(length);
        size_t elementReads = 0;
        NPObject* argument = NewObjectWithGetter([&](const std::string& name, NPVariant* result) {
            if (name == "length") {
                INT32_TO_NPVARIANT(length, *result);
            } else {
                // Counts a read of any name but length, so a single element read fails the test.
                ++elementReads;
                VOID_TO_NPVARIANT(*result);
            }
            return true;
        });
        ASSERT_NE(argument, nullptr);
        EXPECT_FALSE(page_->callPlugin("postMessage", {Value::of(argument)}));
        EXPECT_EQ(elementReads, 0u);
        // The getter refers to locals of this round, so the object is released before they go out
        // of scope.
        Engine().release(argument);
    }
    EXPECT_TRUE(page_->postMessage({"after"}));
    EXPECT_EQ(Posted(), (std::vector<std::vector<std::string>>{{Utf16PartHex(u"after")}}));
}

// Names match by exact case, and the two kinds are kept apart: a method is not reported as a
// property, nor a property as a method.
TEST_F(ScriptObjectTest, MethodsAndPropertiesItAnswersFor)
{
    NPObject* object = page_->pluginObject();
    EXPECT_TRUE(page_->hasMethod(object, "postMessage"));
    EXPECT_TRUE(page_->hasMethod(object, "focus"));
    EXPECT_FALSE(page_->hasMethod(object, "postmessage"));
    EXPECT_FALSE(page_->hasMethod(object, "messageHandler"));
    EXPECT_TRUE(page_->has(object, "messageHandler"));
    EXPECT_FALSE(page_->has(object, "postMessage"));
    EXPECT_FALSE(page_->has(object, "MessageHandler"));

    EXPECT_FALSE(page_->callPlugin("focus", {}));  // listed, but it always fails
    EXPECT_FALSE(page_->callPlugin("other", {Value::array({"a"})}));
    EXPECT_FALSE(page_->invokeDefault(object, {}));
    EXPECT_FALSE(page_->remove(object, "messageHandler"));
    Value value;
    EXPECT_FALSE(page_->get(object, "other", &value));
    // The value is an object, the one type messageHandler accepts, so it is the name that gets
    // this refused.
    EXPECT_FALSE(page_->set(object, "other", Value::of(Engine().window(*instance_))));
    EXPECT_TRUE(Posted().empty());
}

TEST_F(ScriptObjectTest, EveryRequestGivesANewObjectOfTheInstance)
{
    NPObject* first = page_->pluginObject();
    NPObject* second = nullptr;
    ASSERT_EQ(host_->pluginFuncs().getvalue(instance_->npp(), NPPVpluginScriptableNPObject,
                                            &second),
              NPERR_NO_ERROR);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // A count of 1 shows that the object is new and that its only reference is the caller's, which
    // the test releases below.
    EXPECT_EQ(Engine().refCount(second), 1u);
    EXPECT_EQ(second->_class, first->_class);

    // Both see the one handler of the instance.
    tavohost::Handler handler = SetRecordingHandler();
    Value seen;
    // The handler was set through the page's first object and is read through the second, so it
    // must be kept with the instance and not with either object.
    ASSERT_TRUE(page_->get(second, "messageHandler", &seen));
    EXPECT_EQ(seen.object, handler.object);
    Engine().release(second);
    EXPECT_FALSE(Engine().isLive(second));
}

TEST_F(ScriptObjectTest, MessageHandlerTakesOnlyObjects)
{
    Value value;
    // With no handler set the read succeeds and gives null; it does not fail.
    ASSERT_TRUE(page_->messageHandler(&value));
    EXPECT_EQ(value.type, Value::Type::Null);

    tavohost::Handler handler = Engine().newHandler();
    // Value() is undefined. None of these may change the handler, which the read after the loop
    // confirms.
    for (const Value& refused : {Value::null(), Value(3), Value("handler"), Value()}) {
        SCOPED_TRACE(refused.describe());
        EXPECT_FALSE(page_->setMessageHandler(refused));
    }
    ASSERT_TRUE(page_->messageHandler(&value));
    EXPECT_EQ(value.type, Value::Type::Null);

    ASSERT_TRUE(page_->setMessageHandler(Value::of(handler.object)));
    EXPECT_FALSE(page_->setMessageHandler(Value::null()));  // cannot be cleared
    // The refused null must leave the earlier handler in place.
    ASSERT_TRUE(page_->messageHandler(&value));
    EXPECT_EQ(value.object, handler.object);
    Engine().release(handler.object);
}

TEST_F(ScriptObjectTest, MessageHandlerReferences)
{
    tavohost::Handler first = Engine().newHandler();
    tavohost::Handler second = Engine().newHandler();
    ASSERT_TRUE(page_->setMessageHandler(Value::of(first.object)));
    EXPECT_EQ(Engine().refCount(first.object), 2u);  // the test's and the instance's
    // Setting the handler that is already held must leave the count at 2: 3 would be a leaked
    // reference, 1 a lost one.
    ASSERT_TRUE(page_->setMessageHandler(Value::of(first.object)));
    EXPECT_EQ(Engine().refCount(first.object), 2u);

    Value value;
    ASSERT_TRUE(page_->messageHandler(&value));  // the reader's reference is released again
    EXPECT_EQ(Engine().refCount(first.object), 2u);

    // Replacing moves the instance's reference: the first handler falls to 1, the test's own, and
    // the second rises to 2.
    ASSERT_TRUE(page_->setMessageHandler(Value::of(second.object)));
    EXPECT_EQ(Engine().refCount(first.object), 1u);
    EXPECT_EQ(Engine().refCount(second.object), 2u);

    // Destroying the instance gives back its reference to the current handler only. The first was
    // given back at the replacement, so its count must not fall again.
    EXPECT_EQ(host_->destroyInstance(instance_), NPERR_NO_ERROR);
    EXPECT_EQ(Engine().refCount(first.object), 1u);
    EXPECT_EQ(Engine().refCount(second.object), 1u);
    EXPECT_EQ(Engine().badUses(), 0u);
    Engine().release(first.object);
    Engine().release(second.object);
    EXPECT_EQ(Engine().badUses(), 0u);
}

// The viewer closed the instance: the page still holds the object, whose
// every entry fails, and the browser's later destroy releases nothing twice.
TEST_F(ScriptObjectTest, ObjectOfAClosedInstanceFails)
{
    tavohost::Handler handler = Engine().newHandler();
    ASSERT_TRUE(page_->setMessageHandler(Value::of(handler.object)));
    ASSERT_EQ(viewer_->Command("close 2"), "ok");
    // The close takes effect only when the plug-in's loop is served, so the test waits for pdata
    // to become null before it looks at any count.
    ASSERT_TRUE(WaitRecordGone());
    // The close itself has released the handler, before the browser destroys anything.
    EXPECT_EQ(Engine().refCount(handler.object), 1u);

    // The page's own reference keeps the object alive without its instance, so its entries can
    // still be called.
    NPObject* object = page_->pluginObject();
    ASSERT_TRUE(Engine().isLive(object));
    EXPECT_FALSE(page_->postMessage({"a"}));
    EXPECT_FALSE(page_->hasMethod(object, "postMessage"));
    EXPECT_FALSE(page_->has(object, "messageHandler"));
    Value value;
    EXPECT_FALSE(page_->messageHandler(&value));
    // A refused set must take no reference, so the count stays at 1 below.
    EXPECT_FALSE(page_->setMessageHandler(Value::of(handler.object)));
    EXPECT_EQ(Engine().refCount(handler.object), 1u);

    // The record is already gone, so the destroy reports an invalid instance and has no handler
    // reference left to release.
    EXPECT_EQ(host_->destroyInstance(instance_), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(Engine().refCount(handler.object), 1u);
    Engine().release(handler.object);
    EXPECT_EQ(Engine().badUses(), 0u);
    EXPECT_TRUE(Posted().empty());
}

// A page script that takes the instance away while postMessage reads its
// argument: the call fails, nothing is sent, and the record goes once.
TEST_F(ScriptObjectTest, InstanceDestroyedWhileTheArgumentIsRead)
{
    tavohost::Handler handler = Engine().newHandler();
    ASSERT_TRUE(page_->setMessageHandler(Value::of(handler.object)));
    // The length read, the first thing postMessage asks of its argument, destroys the instance in
    // the middle of the call. The getter still answers 1 and succeeds, so the call fails because
    // the instance is gone and not because of a bad length.
    NPObject* argument = NewObjectWithGetter([this](const std::string& name, NPVariant* result) {
        if (name == "length") {
            EXPECT_EQ(host_->destroyInstance(instance_), NPERR_NO_ERROR);
        }
        INT32_TO_NPVARIANT(1, *result);
        return true;
    });
    ASSERT_NE(argument, nullptr);
    EXPECT_FALSE(page_->callPlugin("postMessage", {Value::of(argument)}));
    EXPECT_EQ(host_->instances().size(), 0u);
    // The teardown from inside the call has dropped the instance's reference once, leaving the
    // test's.
    EXPECT_EQ(Engine().refCount(handler.object), 1u);
    // Once the viewer has logged the close, a message sent before it would have arrived too, so
    // the empty list below is conclusive.
    WaitLog("recv 2 data 0 CLSG:");
    EXPECT_TRUE(Posted().empty());
    Engine().release(argument);
    Engine().release(handler.object);
    EXPECT_EQ(Engine().badUses(), 0u);
}

}  // namespace
