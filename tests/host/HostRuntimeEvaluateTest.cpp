// Evaluation of the scripts a plug-in runs, and the window and element
// objects of NPN_GetValue.
#include "RuntimeFixture.h"

using tavohost::Op;
using tavohost::Value;

// Runs scripts and value queries through the browser table as a plug-in would, and checks what
// they create, who holds it and when it goes. SetUp embeds an instance and makes a scope object,
// which evaluate() passes along with the script. Results come back with a reference that the test
// must release, and js shows the same objects from the host's side through peek, refCount and its
// records. Several tests first arrange a failure or a substitute result in js, which has to happen
// before the call it is meant for.
class EvaluateTest : public ScriptHostTest {
 protected:
  void SetUp() override {
    ScriptHostTest::SetUp();
    if (HasFatalFailure()) return;
    inst = embed();
    npp = inst->npp();
    scope = js->newObject();
  }
  void TearDown() override {
    // The check covers a SetUp that stopped early. The scope's reference is given back before the
    // base class takes down its part of the fixture.
    if (js) js->release(scope);
    ScriptHostTest::TearDown();
  }
  bool evaluate(const std::string& script, NPVariant* result, NPP on = nullptr) {
    // The NPString points into script and owns nothing, so it is valid during this call and must
    // not be kept.
    NPString text{script.data(), static_cast<uint32>(script.size())};
    return browser().evaluate(on ? on : npp, scope, &text, result);
  }
  // The returned window carries a reference for the caller, who has to pass it to releaseobject.
  NPObject* windowObject() {
    NPObject* window = nullptr;
    EXPECT_EQ(browser().getvalue(npp, NPNVWindowNPObject, &window), NPERR_NO_ERROR);
    return window;
  }

  tavohost::Instance* inst = nullptr;
  NPP npp = nullptr;
  NPObject* scope = nullptr;
};

struct ScriptCase {
  const char* script;
  const char* kind;  // null: the evaluation fails
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << '"' << c.script << '"'; }

class EvaluateScriptTest : public EvaluateTest,
                           public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(EvaluateScriptTest, GivesANewObjectOfItsKindOrFails) {
  std::size_t before = js->liveObjects();
  NPVariant result;
  bool ok = evaluate(GetParam().script, &result);
  // A null kind marks a script that must fail, so one comparison covers both sorts of case.
  ASSERT_EQ(ok, GetParam().kind != nullptr);
  ASSERT_EQ(js->evaluations().size(), 1u);
  EXPECT_EQ(js->evaluations().back().script, GetParam().script);
  // Failed evaluations are recorded as well, so the list has one entry in either case.
  EXPECT_EQ(js->evaluations().back().succeeded, ok);
  if (!ok) {
    EXPECT_EQ(js->liveObjects(), before);
    return;
  }
  ASSERT_EQ(result.type, NPVariantType_Object);
  NPObject* made = result.value.objectValue;
  EXPECT_EQ(tavohost::valueOf(result).kind, GetParam().kind);
  EXPECT_EQ(js->refCount(made), 1u);
  browser().releasevariantvalue(&result);
  EXPECT_EQ(js->liveObjects(), before);
}

// Surrounding blanks and a missing semicolon are accepted. Two statements in one script fail, even
// though each would succeed alone.
INSTANTIATE_TEST_SUITE_P(
    Scripts, EvaluateScriptTest,
    ::testing::Values(ScriptCase{"new Array;", "Array"}, ScriptCase{"new Error;", "Error"},
                      ScriptCase{"  new Array  ", "Array"}, ScriptCase{"new Error", "Error"},
                      ScriptCase{"new Date;", nullptr}, ScriptCase{"alert('x');", nullptr},
                      ScriptCase{"new Array; new Array;", nullptr}, ScriptCase{"", nullptr}));

TEST_F(EvaluateTest, EachEvaluationMakesANewArrayWithPushAndLength) {
  NPVariant first, second, v;
  ASSERT_TRUE(evaluate("new Array;", &first));
  ASSERT_TRUE(evaluate("new Array;", &second));
  EXPECT_NE(first.value.objectValue, second.value.objectValue);
  NPVariant arg;
  STRINGN_TO_NPVARIANT("a", 1, arg);
  ASSERT_TRUE(browser().invoke(npp, first.value.objectValue, id("push"), &arg, 1, &v));
  ASSERT_TRUE(browser().getproperty(npp, first.value.objectValue, id("length"), &v));
  EXPECT_EQ(v.value.intValue, 1);
  // The push went to the first array. A length of 0 here shows that the two evaluations share no
  // storage.
  EXPECT_EQ(js->peek(second.value.objectValue, "length"), Value(0));
  EXPECT_EQ(js->evaluations().front().scope, scope);
  EXPECT_EQ(js->evaluations().front().instance, inst->id());
  browser().releasevariantvalue(&first);
  browser().releasevariantvalue(&second);
}

