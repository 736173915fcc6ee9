// The host's own objects: plain objects, arrays with push and length, errors,
// functions that record their calls, and the page objects. They behave as a
// page script's objects do: a missing property reads as undefined, methods
// are properties holding functions.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "RuntimeInternal.h"

namespace tavohost {

// --- Stored ---

namespace {

// Moves the value without touching reference counts: the reference passes from `from` to `to`, and
// `from` is left Void so that its destructor has nothing to release. `to` must not hold an object,
// since its old pointer is overwritten without a release.
void take(Stored& to, Stored& from) {
  to.type = from.type;
  to.boolValue = from.boolValue;
  to.intValue = from.intValue;
  to.doubleValue = from.doubleValue;
  to.text = std::move(from.text);
  to.object = from.object;
  from.type = NPVariantType_Void;
  from.object = nullptr;
  from.text.clear();
}

// An object to keep: retained when alive, else the value is null.
void keepObject(Stored& s, NPObject* object) {
  // With no engine there is no list to find the object in, so the value becomes null just as for a
  // dead object.
  ScriptEngine* engine = existingEngine();
  if (object && engine && engine->isLive(object)) {
    s.type = NPVariantType_Object;
    s.object = engine->retain(object);
  } else {
    if (object && engine) engine->retain(object);  // counted as a use of a dead object
    s.type = NPVariantType_Null;
  }
}

}  // namespace

Stored& Stored::operator=(Stored&& other) noexcept {
  // Without this test a self-assignment would move the value into `former`, find *this Void and
  // release the value at the end.
  if (this == &other) return *this;
  // Releasing an object can run its class's deallocate, which may reach this very slot. It must
  // then find the new value and not a pointer that has been given up.
  Stored former;
  take(former, *this);
  take(*this, other);
  return *this;  // the former value goes last, with this one in place
}

void Stored::reset() {
  // The fields are cleared before the release, so code run by the release sees a Void value, and a
  // nested reset cannot release the same reference twice.
  NPObject* held = type == NPVariantType_Object ? object : nullptr;
  type = NPVariantType_Void;
  object = nullptr;
  text.clear();
  if (held) rt::releaseObject(held);
}

Stored Stored::copy(const NPVariant& v) {
  Stored s;
  s.type = v.type;
  switch (v.type) {
    case NPVariantType_Bool: s.boolValue = v.value.boolValue; break;
    case NPVariantType_Int32: s.intValue = v.value.intValue; break;
    case NPVariantType_Double: s.doubleValue = v.value.doubleValue; break;
    case NPVariantType_String:
      // The text is taken by length, so it needs no terminator and zero bytes inside it survive.
      // Null characters give an empty string.
      if (v.value.stringValue.UTF8Characters)
        s.text.assign(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
      break;
    case NPVariantType_Object: keepObject(s, v.value.objectValue); break;
    case NPVariantType_Void:
    case NPVariantType_Null: break;
    // A variant of an unknown type is kept as undefined, so the later switches on `type` need not
    // deal with it.
    default: s.type = NPVariantType_Void; break;
  }
  return s;
}

Stored Stored::make(ScriptEngine& engine, const Value& value) {
  Stored s;
  switch (value.type) {
    case Value::Type::Void: break;
    case Value::Type::Null: s.type = NPVariantType_Null; break;
    case Value::Type::Boolean:
      s.type = NPVariantType_Bool;
      s.boolValue = value.boolValue;
      break;
    case Value::Type::Int:
      s.type = NPVariantType_Int32;
      s.intValue = value.intValue;
      break;
    case Value::Type::Double:
      s.type = NPVariantType_Double;
      s.doubleValue = value.doubleValue;
      break;
    case Value::Type::String:
      s.type = NPVariantType_String;
      s.text = value.stringValue;
      break;
    case Value::Type::Object: keepObject(s, value.object); break;
    case Value::Type::Array:
      // keepObject would be wrong here: it retains once more, and the array would never reach a
      // count of zero. A null from newArray becomes a script null.
      s.object = engine.newArray(value.items);  // the new array's reference is this value's
      s.type = s.object ? NPVariantType_Object : NPVariantType_Null;
      break;
  }
  return s;
}

bool Stored::give(NPVariant* out) const {
  // `out` is Void before anything can fail, so a caller who releases it after a false return has
  // nothing to free.
  VOID_TO_NPVARIANT(*out);
  switch (type) {
    case NPVariantType_Null: NULL_TO_NPVARIANT(*out); break;
    case NPVariantType_Bool: BOOLEAN_TO_NPVARIANT(boolValue, *out); break;
    case NPVariantType_Int32: INT32_TO_NPVARIANT(intValue, *out); break;
    case NPVariantType_Double: DOUBLE_TO_NPVARIANT(doubleValue, *out); break;
    case NPVariantType_String: {
      // One byte more than the length is allocated and copied for the terminator: "abc" takes 4
      // bytes, while the variant's length says 3.
      auto* chars = static_cast<NPUTF8*>(memAlloc(static_cast<uint32>(text.size() + 1)));
      if (!chars) return false;
      std::memcpy(chars, text.c_str(), text.size() + 1);
      STRINGN_TO_NPVARIANT(chars, static_cast<uint32>(text.size()), *out);
      break;
    }
    case NPVariantType_Object: OBJECT_TO_NPVARIANT(rt::retainObject(object), *out); break;
    default: break;
  }
  return true;
}

// The result points into `text` or repeats `object` without a retain. It must not be released, and
// it is good only while this value is neither changed, moved nor destroyed.
NPVariant Stored::view() const {
  NPVariant v;
  VOID_TO_NPVARIANT(v);
  switch (type) {
    case NPVariantType_Null: NULL_TO_NPVARIANT(v); break;
    case NPVariantType_Bool: BOOLEAN_TO_NPVARIANT(boolValue, v); break;
    case NPVariantType_Int32: INT32_TO_NPVARIANT(intValue, v); break;
    case NPVariantType_Double: DOUBLE_TO_NPVARIANT(doubleValue, v); break;
    case NPVariantType_String:
      STRINGN_TO_NPVARIANT(text.data(), static_cast<uint32>(text.size()), v);
      break;
    case NPVariantType_Object: OBJECT_TO_NPVARIANT(object, v); break;
    default: break;
  }
  return v;
}

// --- Host objects ---

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Object: return "Object";
    case Kind::Array: return "Array";
    case Kind::Error: return "Error";
    case Kind::Function: return "Function";
    case Kind::Window: return "Window";
    case Kind::Document: return "Document";
    case Kind::Element: return "Element";
  }
  return "Object";
}

