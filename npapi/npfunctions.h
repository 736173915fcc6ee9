// The two function tables exchanged at load time and the module's exported
// entry points.
#pragma once

#include "npapi.h"
#include "npruntime.h"

#ifdef __cplusplus
extern "C" {
#endif

// Browser entries, in table order.
typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char* url, const char* target);
// With file true, buf names a file whose content is posted; otherwise it holds len bytes of data.
typedef NPError (*NPN_PostURLProcPtr)(NPP instance, const char* url, const char* target,
                                      uint32 len, const char* buf, NPBool file);
typedef NPError (*NPN_RequestReadProcPtr)(NPStream* stream, NPByteRange* rangeList);
// Here the plug-in is the producer: it opens a stream towards the browser and fills it through
// write. This host refuses both.
typedef NPError (*NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type, const char* target,
                                        NPStream** stream);
// Returns the number of bytes taken, negative on error.
typedef int32 (*NPN_WriteProcPtr)(NPP instance, NPStream* stream, int32 len, void* buffer);
typedef NPError (*NPN_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char* message);
typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
typedef void* (*NPN_MemAllocProcPtr)(uint32 size);
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef uint32 (*NPN_MemFlushProcPtr)(uint32 size);
typedef void (*NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
// Java hooks: they keep their place in the table so that the entries after them stay at their
// offsets.
typedef JRIEnv* (*NPN_GetJavaEnvProcPtr)(void);
typedef jref (*NPN_GetJavaPeerProcPtr)(NPP instance);
typedef NPError (*NPN_GetURLNotifyProcPtr)(NPP instance, const char* url, const char* target,
                                           void* notifyData);
// Like the plain post, with notifyData handed back untouched in NPP_URLNotify so that the plug-in
// can match answer to request.
typedef NPError (*NPN_PostURLNotifyProcPtr)(NPP instance, const char* url, const char* target,
                                            uint32 len, const char* buf, NPBool file,
                                            void* notifyData);
// The variable types cross over: the browser's getvalue takes an NPNVariable and its setvalue an
// NPPVariable, while the plug-in's pair further down has them the other way round.
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect* rect);
typedef void (*NPN_InvalidateRegionProcPtr)(NPP instance, void* region);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);
// The same name yields the same identifier each time, so identifiers can be compared directly
// instead of by text.
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
// identifiers must have room for nameCount entries; each goes to the index of its name.
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8** names, int32 nameCount,
                                                NPIdentifier* identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32 intid);
// The scripting entries return bool, not NPBool; in C, bool needs stdbool.h.
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
// The text is a copy that the caller releases with NPN_MemFree.
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32 (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
// The new object comes with one reference, owned by the caller; each retain needs its own release.
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
// On success the caller owns result and gives it up through releasevariantvalue.
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName,
                                  const NPVariant* args, uint32 argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args,
                                         uint32 argCount, NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script,
                                    NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName);
// Frees what the variant holds, a string or an object reference, not the NPVariant itself.
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);

// The browser's side of the exchange. The order is the binary contract: a plug-in built separately
// finds each entry by its offset, so entries may not be moved or removed, and new ones go at the
// end.
typedef struct _NPNetscapeFuncs {
  // Size of the table in bytes, which lets a plug-in see whether an entry near the end is present
  // before calling it.
  uint16 size;
  // Version 0.14 is stored as 0 * 256 + 14 = 14, and 1.2 would be 258.
  uint16 version;  // major version in the high byte, minor in the low byte
  // Starts at offset 8: the two 16-bit fields take 4 bytes and padding for the pointer the other
  // 4.
  NPN_GetURLProcPtr geturl;
  NPN_PostURLProcPtr posturl;
  NPN_RequestReadProcPtr requestread;
  NPN_NewStreamProcPtr newstream;
  NPN_WriteProcPtr write;
  NPN_DestroyStreamProcPtr destroystream;
  NPN_StatusProcPtr status;
  NPN_UserAgentProcPtr uagent;
  NPN_MemAllocProcPtr memalloc;
  NPN_MemFreeProcPtr memfree;
  NPN_MemFlushProcPtr memflush;
  NPN_ReloadPluginsProcPtr reloadplugins;
  // Entry 12 counted from 0, so its offset is 8 + 12 * 8 = 104.
  NPN_GetJavaEnvProcPtr getJavaEnv;
  NPN_GetJavaPeerProcPtr getJavaPeer;
  NPN_GetURLNotifyProcPtr geturlnotify;
  NPN_PostURLNotifyProcPtr posturlnotify;
  NPN_GetValueProcPtr getvalue;
  NPN_SetValueProcPtr setvalue;
  NPN_InvalidateRectProcPtr invalidaterect;
  NPN_InvalidateRegionProcPtr invalidateregion;
  NPN_ForceRedrawProcPtr forceredraw;
  // The scripting entries start here, at index 21 and offset 176, and run to the end of the table.
  NPN_GetStringIdentifierProcPtr getstringidentifier;
  NPN_GetStringIdentifiersProcPtr getstringidentifiers;
  NPN_GetIntIdentifierProcPtr getintidentifier;
  NPN_IdentifierIsStringProcPtr identifierisstring;
  NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
  NPN_IntFromIdentifierProcPtr intfromidentifier;
  NPN_CreateObjectProcPtr createobject;
  NPN_RetainObjectProcPtr retainobject;
  NPN_ReleaseObjectProcPtr releaseobject;
  NPN_InvokeProcPtr invoke;
  NPN_InvokeDefaultProcPtr invokeDefault;
  NPN_EvaluateProcPtr evaluate;
  NPN_GetPropertyProcPtr getproperty;
  NPN_SetPropertyProcPtr setproperty;
  NPN_RemovePropertyProcPtr removeproperty;
  NPN_HasPropertyProcPtr hasproperty;
  NPN_HasMethodProcPtr hasmethod;
  NPN_ReleaseVariantValueProcPtr releasevariantvalue;
  NPN_SetExceptionProcPtr setexception;
} NPNetscapeFuncs;

