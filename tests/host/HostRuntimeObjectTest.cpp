// Objects and variants: creation through a class, reference counts, the
// browser's ownership of variants, and the host's own objects.
#include <cstdlib>

#include "RuntimeFixture.h"

using tavohost::Op;
using tavohost::Value;

namespace {

// A class of "the plug-in" whose allocate and deallocate are counted.
struct Counted {
  // An NPClass holds plain function pointers with no context argument, so the counts have to be
  // static. They outlive a single test, which is why SetUp() sets them back to 0.
  static int allocated, deallocated;
  static NPObject* allocate(NPP, NPClass*) {
    ++allocated;
    // The block is larger than an NPObject, as when a plug-in keeps its own data behind the
    // header. It comes from calloc, so deallocate must hand it to std::free and not to the
    // browser's memfree.
    return static_cast<NPObject*>(std::calloc(1, sizeof(NPObject) + 16));
  }
  static void deallocate(NPObject* object) {
    ++deallocated;
    std::free(object);
  }
};
int Counted::allocated = 0;
int Counted::deallocated = 0;

NPClass countedClass() {
  // Value-initialising leaves the entries not set below null: the class offers creation and
  // destruction but no methods or properties.
  NPClass c{};
  c.structVersion = NP_CLASS_STRUCT_VERSION;
  c.allocate = Counted::allocate;
  c.deallocate = Counted::deallocate;
  return c;
}

}  // namespace

class ObjectTest : public ScriptHostTest {
 protected:
  void SetUp() override {
    ScriptHostTest::SetUp();
    // A failed ASSERT in the base SetUp() returns only from that function, so without this check
    // embed() would run on a host that did not come up.
    if (HasFatalFailure()) return;
    Counted::allocated = Counted::deallocated = 0;
    inst = embed();
    npp = inst->npp();
  }
  tavohost::Instance* inst = nullptr;
  NPP npp = nullptr;
  // Objects keep a pointer to their class in _class, not a copy, so this must outlive what a test
  // creates with it. As a member it lasts until the fixture is destroyed.
  NPClass cls = countedClass();
};

TEST_F(ObjectTest, CreatedThroughAllocateWithOneReferenceAndFreedAtZero) {
  // Taken after SetUp() has embedded the instance, so objects that exist by then do not disturb
  // the comparison.
  std::size_t before = js->liveObjects();
  NPObject* object = browser().createobject(npp, &cls);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(Counted::allocated, 1);
  EXPECT_EQ(object->_class, &cls);
  EXPECT_EQ(js->refCount(object), 1u);
  EXPECT_EQ(js->liveObjects(), before + 1);
  EXPECT_EQ(browser().retainobject(object), object);
  EXPECT_EQ(js->refCount(object), 2u);
  browser().releaseobject(object);
  // The count went 1, 2, 1: the first release only undoes the retain, and deallocate may not run
  // until the second one reaches 0.
  EXPECT_EQ(Counted::deallocated, 0);
  browser().releaseobject(object);
  EXPECT_EQ(Counted::deallocated, 1);
  EXPECT_FALSE(js->isLive(object));
  EXPECT_EQ(js->liveObjects(), before);
}

TEST_F(ObjectTest, WithoutAllocateAndDeallocateMallocAndFreeServe) {
  NPClass bare{};
  // With allocate and deallocate both null the host must pair its own malloc with free. Setting
  // just one of the two in a class would mix allocators.
  bare.structVersion = NP_CLASS_STRUCT_VERSION;
  NPObject* object = browser().createobject(npp, &bare);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->referenceCount, 1u);
  browser().releaseobject(object);  // freed with free(); the sanitizers check the pairing
  EXPECT_FALSE(js->isLive(object));
}

TEST_F(ObjectTest, CreationNeedsAClassAndAnInstanceOfTheHost) {
  NPP_t stranger{};
  EXPECT_EQ(browser().createobject(npp, nullptr), nullptr);
  EXPECT_EQ(browser().createobject(&stranger, &cls), nullptr);
  EXPECT_EQ(browser().createobject(nullptr, &cls), nullptr);
  // The refusals come before the class is used: cls was passed twice with a bad instance, and its
  // allocate never ran.
  EXPECT_EQ(Counted::allocated, 0);
}

