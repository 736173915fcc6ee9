// Browser scripting entries: identifiers, objects and their reference counts,
// variants, dispatch through each object's class, evaluation, exceptions,
// and the window and element values of NPN_GetValue.
#include <climits>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "RuntimeInternal.h"

namespace tavohost {
namespace {

// Identifiers live for the process, as in a browser: a plug-in may keep them
// across instances and loads.
struct Ident {
  bool isString = false;
  std::string text;  // a string identifier's name, an integer's decimal text
  // Meaningful for integer identifiers only; a string identifier leaves it 0, even when its text
  // is digits.
  int32 number = 0;
};

// The two maps own the identifiers and find them by value; `all` holds the same addresses, so that
// a pointer from the plug-in can be checked before it is read.
struct Idents {
  std::unordered_map<std::string, std::unique_ptr<Ident>> strings;
  std::unordered_map<int32, std::unique_ptr<Ident>> ints;
  std::unordered_set<const void*> all;
};

Idents& idents() {
  // Allocated once and not deleted, so identifiers stay valid even while static objects are
  // destroyed at exit.
  static Idents* table = new Idents;
  return *table;
}

// Looks the address up before using it, so null or a pointer that is no identifier gives null
// instead of being read.
const Ident* identOf(NPIdentifier id) {
  return id && idents().all.count(id) ? static_cast<const Ident*>(id) : nullptr;
}

}  // namespace

// Gives the text under which a property is found. The integer 3 and the string "3" are different
// identifiers but give the same key "3". For an unknown identifier `key` is left as it was.
bool identifierKey(NPIdentifier id, std::string* key) {
  const Ident* ident = identOf(id);
  if (!ident) return false;
  *key = ident->text;
  return true;
}

namespace rt {

NPIdentifier getStringIdentifier(const NPUTF8* name) {
  if (!name) return nullptr;
  // The map entry is made on the first request and reused later, so equal names give the same
  // pointer and identifiers can be compared by address.
  auto& slot = idents().strings[name];
  if (!slot) {
    slot = std::make_unique<Ident>();
    slot->isString = true;
    slot->text = name;
    idents().all.insert(slot.get());
  }
  return slot.get();
}

namespace {

void getStringIdentifiers(const NPUTF8** names, int32 count, NPIdentifier* ids) {
  if (!names || !ids) return;
  // A null name gives a null identifier in its place, and a count of zero or less writes nothing.
  for (int32 i = 0; i < count; ++i) ids[i] = getStringIdentifier(names[i]);
}

// Works like getStringIdentifier with a map of its own: the same number gives the same pointer,
// and that pointer differs from the one for the string of the same digits.
NPIdentifier getIntIdentifier(int32 value) {
  auto& slot = idents().ints[value];
  if (!slot) {
    slot = std::make_unique<Ident>();
    slot->number = value;
    slot->text = std::to_string(value);
    idents().all.insert(slot.get());
  }
  return slot.get();
}

bool identifierIsString(NPIdentifier id) {
  const Ident* ident = identOf(id);
  return ident && ident->isString;
}

// A copy in NPN_MemAlloc memory for a string identifier; null for an integer one.
NPUTF8* utf8FromIdentifier(NPIdentifier id) {
  const Ident* ident = identOf(id);
  if (!ident || !ident->isString) return nullptr;
  // One byte more than the text, for the closing zero that c_str() supplies to the copy. The
  // caller owns the memory.
  auto* copy = static_cast<NPUTF8*>(memAlloc(static_cast<uint32>(ident->text.size() + 1)));
  if (copy) std::memcpy(copy, ident->text.c_str(), ident->text.size() + 1);
  return copy;
}

// INT_MIN for what is not an integer identifier.
int32 intFromIdentifier(NPIdentifier id) {
  const Ident* ident = identOf(id);
  return ident && !ident->isString ? ident->number : INT32_MIN;
}

// Needs a current host that knows this instance; otherwise no object is made. The new object
// starts with one reference, which belongs to the caller.
NPObject* createObject(NPP npp, NPClass* cls) {
  Host* host = Host::current();
  if (!host || !cls || !host->instanceFor(npp)) return nullptr;
  ScriptEngine* engine = currentEngine();
  return engine ? engine->state().create(npp, cls) : nullptr;
}

}  // namespace

NPObject* retainObject(NPObject* object) {
  // Uses an engine only if there is one already: without an engine no object is listed, so there
  // is no count to change and the pointer goes back as it came.
  ScriptEngine* engine = existingEngine();
  if (!engine || !object) return object;
  return engine->state().retain(object);
}

void releaseObject(NPObject* object) {
  ScriptEngine* engine = existingEngine();
  if (engine && object) engine->state().release(object);
}

namespace {

// The gate for the dispatch entries below: null stands for no engine, a null object, one no longer
// alive or one whose instance has gone. Each entry checks this before it reads the class's
// function pointers.
NPClass* callable(NPObject* object) {
  ScriptEngine* engine = existingEngine();
  return engine ? engine->state().callable(object) : nullptr;
}

// An NPP that is no instance of the host any more (kept by the plug-in past
// its NPP_Destroy): a browser would read freed memory through it. The call
// is refused and counted as a bad use.
bool staleInstance(NPP npp) {
  Host* host = Host::current();
  if (!npp || !host || host->instanceFor(npp)) return false;
  if (ScriptEngine* engine = existingEngine()) ++engine->state().badUses;
  return true;
}

}  // namespace

bool invoke(NPP npp, NPObject* object, NPIdentifier name, const NPVariant* args, uint32 count,
            NPVariant* result) {
  if (staleInstance(npp)) return false;
  NPClass* cls = callable(object);
  if (!cls || !cls->invoke || !result || (count && !args)) return false;
  VOID_TO_NPVARIANT(*result);
  return cls->invoke(object, name, args, count, result);
}

bool invokeDefault(NPP npp, NPObject* object, const NPVariant* args, uint32 count,
                   NPVariant* result) {
  if (staleInstance(npp)) return false;
  NPClass* cls = callable(object);
  if (!cls || !cls->invokeDefault || !result || (count && !args)) return false;
  VOID_TO_NPVARIANT(*result);
  return cls->invokeDefault(object, args, count, result);
}

bool getProperty(NPP npp, NPObject* object, NPIdentifier name, NPVariant* result) {
  if (staleInstance(npp)) return false;
  NPClass* cls = callable(object);
  if (!cls || !cls->getProperty || !result) return false;
  VOID_TO_NPVARIANT(*result);
  return cls->getProperty(object, name, result);
}

bool setProperty(NPP npp, NPObject* object, NPIdentifier name, const NPVariant* value) {
  if (staleInstance(npp)) return false;
  NPClass* cls = callable(object);
  if (!cls || !cls->setProperty || !value) return false;
  return cls->setProperty(object, name, value);
}

bool removeProperty(NPP npp, NPObject* object, NPIdentifier name) {
  if (staleInstance(npp)) return false;
  NPClass* cls = callable(object);
  return cls && cls->removeProperty && cls->removeProperty(object, name);
}

bool hasProperty(NPP npp, NPObject* object, NPIdentifier name) {
  if (staleInstance(npp)) return false;
  NPClass* cls = callable(object);
  return cls && cls->hasProperty && cls->hasProperty(object, name);
}

bool hasMethod(NPP npp, NPObject* object, NPIdentifier name) {
  if (staleInstance(npp)) return false;
  NPClass* cls = callable(object);
  return cls && cls->hasMethod && cls->hasMethod(object, name);
}

// Strings are freed as NPN_MemFree frees them, objects released; the variant
// is Void afterwards.
void releaseVariantValue(NPVariant* variant) {
  if (!variant) return;
  if (variant->type == NPVariantType_String)
    memFree(const_cast<NPUTF8*>(variant->value.stringValue.UTF8Characters));
  else if (variant->type == NPVariantType_Object)
    releaseObject(variant->value.objectValue);
  VOID_TO_NPVARIANT(*variant);
}

namespace {

// Cuts blanks at the end, then at most one ';', then blanks again, and last the blanks in front. "
// new Array ; " becomes "new Array", while "new Array;;" keeps one ';' and so matches no known
// script.
std::string trimScript(std::string text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  if (!text.empty() && text.back() == ';') text.pop_back();
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

// What a script makes: "new Array" or "new Error", with blanks around and an
// optional ';'. Nothing for any other script.
std::optional<Kind> scriptKind(const std::string& script) {
  std::string text = trimScript(script);
  if (text == "new Array") return Kind::Array;
  if (text == "new Error") return Kind::Error;
  return std::nullopt;
}

// The scripts a page evaluates for the plug-in: "new Array;" and "new Error;".
bool evaluate(NPP npp, NPObject* scope, NPString* script, NPVariant* result) {
  if (staleInstance(npp)) return false;
  Host* host = Host::current();
  Instance* instance = host ? host->instanceFor(npp) : nullptr;
  ScriptEngine* engine = instance ? currentEngine() : nullptr;
  if (!engine || !script || !result || (script->UTF8Length && !script->UTF8Characters))
    return false;
  ScriptEngine::State& state = engine->state();
  Evaluation record;
  record.instance = instance->id();
  record.script.assign(script->UTF8Characters ? script->UTF8Characters : "",
                       script->UTF8Length);
  record.scope = scope;
  VOID_TO_NPVARIANT(*result);
  if (!state.callable(scope)) {
    state.evaluations.push_back(record);
    return false;
  }
  bool ok = false;
  if (!state.evaluateOverrides.empty()) {
    std::optional<Value> given = std::move(state.evaluateOverrides.front());
    state.evaluateOverrides.pop_front();
    ok = given && Stored::make(*engine, *given).give(result);
  } else if (std::optional<Kind> kind = scriptKind(record.script)) {
    if (HostObject* made = state.createHost(*kind)) {
      if (engine->onEvaluate) engine->onEvaluate(made, record.script);
      OBJECT_TO_NPVARIANT(made, *result);
      ok = true;
    }
  }
  record.succeeded = ok;
  state.evaluations.push_back(record);
  return ok;
}

void setException(NPObject* object, const NPUTF8* message) {
  ScriptEngine* engine = currentEngine();
  // The object is noted by address without a reference, so it may be gone by the time the list is
  // read.
  if (engine) engine->state().exceptions.push_back({object, message ? message : ""});
}

}  // namespace
}  // namespace rt

// Sets only the scripting entries of the table and leaves its other fields alone. The functions
// must match the table's types exactly, as they are assigned without casts.
void fillRuntimeEntries(NPNetscapeFuncs& t) {
  t.getstringidentifier = rt::getStringIdentifier;
  t.getstringidentifiers = rt::getStringIdentifiers;
  t.getintidentifier = rt::getIntIdentifier;
  t.identifierisstring = rt::identifierIsString;
  t.utf8fromidentifier = rt::utf8FromIdentifier;
  t.intfromidentifier = rt::intFromIdentifier;
  t.createobject = rt::createObject;
  t.retainobject = rt::retainObject;
  t.releaseobject = rt::releaseObject;
  t.invoke = rt::invoke;
  t.invokeDefault = rt::invokeDefault;
  t.evaluate = rt::evaluate;
  t.getproperty = rt::getProperty;
  t.setproperty = rt::setProperty;
  t.removeproperty = rt::removeProperty;
  t.hasproperty = rt::hasProperty;
  t.hasmethod = rt::hasMethod;
  t.releasevariantvalue = rt::releaseVariantValue;
  t.setexception = rt::setException;
}

// The window and the plug-in element; each answer carries a reference for
// the caller, who releases it.
NPError runtimeGetValue(Instance& instance, NPNVariable variable, void* value) {
  ScriptEngine* engine = currentEngine();
  // Failures set up by a test come first, before any page object is made for the instance.
  if (!engine || engine->state().failingValues.count(variable)) return NPERR_GENERIC_ERROR;
  InstanceScript& script = instanceScript(*engine, instance);
  NPObject* object =
      variable == NPNVWindowNPObject ? script.window() : script.element();
  if (!object) return NPERR_OUT_OF_MEMORY_ERROR;
  *static_cast<NPObject**>(value) = engine->state().retain(object);
  return NPERR_NO_ERROR;
}

}  // namespace tavohost
