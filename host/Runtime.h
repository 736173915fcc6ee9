// Scripting objects of the stand-in browser: a small object model in place of
// a script engine. Objects made by the host (plain objects, arrays, errors,
// functions that record their calls, the window, its document and the plug-in
// element) and objects of the plug-in's classes are reached the same way,
// through their NPClass. Reference counts follow the browser's rules and can
// be inspected: every object made through NPN_CreateObject (or by the host)
// is listed while it lives.
//
// Tests act as page script through Page, which never throws: each call
// answers whether the browser entry succeeded and copies what came back.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Host.h"

namespace tavohost {

// A script value as tests give and receive it. Values read back are deep
// copies: strings as UTF-8 bytes, numbers, and arrays of the host with their
// elements; other objects by identity (and, for host objects, the properties
// that are not objects).
struct Value {
  enum class Type { Void, Null, Boolean, Int, Double, String, Object, Array };

  Value() = default;
  Value(bool v) : type(Type::Boolean), boolValue(v) {}
  Value(int32 v) : type(Type::Int), intValue(v) {}
  Value(double v) : type(Type::Double), doubleValue(v) {}
  Value(const char* v) : type(Type::String), stringValue(v ? v : "") {}
  Value(std::string v) : type(Type::String), stringValue(std::move(v)) {}
  Value(NPObject*) = delete;  // an object is given with Value::of
  static Value null();
  // Given as an argument: a new array of the host with these elements.
  static Value array(std::vector<Value> items);
  // An object as it is (not retained).
  static Value of(NPObject* object);

  bool isString() const { return type == Type::String; }
  bool isArray() const { return type == Type::Array; }
  bool isObject() const { return type == Type::Object || type == Type::Array; }
  // The elements of an array that are strings, in order; others give "".
  std::vector<std::string> strings() const;
  // A field of a host object, or Void.
  Value field(const std::string& name) const;
  std::string describe() const;

  Type type = Type::Void;
  bool boolValue = false;
  int32 intValue = 0;
  double doubleValue = 0;
  std::string stringValue;
  std::vector<Value> items;              // Array: its elements
  std::map<std::string, Value> fields;   // Object of the host: its properties that are not objects
  NPObject* object = nullptr;            // Object and Array read back: which object it was
  std::string kind;  // read back: "Object", "Array", "Error", "Function", "Window",
                     // "Document", "Element", "plugin" (another class) or "dead"
};

// A deep copy of a variant, as values are read back (the variant stays as it is).
Value valueOf(const NPVariant& variant);

// Equal types and contents; arrays by their elements, objects by identity.
bool operator==(const Value& a, const Value& b);
inline bool operator!=(const Value& a, const Value& b) { return !(a == b); }
void PrintTo(const Value& value, std::ostream* os);

// One call of a function object: the method name it was called as (the
// function's own name for a call of the function itself), the arguments
// copied at the call, the object it was called on (null for a call of the
// function itself), and whether it succeeded (a failure switch was set).
struct Call {
  std::string method;
  std::vector<Value> args;
  NPObject* self = nullptr;
  bool succeeded = true;
};
using CallLog = std::vector<Call>;

// A handler object: a plain object whose methods are recording functions,
// all writing into one log.
struct Handler {
  NPObject* object = nullptr;  // one reference, the caller's
  std::shared_ptr<CallLog> calls;
};

// Operations on a host object that a test can make fail.
enum class Op { Get, Set, Has, Remove, Invoke, InvokeDefault };

// A script error raised by the plug-in (NPN_SetException).
struct ScriptException {
  NPObject* object = nullptr;
  std::string message;
};

// An NPN_Evaluate as the host received it.
struct Evaluation {
  int instance = 0;
  std::string script;
  NPObject* scope = nullptr;
  bool succeeded = false;
};

// The host's script side, one per Host, made on first use.
class ScriptEngine : public Extension {
 public:
  explicit ScriptEngine(Host& host);
  ~ScriptEngine() override;
  static ScriptEngine& of(Host& host);

  Host& host() const { return host_; }