TEST_F(ObjectTest, UsesOfAFreedObjectAreCountedAndNotCarriedOut) {
  NPObject* object = browser().createobject(npp, &cls);
  browser().releaseobject(object);
  // Sampled after the valid release, so the three uses below (release, retain, getproperty)
  // account for the whole rise of 3. Deallocated stays at 1 because the second release must not
  // run deallocate again.
  std::size_t bad = js->badUses();
  browser().releaseobject(object);
  browser().retainobject(object);
  NPVariant result;
  EXPECT_FALSE(browser().getproperty(npp, object, id("x"), &result));
  EXPECT_EQ(js->badUses(), bad + 3);
  EXPECT_EQ(Counted::deallocated, 1);
  EXPECT_EQ(js->refCount(object), 0u);
}

TEST_F(ObjectTest, ReleasingAVariantFreesItsStringAndReleasesItsObject) {
  std::size_t blocks = tavohost::liveBlocks(), bad = tavohost::badFrees();
  // The three bytes are never filled in, as the test looks only at who frees the block. The
  // variant takes the block over, so there is no memfree here.
  auto* chars = static_cast<NPUTF8*>(browser().memalloc(3));
  NPVariant text;
  STRINGN_TO_NPVARIANT(chars, 3, text);
  browser().releasevariantvalue(&text);
  EXPECT_EQ(text.type, NPVariantType_Void);
  EXPECT_EQ(tavohost::liveBlocks(), blocks);
  EXPECT_EQ(tavohost::badFrees(), bad);

  NPObject* object = browser().createobject(npp, &cls);
  // OBJECT_TO_NPVARIANT stores the pointer without retaining it. This extra reference is the one
  // the variant gives up: the count goes 1, 2, 1, and the object is still alive for the check
  // after it.
  browser().retainobject(object);
  NPVariant held;
  OBJECT_TO_NPVARIANT(object, held);
  browser().releasevariantvalue(&held);
  EXPECT_EQ(held.type, NPVariantType_Void);
  EXPECT_EQ(js->refCount(object), 1u);
  browser().releaseobject(object);
}

TEST_F(ObjectTest, AStringThatDidNotComeFromMemAllocIsLeftAloneAndCounted) {
  static char notOurs[] = "static";
  std::size_t bad = tavohost::badFrees();
  NPVariant text;
  STRINGN_TO_NPVARIANT(notOurs, 6, text);
  browser().releasevariantvalue(&text);
  EXPECT_EQ(tavohost::badFrees(), bad + 1);
  EXPECT_STREQ(notOurs, "static");
}

TEST_F(ObjectTest, ArraysHaveLengthElementsAndPush) {
  NPObject* array = js->newArray({"a", 2});
  NPVariant v;
  ASSERT_TRUE(browser().getproperty(npp, array, id("length"), &v));
  EXPECT_EQ(v.type, NPVariantType_Int32);
  EXPECT_EQ(v.value.intValue, 2);
  ASSERT_TRUE(browser().getproperty(npp, array, id("0"), &v));
  EXPECT_EQ(textOf(v), "a");
  browser().releasevariantvalue(&v);
  // The integer identifier 1 and the string identifier "1" are different identifiers, yet both
  // must reach the same element.
  ASSERT_TRUE(browser().getproperty(npp, array, browser().getintidentifier(1), &v));
  EXPECT_EQ(v.value.intValue, 2);
  ASSERT_TRUE(browser().getproperty(npp, array, id("2"), &v));
  EXPECT_EQ(v.type, NPVariantType_Void);  // past the end: undefined
  EXPECT_TRUE(browser().hasproperty(npp, array, id("1")));
  EXPECT_FALSE(browser().hasproperty(npp, array, id("2")));
  EXPECT_TRUE(browser().hasmethod(npp, array, id("push")));

  NPVariant args[2];
  // Arguments stay the caller's, so a literal is allowed here; args must not go through
  // releasevariantvalue, which expects a MemAlloc string.
  STRINGN_TO_NPVARIANT("c", 1, args[0]);
  NULL_TO_NPVARIANT(args[1]);
  ASSERT_TRUE(browser().invoke(npp, array, id("push"), args, 2, &v));
  // push returns the new length: 2 elements plus 2 arguments give 4, with the new ones at indexes
  // 2 and 3 in argument order.
  EXPECT_EQ(v.value.intValue, 4);
  EXPECT_EQ(js->peek(array, "2"), Value("c"));
  EXPECT_EQ(js->peek(array, "3"), Value::null());
  js->release(array);
}