TEST_F(EvaluateTest, NeedsAnInstanceOfTheHostAndALiveScope) {
  // An NPP_t that the host never handed out, so it must be refused although the pointer itself is
  // valid.
  NPP_t stranger{};
  NPVariant result;
  EXPECT_FALSE(evaluate("new Array;", &result, &stranger));
  NPString text{"new Array;", 10};
  EXPECT_FALSE(browser().evaluate(npp, nullptr, &text, &result));
  EXPECT_FALSE(browser().evaluate(npp, scope, nullptr, &result));
  EXPECT_FALSE(browser().evaluate(npp, scope, &text, nullptr));
  // After the release this is the address of an object that no longer lives. The host has to
  // recognise that instead of using it as a scope.
  NPObject* gone = js->newObject();
  js->release(gone);
  EXPECT_FALSE(browser().evaluate(npp, gone, &text, &result));
}

TEST_F(EvaluateTest, TheNextEvaluationCanBeMadeToFail) {
  js->failNextEvaluate();
  NPVariant result;
  EXPECT_FALSE(evaluate("new Array;", &result));
  ASSERT_TRUE(evaluate("new Array;", &result));  // only the next one
  browser().releasevariantvalue(&result);
}

TEST_F(EvaluateTest, TheNextEvaluationCanSucceedWithoutAnObject) {
  std::size_t before = js->liveObjects(), blocks = tavohost::liveBlocks();
  // The two substitutes queue up and are used in order, whatever the script says: the first
  // evaluation gives void, and "new Error;" gives the text.
  js->nextEvaluateGives(Value());
  js->nextEvaluateGives("text");
  NPVariant result;
  ASSERT_TRUE(evaluate("new Array;", &result));
  EXPECT_EQ(result.type, NPVariantType_Void);
  ASSERT_TRUE(evaluate("new Error;", &result));
  EXPECT_EQ(textOf(result), "text");
  // The text was handed over in browser memory, so it needs this release for liveBlocks to return
  // to its earlier count. The void result held nothing.
  browser().releasevariantvalue(&result);
  EXPECT_EQ(js->liveObjects(), before);
  EXPECT_EQ(tavohost::liveBlocks(), blocks);
}

TEST_F(EvaluateTest, ATestSeesEachMadeObjectFirst) {
  js->onEvaluate = [this](NPObject* made, const std::string& script) {
    // The 1 lets one push through before the failure sets in, as the two invokes below show. The
    // hook runs before evaluate returns, so the plug-in cannot reach the array first.
    if (script == "new Array;") js->failOn(made, Op::Invoke, "push", 1);
  };
  NPVariant array, arg, v;
  ASSERT_TRUE(evaluate("new Array;", &array));
  STRINGN_TO_NPVARIANT("a", 1, arg);
  EXPECT_TRUE(browser().invoke(npp, array.value.objectValue, id("push"), &arg, 1, &v));
  EXPECT_FALSE(browser().invoke(npp, array.value.objectValue, id("push"), &arg, 1, &v));
  EXPECT_EQ(js->peek(array.value.objectValue, "length"), Value(1));
  browser().releasevariantvalue(&array);
}

TEST_F(EvaluateTest, TheWindowHasADocumentWithAURL) {
  NPObject* window = windowObject();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window, js->window(*inst));
  EXPECT_EQ(js->refCount(window), 2u);  // the page's and the caller's
  ASSERT_TRUE(browser().hasproperty(npp, window, id("document")));
  NPVariant document, url;
  ASSERT_TRUE(browser().getproperty(npp, window, id("document"), &document));
  ASSERT_EQ(document.type, NPVariantType_Object);
  EXPECT_EQ(document.value.objectValue, js->document(*inst));
  ASSERT_TRUE(browser().hasproperty(npp, document.value.objectValue, id("URL")));
  ASSERT_TRUE(browser().getproperty(npp, document.value.objectValue, id("URL"), &url));
  EXPECT_EQ(textOf(url), "about:blank");
  browser().releasevariantvalue(&url);

  js->setDocumentURL(*inst, "http://localhost/page.html");
  // The variant still holds the same document object, so the new URL must appear in it without
  // fetching the document again.
  ASSERT_TRUE(browser().getproperty(npp, document.value.objectValue, id("URL"), &url));
  EXPECT_EQ(textOf(url), "http://localhost/page.html");
  browser().releasevariantvalue(&url);
  browser().releasevariantvalue(&document);
  browser().releaseobject(window);
  // The caller's reference is gone and the page's remains, which is why the next request can
  // return the same window.
  EXPECT_EQ(js->refCount(window), 1u);
  EXPECT_EQ(windowObject(), window);  // the same window again
  browser().releaseobject(window);
}

