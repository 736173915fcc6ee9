// The seam between the browser and the plug-in: the exported entry points,
// the copy of the browser's function table behind the NPN_ wrappers, and the
// forwarders installed in the plug-in's function table.
#include "NS_PDFX.h"

#include <cstddef>

// Static storage starts it out all null, so until FillFunctionTables has run the wrappers that
// call through it answer their failure value or do nothing.
NPNetscapeFuncs gNetscapeFuncs;

// C linkage keeps the names unmangled, so the browser can look them up in the loaded library;
// default visibility exports them even when the build hides symbols.
#define TAVO_EXPORT extern "C" __attribute__((visibility("default")))

// ---- Browser wrappers ----
// An entry the browser's table did not cover stays null; its wrapper then
// answers a failure instead of calling it.

NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value)
{
    if (!gNetscapeFuncs.getvalue)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    return gNetscapeFuncs.getvalue(instance, variable, value);
}

// Needs no browser call: the version packs major and minor into one number, so 27 splits into
// major 0 and minor 27.
void NPN_Version(int* pluginMajor, int* pluginMinor, int* netscapeMajor, int* netscapeMinor)
{
    *pluginMajor = 0;
    *pluginMinor = 11;
    *netscapeMajor = gNetscapeFuncs.version >> 8;
    *netscapeMinor = gNetscapeFuncs.version & 0xFF;
}

// The browser reports no completion for this request; NPN_GetURLNotify is the variant that does.
NPError NPN_GetURL(NPP instance, const char* url, const char* target)
{
    if (!gNetscapeFuncs.geturl)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    return gNetscapeFuncs.geturl(instance, url, target);
}

// The browser hands notifyData back unchanged through NPP_URLNotify, so what it points to must
// live until then.
NPError NPN_GetURLNotify(NPP instance, const char* url, const char* target, void* notifyData)
{
    if (!gNetscapeFuncs.geturlnotify)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    return gNetscapeFuncs.geturlnotify(instance, url, target, notifyData);
}

// When file is true, buf holds the path of a file to post instead of the data itself.
NPError NPN_PostURL(NPP instance, const char* url, const char* target, uint32_t len,
                    const char* buf, NPBool file)
{
    if (!gNetscapeFuncs.posturl)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    return gNetscapeFuncs.posturl(instance, url, target, len, buf, file);
}

NPError NPN_RequestRead(NPStream* stream, NPByteRange* rangeList)
{
    if (!gNetscapeFuncs.requestread)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    return gNetscapeFuncs.requestread(stream, rangeList);
}

NPError NPN_NewStream(NPP instance, NPMIMEType type, const char* target, NPStream** stream)
{
    if (!gNetscapeFuncs.newstream)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    return gNetscapeFuncs.newstream(instance, type, target, stream);
}

// The result is a byte count, so the failure has to be a negative number and not an NPError code.
int32_t NPN_Write(NPP instance, NPStream* stream, int32_t len, void* buffer)
{
    if (!gNetscapeFuncs.write)
        return -1;
    return gNetscapeFuncs.write(instance, stream, len, buffer);
}

NPError NPN_DestroyStream(NPP instance, NPStream* stream, NPReason reason)
{
    if (!gNetscapeFuncs.destroystream)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    return gNetscapeFuncs.destroystream(instance, stream, reason);
}

void NPN_Status(NPP instance, const char* message)
{
    if (gNetscapeFuncs.status)
        gNetscapeFuncs.status(instance, message);
}

const char* NPN_UserAgent(NPP instance)
{
    if (!gNetscapeFuncs.uagent)
        return nullptr;
    return gNetscapeFuncs.uagent(instance);
}

// A missing entry looks like exhausted memory to callers, so a null check such as the one in
// CreateQueue covers both.
void* NPN_MemAlloc(uint32_t size)
{
    if (!gNetscapeFuncs.memalloc)
        return nullptr;
    return gNetscapeFuncs.memalloc(size);
}

// Memory from NPN_MemAlloc has to come back through here and not through free(), because the
// browser's allocator made it.
void NPN_MemFree(void* ptr)
{
    if (gNetscapeFuncs.memfree)
        gNetscapeFuncs.memfree(ptr);
}

// 0 stands for no bytes released.
uint32_t NPN_MemFlush(uint32_t size)
{
    if (!gNetscapeFuncs.memflush)
        return 0;
    return gNetscapeFuncs.memflush(size);
}