TEST_F(ObjectTest, SettingAnArraysLengthOrAFarIndexResizesIt) {
  NPObject* array = js->newArray({"a", "b", "c"});
  NPVariant v;
  INT32_TO_NPVARIANT(1, v);
  EXPECT_TRUE(browser().setproperty(npp, array, id("length"), &v));
  EXPECT_EQ(js->peek(array, "length"), Value(1));
  STRINGN_TO_NPVARIANT("z", 1, v);
  EXPECT_TRUE(browser().setproperty(npp, array, id("4"), &v));
  // Writing index 4 makes the length 4 + 1 = 5. Index 2 lies in the gap and reads as undefined,
  // not as the old "c", so shortening to 1 really dropped the tail.
  EXPECT_EQ(js->peek(array, "length"), Value(5));
  EXPECT_EQ(js->peek(array, "2"), Value());
  INT32_TO_NPVARIANT(-1, v);
  EXPECT_FALSE(browser().setproperty(npp, array, id("length"), &v));
  EXPECT_FALSE(browser().removeproperty(npp, array, id("length")));
  EXPECT_TRUE(js->put(array, "length", 0));  // set up as a script would
  EXPECT_EQ(js->peek(array, "length"), Value(0));
  js->release(array);
}

TEST_F(ObjectTest, PlainObjectsReadMissingPropertiesAsUndefined) {
  NPObject* object = js->newObject();
  NPVariant v;
  // Preloading 7 makes the check for Void meaningful: it passes only if getproperty wrote the
  // result.
  INT32_TO_NPVARIANT(7, v);
  ASSERT_TRUE(browser().getproperty(npp, object, id("missing"), &v));
  EXPECT_EQ(v.type, NPVariantType_Void);
  EXPECT_FALSE(browser().hasproperty(npp, object, id("name")));
  STRINGN_TO_NPVARIANT("value", 5, v);
  ASSERT_TRUE(browser().setproperty(npp, object, id("name"), &v));
  EXPECT_TRUE(browser().hasproperty(npp, object, id("name")));
  EXPECT_FALSE(browser().hasmethod(npp, object, id("name")));
  ASSERT_TRUE(browser().getproperty(npp, object, id("name"), &v));
  EXPECT_EQ(textOf(v), "value");
  // Only now may v be released: before the read it pointed at a literal, and getproperty has
  // replaced that with a string the caller owns.
  browser().releasevariantvalue(&v);
  EXPECT_TRUE(browser().removeproperty(npp, object, id("name")));
  EXPECT_FALSE(browser().hasproperty(npp, object, id("name")));
  js->release(object);
}

TEST_F(ObjectTest, AnObjectPropertyHoldsAReferenceUntilReplaced) {
  NPObject* owner = js->newObject();
  NPObject* held = js->newObject();
  NPVariant v;
  OBJECT_TO_NPVARIANT(held, v);
  ASSERT_TRUE(browser().setproperty(npp, owner, id("child"), &v));
  // One reference belongs to the test and one to the property; the variant v added none.
  EXPECT_EQ(js->refCount(held), 2u);
  ASSERT_TRUE(browser().getproperty(npp, owner, id("child"), &v));
  EXPECT_EQ(v.value.objectValue, held);
  EXPECT_EQ(js->refCount(held), 3u);  // the reader's reference
  browser().releasevariantvalue(&v);
  INT32_TO_NPVARIANT(0, v);
  ASSERT_TRUE(browser().setproperty(npp, owner, id("child"), &v));
  // Releasing the reader's reference took the count from 3 to 2, and overwriting the property with
  // 0 took it to 1. The release below is therefore the last and frees held.
  EXPECT_EQ(js->refCount(held), 1u);
  js->release(held);
  js->release(owner);
  EXPECT_FALSE(js->isLive(held));
}

