// Fixture for the scripting and printing tests: a Host with the script test
// module loaded and initialized, its engine, and the browser table as the
// plug-in sees it.
#pragma once

#include "HostFixture.h"
#include "Runtime.h"
#include "ScriptPluginApi.h"

class ScriptHostTest : public BareHostTest {
 protected:
  void SetUp() override {
    BareHostTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(host->load(SCRIPT_PLUGIN_PATH, &error)) << error;
    auto stateOf = reinterpret_cast<ScriptPluginStateFunc>(host->symbol("scriptplugin_state"));
    ASSERT_NE(stateOf, nullptr);
    state = stateOf();
    *state = SpState();  // the module may still be mapped from an earlier test
    ASSERT_EQ(host->initialize(), NPERR_NO_ERROR);
    js = &tavohost::ScriptEngine::of(*host);
  }

  tavohost::Instance* embed(std::vector<std::pair<std::string, std::string>> attributes = {}) {
    tavohost::InstanceOptions options;
    options.mimeType = "application/x-tavohost-script";
    options.attributes = std::move(attributes);
    tavohost::Instance* inst = host->createInstance(options);
    EXPECT_NE(inst, nullptr);
    return inst;
  }
  SpInstance* recorded(tavohost::Instance* inst) {
    for (auto& sp : state->instances)
      if (inst && sp->npp == inst->npp()) return sp.get();
    return nullptr;
  }

  // The browser table and identifiers, as the plug-in reaches them.
  const NPNetscapeFuncs& browser() { return host->browserFuncs(); }
  NPIdentifier id(const char* name) { return browser().getstringidentifier(name); }

  SpState* state = nullptr;
  tavohost::ScriptEngine* js = nullptr;
};

// A variant's string, for reading results in tests.
inline std::string textOf(const NPVariant& v) {
  return v.type == NPVariantType_String
             ? std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length)
             : std::string("<not a string>");
}
