// Calls both ways: page script on the plug-in's scriptable object (through
// the plug-in's class), and the plug-in on the page's objects (through the
// host's class), with the reference counts that each side leaves.
#include "RuntimeFixture.h"

using tavohost::Op;
using tavohost::Page;
using tavohost::Value;

// Drives calls in both directions between page and plug-in and checks that neither side leaves
// references or memory behind. Page stands for the script that calls the plug-in's object,
// browser() is the function table the plug-in would call, and js owns the host's objects and
// counts their references. state records what reached the plug-in's class. SetUp embeds an
// instance and notes the memory counters, a test makes its calls and gives back its own
// references, and expectNoLeftovers then compares. The last tests destroy the instance or unload
// the host to see who frees what remains.
class DispatchTest : public ScriptHostTest {
 protected:
  void SetUp() override {
    ScriptHostTest::SetUp();
    if (HasFatalFailure()) return;
    inst = embed();
    npp = inst->npp();
    // Read after embed(), so that what the instance itself allocated belongs to the baseline and
    // is not reported as a leftover.
    blocks = tavohost::liveBlocks();
    badFrees = tavohost::badFrees();
  }
  // Nothing left behind by a call: memory blocks and bad frees as before.
  void expectNoLeftovers() {
    EXPECT_EQ(tavohost::liveBlocks(), blocks);
    EXPECT_EQ(tavohost::badFrees(), badFrees);
    EXPECT_EQ(js->badUses(), 0u);
  }

  tavohost::Instance* inst = nullptr;
  NPP npp = nullptr;
  std::size_t blocks = 0, badFrees = 0;
};

TEST_F(DispatchTest, TheScriptableObjectIsAskedForOnceThroughThePluginTable) {
  Page page(*inst);
  NPObject* object = page.pluginObject();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(page.pluginObjectResult(), NPERR_NO_ERROR);
  // A second Page for the same instance must find the object that exists. The single allocation
  // and the count of 1 below show that Page objects share one reference.
  EXPECT_EQ(Page(*inst).pluginObject(), object);
  EXPECT_EQ(state->allocations, 1);
  EXPECT_EQ(js->refCount(object), 1u);
  EXPECT_FALSE(js->isHostObject(object));
  EXPECT_TRUE(page.hasMethod(object, "postMessage"));
  EXPECT_FALSE(page.hasMethod(object, "focus"));
  EXPECT_TRUE(page.has(object, "messageHandler"));
}

TEST_F(DispatchTest, APluginWithoutAScriptableObjectGivesNone) {
  Page page(*embed({{"noscript", ""}}));
  EXPECT_EQ(page.pluginObject(), nullptr);
  EXPECT_EQ(page.pluginObjectResult(), NPERR_GENERIC_ERROR);
  EXPECT_FALSE(page.postMessage({"a"}));
  EXPECT_EQ(state->allocations, 0);
}

