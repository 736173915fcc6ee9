// The page's scriptable object: postMessage to the viewer and the
// messageHandler property that receives the viewer's messages.
#include "NS_PDFXScript.h"

#include "ConvertUTF.h"
#include "TC.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// Lets page script reach the plug-in through NPAPI: the class tables route the browser's calls to
// functions that find the instance record through the object's npp and refuse when there is none.
// A postMessage call copies its argument's strings to UTF-16 and puts them on the instance's
// queue, while messageHandler keeps a retained object in the record for the viewer's messages.
// Reading the argument can run page script, so that path holds an InstanceCallGuard and tests for
// teardown after each read. A new object answers nothing until GetScriptableValue has set its npp.
TavolinNPObject* mInstance = nullptr;

namespace {

const char kPostMessage[] = "postMessage";
const char kFocus[] = "focus";
const char kMessageHandler[] = "messageHandler";
const unsigned short kEmptyString[] = {0};

// The most strings a message can have: the queue's budget counts 12 bytes
// for a message and at least 6 for each string.
constexpr int32_t kMostPostedStrings = (kQueueByteBudget - 12) / 6;

// The UTF-8 name of an identifier, freed as the browser allocated it.
class IdentifierName {
public:
    // An integer identifier has no UTF-8 name, so text_ can be null; Is then matches nothing and
    // Text gives the log an empty string.
    explicit IdentifierName(NPIdentifier id) : text_(NPN_UTF8FromIdentifier(id)) {}
    ~IdentifierName()
    {
        if (text_)
            NPN_MemFree(text_);
    }
    IdentifierName(const IdentifierName&) = delete;
    IdentifierName& operator=(const IdentifierName&) = delete;

    bool Is(const char* name) const { return text_ && strcmp(text_, name) == 0; }
    const char* Text() const { return text_ ? text_ : ""; }

private:
    NPUTF8* text_;
};

// A property value, released when it goes.
class PropertyValue {
public:
    // Void from the start, so that the destructor has a valid variant to release even when the
    // browser's read failed and filled nothing in.
    PropertyValue() { VOID_TO_NPVARIANT(value_); }
    ~PropertyValue() { NPN_ReleaseVariantValue(&value_); }
    PropertyValue(const PropertyValue&) = delete;
    PropertyValue& operator=(const PropertyValue&) = delete;

    // Releases nothing before the browser overwrites the value, so one PropertyValue serves one
    // read; Read therefore declares a new one for each element.
    NPVariant* Out() { return &value_; }
    const NPVariant& Get() const { return value_; }

private:
    NPVariant value_;
};

TavolinNPObject* PageObject(NPObject* object)
{
    // The cast holds only while header is the first member of TavolinNPObject.
    return reinterpret_cast<TavolinNPObject*>(object);
}

// The instance record behind a page object; null once the instance has gone.
_t_PDFXInstanceClientData* RecordOf(NPObject* object)
{
    if (!object)
        return nullptr;
    NPP npp = PageObject(object)->npp;
    return npp ? static_cast<_t_PDFXInstanceClientData*>(npp->pdata) : nullptr;
}

// A string element as NUL-terminated UTF-16; invalid sequences are dropped.
std::unique_ptr<unsigned short[]> ToUTF16(const NPString& text)
{
    const size_t bytes = text.UTF8Characters ? text.UTF8Length : 0;
    // Never more units than bytes, and the terminator.
    std::unique_ptr<unsigned short[]> buffer(new unsigned short[bytes + 1]);
    buffer[0] = 0;
    if (bytes == 0)
        return buffer;
    const auto* source = reinterpret_cast<const unsigned char*>(text.UTF8Characters);
    unsigned short* target = buffer.get();
    unsigned length = 0;
    // Four UTF-8 bytes give at most two units, so the buffer of bytes + 1 is large enough. A
    // failed conversion empties the whole string rather than passing on a part of it, and the
    // element keeps its place in the message.
    if (!ConvertUTF8toUTF16(&source, source + bytes, &target, target + bytes + 1, &length))
        buffer[0] = 0;
    return buffer;
}

// The strings of postMessage's argument, in the order of its indexes.
class PostedStrings {
public:
    // False when the call fails: "length" not readable, negative or more
    // than a message can hold, or the instance went while its elements were
    // read.
    bool Read(_t_PDFXInstanceClientData* rec, NPP npp, NPObject* array);

