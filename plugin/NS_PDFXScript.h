// The page's scriptable object (NS_PDFXScript.cpp) and the script objects
// that the message glue builds for the page's handler (NS_PDFXScriptGlue.cpp).
#pragma once

#include "NS_PDFX.h"

// The page object: the browser's object header and the instance that owns
// it. Allocated with malloc, freed with free.
struct TavolinNPObject {
    NPObject header;
    NPP npp;  // set by NPP_GetValue right after creation
};

extern NPClass gs_ScriptableClass;
// Same entries but hasMethod ("release") and invoke (true); nothing makes one.
extern NPClass gs_ReferenceClass;
// The last page object NPP_GetValue made (not a reference; may be stale).
extern TavolinNPObject* mInstance;

// Entries of the class tables. Every entry of a page object whose instance
// has gone (no record behind its npp) answers false.
NPObject* TavolinNPObjectAllocate(NPP npp, NPClass* aClass);
void TavolinNPObjectDeallocate(NPObject* object);
void TavolinInvalidate(NPObject* object);
bool TavolinHasMethod(NPObject* object, NPIdentifier name);
bool TavolinInvoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                   NPVariant* result);
bool TavolinInvokeDefault(NPObject* object, const NPVariant* args, uint32_t argCount,
                          NPVariant* result);
bool TavolinHasProperty(NPObject* object, NPIdentifier name);
bool TavolinGetProperty(NPObject* object, NPIdentifier name, NPVariant* result);
bool TavolinSetProperty(NPObject* object, NPIdentifier name, const NPVariant* value);
bool TavolinRemoveProperty(NPObject* object, NPIdentifier name);
bool ReferenceHasMethod(NPObject* object, NPIdentifier name);
bool ReferenceInvoke(NPObject* object, NPIdentifier name, const NPVariant* args,
                     uint32_t argCount, NPVariant* result);

// Calls the function stored under `eventName` on the plug-in's element.
void FireEvent(NPP npp, const char* eventName);

// NPP_GetValue for NPPVpluginScriptableNPObject: a new page object, whose
// reference goes to the browser. NPERR_GENERIC_ERROR (and null stored) when
// the browser makes none.
NPError GetScriptableValue(NPP instance, void* value);

// Evaluates `script` in the scope of the page's handler; true with a new
// reference in *out when it gave an object (false for any other value).
uint16_t makeJScriptObject(_t_PDFXInstanceClientData* rec, const char* script, NPObject** out);
// A new script array holding the strings as UTF-8; an allocation or push that
// fails ends the array early (still true). False when no array was made.
uint16_t makeJScriptStringArray(_t_PDFXInstanceClientData* rec,
                                const unsigned short* const* strings, unsigned count,
                                NPObject** out);
// The message id of an error code's text: 1, 2, 3 have their own, others 12.
int StringIDFromScriptErrorCode(short code);