// A count of 2 lets two calls pass (2 to 1, 1 to 0) and fails the third and each one after it,
// because the entry stays at 0. A pair with no entry does not fail.
bool HostObject::failing(Op op, const std::string& key) {
  auto it = failAfter.find({op, key});
  if (it == failAfter.end()) return false;
  if (it->second > 0) {
    --it->second;
    return false;
  }
  return true;
}

bool arrayIndex(const std::string& key, std::size_t* index) {
  // An index has one spelling: "0" and "10" pass, while "", "007" and "+1" do not and stay
  // ordinary property names. Ten digits are enough for 32 bits and keep `value` far from overflow.
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return false;
  unsigned long long value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // As in script, the largest index is 4294967294, because the length must be one more and still
  // fit 32 bits. "4294967295" is thus a plain name.
  if (value >= 0xffffffffull) return false;
  *index = static_cast<std::size_t>(value);
  return true;
}

namespace {

HostObject* self(NPObject* object) { return static_cast<HostObject*>(object); }

std::vector<Value> copyArgs(const NPVariant* args, uint32 count) {
  std::vector<Value> copies;
  for (uint32 i = 0; i < count; ++i) copies.push_back(copyOut(args[i]));
  return copies;
}

// Null for a value that is no object, for a plug-in's object and for host objects of another kind.
HostObject* functionIn(const Stored& slot) {
  if (slot.type != NPVariantType_Object) return nullptr;
  HostObject* target = asHostObject(slot.object);
  return target && target->kind == Kind::Function ? target : nullptr;
}

bool callFunction(HostObject* function, const std::string& method, NPObject* on,
                  const NPVariant* args, uint32 count, NPVariant* result, bool fail) {
  // The call is logged before its outcome is decided, so a call made to fail is recorded too,
  // marked by its last field. The arguments are copied because the caller's variants end with the
  // call.
  if (function->log) function->log->push_back({method, copyArgs(args, count), on, !fail});
  return !fail && function->result.give(result);
}

// Gives null when memory runs out. `_class` is still null at this point, and asHostObject knows
// the object only once it has been set.
NPObject* allocateHost(NPP, NPClass*) { return new (std::nothrow) HostObject(); }
// The delete must go through HostObject: NPObject is a plain struct without a virtual destructor,
// and the references held in props, items and `result` are released by the members' destructors.
void deallocateHost(NPObject* object) { delete self(object); }
void invalidateHost(NPObject*) {}

bool hasMethodHost(NPObject* object, NPIdentifier id) {
  HostObject* o = self(object);
  std::string key;
  if (!identifierKey(id, &key)) return false;
  // "push" is built into arrays and is not found in props, so it is answered before the lookup,
  // here and in invokeHost.
  if (o->kind == Kind::Array && key == "push") return true;
  auto it = o->props.find(key);
  if (it == o->props.end() || it->second.type != NPVariantType_Object) return false;
  NPObject* target = it->second.object;
  // A host object counts as a method only when it is a Function. An object of another class counts
  // when its class can be called at all.
  return functionIn(it->second) ||
         (!asHostObject(target) && target->_class && target->_class->invokeDefault);
}

bool push(HostObject* array, const NPVariant* args, uint32 count, NPVariant* result) {
  // Comparing with the room left avoids a sum that could overflow. With 1048570 items there is
  // room for 6: a push of 6 goes in, and one of 7 is refused whole, with no element added.
  if (array->failing(Op::Invoke, "push") || count > kMaxArrayItems - array->items.size())
    return false;
  for (uint32 i = 0; i < count; ++i) array->items.push_back(Stored::copy(args[i]));
  INT32_TO_NPVARIANT(static_cast<int32>(array->items.size()), *result);
  return true;
}

bool invokeHost(NPObject* object, NPIdentifier id, const NPVariant* args, uint32 count,
                NPVariant* result) {
  HostObject* o = self(object);
  std::string key;
  if (!identifierKey(id, &key)) return false;
  if (o->kind == Kind::Array && key == "push") return push(o, args, count, result);
  auto it = o->props.find(key);
  if (it == o->props.end() || it->second.type != NPVariantType_Object) return false;
  NPObject* target = rt::retainObject(it->second.object);  // the call may replace the property
  bool ok = false;
  if (HostObject* function = asHostObject(target)) {
    // Both switches are asked before either result is used, so each count runs down on each call.
    // Joining the two calls with || would skip the second whenever the first one fails.
    bool methodFails = o->failing(Op::Invoke, key);
    bool callFails = function->failing(Op::InvokeDefault, "");
    if (function->kind == Kind::Function)
      ok = callFunction(function, key, object, args, count, result, methodFails || callFails);
  } else if (!o->failing(Op::Invoke, key)) {
    ok = rt::invokeDefault(nullptr, target, args, count, result);
  }
  rt::releaseObject(target);
  return ok;
}

// A direct call is logged under the function's own name and with no object, whereas invokeHost
// logs the property name and the object it was called on.
bool invokeDefaultHost(NPObject* object, const NPVariant* args, uint32 count,
                       NPVariant* result) {
  HostObject* o = self(object);
  if (o->kind != Kind::Function) return false;
  bool fail = o->failing(Op::InvokeDefault, "");
  return callFunction(o, o->name, nullptr, args, count, result, fail);
}

bool hasPropertyHost(NPObject* object, NPIdentifier id) {
  HostObject* o = self(object);
  std::string key;
  // A failing Has switch answers false, which the caller cannot tell from a missing property.
  if (!identifierKey(id, &key) || o->failing(Op::Has, key)) return false;
  std::size_t index = 0;
  if (o->kind == Kind::Array && (key == "length" || (arrayIndex(key, &index) &&
                                                     index < o->items.size())))
    return true;
  return o->props.count(key) != 0;
}

bool getPropertyHost(NPObject* object, NPIdentifier id, NPVariant* result) {
  HostObject* o = self(object);
  std::string key;
  if (!identifierKey(id, &key) || o->failing(Op::Get, key)) return false;
  std::size_t index = 0;
  if (o->kind == Kind::Array && key == "length") {
    INT32_TO_NPVARIANT(static_cast<int32>(o->items.size()), *result);
    return true;
  }
  if (o->kind == Kind::Array && arrayIndex(key, &index))
    return index >= o->items.size() || o->items[index].give(result);
  auto it = o->props.find(key);
  return it == o->props.end() || it->second.give(result);  // missing: undefined
}

}  // namespace

