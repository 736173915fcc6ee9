/*
 * Gives page tests script objects whose calls and property reads run std::function bodies, through
 * an NPClass of the fixture's own. SetUp brings up the host, the plug-in and one instance, waits
 * until the viewer has received NEW_, and then wraps the instance in a page; the helpers below
 * rely on that order. NewFunction makes the objects, and NewObjectWithGetter and PutFunction build
 * on it. The waits serve the loop until their condition holds or the viewer timeout passes.
 */
#include "ScriptHostFixture.h"

#include <new>

namespace {

// An object of the test: its calls and property reads run test code.
struct ScriptedFunction : NPObject {
    ScriptHostTest::Body body;
    ScriptHostTest::Getter getter;
};

NPObject* AllocateFunction(NPP, NPClass*)
{
    return new (std::nothrow) ScriptedFunction();
}

void DeallocateFunction(NPObject* object)
{
    delete static_cast<ScriptedFunction*>(object);
}

bool CallFunction(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    auto* function = static_cast<ScriptedFunction*>(object);
    // An object made by NewObjectWithGetter has no body, so calling it fails.
    return function->body && function->body(args, count, result);
}

bool HasNothing(NPObject*, NPIdentifier)
{
    return false;
}

bool GetProperty(NPObject* object, NPIdentifier id, NPVariant* result)
{
    auto* scripted = static_cast<ScriptedFunction*>(object);
    NPNetscapeFuncs& browser = tavohost::Host::current()->browserFuncs();
    NPUTF8* name = browser.utf8fromidentifier(id);
    std::string key = name ? name : "";
    // The caller owns the name and frees it with memfree, so it is copied into key first; a null
    // name becomes the empty key.
    browser.memfree(name);
    return scripted->getter && scripted->getter(key, result);
}

// hasMethod and hasProperty both answer false and invoke is null, so test code runs only through
// invokeDefault and getProperty.
NPClass gFunctionClass = {
    NP_CLASS_STRUCT_VERSION, AllocateFunction, DeallocateFunction, nullptr,
    HasNothing,              nullptr,          CallFunction,       HasNothing,
    GetProperty,             nullptr,          nullptr,
};

}  // namespace

std::string Utf16PartHex(const std::u16string& text)
{
    // The 0 unit is counted in the size: an empty text still gives two bytes, and u"a" gives four.
    std::u16string units = text;
    units.push_back(0);
    return Hex(units.data(), units.size() * sizeof(char16_t));
}

void ScriptHostTest::SetUp()
{
    PluginHostTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure has to be
    // checked here.
    if (HasFatalFailure())
        return;
    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    instance_ = NewInstance(Options());
    ASSERT_NE(instance_, nullptr);
    ASSERT_EQ(instance_->newResult(), NPERR_NO_ERROR);
    WaitLog("recv 2 data 0 NEW_:.*");
    page_ = std::make_unique<tavohost::Page>(*instance_);
    ASSERT_NE(page_->pluginObject(), nullptr);
}

tavohost::Handler ScriptHostTest::SetRecordingHandler()
{
    tavohost::Handler handler = Engine().newHandler();
    EXPECT_TRUE(page_->setMessageHandler(tavohost::Value::of(handler.object)));
    Engine().release(handler.object);  // the plug-in holds it now
    return handler;
}

NPObject* ScriptHostTest::NewFunction(Body body)
{
    NPObject* object = host_->browserFuncs().createobject(instance_->npp(), &gFunctionClass);
    if (object)
        static_cast<ScriptedFunction*>(object)->body = std::move(body);
    return object;
}

NPObject* ScriptHostTest::NewObjectWithGetter(Getter getter)
{
    NPObject* object = NewFunction(nullptr);
    if (object)
        static_cast<ScriptedFunction*>(object)->getter = std::move(getter);
    return object;
}

void ScriptHostTest::PutFunction(NPObject* object, const std::string& name, Body body)
{
    NPObject* function = NewFunction(std::move(body));
    ASSERT_NE(function, nullptr);
    // The object takes a reference of its own, so the one from creation is dropped next.
    EXPECT_TRUE(Engine().put(object, name, tavohost::Value::of(function)));
    Engine().release(function);
}

std::string ScriptHostTest::Viewer(const std::string& line)
{
    return viewer_->Command(line, StandinViewer::kTimeoutMs, Pump());
}

bool ScriptHostTest::WaitCalls(const tavohost::CallLog& log, size_t count)
{
    return PumpUntil([&] { return log.size() >= count; }, StandinViewer::kTimeoutMs);
}

bool ScriptHostTest::WaitRecordGone()
{
    return PumpUntil([&] { return instance_->npp()->pdata == nullptr; },
                     StandinViewer::kTimeoutMs);
}