TEST_F(EvaluateTest, APageScriptMayTakeTheDocumentAway) {
  NPObject* window = windowObject();
  NPObject* document = js->document(*inst);
  tavohost::Page page(*inst);
  EXPECT_TRUE(page.remove(window, "document"));
  EXPECT_FALSE(browser().hasproperty(npp, window, id("document")));
  // Removing the property drops the window's hold on the document but not the page's, so the
  // pointer taken above is still good.
  js->setDocumentURL(*inst, "http://localhost/later");  // the page's own document still takes it
  EXPECT_EQ(js->peek(document, "URL"), Value("http://localhost/later"));
  browser().releaseobject(window);
}

TEST_F(EvaluateTest, TheElementIsAnObjectOfItsOwn) {
  NPObject* element = nullptr;
  ASSERT_EQ(browser().getvalue(npp, NPNVPluginElementNPObject, &element), NPERR_NO_ERROR);
  EXPECT_EQ(element, js->element(*inst));
  EXPECT_NE(element, js->window(*inst));
  auto log = std::make_shared<tavohost::CallLog>();
  NPObject* onload = js->newFunction(log, "onload");
  ASSERT_TRUE(js->put(element, "onload", Value::of(onload)));
  // The element took its own reference in put, so the function stays alive without the test's.
  js->release(onload);
  NPVariant value, result;
  ASSERT_TRUE(browser().getproperty(npp, element, id("onload"), &value));
  ASSERT_TRUE(browser().invokeDefault(npp, value.value.objectValue, nullptr, 0, &result));
  EXPECT_EQ(log->size(), 1u);
  browser().releasevariantvalue(&value);
  browser().releaseobject(element);
}

TEST_F(EvaluateTest, GetValueCanBeMadeToFail) {
  js->failGetValue(NPNVWindowNPObject);
  // A marker that is neither null nor a real object and is never dereferenced. It proves that a
  // failed query leaves the caller's variable untouched.
  NPObject* window = reinterpret_cast<NPObject*>(0x1);
  EXPECT_EQ(browser().getvalue(npp, NPNVWindowNPObject, &window), NPERR_GENERIC_ERROR);
  EXPECT_EQ(window, reinterpret_cast<NPObject*>(0x1));
  NPObject* element = nullptr;
  // The arranged failure is tied to one variable, so the element can still be fetched.
  EXPECT_EQ(browser().getvalue(npp, NPNVPluginElementNPObject, &element), NPERR_NO_ERROR);
  browser().releaseobject(element);
  js->failGetValue(NPNVWindowNPObject, false);
  browser().releaseobject(windowObject());
}

TEST_F(EvaluateTest, ThePageObjectsGoWithTheirInstance) {
  // Taken before the first query, because the page objects do not exist until something asks for
  // them.
  std::size_t before = js->liveObjects();
  browser().releaseobject(windowObject());
  NPObject* element = nullptr;
  browser().getvalue(npp, NPNVPluginElementNPObject, &element);
  browser().releaseobject(element);
  // The caller's references have already been released, so these three live on the page's
  // references alone. The document was never requested; it came along with the others.
  EXPECT_EQ(js->liveObjects(), before + 3);  // window, document, element
  EXPECT_EQ(host->destroyInstance(inst), NPERR_NO_ERROR);
  EXPECT_EQ(js->liveObjects(), before);
  EXPECT_EQ(js->badUses(), 0u);
}

TEST_F(EvaluateTest, ExceptionsAreRecorded) {
  browser().setexception(scope, "bad argument");
  // Neither an object nor a message is required: the call is still recorded as a second entry.
  browser().setexception(nullptr, nullptr);
  ASSERT_EQ(js->exceptions().size(), 2u);
  EXPECT_EQ(js->exceptions()[0].object, scope);
  EXPECT_EQ(js->exceptions()[0].message, "bad argument");
  EXPECT_EQ(js->exceptions()[1].message, "");
}