// The elements cut off go after the change.
bool resizeArray(HostObject* array, const NPVariant& length) {
  double size = length.type == NPVariantType_Int32    ? length.value.intValue
                : length.type == NPVariantType_Double ? length.value.doubleValue
                                                      : -1;
  // The negated test also catches NaN, and other types arrive as -1. The upper limit comes before
  // the cast, because casting a double too large for the integer is undefined. The last test
  // refuses fractions: 2.5 becomes 2 and differs.
  if (!(size >= 0) || size > kMaxArrayItems || size != static_cast<std::size_t>(size))
    return false;
  std::size_t n = static_cast<std::size_t>(size);
  // Shrinking 5 elements to 2 moves three of them into `cut`, which releases them on return, when
  // the array already has its new length. Growing adds Void elements, which read as undefined.
  std::vector<Stored> cut;
  if (n < array->items.size()) {
    cut.assign(std::make_move_iterator(array->items.begin() + n),
               std::make_move_iterator(array->items.end()));
  }
  array->items.resize(n);
  return true;
}

namespace {

bool setPropertyHost(NPObject* object, NPIdentifier id, const NPVariant* value) {
  HostObject* o = self(object);
  std::string key;
  if (!identifierKey(id, &key) || o->failing(Op::Set, key)) return false;
  std::size_t index = 0;
  if (o->kind == Kind::Array && key == "length") return resizeArray(o, *value);
  // The new value is retained before the old one is let go, so setting a property to the object it
  // already holds cannot free that object.
  Stored fresh = Stored::copy(*value);
  if (o->kind == Kind::Array && arrayIndex(key, &index)) {
    // An index that is valid in script but beyond the host's limit is refused, so one assignment
    // cannot make the array huge.
    if (index >= kMaxArrayItems) return false;
    // Setting index 5 in an array of 2 makes the length 6, with elements 2 to 4 undefined.
    if (index >= o->items.size()) o->items.resize(index + 1);
    std::swap(o->items[index], fresh);
  } else {
    std::swap(o->props[key], fresh);
  }
  return true;  // the former value goes with `fresh`
}

bool removePropertyHost(NPObject* object, NPIdentifier id) {
  HostObject* o = self(object);
  std::string key;
  if (!identifierKey(id, &key) || o->failing(Op::Remove, key)) return false;
  std::size_t index = 0;
  if (o->kind == Kind::Array && key == "length") return false;
  // Declared before the change so that it is destroyed after it: the release then finds the
  // property already gone.
  Stored former;
  if (o->kind == Kind::Array && arrayIndex(key, &index)) {
    // Removing an element leaves a Void in its place and the length as it was, so hasPropertyHost
    // still answers true for that index.
    if (index < o->items.size()) std::swap(o->items[index], former);
    return true;
  }
  auto it = o->props.find(key);
  if (it != o->props.end()) {
    std::swap(it->second, former);
    o->props.erase(it);
  }
  return true;
}

// The entries follow the field order of NPClass. Those after removeProperty, enumerate and
// construct, are left null. The address of this table is what marks an object as the host's.
NPClass gHostClass = {
    NP_CLASS_STRUCT_VERSION, allocateHost,    deallocateHost,    invalidateHost,
    hasMethodHost,           invokeHost,      invokeDefaultHost, hasPropertyHost,
    getPropertyHost,         setPropertyHost, removePropertyHost,
};

}  // namespace

