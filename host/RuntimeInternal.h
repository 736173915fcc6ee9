// Seams between the host's scripting files: owned values, host objects, the
// engine's object list and the browser entries.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "HostInternal.h"
#include "Runtime.h"

namespace tavohost {

// The engine of the current Host; made on first use only by the calls that
// make objects or records.
ScriptEngine* currentEngine();
ScriptEngine* existingEngine();

// A script value owned by a host object: strings copied, objects retained.
class Stored {
 public:
  Stored() = default;
  ~Stored() { reset(); }
  Stored(Stored&& other) noexcept { *this = std::move(other); }
  Stored& operator=(Stored&& other) noexcept;
  Stored(const Stored&) = delete;
  Stored& operator=(const Stored&) = delete;

  // A copy of a variant; an object is retained.
  static Stored copy(const NPVariant& variant);
  // A value given by a test; an array becomes a new host array.
  static Stored make(ScriptEngine& engine, const Value& value);
  // Hands the value to a caller who owns the result: a string in NPN_MemAlloc
  // memory, an object retained. False (and Void) when memory runs out.
  bool give(NPVariant* out) const;
  // The variant as it stands, borrowed.
  NPVariant view() const;
  void reset();

  NPVariantType type = NPVariantType_Void;
  bool boolValue = false;
  int32 intValue = 0;
  double doubleValue = 0;
  std::string text;
  NPObject* object = nullptr;
};

enum class Kind { Object, Array, Error, Function, Window, Document, Element };
const char* kindName(Kind kind);

// An object of the host's class.
struct HostObject : NPObject {
  HostObject() : NPObject{} {}

  Kind kind = Kind::Object;
  std::map<std::string, Stored> props;
  std::vector<Stored> items;     // Array: the elements
  std::shared_ptr<CallLog> log;  // Function: where its calls go
  std::string name;              // Function: what a call of itself is recorded as
  Stored result;                 // Function: what it answers
  // Failure switches: calls left before (op, name) fails.
  std::map<std::pair<Op, std::string>, int> failAfter;

  // Counts the call down; true when it is to fail.
  bool failing(Op op, const std::string& key);
};

NPClass* hostClass();
// The host object behind an object of the host's class (liveness not checked).
HostObject* asHostObject(NPObject* object);
// Sets an array's length from a script value; false for what is no length.
bool resizeArray(HostObject* array, const NPVariant& length);
// The decimal index an array key stands for.
bool arrayIndex(const std::string& key, std::size_t* index);
constexpr std::size_t kMaxArrayItems = 1u << 20;

// Deep copies for tests: host arrays with their elements (to a few levels).
Value copyOut(const NPVariant& variant);

struct ScriptEngine::State {
  explicit State(ScriptEngine& engine) : engine(engine) {}

  struct Entry {
    NPP npp = nullptr;
    bool invalid = false;  // a plug-in object whose instance has gone
  };

  // An object of the class with one reference, listed; null when the class's
  // allocate gives none.
  NPObject* create(NPP npp, NPClass* cls);
  HostObject* createHost(Kind kind);
  bool live(NPObject* object) const { return object && objects.count(object) != 0; }
  // The class to call for an object, or null when it is not alive (counted)
  // or its instance has gone.
  NPClass* callable(NPObject* object);
  NPObject* retain(NPObject* object);
  void release(NPObject* object);
  // After NPP_Destroy: the plug-in's objects of the instance are invalidated.
  void invalidateInstance(NPP npp);
  // Frees every object still alive.
  void sweep();

  ScriptEngine& engine;
  std::unordered_map<NPObject*, Entry> objects;
  std::size_t badUses = 0;
  std::size_t swept = 0;
  bool sweeping = false;
  std::deque<std::optional<Value>> evaluateOverrides;  // nullopt: the evaluation fails
  std::vector<Evaluation> evaluations;
  std::vector<ScriptException> exceptions;
  std::set<int> failingValues;  // NPNVariable values
};

// The page objects of one instance and the plug-in's scriptable object, held
// for the page until the instance is destroyed.
class InstanceScript : public Extension {
 public:
  InstanceScript(ScriptEngine& engine, Instance& instance);
  // Runs after NPP_Destroy (the Instance goes): invalidates the plug-in's
  // objects of the instance and lets the page's references go.
  ~InstanceScript() override;

  NPObject* window();
  NPObject* document();
  NPObject* element();
  void setDocumentURL(const std::string& url);
  // The sweep freed the objects.
  void forget();

  bool pluginAsked = false;
  NPError pluginResult = NPERR_GENERIC_ERROR;
  NPObject* pluginObject = nullptr;

 private:
  ScriptEngine& engine_;
  NPP npp_;
  NPObject* window_ = nullptr;
  NPObject* document_ = nullptr;
  NPObject* element_ = nullptr;
};

InstanceScript& instanceScript(ScriptEngine& engine, Instance& instance);

// The key under which an identifier names a property: a string's text, an
// integer's decimal text. False for what is not an identifier of the host.
bool identifierKey(NPIdentifier id, std::string* key);

// Browser entries (Runtime.cpp), also used by Page.
namespace rt {
NPIdentifier getStringIdentifier(const NPUTF8* name);
NPObject* retainObject(NPObject* object);
void releaseObject(NPObject* object);
bool invoke(NPP npp, NPObject* object, NPIdentifier name, const NPVariant* args, uint32 count,
            NPVariant* result);
bool invokeDefault(NPP npp, NPObject* object, const NPVariant* args, uint32 count,
                   NPVariant* result);
bool getProperty(NPP npp, NPObject* object, NPIdentifier name, NPVariant* result);
bool setProperty(NPP npp, NPObject* object, NPIdentifier name, const NPVariant* value);
bool removeProperty(NPP npp, NPObject* object, NPIdentifier name);
bool hasProperty(NPP npp, NPObject* object, NPIdentifier name);
bool hasMethod(NPP npp, NPObject* object, NPIdentifier name);
void releaseVariantValue(NPVariant* variant);
}  // namespace rt

}  // namespace tavohost
