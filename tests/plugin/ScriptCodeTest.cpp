// The plug-in's script code seen from inside: the page object NPP_GetValue
// makes, FireEvent on the plug-in element, and the reference class. The
// plug-in's code is linked in and given the host's browser table; the
// instance is the host's alone.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "Host.h"
#include "NS_PDFXScript.h"
#include "Runtime.h"

#include <memory>

namespace {

using tavohost::Op;
using tavohost::Value;

// This and DestroyStub replace the plug-in's own entry points in the host's table. Creating an
// instance then succeeds without running the plug-in's start-up code, and no viewer is needed.
NPError NewStub(NPMIMEType, NPP, uint16, int16, char**, char**, NPSavedData*)
{
    return NPERR_NO_ERROR;
}

NPError DestroyStub(NPP, NPSavedData**)
{
    return NPERR_NO_ERROR;
}

class ScriptCodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_ = std::make_unique<tavohost::Host>();
        // The linked-in code reaches the browser through this global table, so it is filled before
        // any test calls that code.
        gNetscapeFuncs = host_->browserFuncs();
        // Must precede createInstance, which would otherwise use the entry points already in the
        // table.
        host_->pluginFuncs().newp = NewStub;
        host_->pluginFuncs().destroy = DestroyStub;
        tavohost::InstanceOptions options;
        options.setWindow = false;
        instance_ = host_->createInstance(options);
        ASSERT_NE(instance_, nullptr);
        element_ = Engine().element(*instance_);
        calls_ = std::make_shared<tavohost::CallLog>();
        NPObject* function = Engine().newFunction(calls_, "onfoo");
        ASSERT_TRUE(Engine().put(element_, "onfoo", Value::of(function)));
        // The element's property keeps its own reference, so the test gives up the one it got from
        // newFunction.
        Engine().release(function);
    }

    void TearDown() override
    {
        // Read while the host, and with it the engine, still exists. The table is cleared after
        // the host is gone, so no later call can go through its functions.
        EXPECT_EQ(Engine().badUses(), 0u);
        host_.reset();
        gNetscapeFuncs = NPNetscapeFuncs{};
    }

    tavohost::ScriptEngine& Engine() { return tavohost::ScriptEngine::of(*host_); }

    std::unique_ptr<tavohost::Host> host_;
    tavohost::Instance* instance_ = nullptr;
    NPObject* element_ = nullptr;
    std::shared_ptr<tavohost::CallLog> calls_;
};

TEST_F(ScriptCodeTest, CallsTheElementsFunctionWithoutArguments)
{
    // Taken before the event and compared afterwards, so a reference that FireEvent gained and did
    // not release shows as a higher count.
    uint32_t count = Engine().refCount(element_);
    FireEvent(instance_->npp(), "onfoo");
    ASSERT_EQ(calls_->size(), 1u);
    EXPECT_EQ(calls_->front().method, "onfoo");
    EXPECT_TRUE(calls_->front().args.empty());
    EXPECT_EQ(Engine().refCount(element_), count);  // the element's reference was let go
}

// Goes through four ways to find no function: a property that is a string, a missing property, no
// element from the browser, and a failing property read. FireEvent must give up quietly in each.
TEST_F(ScriptCodeTest, CallsNothingWithoutAFunctionToCall)
{
    Engine().put(element_, "onbar", Value("not a function"));
    FireEvent(instance_->npp(), "onbar");
    FireEvent(instance_->npp(), "onmissing");
    Engine().failGetValue(NPNVPluginElementNPObject);
    FireEvent(instance_->npp(), "onfoo");
    // Lifts the first failure, so the next event gets as far as the property read, which is then
    // made to fail.
    Engine().failGetValue(NPNVPluginElementNPObject, false);
    Engine().failOn(element_, Op::Get, "onfoo");
    FireEvent(instance_->npp(), "onfoo");
    EXPECT_TRUE(calls_->empty());
}

// The call log also records failed calls, which proves that the function was reached. Both counts
// must then be back at their earlier values, since the error path has to release the function as
// well as the element.
TEST_F(ScriptCodeTest, AFailedCallReleasesWhatItHeld)
{
    NPObject* function = Engine().objectAt(element_, "onfoo");
    uint32_t functionCount = Engine().refCount(function);
    uint32_t elementCount = Engine().refCount(element_);
    Engine().failOn(function, Op::InvokeDefault, "");
    FireEvent(instance_->npp(), "onfoo");
    ASSERT_EQ(calls_->size(), 1u);
    EXPECT_FALSE(calls_->front().succeeded);
    EXPECT_EQ(Engine().refCount(function), functionCount);
    EXPECT_EQ(Engine().refCount(element_), elementCount);
}

TEST_F(ScriptCodeTest, PageObjectKnowsItsInstance)
{
    NPObject* object = nullptr;
    ASSERT_EQ(NPP_GetValue(instance_->npp(), NPPVpluginScriptableNPObject, &object),
              NPERR_NO_ERROR);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->_class, &gs_ScriptableClass);
    EXPECT_EQ(reinterpret_cast<TavolinNPObject*>(object)->npp, instance_->npp());
    // The header is where the object begins, so the same address serves as NPObject and as the
    // plug-in's larger record, which the cast above relies on.
    EXPECT_EQ(&mInstance->header, object);
    // Drops the last reference, which frees the object and must clear the global along with it.
    Engine().release(object);
    EXPECT_EQ(mInstance, nullptr);  // no pointer to the freed object stays behind
}

TEST_F(ScriptCodeTest, NoPageObjectIsAnError)
{
    gNetscapeFuncs.createobject = nullptr;
    // Starts as a non-null value, so the null expected below shows that the failing call wrote to
    // it.
    void* value = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(NPP_GetValue(instance_->npp(), NPPVpluginScriptableNPObject, &value),
              NPERR_GENERIC_ERROR);
    EXPECT_EQ(value, nullptr);
}

// The name is checked by hasMethod alone: invoke succeeds here even for "anything", a name the
// class does not announce.
TEST_F(ScriptCodeTest, ReferenceClassKnowsOnlyRelease)
{
    NPObject* object = host_->browserFuncs().createobject(instance_->npp(), &gs_ReferenceClass);
    ASSERT_NE(object, nullptr);
    tavohost::Page page(*instance_);
    EXPECT_TRUE(page.hasMethod(object, "release"));
    EXPECT_FALSE(page.hasMethod(object, "postMessage"));
    EXPECT_TRUE(page.invoke(object, "anything", {Value(1)}));
    // The test holds the sole reference, so this must free the object; the line below uses its
    // address only to ask the engine about it.
    Engine().release(object);
    EXPECT_FALSE(Engine().isLive(object));
}

}  // namespace