NPClass* hostClass() { return &gHostClass; }

// Reads `_class`, so the object's memory must still be there. The cast holds because objects of
// this class come from allocateHost.
HostObject* asHostObject(NPObject* object) {
  return object && object->_class == &gHostClass ? self(object) : nullptr;
}

// --- Copies for tests ---

namespace {

// Ends the copying of arrays that contain themselves.
constexpr int kMaxCopyDepth = 8;

Value copyOutAt(const NPVariant& v, int depth) {
  switch (v.type) {
    case NPVariantType_Null: return Value::null();
    case NPVariantType_Bool: return Value(v.value.boolValue);
    case NPVariantType_Int32: return Value(v.value.intValue);
    case NPVariantType_Double: return Value(v.value.doubleValue);
    case NPVariantType_String: {
      const NPString& s = v.value.stringValue;
      return Value(s.UTF8Characters ? std::string(s.UTF8Characters, s.UTF8Length) : "");
    }
    case NPVariantType_Object: break;
    default: return Value();
  }
  Value copy = Value::of(v.value.objectValue);
  ScriptEngine* engine = existingEngine();
  // Liveness comes first, because asHostObject below would read the memory of a freed object.
  if (!engine || !engine->isLive(copy.object)) {
    copy.kind = "dead";
    return copy;
  }
  HostObject* o = asHostObject(copy.object);
  if (!o) {
    copy.kind = "plugin";
    return copy;
  }
  copy.kind = kindName(o->kind);
  // The outermost value has depth 0, so an array at depth 8 comes back as type Object with its
  // kind but without elements or fields.
  if (depth >= kMaxCopyDepth) return copy;
  if (o->kind == Kind::Array) {
    copy.type = Value::Type::Array;
    for (const Stored& item : o->items) copy.items.push_back(copyOutAt(item.view(), depth + 1));
  }
  // Object properties are left out, so a property that leads back to its owner is not followed,
  // and `fields` shows simple values only.
  for (const auto& [name, prop] : o->props)
    if (prop.type != NPVariantType_Object) copy.fields[name] = copyOutAt(prop.view(), depth + 1);
  return copy;
}

}  // namespace