// Plug-in entries, in table order.
typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16 mode, int16 argc,
                                  char* argn[], char* argv[], NPSavedData* saved);
// The plug-in may store an NPSavedData through save to pass state on to a later instance.
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
// stype is an output: the plug-in writes the stream type it wants.
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream,
                                        NPBool seekable, uint16* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
// Says how many bytes the plug-in will take now; the browser asks this before it writes.
typedef int32 (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
typedef int32 (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32 offset, int32 len,
                                  void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
typedef int16 (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason,
                                     void* notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);

// The opposite direction: the browser passes this record to NP_Initialize and the plug-in fills it
// in. An entry may be left null, so the browser has to test one before calling it.
typedef struct _NPPluginFuncs {
  uint16 size;
  uint16 version;
  NPP_NewProcPtr newp;
  NPP_DestroyProcPtr destroy;
  NPP_SetWindowProcPtr setwindow;
  NPP_NewStreamProcPtr newstream;
  NPP_DestroyStreamProcPtr destroystream;
  // Called with the path of the saved file, for streams of type NP_ASFILE or NP_ASFILEONLY.
  NPP_StreamAsFileProcPtr asfile;
  NPP_WriteReadyProcPtr writeready;
  NPP_WriteProcPtr write;
  NPP_PrintProcPtr print;
  NPP_HandleEventProcPtr event;
  NPP_URLNotifyProcPtr urlnotify;
  // A data pointer among function pointers. It takes the same 8 bytes and counts as an entry in
  // the layout check below.
  JRIGlobalRef javaClass;
  NPP_GetValueProcPtr getvalue;
  NPP_SetValueProcPtr setvalue;
} NPPluginFuncs;

// Entry points a plug-in module exports; the browser finds them by name.
NPError NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
// Has no NPP argument, so it can be asked for the name and description before any instance exists.
NPError NP_GetValue(void* future, NPPVariable variable, void* value);
char* NP_GetMIMEDescription(void);
NPError NP_Shutdown(void);

// Types for the addresses found by name. The lookup returns an untyped pointer, so the compiler
// cannot check the cast, and these must be kept in step with the declarations above.
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);
typedef char* (*NP_GetMIMEDescriptionFunc)(void);
typedef NPError (*NP_ShutdownFunc)(void);

#ifdef __cplusplus
}  // extern "C"

// Each entry takes 8 bytes after the 8-byte head: getvalue is entry 16 at 136, releasevariantvalue
// entry 38 at 312, and the whole is 328. An entry added or dropped stops the build; the order
// between the checked ones has to be kept by hand.
static_assert(offsetof(NPNetscapeFuncs, version) == 2 && offsetof(NPNetscapeFuncs, geturl) == 8 &&
                  offsetof(NPNetscapeFuncs, getvalue) == 8 + 16 * 8 &&
                  offsetof(NPNetscapeFuncs, releasevariantvalue) == 8 + 38 * 8 &&
                  sizeof(NPNetscapeFuncs) == 8 + 40 * 8,
              "NPNetscapeFuncs layout: size, version, 40 entries");
// Here event is entry 9 at offset 80 and javaClass entry 11 at 96, in a table of 120 bytes.
static_assert(offsetof(NPPluginFuncs, newp) == 8 && offsetof(NPPluginFuncs, event) == 8 + 9 * 8 &&
                  offsetof(NPPluginFuncs, javaClass) == 8 + 11 * 8 &&
                  sizeof(NPPluginFuncs) == 8 + 14 * 8,
              "NPPluginFuncs layout: size, version, 14 entries");
#endif
