// Scripting objects shared between the browser and the plug-in: objects,
// classes (structure version 1), variants and identifiers.
#pragma once

#include "npapi.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef char NPUTF8;

// Any code that reads the characters must stop at UTF8Length; treating them as a C string runs
// past the end.
typedef struct _NPString {
  const NPUTF8* UTF8Characters;  // not NUL-terminated
  uint32 UTF8Length;             // in bytes
} NPString;

// The numbers are part of the binary interface between browser and plug-in, so they must not be
// reordered.
typedef enum {
  NPVariantType_Void = 0,
  NPVariantType_Null = 1,
  NPVariantType_Bool = 2,
  NPVariantType_Int32 = 3,
  NPVariantType_Double = 4,
  NPVariantType_String = 5,
  NPVariantType_Object = 6
} NPVariantType;

typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

// type says which union member holds the value, and only that member may be read; void and null
// carry no value. The union starts at offset 8, after the 4-byte tag and 4 bytes of padding, and
// NPString, its largest member at 16 bytes, brings the record to 24.
typedef struct _NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32 intValue;
    double doubleValue;
    NPString stringValue;
    NPObject* objectValue;
  } value;
} NPVariant;

// An opaque handle for either a string or an integer. Ask NPN_IdentifierIsString which one it is
// before converting it back.
typedef void* NPIdentifier;

typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32 argCount, NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args,
                                           uint32 argCount, NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name,
                                         const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);

#define NP_CLASS_STRUCT_VERSION 1

// One table serves every object of the class. The order of the entries is the binary contract: 4
// bytes of version, 4 of padding, then ten 8-byte pointers make 88 bytes.
struct NPClass {
  uint32 structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
};

// The header at the start of every scripting object. An implementation puts it first in its own
// larger record, so that the NPObject pointer can be cast to that record. Change the count through
// NPN_RetainObject and NPN_ReleaseObject, not directly.
struct NPObject {
  NPClass* _class;
  uint32 referenceCount;
};

#define NPVARIANT_IS_VOID(v) ((v).type == NPVariantType_Void)
#define NPVARIANT_IS_NULL(v) ((v).type == NPVariantType_Null)
#define NPVARIANT_IS_BOOLEAN(v) ((v).type == NPVariantType_Bool)
#define NPVARIANT_IS_INT32(v) ((v).type == NPVariantType_Int32)
#define NPVARIANT_IS_DOUBLE(v) ((v).type == NPVariantType_Double)
#define NPVARIANT_IS_STRING(v) ((v).type == NPVariantType_String)
#define NPVARIANT_IS_OBJECT(v) ((v).type == NPVariantType_Object)

// These read the union without looking at the tag, so test with the matching NPVARIANT_IS_ macro
// first.
#define NPVARIANT_TO_BOOLEAN(v) ((v).value.boolValue)
#define NPVARIANT_TO_INT32(v) ((v).value.intValue)
#define NPVARIANT_TO_DOUBLE(v) ((v).value.doubleValue)
#define NPVARIANT_TO_STRING(v) ((v).value.stringValue)
#define NPVARIANT_TO_OBJECT(v) ((v).value.objectValue)

// The setters name v more than once, so pass a plain variable and not an expression with side
// effects. They overwrite the old value without releasing it.
#define VOID_TO_NPVARIANT(v) \
  ((v).type = NPVariantType_Void, (v).value.objectValue = NULL, (void)0)
#define NULL_TO_NPVARIANT(v) \
  ((v).type = NPVariantType_Null, (v).value.objectValue = NULL, (void)0)
// The double negation turns any non-zero val into true, so 4 is stored as 1.
#define BOOLEAN_TO_NPVARIANT(val, v) \
  ((v).type = NPVariantType_Bool, (v).value.boolValue = !!(val), (void)0)
#define INT32_TO_NPVARIANT(val, v) \
  ((v).type = NPVariantType_Int32, (v).value.intValue = (val), (void)0)
#define DOUBLE_TO_NPVARIANT(val, v) \
  ((v).type = NPVariantType_Double, (v).value.doubleValue = (val), (void)0)
// Stores the pointer and copies no characters: the buffer must live as long as the variant uses
// it.
#define STRINGN_TO_NPVARIANT(chars, len, v)                                            \
  ((v).type = NPVariantType_String, (v).value.stringValue.UTF8Characters = (chars), \
   (v).value.stringValue.UTF8Length = (len), (void)0)
// Takes no reference. Retain the object first if the variant is to own one that
// NPN_ReleaseVariantValue will later drop.
#define OBJECT_TO_NPVARIANT(obj, v) \
  ((v).type = NPVariantType_Object, (v).value.objectValue = (obj), (void)0)

// Browser scripting functions as a plug-in calls them.
void NPN_ReleaseVariantValue(NPVariant* variant);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
void NPN_GetStringIdentifiers(const NPUTF8** names, int32 nameCount, NPIdentifier* identifiers);
NPIdentifier NPN_GetIntIdentifier(int32 intid);
bool NPN_IdentifierIsString(NPIdentifier identifier);
// The string is a copy that the caller releases with NPN_MemFree.
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
int32 NPN_IntFromIdentifier(NPIdentifier identifier);
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass);
NPObject* NPN_RetainObject(NPObject* npobj);
void NPN_ReleaseObject(NPObject* npobj);
bool NPN_Invoke(NPP npp, NPObject* npobj, NPIdentifier methodName, const NPVariant* args,
                uint32 argCount, NPVariant* result);
bool NPN_InvokeDefault(NPP npp, NPObject* npobj, const NPVariant* args, uint32 argCount,
                       NPVariant* result);
bool NPN_Evaluate(NPP npp, NPObject* npobj, NPString* script, NPVariant* result);
bool NPN_GetProperty(NPP npp, NPObject* npobj, NPIdentifier propertyName, NPVariant* result);
bool NPN_SetProperty(NPP npp, NPObject* npobj, NPIdentifier propertyName,
                     const NPVariant* value);
bool NPN_RemoveProperty(NPP npp, NPObject* npobj, NPIdentifier propertyName);
bool NPN_HasProperty(NPP npp, NPObject* npobj, NPIdentifier propertyName);
bool NPN_HasMethod(NPP npp, NPObject* npobj, NPIdentifier methodName);
void NPN_SetException(NPObject* npobj, const NPUTF8* message);

#ifdef __cplusplus
}  // extern "C"

// These sizes hold only with 8-byte pointers, so a 32-bit C++ build stops here; C builds skip the
// checks.
static_assert(sizeof(NPString) == 16 && offsetof(NPString, UTF8Length) == 8, "NPString layout");
static_assert(offsetof(NPVariant, value) == 8 && sizeof(NPVariant) == 24, "NPVariant layout");
static_assert(offsetof(NPObject, referenceCount) == 8 && sizeof(NPObject) == 16,
              "NPObject layout");
static_assert(offsetof(NPClass, allocate) == 8 && offsetof(NPClass, removeProperty) == 80 &&
                  sizeof(NPClass) == 88,
              "NPClass layout");
#endif