  // Objects made by the host; each comes with one reference for the caller.
  NPObject* newObject();
  NPObject* newArray(const std::vector<Value>& items = {});
  NPObject* newError();  // name "Error", message ""
  // A function recording its calls into `log` (a new log when null); `name`
  // is what calls of the function itself are recorded as.
  NPObject* newFunction(std::shared_ptr<CallLog> log = nullptr, const std::string& name = "");
  Handler newHandler(const std::vector<std::string>& methods = {"onMessage", "onError"});
  NPObject* retain(NPObject* object);  // NPN_RetainObject
  void release(NPObject* object);      // NPN_ReleaseObject

  // Setting up host objects, without dispatch and without the failure switches.
  bool put(NPObject* object, const std::string& name, const Value& value);
  bool erase(NPObject* object, const std::string& name);
  // The value of a host object's property, copied; Void when it has none.
  Value peek(NPObject* object, const std::string& name) const;
  // The object under a host object's property (not retained), or null.
  NPObject* objectAt(NPObject* object, const std::string& name) const;
  // What a function object answers (Void unless set).
  bool setResult(NPObject* function, const Value& result);
  // Calls of `op` on `name` of a host object succeed `after` times, then fail
  // (an invoke of the function itself uses the name ""). False for objects
  // that are not live host objects.
  bool failOn(NPObject* object, Op op, const std::string& name, int after = 0);

  // Counts: objects alive, one object's reference count (0 when not alive),
  // uses of objects that are not alive (releases, retains, calls) and calls
  // given the NPP of an instance that has gone (refused), and the objects
  // the host freed itself when the module shut down.
  std::size_t liveObjects() const;
  uint32 refCount(NPObject* object) const;
  bool isLive(NPObject* object) const;
  bool isHostObject(NPObject* object) const;
  bool isInvalidated(NPObject* object) const;  // a plug-in object whose instance has gone
  std::size_t badUses() const;
  std::size_t sweptObjects() const;

  // The page objects of an instance (not retained; they live as long as it).
  NPObject* window(Instance& instance);
  NPObject* document(Instance& instance);  // the document made with the window
  NPObject* element(Instance& instance);
  // document.URL; "about:blank" until set.
  void setDocumentURL(Instance& instance, const std::string& url);
  // NPN_GetValue for this variable answers NPERR_GENERIC_ERROR while set.
  void failGetValue(NPNVariable variable, bool fail = true);

  // The next evaluations, in order: one fails, or succeeds with this value in
  // place of the object it would make (an array value gives a new array).
  void failNextEvaluate();
  void nextEvaluateGives(const Value& value);
  // Called with each object that an evaluation makes, before the caller sees it.
  std::function<void(NPObject* made, const std::string& script)> onEvaluate;
  const std::vector<Evaluation>& evaluations() const;
  const std::vector<ScriptException>& exceptions() const;

  // NP_Shutdown ends every script object still alive.
  void moduleShutdown() override;

  struct State;
  State& state() { return *state_; }

 private:
  Host& host_;
  std::unique_ptr<State> state_;
};

// Page script of one instance.
class Page {
 public:
  explicit Page(Instance& instance);

  Instance* instance() const;  // null once the instance has gone
  ScriptEngine& engine() const { return engine_; }

  // The plug-in's scriptable object: asked for once per instance
  // (NPP_GetValue(NPPVpluginScriptableNPObject) through the plug-in table);
  // the instance keeps the reference the plug-in gives until it is destroyed.
  // Null when the plug-in gives none.
  NPObject* pluginObject();
  NPError pluginObjectResult();

  // pluginObject.postMessage(array of items)
  bool postMessage(const std::vector<Value>& items);
  // pluginObject.method(args...)
  bool callPlugin(const std::string& method, const std::vector<Value>& args,
                  Value* result = nullptr);
  // pluginObject.messageHandler = value, and reading it back.
  bool setMessageHandler(const Value& value);
  bool messageHandler(Value* value);

  // Any object, through the browser entries.
  bool get(NPObject* object, const std::string& name, Value* value);
  bool set(NPObject* object, const std::string& name, const Value& value);
  bool has(NPObject* object, const std::string& name);
  bool hasMethod(NPObject* object, const std::string& name);
  bool remove(NPObject* object, const std::string& name);
  bool invoke(NPObject* object, const std::string& method, const std::vector<Value>& args,
              Value* result = nullptr);
  bool invokeDefault(NPObject* object, const std::vector<Value>& args, Value* result = nullptr);

 private:
  NPP npp() const;

  Host& host_;
  ScriptEngine& engine_;
  int instanceId_;
};

}  // namespace tavohost