void NPN_ReloadPlugins(NPBool reloadPages)
{
    if (gNetscapeFuncs.reloadplugins)
        gNetscapeFuncs.reloadplugins(reloadPages);
}

// A new object starts with one reference, which the caller gives up with NPN_ReleaseObject.
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass)
{
    if (!gNetscapeFuncs.createobject)
        return nullptr;
    return gNetscapeFuncs.createobject(npp, aClass);
}

// The returned string is the caller's to free with NPN_MemFree.
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier)
{
    if (!gNetscapeFuncs.utf8fromidentifier)
        return nullptr;
    return gNetscapeFuncs.utf8fromidentifier(identifier);
}

// Each retain needs a matching NPN_ReleaseObject, or the object is never freed.
NPObject* NPN_RetainObject(NPObject* obj)
{
    if (!gNetscapeFuncs.retainobject)
        return nullptr;
    return gNetscapeFuncs.retainobject(obj);
}

// When the entry is missing, result is left untouched, so callers must not read it after false.
// After true they release it with NPN_ReleaseVariantValue.
bool NPN_Evaluate(NPP npp, NPObject* obj, NPString* script, NPVariant* result)
{
    if (!gNetscapeFuncs.evaluate)
        return false;
    return gNetscapeFuncs.evaluate(npp, obj, script, result);
}

// Follows the same result rule as NPN_Evaluate; the arguments stay the caller's.
bool NPN_Invoke(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                uint32_t argCount, NPVariant* result)
{
    if (!gNetscapeFuncs.invoke)
        return false;
    return gNetscapeFuncs.invoke(npp, obj, methodName, args, argCount, result);
}

// Frees what the variant holds, a string or an object reference, but not the NPVariant itself.
void NPN_ReleaseVariantValue(NPVariant* variant)
{
    if (gNetscapeFuncs.releasevariantvalue)
        gNetscapeFuncs.releasevariantvalue(variant);
}

bool NPN_GetProperty(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result)
{
    if (!gNetscapeFuncs.getproperty)
        return false;
    return gNetscapeFuncs.getproperty(npp, obj, propertyName, result);
}

// Equal names give the same identifier, so identifiers can be compared directly.
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name)
{
    if (!gNetscapeFuncs.getstringidentifier)
        return nullptr;
    return gNetscapeFuncs.getstringidentifier(name);
}

bool NPN_HasProperty(NPP npp, NPObject* obj, NPIdentifier propertyName)
{
    if (!gNetscapeFuncs.hasproperty)
        return false;
    return gNetscapeFuncs.hasproperty(npp, obj, propertyName);
}

void NPN_ReleaseObject(NPObject* obj)
{
    if (gNetscapeFuncs.releaseobject)
        gNetscapeFuncs.releaseobject(obj);
}

// Calls the object itself as a function, where NPN_Invoke calls one of its named methods.
bool NPN_InvokeDefault(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                       NPVariant* result)
{
    if (!gNetscapeFuncs.invokeDefault)
        return false;
    return gNetscapeFuncs.invokeDefault(npp, obj, args, argCount, result);
}

bool NPN_SetProperty(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value)
{
    if (!gNetscapeFuncs.setproperty)
        return false;
    return gNetscapeFuncs.setproperty(npp, obj, propertyName, value);
}

// ---- Plug-in forwarders ----

static NPError Private_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                           char* argn[], char* argv[], NPSavedData* saved)
{
    // The table gets this file-local function, whose signature matches the table's pointer type;
    // the same goes for the other Private_ functions.
    return NPP_New(pluginType, instance, mode, argc, argn, argv, saved);
}

static NPError Private_Destroy(NPP instance, NPSavedData** save)
{
    return NPP_Destroy(instance, save);
}

static NPError Private_SetWindow(NPP instance, NPWindow* window)
{
    return NPP_SetWindow(instance, window);
}

static NPError Private_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                 uint16_t* stype)
{
    return NPP_NewStream(instance, type, stream, seekable, stype);
}

static NPError Private_DestroyStream(NPP instance, NPStream* stream, NPReason reason)
{
    return NPP_DestroyStream(instance, stream, reason);
}

static void Private_StreamAsFile(NPP instance, NPStream* stream, const char* fname)
{
    NPP_StreamAsFile(instance, stream, fname);
}

// The answer limits how many bytes the browser offers in its next NPP_Write.
static int32_t Private_WriteReady(NPP instance, NPStream* stream)
{
    return NPP_WriteReady(instance, stream);
}

