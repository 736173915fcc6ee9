// The script engine of a Host: the list of live objects with their reference
// counts, the page objects of each instance, and the test-side controls.
#include <cstdlib>

#include "RuntimeInternal.h"

namespace tavohost {
namespace {

ScriptEngine* gEngine = nullptr;  // one Host at a time, so one engine

// The counterpart of State::create: a class without allocate gets malloc memory, which free
// matches. A class that has allocate but no deallocate must therefore use malloc too.
void deallocate(NPObject* object) {
  NPClass* cls = object->_class;
  if (cls && cls->deallocate)
    cls->deallocate(object);
  else
    std::free(object);
}

}  // namespace

// Does not make an engine, so a late retain or release cannot bring one into being.
ScriptEngine* existingEngine() { return gEngine; }

// Makes the engine through ScriptEngine::of when a host exists; its constructor then sets gEngine,
// and the next call returns at once.
ScriptEngine* currentEngine() {
  if (gEngine) return gEngine;
  Host* host = Host::current();
  return host ? &ScriptEngine::of(*host) : nullptr;
}

// --- Object list ---

NPObject* ScriptEngine::State::create(NPP npp, NPClass* cls) {
  NPObject* object = cls->allocate ? cls->allocate(npp, cls)
                                   : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  if (!object) return nullptr;
  if (live(object)) {  // an allocate that hands out a live object again
    ++badUses;
    return nullptr;
  }
  // Class and count are set here after allocate, so whatever a class's allocate wrote in these two
  // fields is replaced.
  object->_class = cls;
  object->referenceCount = 1;
  objects[object] = Entry{npp, false};
  return object;
}

HostObject* ScriptEngine::State::createHost(Kind kind) {
  // Host objects belong to no instance, hence the null NPP: they are not invalidated when an
  // instance goes and live until released or swept.
  HostObject* object = asHostObject(create(nullptr, hostClass()));
  if (object) object->kind = kind;
  return object;
}

// Looks the pointer up before reading the object, since a dead object's memory may be gone. Only
// an unlisted object counts as a bad use; an invalidated one is refused without being counted.
NPClass* ScriptEngine::State::callable(NPObject* object) {
  if (!object) return nullptr;
  auto it = objects.find(object);
  if (it == objects.end()) {
    ++badUses;
    return nullptr;
  }
  return it->second.invalid ? nullptr : object->_class;
}

NPObject* ScriptEngine::State::retain(NPObject* object) {
  if (!object) return nullptr;
  if (!live(object)) {
    ++badUses;
    // The pointer goes back unchanged, but the memory is not touched, because the object may
    // already be freed.
    return object;
  }
  ++object->referenceCount;
  return object;
}

void ScriptEngine::State::release(NPObject* object) {
  if (!object) return;
  auto it = objects.find(object);
  if (it == objects.end()) {
    // During a sweep, objects freed later may still release ones freed earlier; that is expected
    // and not counted.
    if (!sweeping) ++badUses;
    return;
  }
  // With a count of 2 the release leaves 1 and the object lives on; with 1 it goes on to the steps
  // below, which end it.
  if (object->referenceCount > 1) {
    --object->referenceCount;
    return;
  }
  object->referenceCount = 0;
  // Taken off the list before deallocate runs, because deallocate may release other objects or
  // this one again, and must then find it gone.
  objects.erase(it);
  if (sweeping) ++swept;  // let go by an object that the sweep freed
  deallocate(object);
}

// Marks the plug-in objects of one instance as unusable and tells their class. They stay listed
// with their counts, so that references still held can be released normally.
void ScriptEngine::State::invalidateInstance(NPP npp) {
  // Collected first, since an invalidate callback can release objects and so change the map that
  // the loop walks.
  std::vector<NPObject*> theirs;
  for (auto& [object, entry] : objects)
    if (entry.npp == npp && !entry.invalid && object->_class != hostClass())
      theirs.push_back(object);
  for (NPObject* object : theirs) {
    auto it = objects.find(object);  // an earlier invalidate may have released it
    if (it == objects.end() || it->second.invalid) continue;
    // Marked before the callback, so that calls into the object made during it are refused and it
    // is not invalidated a second time.
    it->second.invalid = true;
    if (object->_class && object->_class->invalidate) object->_class->invalidate(object);
  }
}

// Ends every listed object whatever its count. Afterwards the list is empty, so a second sweep, as
// from the destructor after a shutdown, has work only if objects were made in between.
void ScriptEngine::State::sweep() {
  for (auto& instance : engine.host().instances())
    if (auto* script = instance->extensions().find<InstanceScript>()) script->forget();
  sweeping = true;
  while (!objects.empty()) {
    // Starts again from the front each time, because the callbacks below may remove other objects
    // and make a kept iterator invalid.
    auto it = objects.begin();
    NPObject* object = it->first;
    // Copied, since the erase that follows destroys the map's entry while its `invalid` flag is
    // still needed.
    Entry entry = it->second;
    objects.erase(it);
    ++swept;
    // Plug-in classes hear of the end before deallocate, but only once: objects already
    // invalidated with their instance are skipped.
    if (!entry.invalid && object->_class != hostClass() && object->_class &&
        object->_class->invalidate)
      object->_class->invalidate(object);
    deallocate(object);
  }
  sweeping = false;
}

// --- Page objects of an instance ---

InstanceScript::InstanceScript(ScriptEngine& engine, Instance& instance)
    : engine_(engine), npp_(instance.npp()) {}

InstanceScript::~InstanceScript() {
  ScriptEngine::State& state = engine_.state();
  // Invalidation comes first, while the references below are still held, so the plug-in's object
  // is alive when it is told.
  state.invalidateInstance(npp_);
  NPObject* held[] = {pluginObject, element_, document_, window_};
  // The members are cleared before the releases, so that code run by a deallocate does not find a
  // pointer to an object being freed. The null entries of `held` are ignored by release.
  forget();
  for (NPObject* object : held) state.release(object);
}

// Drops the pointers without releasing them: the caller has either copied them for release, as the
// destructor does, or is freeing the objects itself, as sweep does.
void InstanceScript::forget() {
  pluginObject = window_ = document_ = element_ = nullptr;
}

// Made on first request together with its document. If the window cannot be made the document is
// released, so both members stay null and a later call tries again.
NPObject* InstanceScript::window() {
  if (window_) return window_;
  ScriptEngine::State& state = engine_.state();
  HostObject* document = state.createHost(Kind::Document);
  if (!document) return nullptr;
  HostObject* window = state.createHost(Kind::Window);
  if (!window) {
    state.release(document);
    return nullptr;
  }
  document->props["URL"] = Stored::make(engine_, Value("about:blank"));
  Stored slot;
  slot.type = NPVariantType_Object;
  slot.object = document;  // the window takes the document's first reference
  window->props["document"] = std::move(slot);
  window_ = window;
  // The document now has two references, one held by the window's property and one by this member,
  // so document_ stays valid until the instance goes.
  document_ = state.retain(document);  // kept also when a script replaces window.document
  return window_;
}

NPObject* InstanceScript::document() {
  // Called for its effect: it makes the document along with the window, or leaves document_ null
  // on failure.
  window();
  return document_;
}

NPObject* InstanceScript::element() {
  if (!element_) element_ = engine_.state().createHost(Kind::Element);
  return element_;
}

void InstanceScript::setDocumentURL(const std::string& url) {
  if (HostObject* document = asHostObject(this->document()))
    document->props["URL"] = Stored::make(engine_, Value(url));
}

// The page objects are kept in the instance's own extensions, so their lifetime follows the
// instance and not the engine.
InstanceScript& instanceScript(ScriptEngine& engine, Instance& instance) {
  return instance.extensions().get<InstanceScript>(engine, instance);
}

// --- ScriptEngine ---

ScriptEngine::ScriptEngine(Host& host) : host_(host), state_(std::make_unique<State>(*this)) {
  gEngine = this;
}

ScriptEngine::~ScriptEngine() {
  // Swept while gEngine still points here, because deallocate callbacks may come back through
  // NPN_ReleaseObject, which finds the engine by that pointer.
  state_->sweep();
  // Cleared only if it is still this engine, so that a newer one is not lost.
  if (gEngine == this) gEngine = nullptr;
}

ScriptEngine& ScriptEngine::of(Host& host) { return host.extensions().get<ScriptEngine>(host); }

void ScriptEngine::moduleShutdown() { state_->sweep(); }

NPObject* ScriptEngine::newObject() { return state_->createHost(Kind::Object); }

NPObject* ScriptEngine::newArray(const std::vector<Value>& items) {
  HostObject* array = state_->createHost(Kind::Array);
  if (!array) return nullptr;
  // Each value is turned into a stored one of the array's own; the caller's list is not kept.
  for (const Value& item : items) array->items.push_back(Stored::make(*this, item));
  return array;
}

NPObject* ScriptEngine::newError() {
  HostObject* error = state_->createHost(Kind::Error);
  if (!error) return nullptr;
  error->props["name"] = Stored::make(*this, Value("Error"));
  error->props["message"] = Stored::make(*this, Value(""));
  return error;
}

NPObject* ScriptEngine::newFunction(std::shared_ptr<CallLog> log, const std::string& name) {
  HostObject* function = state_->createHost(Kind::Function);
  if (!function) return nullptr;
  // A log passed in is shared, so several functions can record into one list in the order of their
  // calls.
  function->log = log ? std::move(log) : std::make_shared<CallLog>();
  function->name = name;
  return function;
}

Handler ScriptEngine::newHandler(const std::vector<std::string>& methods) {
  Handler handler;
  handler.calls = std::make_shared<CallLog>();
  HostObject* object = asHostObject(newObject());
  // On failure the handler comes back with a null object but a usable empty log, so `calls` can be
  // read without a check.
  if (!object) return handler;
  for (const std::string& method : methods) {
    Stored slot;
    slot.type = NPVariantType_Object;
    slot.object = newFunction(handler.calls, method);  // its first reference goes to the slot
    // A function that could not be made is left out, so the handler then lacks that method instead
    // of holding a null object.
    if (slot.object) object->props[method] = std::move(slot);
  }
  handler.object = object;
  return handler;
}

NPObject* ScriptEngine::retain(NPObject* object) { return state_->retain(object); }
void ScriptEngine::release(NPObject* object) { state_->release(object); }

namespace {

// Liveness is checked before the object is looked at, so the functions below can be given a
// pointer to a freed object and simply answer false, Void or null.
HostObject* liveHost(const ScriptEngine::State& state, NPObject* object) {
  return state.live(object) ? asHostObject(object) : nullptr;
}

}  // namespace

// For an array, "length" resizes it and an index sets an element; any other name is an ordinary
// property. With 2 elements, putting "4" grows the list to 5 and leaves 2 and 3 at their default.
bool ScriptEngine::put(NPObject* object, const std::string& name, const Value& value) {
  HostObject* host = liveHost(*state_, object);
  if (!host) return false;
  Stored fresh = Stored::make(*this, value);
  std::size_t index = 0;
  if (host->kind == Kind::Array && name == "length") return resizeArray(host, fresh.view());
  if (host->kind == Kind::Array && arrayIndex(name, &index)) {
    // The limit is checked before the resize, so a huge index fails instead of taking memory for
    // all the elements below it.
    if (index >= kMaxArrayItems) return false;
    if (index >= host->items.size()) host->items.resize(index + 1);
    // Swapped instead of assigned: the new value is in place before the former one is let go,
    // which may run a plug-in's deallocate.
    std::swap(host->items[index], fresh);
  } else {
    std::swap(host->props[name], fresh);
  }
  return true;  // the former value goes with `fresh`
}

bool ScriptEngine::erase(NPObject* object, const std::string& name) {
  HostObject* host = liveHost(*state_, object);
  if (!host) return false;
  auto it = host->props.find(name);
  if (it == host->props.end()) return false;
  // Held until the function returns, so the property has left the map before its value is let go.
  Stored former = std::move(it->second);
  host->props.erase(it);
  return true;
}

// Follows the same order as put: array elements first, then "length" worked out from the item
// count, then named properties. An index past the end gives Void.
Value ScriptEngine::peek(NPObject* object, const std::string& name) const {
  HostObject* host = liveHost(*state_, object);
  if (!host) return Value();
  std::size_t index = 0;
  if (host->kind == Kind::Array && arrayIndex(name, &index))
    return index < host->items.size() ? copyOut(host->items[index].view()) : Value();
  if (host->kind == Kind::Array && name == "length")
    return Value(static_cast<int32>(host->items.size()));
  auto it = host->props.find(name);
  return it == host->props.end() ? Value() : copyOut(it->second.view());
}

NPObject* ScriptEngine::objectAt(NPObject* object, const std::string& name) const {
  HostObject* host = liveHost(*state_, object);
  if (!host) return nullptr;
  // Looks at named properties only, so the elements of an array are not found here.
  auto it = host->props.find(name);
  return it != host->props.end() && it->second.type == NPVariantType_Object ? it->second.object
                                                                             : nullptr;
}

bool ScriptEngine::setResult(NPObject* function, const Value& result) {
  HostObject* host = liveHost(*state_, function);
  if (!host || host->kind != Kind::Function) return false;
  host->result = Stored::make(*this, result);
  return true;
}

bool ScriptEngine::failOn(NPObject* object, Op op, const std::string& name, int after) {
  HostObject* host = liveHost(*state_, object);
  if (!host) return false;
  // A negative `after` is taken as 0, and a new call for the same operation and name replaces the
  // earlier setting.
  host->failAfter[{op, name}] = after < 0 ? 0 : after;
  return true;
}

std::size_t ScriptEngine::liveObjects() const { return state_->objects.size(); }

uint32 ScriptEngine::refCount(NPObject* object) const {
  // The count is read from the object itself, so it must be known to be listed first.
  return state_->live(object) ? object->referenceCount : 0;
}

bool ScriptEngine::isLive(NPObject* object) const { return state_->live(object); }

bool ScriptEngine::isHostObject(NPObject* object) const {
  return liveHost(*state_, object) != nullptr;
}

bool ScriptEngine::isInvalidated(NPObject* object) const {
  auto it = state_->objects.find(object);
  // An object that has been freed answers false, as the mark goes with its entry; true means it is
  // still listed but refuses calls.
  return it != state_->objects.end() && it->second.invalid;
}

std::size_t ScriptEngine::badUses() const { return state_->badUses; }
std::size_t ScriptEngine::sweptObjects() const { return state_->swept; }

NPObject* ScriptEngine::window(Instance& instance) {
  return instanceScript(*this, instance).window();
}

NPObject* ScriptEngine::document(Instance& instance) {
  return instanceScript(*this, instance).document();
}

NPObject* ScriptEngine::element(Instance& instance) {
  return instanceScript(*this, instance).element();
}

void ScriptEngine::setDocumentURL(Instance& instance, const std::string& url) {
  instanceScript(*this, instance).setDocumentURL(url);
}

void ScriptEngine::failGetValue(NPNVariable variable, bool fail) {
  if (fail)
    state_->failingValues.insert(variable);
  else
    state_->failingValues.erase(variable);
}

// Queues an empty optional, which evaluate takes as a failure. It shares one queue with
// nextEvaluateGives, so failures and values are used up in the order they were set.
void ScriptEngine::failNextEvaluate() { state_->evaluateOverrides.emplace_back(std::nullopt); }

void ScriptEngine::nextEvaluateGives(const Value& value) {
  state_->evaluateOverrides.emplace_back(value);
}

const std::vector<Evaluation>& ScriptEngine::evaluations() const { return state_->evaluations; }

const std::vector<ScriptException>& ScriptEngine::exceptions() const {
  return state_->exceptions;
}

}  // namespace tavohost