    // The pointers are good only as long as this object lives, so it must outlast the queue call
    // that reads them.
    const unsigned short* const* Table() const { return table_.empty() ? nullptr : table_.data(); }
    unsigned Count() const { return static_cast<unsigned>(table_.size()); }

private:
    // Each string has its own heap block, so the pointers in table_ stay valid when this vector
    // grows. Entries that use kEmptyString have no block here.
    std::vector<std::unique_ptr<unsigned short[]>> owned_;
    std::vector<const unsigned short*> table_;
};

bool PostedStrings::Read(_t_PDFXInstanceClientData* rec, NPP npp, NPObject* array)
{
    // Stays 0 when "length" can be read but is not an int32; the message then goes out with no
    // strings.
    int32_t count = 0;
    {
        PropertyValue length;
        if (!NPN_GetProperty(npp, array, NPN_GetStringIdentifier("length"), length.Out()))
            return false;
        if (NPVARIANT_IS_INT32(length.Get()))
            count = NPVARIANT_TO_INT32(length.Get());
    }
    // Reading "length" may have run a getter that tore the instance down. The range test must come
    // before the resize below, where a negative count would turn into a huge size_t.
    if (TeardownPending(rec) || count < 0 || count > kMostPostedStrings)
        return false;

    // One element at a time; from a failed read on, entries are empty.
    for (int32_t i = 0; i < count; ++i) {
        char key[24];
        // Elements are fetched by decimal name, so i = 12 asks for "12". A 64-bit long needs at
        // most 21 bytes with sign and NUL.
        snprintf(key, sizeof key, "%ld", static_cast<long>(i));
        PropertyValue element;
        bool read = NPN_GetProperty(npp, array, NPN_GetStringIdentifier(key), element.Out());
        if (TeardownPending(rec))
            return false;
        // A value that is no string ends the reading. For ["a", 5, "b"] the loop stops at index 1
        // and the resize fills up the rest, so the message is "a" and two empty strings.
        if (read && !NPVARIANT_IS_STRING(element.Get()))
            break;
        // A read that fails costs only its own entry; the next index is still tried.
        if (!read) {
            table_.push_back(kEmptyString);
            continue;
        }
        owned_.push_back(ToUTF16(NPVARIANT_TO_STRING(element.Get())));
        table_.push_back(owned_.back().get());
    }
    table_.resize(static_cast<size_t>(count), kEmptyString);
    return true;
}

bool PostMessage(_t_PDFXInstanceClientData* rec, NPP npp, NPObject* array)
{
    // A teardown that the page's script or the viewer starts meanwhile waits
    // for the end of the call.
    InstanceCallGuard guard(rec);
    // Declared after the guard and so destroyed before it, as the guard's end may run a teardown
    // that was waiting.
    PostedStrings strings;
    if (!strings.Read(rec, npp, array))
        return false;
    UnixDebugWriteToFile("XXX:TavolinInvoke: Actually Posting to Remote side.");
    MessageSendResultType result = AsyncStringMessageQueue_PostMessageToRemoteSide(
        rec->msgQueue, strings.Table(), strings.Count());
    return result == MESSAGE_SEND_OK;
}

}  // namespace

NPObject* TavolinNPObjectAllocate(NPP /*npp*/, NPClass* /*aClass*/)
{
    auto* object = static_cast<TavolinNPObject*>(malloc(sizeof(TavolinNPObject)));
    if (!object)
        return nullptr;
    // malloc clears nothing. NPN_CreateObject fills in the class and the first reference after
    // this returns, and the null npp makes RecordOf give null until the instance is set.
    object->header._class = nullptr;
    object->header.referenceCount = 0;
    object->npp = nullptr;
    return &object->header;
}

void TavolinNPObjectDeallocate(NPObject* object)
{
    if (!object)
        return;
    // Only the object that mInstance points to clears it; freeing an older page object leaves the
    // pointer to a newer one alone.
    if (mInstance == PageObject(object))
        mInstance = nullptr;
    free(PageObject(object));
}

// The object holds no references of its own, since the handler belongs to the instance record, so
// there is nothing to drop.
void TavolinInvalidate(NPObject* /*object*/) {}

bool TavolinHasMethod(NPObject* object, NPIdentifier name)
{
    if (!RecordOf(object))
        return false;
    IdentifierName method(name);
    return method.Is(kPostMessage) || method.Is(kFocus);
}

bool TavolinInvoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                   NPVariant* /*result*/)
{
    IdentifierName method(name);
    UnixDebugWriteToFile("XXX:TavolinInvoke: Invoking %s", method.Text());
    _t_PDFXInstanceClientData* rec = RecordOf(object);
    // focus is announced by TavolinHasMethod, but calling it fails here.
    if (!rec || method.Is(kFocus) || !method.Is(kPostMessage))
        return false;
    if (argCount != 1 || !args || !NPVARIANT_IS_OBJECT(args[0]) || !NPVARIANT_TO_OBJECT(args[0]))
        return false;
    if (!rec->msgQueue)
        return false;
    // The strings and vectors can throw when memory runs out, and no exception may pass into the
    // browser that called this entry.
    try {
        return PostMessage(rec, PageObject(object)->npp, NPVARIANT_TO_OBJECT(args[0]));
    } catch (...) {
        return false;
    }
}

bool TavolinInvokeDefault(NPObject* /*object*/, const NPVariant* /*args*/, uint32_t /*argCount*/,
                          NPVariant* /*result*/)
{
    return false;
}

bool TavolinHasProperty(NPObject* object, NPIdentifier name)
{
    IdentifierName property(name);
    UnixDebugWriteToFile("XXX: TavolinHasProperty %s", property.Text());
    return RecordOf(object) && property.Is(kMessageHandler);
}