// The result is the number of bytes taken; a negative one makes the browser end the stream.
static int32_t Private_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                             void* buffer)
{
    return NPP_Write(instance, stream, offset, len, buffer);
}

static void Private_Print(NPP instance, NPPrint* platformPrint)
{
    NPP_Print(instance, platformPrint);
}

// ---- Tables ----

// The browser entries the plug-in uses. An entry that lies beyond the size
// the browser's table gives for itself is not read and stays null.
NPError FillFunctionTables(NPNetscapeFuncs* browser, NPPluginFuncs* plugin)
{
    if (!browser || !plugin)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // Accepts major version 0 only: 27 shifts to 0 and passes, 256 shifts to 1 and is refused.
    // Both early returns come before the first write, so a refused call changes neither table.
    if ((browser->version >> 8) != 0)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;

    gNetscapeFuncs.size = browser->size;
    gNetscapeFuncs.version = browser->version;
    // The browser's own size decides what may be read, since an older browser can pass a shorter
    // table than the header declares.
    const size_t extent = browser->size;
// Tests where the entry ends, not where it starts: an 8-byte pointer at offset 200 needs a size of
// at least 208, so with 204 it is skipped.
#define TAVO_COPY(entry)                                                              \
    if (offsetof(NPNetscapeFuncs, entry) + sizeof(gNetscapeFuncs.entry) <= extent) \
        gNetscapeFuncs.entry = browser->entry;
    // Entries are copied by name, so the order of these lines does not matter.
    TAVO_COPY(geturl)
    TAVO_COPY(posturl)
    TAVO_COPY(requestread)
    TAVO_COPY(newstream)
    TAVO_COPY(write)
    TAVO_COPY(destroystream)
    TAVO_COPY(status)
    TAVO_COPY(uagent)
    TAVO_COPY(memalloc)
    TAVO_COPY(memfree)
    TAVO_COPY(memflush)
    TAVO_COPY(reloadplugins)
    TAVO_COPY(geturlnotify)
    TAVO_COPY(getvalue)
    TAVO_COPY(setvalue)
    TAVO_COPY(getstringidentifier)
    TAVO_COPY(utf8fromidentifier)
    TAVO_COPY(createobject)
    TAVO_COPY(retainobject)
    TAVO_COPY(releaseobject)
    TAVO_COPY(invoke)
    TAVO_COPY(invokeDefault)
    TAVO_COPY(evaluate)
    TAVO_COPY(getproperty)
    TAVO_COPY(setproperty)
    TAVO_COPY(hasproperty)
    TAVO_COPY(releasevariantvalue)
#undef TAVO_COPY

    plugin->size = sizeof(NPPluginFuncs);
    // Packed like the browser's version: major 0, minor 14.
    plugin->version = 14;
    plugin->newp = Private_New;
    plugin->destroy = Private_Destroy;
    plugin->setwindow = Private_SetWindow;
    plugin->newstream = Private_NewStream;
    plugin->destroystream = Private_DestroyStream;
    plugin->asfile = Private_StreamAsFile;
    plugin->writeready = Private_WriteReady;
    plugin->write = Private_Write;
    plugin->print = Private_Print;
    // The plug-in gets its X events through handlers on its own window, so it offers no event
    // entry.
    plugin->event = nullptr;
    // These last three entries point straight at the NPP_ functions, without a forwarder.
    plugin->urlnotify = NPP_URLNotify;
    plugin->getvalue = NPP_GetValue;
    plugin->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

// ---- Exported entry points ----

TAVO_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs)
{
    // The tables come first so that NPP_Initialize can already use the NPN_ wrappers; after an
    // error it is not called at all.
    NPError err = FillFunctionTables(browserFuncs, pluginFuncs);
    if (err != NPERR_NO_ERROR)
        return err;
    return NPP_Initialize();
}

// Browsers ask here for the plug-in's name and description before an instance exists, so
// NPP_GetValue has to accept a null instance.
TAVO_EXPORT NPError NP_GetValue(void* future, NPPVariable variable, void* value)
{
    return NPP_GetValue(static_cast<NPP>(future), variable, value);
}

// Browsers may call this while scanning plug-ins, before NP_Initialize, so the answer must not
// depend on the NPN_ wrappers.
TAVO_EXPORT char* NP_GetMIMEDescription()
{
    return NPP_GetMIMEDescription();
}

// NPP_Shutdown returns nothing, so there is no failure to pass on.
TAVO_EXPORT NPError NP_Shutdown()
{
    NPP_Shutdown();
    return NPERR_NO_ERROR;
}