TEST_F(DispatchTest, PostMessageHandsThePluginAnArrayItReadsThroughTheBrowser) {
  Page page(*inst);
  ASSERT_NE(page.pluginObject(), nullptr);
  // Counted after pluginObject(), since asking for it creates the scriptable object, which stays
  // alive after the calls.
  std::size_t objects = js->liveObjects();
  EXPECT_TRUE(page.postMessage({"a", "b"}));
  EXPECT_TRUE(page.postMessage({}));
  ASSERT_EQ(state->posted.size(), 2u);
  EXPECT_EQ(state->posted[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(state->posted[1].empty());
  EXPECT_EQ(js->liveObjects(), objects);  // the arrays went after the calls
  expectNoLeftovers();
}

TEST_F(DispatchTest, AnArrayOfTheTestsOwnShowsItsElementTypesAndFailedReads) {
  Page page(*inst);
  NPObject* array = js->newArray({"a", 3, "c", Value::null()});
  // Makes the read of index 2 fail, so "c" shows up as "#fail" below. The numbers behind "#type"
  // are NPVariantType values: 3 is Int32 and 1 is Null.
  ASSERT_TRUE(js->failOn(array, Op::Get, "2"));
  EXPECT_TRUE(page.callPlugin("postMessage", {Value::of(array)}));
  ASSERT_EQ(state->posted.size(), 1u);
  EXPECT_EQ(state->posted[0], (std::vector<std::string>{"a", "#type 3", "#fail", "#type 1"}));
  EXPECT_EQ(js->refCount(array), 1u);
  js->release(array);
  expectNoLeftovers();
}

TEST_F(DispatchTest, WrongArgumentsReachThePluginWhichRefusesThem) {
  Page page(*inst);
  ASSERT_NE(page.pluginObject(), nullptr);
  EXPECT_FALSE(page.callPlugin("postMessage", {"not an array"}));
  EXPECT_FALSE(page.callPlugin("postMessage", {}));
  EXPECT_FALSE(page.callPlugin("focus", {}));
  // All three calls arrived, including "focus", which the object does not list as a method. The
  // refusal therefore comes from the plug-in and not from a check in the host.
  EXPECT_EQ(state->invokeCalls, 3);
  EXPECT_TRUE(state->posted.empty());
}

TEST_F(DispatchTest, TheMessageHandlerIsHeldByThePluginAndReadBack) {
  Page page(*inst);
  tavohost::Handler handler = js->newHandler();
  Value before;
  ASSERT_TRUE(page.messageHandler(&before));
  EXPECT_EQ(before, Value::null());
  ASSERT_TRUE(page.setMessageHandler(Value::of(handler.object)));
  // One reference is the test's from newHandler, the other was taken by the plug-in when it stored
  // the handler.
  EXPECT_EQ(js->refCount(handler.object), 2u);
  Value read;
  ASSERT_TRUE(page.messageHandler(&read));
  EXPECT_EQ(read, Value::of(handler.object));
  EXPECT_EQ(read.kind, "Object");
  EXPECT_EQ(js->refCount(handler.object), 2u);  // the reader's reference was given back
  // Null is refused and does not clear the handler: after the test's release below, the object is
  // still alive through the plug-in's reference.
  EXPECT_FALSE(page.setMessageHandler(Value::null()));
  js->release(handler.object);
  EXPECT_TRUE(js->isLive(handler.object));
  EXPECT_EQ(host->destroyInstance(inst), NPERR_NO_ERROR);  // the plug-in lets it go
  EXPECT_FALSE(js->isLive(handler.object));
}

TEST_F(DispatchTest, ResultsThePluginGivesAreReleasedAfterTheyAreCopied) {
  Page page(*inst);
  NPObject* object = js->newObject();
  Value text, same;
  ASSERT_TRUE(page.callPlugin("echo", {"hello"}, &text));
  EXPECT_EQ(text, Value("hello"));
  ASSERT_TRUE(page.callPlugin("echo", {Value::of(object)}, &same));
  EXPECT_EQ(same, Value::of(object));
  // Both the reference passed in and the one returned by echo have been given back, which leaves
  // the test's own.
  EXPECT_EQ(js->refCount(object), 1u);
  js->release(object);
  expectNoLeftovers();
}

// The plug-in's side of a message to the page: an array made by evaluation,
// filled with push, handed to the handler's onMessage with the handler.
TEST_F(DispatchTest, ThePluginDeliversAMessageToTheHandlerThroughTheHostsObjects) {
  tavohost::Handler handler = js->newHandler();
  // An NPString is counted, not terminated: "new Array;" is 10 characters.
  NPString script{"new Array;", 10};
  NPVariant array, arg, result;
  ASSERT_TRUE(browser().evaluate(npp, handler.object, &script, &array));
  for (const char* s : {"a", "b"}) {
    STRINGN_TO_NPVARIANT(s, 1, arg);
    ASSERT_TRUE(browser().invoke(npp, array.value.objectValue, id("push"), &arg, 1, &result));
    browser().releasevariantvalue(&result);
  }
  ASSERT_TRUE(browser().hasproperty(npp, handler.object, id("onMessage")));
  NPVariant args[2];
  // Copying the variant takes no reference. args borrows both objects, so array is released once
  // through its own variable and args is not released at all.
  args[0] = array;
  OBJECT_TO_NPVARIANT(handler.object, args[1]);
  ASSERT_TRUE(browser().invoke(npp, handler.object, id("onMessage"), args, 2, &result));
  browser().releasevariantvalue(&result);
  browser().releasevariantvalue(&array);

  ASSERT_EQ(handler.calls->size(), 1u);
  const tavohost::Call& call = handler.calls->front();
  EXPECT_EQ(call.method, "onMessage");
  ASSERT_EQ(call.args.size(), 2u);
  // The array was released before this point, so the call log must hold its own copy of the
  // elements.
  EXPECT_EQ(call.args[0].strings(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(call.args[1], Value::of(handler.object));
  js->release(handler.object);
  // Zero is possible because this test never asks for the plug-in's scriptable object, which would
  // otherwise still be alive with the instance.
  EXPECT_EQ(js->liveObjects(), 0u);
  expectNoLeftovers();
}

TEST_F(DispatchTest, AnErrorReachesOnErrorWithItsNameAndMessage) {
  tavohost::Handler handler = js->newHandler();
  NPString script{"new Error;", 10};
  NPVariant error, array, v, result;
  ASSERT_TRUE(browser().evaluate(npp, handler.object, &script, &error));
  // The variable can be reused because the first evaluation is over. The length has to match the
  // new text again.
  script = NPString{"new Array;", 10};
  ASSERT_TRUE(browser().evaluate(npp, handler.object, &script, &array));
  STRINGN_TO_NPVARIANT("MessageNotAllowedError", 22, v);
  ASSERT_TRUE(browser().setproperty(npp, error.value.objectValue, id("name"), &v));
  STRINGN_TO_NPVARIANT("Access denied.", 14, v);
  ASSERT_TRUE(browser().setproperty(npp, error.value.objectValue, id("message"), &v));
  NPVariant args[3] = {error, array, {}};
  OBJECT_TO_NPVARIANT(handler.object, args[2]);
  ASSERT_TRUE(browser().invoke(npp, handler.object, id("onError"), args, 3, &result));
  browser().releasevariantvalue(&error);
  browser().releasevariantvalue(&array);

  ASSERT_EQ(handler.calls->size(), 1u);
  const tavohost::Call& call = handler.calls->front();
  EXPECT_EQ(call.method, "onError");
  ASSERT_EQ(call.args.size(), 3u);
  EXPECT_EQ(call.args[0].kind, "Error");
  EXPECT_EQ(call.args[0].field("name"), Value("MessageNotAllowedError"));
  EXPECT_EQ(call.args[0].field("message"), Value("Access denied."));
  EXPECT_EQ(call.args[1], Value::array({}));
  js->release(handler.object);
}

TEST_F(DispatchTest, ThePluginsObjectsAreInvalidatedWhenTheirInstanceGoes) {
  Page page(*inst);
  // Raises the count to two, so the object outlives the instance and can be examined after it is
  // invalidated.
  NPObject* object = js->retain(page.pluginObject());  // a script still holds it
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(host->destroyInstance(inst), NPERR_NO_ERROR);
  EXPECT_EQ(state->invalidations, 1);
  EXPECT_TRUE(js->isInvalidated(object));
  EXPECT_EQ(js->refCount(object), 1u);  // the page's reference went with the instance
  int calls = state->invokeCalls;
  NPVariant arg, result;
  NULL_TO_NPVARIANT(arg);
  // The instance is gone, so there is no NPP to pass. The host has to refuse on the object's own
  // invalidated state.
  EXPECT_FALSE(browser().invoke(nullptr, object, id("echo"), &arg, 1, &result));
  EXPECT_FALSE(browser().hasmethod(nullptr, object, id("echo")));
  EXPECT_EQ(state->invokeCalls, calls);  // the class was not reached
  EXPECT_EQ(page.pluginObject(), nullptr);
  js->release(object);
  // Invalidating did not free the object; its deallocation comes with this last release.
  EXPECT_EQ(state->deallocations, 1);
  EXPECT_EQ(js->liveObjects(), 0u);
}

TEST_F(DispatchTest, ObjectsStillAliveAtShutdownAreFreedBeforeTheModuleGoes) {
  Page page(*inst);
  js->retain(page.pluginObject());  // left behind on purpose
  js->newArray({"left"});
  js->newHandler();
  // Counted instead of written as a number, because one handler may be made of several objects.
  std::size_t alive = js->liveObjects();
  host->unload();
  EXPECT_EQ(js->sweptObjects(), alive);
  EXPECT_EQ(js->liveObjects(), 0u);
  EXPECT_EQ(state->deallocations, state->allocations);
}

// Two objects that hold each other: whichever the sweep takes first lets the
// other go, and both count as freed by the host.
TEST_F(DispatchTest, ObjectsHoldingEachOtherAtShutdownAreFreedAndCounted) {
  NPObject* first = js->newObject();
  NPObject* second = js->newObject();
  ASSERT_TRUE(js->put(first, "other", Value::of(second)));
  ASSERT_TRUE(js->put(second, "other", Value::of(first)));
  // After both releases each object has just the reference held by the other, so neither count can
  // reach zero until unload() breaks the pair.
  js->release(first);
  js->release(second);
  std::size_t alive = js->liveObjects();
  host->unload();
  EXPECT_EQ(js->sweptObjects(), alive);
  EXPECT_EQ(js->liveObjects(), 0u);
  EXPECT_EQ(js->badUses(), 0u);
}