bool TavolinGetProperty(NPObject* object, NPIdentifier name, NPVariant* result)
{
    UnixDebugWriteToFile("XXX:Inside TavolinGetProperty");
    _t_PDFXInstanceClientData* rec = RecordOf(object);
    if (!rec || !result || !IdentifierName(name).Is(kMessageHandler))
        return false;
    // With no handler set the read still succeeds and gives null.
    if (NPObject* handler = rec->msgHandlerCache) {
        NPN_RetainObject(handler);  // the caller's reference
        OBJECT_TO_NPVARIANT(handler, *result);
    } else {
        NULL_TO_NPVARIANT(*result);
    }
    return true;
}

bool TavolinSetProperty(NPObject* object, NPIdentifier name, const NPVariant* value)
{
    UnixDebugWriteToFile("XXX:Inside TavolinSetProperty");
    _t_PDFXInstanceClientData* rec = RecordOf(object);
    if (!rec || !IdentifierName(name).Is(kMessageHandler))
        return false;
    // Only an object is taken. Assigning null or a number fails and leaves the former handler in
    // place.
    if (!value || !NPVARIANT_IS_OBJECT(*value) || !NPVARIANT_TO_OBJECT(*value))
        return false;
    NPObject* handler = NPVARIANT_TO_OBJECT(*value);
    // The new handler is retained before the former is released, so setting the same object again
    // never drops its last reference. The record already points to the new one when the release
    // may free the old.
    NPN_RetainObject(handler);
    NPObject* former = rec->msgHandlerCache;
    rec->msgHandlerCache = handler;
    if (former)
        NPN_ReleaseObject(former);
    UnixDebugWriteToFile("XXX:Inside TavolinSetProperty:setup the msgHandlerCache");
    return true;
}

bool TavolinRemoveProperty(NPObject* /*object*/, NPIdentifier /*name*/)
{
    return false;
}

bool ReferenceHasMethod(NPObject* /*object*/, NPIdentifier name)
{
    return IdentifierName(name).Is("release");
}

bool ReferenceInvoke(NPObject* /*object*/, NPIdentifier /*name*/, const NPVariant* /*args*/,
                     uint32_t /*argCount*/, NPVariant* /*result*/)
{
    return true;
}

// Positional, so the order must follow NPClass. The members after the last entry are zero, which
// leaves the class without enumeration or construction.
NPClass gs_ScriptableClass = {
    NP_CLASS_STRUCT_VERSION, TavolinNPObjectAllocate, TavolinNPObjectDeallocate,
    TavolinInvalidate,       TavolinHasMethod,        TavolinInvoke,
    TavolinInvokeDefault,    TavolinHasProperty,      TavolinGetProperty,
    TavolinSetProperty,      TavolinRemoveProperty,
};

NPClass gs_ReferenceClass = {
    NP_CLASS_STRUCT_VERSION, TavolinNPObjectAllocate, TavolinNPObjectDeallocate,
    TavolinInvalidate,       ReferenceHasMethod,      ReferenceInvoke,
    TavolinInvokeDefault,    TavolinHasProperty,      TavolinGetProperty,
    TavolinSetProperty,      TavolinRemoveProperty,
};

void FireEvent(NPP npp, const char* eventName)
{
    if (!npp || !eventName)
        return;
    NPObject* element = nullptr;
    if (NPN_GetValue(npp, NPNVPluginElementNPObject, &element) != NPERR_NO_ERROR || !element)
        return;
    NPIdentifier id = NPN_GetStringIdentifier(eventName);
    if (NPN_HasProperty(npp, element, id)) {
        // Holds the function during the call, so a script that replaces it on the element does not
        // free it while it runs.
        PropertyValue handler;
        if (NPN_GetProperty(npp, element, id, handler.Out()) &&
            NPVARIANT_IS_OBJECT(handler.Get()) && NPVARIANT_TO_OBJECT(handler.Get())) {
            NPVariant result;
            VOID_TO_NPVARIANT(result);
            if (NPN_InvokeDefault(npp, NPVARIANT_TO_OBJECT(handler.Get()), nullptr, 0, &result))
                NPN_ReleaseVariantValue(&result);
        }
    }
    // NPN_GetValue returned the element with a reference for the caller, which ends here whether
    // or not a function was called.
    NPN_ReleaseObject(element);
}

NPError GetScriptableValue(NPP instance, void* value)
{
    UnixDebugWriteToFile("XXX:NPP_GetValue is called llokign for NPPVpluginScriptableNPObject");
    // Each call makes another object, but all objects of one instance share its record and
    // therefore its messageHandler.
    NPObject* object = NPN_CreateObject(instance, &gs_ScriptableClass);
    if (object) {
        PageObject(object)->npp = instance;
        mInstance = PageObject(object);
    }
    UnixDebugWriteToFile("XXX:NPP_GetValue is called returning %lx", TracePtr(object));
    *static_cast<NPObject**>(value) = object;
    return object ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
}
