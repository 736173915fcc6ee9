// Page script of one instance: the plug-in's scriptable object and calls on
// any object, through the browser entries, with results copied and released.
#include "RuntimeInternal.h"

namespace tavohost {
namespace {

// The arguments of one call, owned until it returns.
class Args {
 public:
  // The views are taken in a second pass, once `held_` has its final size. Growing the vector
  // moves its elements, and a short string keeps its characters inside itself, so earlier views
  // would point to freed memory.
  Args(ScriptEngine& engine, const std::vector<Value>& values) {
    for (const Value& value : values) held_.push_back(Stored::make(engine, value));
    for (const Stored& s : held_) variants_.push_back(s.view());
  }
  const NPVariant* data() const { return variants_.empty() ? nullptr : variants_.data(); }
  uint32 count() const { return static_cast<uint32>(variants_.size()); }

 private:
  std::vector<Stored> held_;
  std::vector<NPVariant> variants_;
};

// Copies a call's result for the caller, then releases it as the browser does.
bool finish(bool ok, NPVariant& result, Value* out) {
  if (!ok) return false;
  if (out) *out = copyOut(result);
  rt::releaseVariantValue(&result);
  return true;
}

// Digits become a string identifier too: "3" still reaches element 3 of a host array, whose index
// is read from the key's text.
NPIdentifier idOf(const std::string& name) { return rt::getStringIdentifier(name.c_str()); }

}  // namespace

// Keeps the instance's id and not its address, so each call looks the instance up anew and notices
// when it has gone.
Page::Page(Instance& instance)
    : host_(instance.host()),
      engine_(ScriptEngine::of(instance.host())),
      instanceId_(instance.id()) {}

Instance* Page::instance() const { return host_.instanceById(instanceId_); }

NPP Page::npp() const {
  Instance* inst = instance();
  return inst ? inst->npp() : nullptr;
}

// Asks the plug-in once per instance and remembers the answer, failures included. The pointer
// returned is borrowed from InstanceScript.
NPObject* Page::pluginObject() {
  Instance* inst = instance();
  if (!inst) return nullptr;
  InstanceScript& script = instanceScript(engine_, *inst);
  if (script.pluginAsked) return script.pluginObject;
  // Set before the plug-in is called, so a nested call during getvalue returns null and does not
  // ask again.
  script.pluginAsked = true;
  NPP_GetValueProcPtr getvalue = host_.pluginFuncs().getvalue;
  if (!getvalue) {
    script.pluginResult = NPERR_INVALID_PLUGIN_ERROR;
    return nullptr;
  }
  NPObject* object = nullptr;
  script.pluginResult = getvalue(inst->npp(), NPPVpluginScriptableNPObject, &object);
  if (script.pluginResult != NPERR_NO_ERROR || !object) return nullptr;
  if (!engine_.isLive(object)) {  // not made through NPN_CreateObject: nothing to hold
    ++engine_.state().badUses;
    script.pluginResult = NPERR_GENERIC_ERROR;
    return nullptr;
  }
  script.pluginObject = object;  // the reference the plug-in gave is the page's
  return object;
}

NPError Page::pluginObjectResult() {
  Instance* inst = instance();
  if (!inst) return NPERR_INVALID_INSTANCE_ERROR;
  // Called for its effect of filling in pluginResult. NPERR_NO_ERROR does not promise an object:
  // the plug-in may succeed and give null.
  pluginObject();
  return instanceScript(engine_, *inst).pluginResult;
}

bool Page::postMessage(const std::vector<Value>& items) {
  // The items travel as one array argument, not as separate arguments.
  return callPlugin("postMessage", {Value::array(items)});
}

bool Page::callPlugin(const std::string& method, const std::vector<Value>& args, Value* result) {
  NPObject* object = pluginObject();
  return object && invoke(object, method, args, result);
}

bool Page::setMessageHandler(const Value& value) {
  NPObject* object = pluginObject();
  return object && set(object, "messageHandler", value);
}

bool Page::messageHandler(Value* value) {
  NPObject* object = pluginObject();
  return object && get(object, "messageHandler", value);
}

bool Page::get(NPObject* object, const std::string& name, Value* value) {
  NPVariant result;
  // A host object reports a missing property as success without writing the result, so it has to
  // start as undefined.
  VOID_TO_NPVARIANT(result);
  return finish(rt::getProperty(npp(), object, idOf(name), &result), result, value);
}

bool Page::set(NPObject* object, const std::string& name, const Value& value) {
  Args args(engine_, {value});
  return rt::setProperty(npp(), object, idOf(name), args.data());
}

bool Page::has(NPObject* object, const std::string& name) {
  return rt::hasProperty(npp(), object, idOf(name));
}

bool Page::hasMethod(NPObject* object, const std::string& name) {
  return rt::hasMethod(npp(), object, idOf(name));
}

bool Page::remove(NPObject* object, const std::string& name) {
  return rt::removeProperty(npp(), object, idOf(name));
}

bool Page::invoke(NPObject* object, const std::string& method, const std::vector<Value>& args,
                  Value* result) {
  Args list(engine_, args);
  NPVariant out;
  VOID_TO_NPVARIANT(out);
  // `finish` takes `out` by reference and so reads what the call wrote. `list` keeps the arguments
  // alive until the result has been copied.
  return finish(rt::invoke(npp(), object, idOf(method), list.data(), list.count(), &out), out,
                result);
}

bool Page::invokeDefault(NPObject* object, const std::vector<Value>& args, Value* result) {
  Args list(engine_, args);
  NPVariant out;
  VOID_TO_NPVARIANT(out);
  return finish(rt::invokeDefault(npp(), object, list.data(), list.count(), &out), out, result);
}

}  // namespace tavohost