Value copyOut(const NPVariant& variant) { return copyOutAt(variant, 0); }
Value valueOf(const NPVariant& variant) { return copyOut(variant); }

// --- Value ---

Value Value::null() {
  Value v;
  v.type = Type::Null;
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.type = Type::Array;
  v.items = std::move(items);
  return v;
}

// The pointer is stored without a retain, so a Value does not keep its object alive.
Value Value::of(NPObject* object) {
  Value v;
  v.type = Type::Object;
  v.object = object;
  return v;
}

std::vector<std::string> Value::strings() const {
  std::vector<std::string> out;
  // An item that is no string gives an empty one, so positions in the result match those in
  // `items`.
  for (const Value& item : items) out.push_back(item.isString() ? item.stringValue : "");
  return out;
}

Value Value::field(const std::string& name) const {
  auto it = fields.find(name);
  // A missing field reads as undefined, the same as a field that holds undefined.
  return it == fields.end() ? Value() : it->second;
}

std::string Value::describe() const {
  char buffer[64];
  switch (type) {
    case Type::Void: return "undefined";
    case Type::Null: return "null";
    case Type::Boolean: return boolValue ? "true" : "false";
    case Type::Int: return std::to_string(intValue);
    case Type::Double:
      std::snprintf(buffer, sizeof buffer, "%g", doubleValue);
      return buffer;
    case Type::String: {
      std::string out = "\"";
      // Unsigned, so that bytes of UTF-8 text from 0x80 up do not turn negative and get escaped as
      // control characters. A newline comes out as \x0a.
      for (unsigned char c : stringValue) {
        if (c == '"' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
      }
      return out + "\"";
    }
    case Type::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + items[i].describe();
      return out + "]";
    }
    case Type::Object: {
      std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(object));
      std::string out = "<" + (kind.empty() ? std::string("object") : kind) + " " + buffer;
      for (const auto& [name, value] : fields) out += " " + name + "=" + value.describe();
      return out + ">";
    }
  }
  return "?";
}

// Types must match, so the integer 1 differs from the double 1.0. Arrays compare element by
// element and objects by identity; `kind` and `fields` do not count.
bool operator==(const Value& a, const Value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Value::Type::Void:
    case Value::Type::Null: return true;
    case Value::Type::Boolean: return a.boolValue == b.boolValue;
    case Value::Type::Int: return a.intValue == b.intValue;
    case Value::Type::Double: return a.doubleValue == b.doubleValue;
    case Value::Type::String: return a.stringValue == b.stringValue;
    case Value::Type::Array: return a.items == b.items;
    case Value::Type::Object: return a.object == b.object;
  }
  return false;
}

// Has the signature GoogleTest looks for when it prints a value in a failed assertion.
void PrintTo(const Value& value, std::ostream* os) { *os << value.describe(); }

}  // namespace tavohost