TEST_F(ObjectTest, FreeingAnObjectReleasesWhatItHolds) {
  std::size_t before = js->liveObjects();
  NPObject* outer = js->newArray({Value::array({Value::array({"deep"})})});
  // The nested value becomes three separate array objects, one per level. The test holds a
  // reference to the outermost alone, so the inner two must go through the chain of releases.
  EXPECT_EQ(js->liveObjects(), before + 3);
  js->release(outer);
  EXPECT_EQ(js->liveObjects(), before);
}

TEST_F(ObjectTest, ErrorsStartAsErrorAndTakeANameAndMessage) {
  NPObject* error = js->newError();
  EXPECT_EQ(js->peek(error, "name"), Value("Error"));
  EXPECT_EQ(js->peek(error, "message"), Value(""));
  NPVariant v;
  STRINGN_TO_NPVARIANT("MessageGeneralError", 19, v);
  ASSERT_TRUE(browser().setproperty(npp, error, id("name"), &v));
  EXPECT_EQ(js->peek(error, "name"), Value("MessageGeneralError"));
  js->release(error);
}

TEST_F(ObjectTest, FunctionsRecordDeepCopiesOfTheirArguments) {
  auto log = std::make_shared<tavohost::CallLog>();
  NPObject* function = js->newFunction(log, "fire");
  ASSERT_TRUE(js->setResult(function, "done"));
  NPObject* array = js->newArray({"x", Value::array({1, 2})});
  NPVariant args[2];
  OBJECT_TO_NPVARIANT(array, args[0]);
  DOUBLE_TO_NPVARIANT(1.5, args[1]);
  NPVariant result;
  ASSERT_TRUE(browser().invokeDefault(npp, function, args, 2, &result));
  EXPECT_EQ(textOf(result), "done");
  browser().releasevariantvalue(&result);
  js->release(array);  // the record keeps its copy
  ASSERT_EQ(log->size(), 1u);
  const tavohost::Call& call = log->front();
  EXPECT_EQ(call.method, "fire");
  // A function called through invokeDefault has no object it was called on, so self is null; a
  // call through invoke records the object instead.
  EXPECT_EQ(call.self, nullptr);
  EXPECT_TRUE(call.succeeded);
  ASSERT_EQ(call.args.size(), 2u);
  EXPECT_EQ(call.args[0], Value::array({"x", Value::array({1, 2})}));
  // The copy also remembers which object it was made from. The array has been released by now, so
  // the address may be compared but not followed.
  EXPECT_EQ(call.args[0].object, array);
  EXPECT_EQ(call.args[1], Value(1.5));
  js->release(function);
}

TEST_F(ObjectTest, AMethodIsAFunctionUnderAProperty) {
  tavohost::Handler handler = js->newHandler({"onMessage"});
  EXPECT_TRUE(browser().hasmethod(npp, handler.object, id("onMessage")));
  EXPECT_TRUE(browser().hasproperty(npp, handler.object, id("onMessage")));
  EXPECT_FALSE(browser().hasmethod(npp, handler.object, id("onError")));
  NPVariant arg, result;
  // The handler is passed to its own method, so the recorded argument can be checked both by
  // identity and by kind.
  OBJECT_TO_NPVARIANT(handler.object, arg);
  ASSERT_TRUE(browser().invoke(npp, handler.object, id("onMessage"), &arg, 1, &result));
  EXPECT_EQ(result.type, NPVariantType_Void);
  EXPECT_FALSE(browser().invoke(npp, handler.object, id("onError"), &arg, 1, &result));
  // Two invokes were made but one record exists: calling the missing onError fails without leaving
  // a trace in the log.
  ASSERT_EQ(handler.calls->size(), 1u);
  const tavohost::Call& call = handler.calls->front();
  EXPECT_EQ(call.method, "onMessage");
  EXPECT_EQ(call.self, handler.object);
  ASSERT_EQ(call.args.size(), 1u);
  EXPECT_EQ(call.args[0], Value::of(handler.object));
  EXPECT_EQ(call.args[0].kind, "Object");
  js->release(handler.object);
}

// One operation to make fail. The label names the test instance, and name is the property or
// method concerned, empty for InvokeDefault, which has none.
struct SwitchCase {
  const char* label;
  Op op;
  const char* name;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in messages instead of
// the raw bytes of the struct.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.label; }

class FailureSwitchTest : public ObjectTest, public ::testing::WithParamInterface<SwitchCase> {
 protected:
  // The object the switch is set on, and one call of the operation on it.
  bool callOnce(NPObject* target) {
    const SwitchCase& c = GetParam();
    NPVariant v, result;
    INT32_TO_NPVARIANT(1, v);
    switch (c.op) {
      case Op::Get: {
        bool ok = browser().getproperty(npp, target, id(c.name), &result);
        // Result is uninitialised until a call succeeds, so it is released only then. The invoke
        // cases skip this step, as the methods used here return undefined or a number, which own
        // nothing.
        if (ok) browser().releasevariantvalue(&result);
        return ok;
      }
      case Op::Set: return browser().setproperty(npp, target, id(c.name), &v);
      case Op::Has: return browser().hasproperty(npp, target, id(c.name));
      case Op::Remove: return browser().removeproperty(npp, target, id(c.name));
      case Op::Invoke: return browser().invoke(npp, target, id(c.name), &v, 1, &result);
      case Op::InvokeDefault: return browser().invokeDefault(npp, target, &v, 1, &result);
    }
    return false;
  }
};

TEST_P(FailureSwitchTest, SucceedsTheGivenNumberOfTimesThenFails) {
  tavohost::Handler handler = js->newHandler({"onMessage"});
  NPObject* array = js->newArray({"a"});
  NPObject* plain = js->newObject();
  // "x" must exist for Has to return true. In the Remove case the first call deletes it, so the
  // second also shows that removing an absent property counts as success.
  ASSERT_TRUE(js->put(plain, "x", 1));
  const SwitchCase& c = GetParam();
  // The test for "push" must stand before the one for Op::Invoke, as push is an Invoke too and
  // would otherwise go to the handler, which has no such method. The function from objectAt()
  // belongs to the handler, so target is not released separately.
  NPObject* target = c.op == Op::InvokeDefault       ? js->objectAt(handler.object, "onMessage")
                     : std::string(c.name) == "push" ? array
                     : c.op == Op::Invoke            ? handler.object
                                                     : plain;
  // The 2 is the number of calls let through: calls 1 and 2 succeed, 3 and 4 fail, so the switch
  // stays on once it has tripped.
  ASSERT_TRUE(js->failOn(target, c.op, c.name, 2));
  EXPECT_TRUE(callOnce(target));
  EXPECT_TRUE(callOnce(target));
  EXPECT_FALSE(callOnce(target));
  EXPECT_FALSE(callOnce(target));
  js->release(plain);
  js->release(array);
  js->release(handler.object);
}

// The lambda turns labels into test name suffixes, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ops, FailureSwitchTest,
    ::testing::Values(SwitchCase{"get", Op::Get, "x"}, SwitchCase{"set", Op::Set, "x"},
                      SwitchCase{"has", Op::Has, "x"}, SwitchCase{"remove", Op::Remove, "x"},
                      SwitchCase{"method", Op::Invoke, "onMessage"},
                      SwitchCase{"push", Op::Invoke, "push"},
                      SwitchCase{"function", Op::InvokeDefault, ""}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.label; });

TEST_F(ObjectTest, AFailedMethodCallIsRecordedAsFailed) {
  tavohost::Handler handler = js->newHandler({"onMessage"});
  // With no count given, the very first call fails.
  ASSERT_TRUE(js->failOn(handler.object, Op::Invoke, "onMessage"));
  tavohost::Page page(*inst);
  EXPECT_FALSE(page.invoke(handler.object, "onMessage", {"m"}));
  // Unlike a call to a method that does not exist, a call failed by the switch is still logged
  // with its arguments.
  ASSERT_EQ(handler.calls->size(), 1u);
  EXPECT_FALSE(handler.calls->front().succeeded);
  EXPECT_EQ(handler.calls->front().args, std::vector<Value>{Value("m")});
  js->release(handler.object);
}

TEST_F(ObjectTest, SwitchesNeedALiveHostObject) {
  // This object is alive but of the plug-in's class, so the switch is refused for its kind; after
  // the release below it is refused as freed too.
  NPObject* foreign = browser().createobject(npp, &cls);
  EXPECT_FALSE(js->failOn(foreign, Op::Get, "x"));
  EXPECT_FALSE(js->isHostObject(foreign));
  browser().releaseobject(foreign);
  EXPECT_FALSE(js->failOn(foreign, Op::Get, "x"));
}
