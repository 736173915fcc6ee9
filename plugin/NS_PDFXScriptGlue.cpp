// The plug-in's side of an instance's script message queue: its callbacks,
// the X Toolkit timer that gives it cycles, and the delivery of the viewer's
// messages and errors to the page's messageHandler.
#include "NS_PDFXScript.h"

#include "ConvertUTF.h"
#include "NSConvrt.h"
#include "TC.h"

#include <cstdint>
#include <cstring>

namespace {

// Connects an instance's message queue to the Xt event loop, the viewer and the page. When the
// queue asks for cycles a one-shot timeout is armed, and UnixTimerProc runs the queue and arms the
// next one while cycles are still wanted; cycleTimer and cycleRunning in the record carry that
// state. The queue hands outgoing strings to the viewer through the send callbacks, and incoming
// ones to the dispatch callbacks, which build script arrays and call onMessage or onError on the
// stored handler. Script can end the instance or replace the handler, so dispatch checks both
// again just before that call.
const unsigned long kFirstCycleMs = 10;
const unsigned long kNextCycleMs = 100;

// Marks cycles as wanted while no timeout is registered (set while a cycle
// runs; the timeout is armed when the cycle ends).
const XtIntervalId kCyclesWantedInCycle = ~static_cast<XtIntervalId>(0);

}  // namespace

// Positional, so the order must follow the struct's members. The two notify functions have the
// same signature, and swapping them would still compile.
const _MessageQueueCallbacks s_MsgQueueCallbacks = {
    queueNotifyCyclesNeeded, queueNotifyCyclesNotNeeded, queueSendMessage,
    queueSendErrorMessage,   queueDispatchMessage,       queueDispatchErrorMessage,
};

// The timer runs on the application context of the plug-in's widget; an
// instance without one uses the browser's application context.
XtAppContext InstanceAppContext(_t_PDFXInstanceClientData* rec)
{
    if (rec->pluginWidget)
        return XtWidgetToApplicationContext(rec->pluginWidget);
    XtAppContext context = nullptr;
    if (rec->npp && NPN_GetValue(rec->npp, NPNVxtAppContext, &context) == NPERR_NO_ERROR &&
        context)
        return context;
    // The last choice. When this is missing too the result is null, and the callers arm no
    // timeout.
    if (resWidget)
        return XtWidgetToApplicationContext(resWidget);
    return nullptr;
}

uint16_t UnixStartCyclesToQueue(_t_PDFXInstanceClientData* rec, long wanted)
{
    if (!wanted)
        return 0;
    // Either a registered timeout or the mark means that cycles are coming; adding another would
    // leave two timeouts running for one record.
    if (rec->cycleTimer)
        return 1;
    // Reached only when the queue gave up its cycles earlier in this same cycle, since otherwise
    // cycleTimer still holds the fired id. Example: id 7 fires, a stop sets 0, a new request sets
    // the mark, and UnixTimerProc arms one timeout at the end. Arming here as well would give two.
    if (rec->cycleRunning) {
        rec->cycleTimer = kCyclesWantedInCycle;
        return 1;
    }
    XtAppContext context = InstanceAppContext(rec);
    if (!context)
        return 0;
    // Xt timeouts fire once, so UnixTimerProc has to arm each further one itself. The timeout
    // carries the bare record pointer and must be removed before the record is freed.
    rec->cycleTimer = XtAppAddTimeOut(context, kFirstCycleMs, UnixTimerProc, rec);
    return rec->cycleTimer ? 1 : 0;
}

uint16_t UnixStopCyclesToQueue(_t_PDFXInstanceClientData* rec)
{
    // Returns 1 only when there was something to cancel, so a second stop in a row gives 0.
    if (!rec->cycleTimer)
        return 0;
    // Inside the cycle the timeout has fired already and is not registered.
    if (!rec->cycleRunning && rec->cycleTimer != kCyclesWantedInCycle)
        XtRemoveTimeOut(rec->cycleTimer);
    // During a cycle this zero is what tells UnixTimerProc not to arm the next timeout.
    rec->cycleTimer = 0;
    return 1;
}

void UnixTimerProc(XtPointer client, XtIntervalId* /*id*/)
{
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(client);
    if (!rec)
        return;
    UnixDebugWriteToFile("XXX:Giving Cycles to AsyncStringMessageQueue");
    if (TeardownPending(rec)) {
        // Fired while a teardown waits for a running queue call: no cycle,
        // and nothing is armed again.
        rec->cycleTimer = 0;
        return;
    }
    {
        // Keeps the record and its queue alive through the callbacks that the cycle makes. The
        // guard's end may free both, so nothing after this block may touch rec.
        InstanceCallGuard guard(rec);
        // Set around the queue call so that start and stop requests made from inside it change
        // only cycleTimer and leave Xt alone.
        rec->cycleRunning = 1;
        AsyncStringMessageQueue_Cycles(rec->msgQueue);
        rec->cycleRunning = 0;
        if (!TeardownPending(rec)) {
            // Not zero means cycles are still wanted: it is either the fired id that no one
            // cleared or the mark from UnixStartCyclesToQueue. Both are replaced by the new id.
            if (rec->cycleTimer) {
                XtAppContext context = InstanceAppContext(rec);
                // Without a context this becomes 0, so a later request from the queue can try to
                // arm a timeout afresh.
                rec->cycleTimer =
                    context ? XtAppAddTimeOut(context, kNextCycleMs, UnixTimerProc, rec) : 0;
            }
            return;
        }
        // Torn down during the cycle: the fired timeout is gone, and the
        // guard frees the queue and the record when it ends.
        rec->cycleTimer = 0;
    }
}

MessageQueueBool queueNotifyCyclesNeeded(_t_AsyncStringMessageQueue* /*queue*/, void* client)
{
    UnixDebugWriteToFile("queueNotifyCyclesNeeded: asking for cycles");
    return UnixStartCyclesToQueue(static_cast<_t_PDFXInstanceClientData*>(client), 1) ? 1 : 0;
}

MessageQueueBool queueNotifyCyclesNotNeeded(_t_AsyncStringMessageQueue* /*queue*/, void* client)
{
    UnixDebugWriteToFile("queueNotifyCyclesNotNeeded: Deregestering for cycles");
    return UnixStopCyclesToQueue(static_cast<_t_PDFXInstanceClientData*>(client));
}

MessageQueueBool queueSendMessage(_t_AsyncStringMessageQueue* /*queue*/, void* client,
                          const unsigned short* const* strings, unsigned int count,
                          MessageSendResultType* result)
{
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(client);
    // Returning 0 means that the viewer gave no answer, and *result is then left as it was. With
    // 1, *result holds the viewer's own verdict, which need not be success.
    if (TeardownPending(rec))
        return 0;
    _t_PDFXPostMessageInfo info;
    info.count = count;
    // The cast only fits the struct's member type. The strings are not copied here and still
    // belong to the caller.
    info.strings = const_cast<unsigned short**>(strings);
    unsigned long viewerResult = 0;
    if (PDFXInstancePostMessage(rec->pdfxInstance, &info, &viewerResult) != 0)
        return 0;
    *result = static_cast<MessageSendResultType>(viewerResult);
    return 1;
}

MessageQueueBool queueSendErrorMessage(_t_AsyncStringMessageQueue* /*queue*/, void* client,
                               unsigned long code, const unsigned short* const* strings,
                               unsigned int count, MessageSendResultType* result)
{
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(client);
    if (TeardownPending(rec))
        return 0;
    _t_PDFXPostErrorInfo info;
    // The viewer's struct takes 32 bits, so where long has 64 bits the upper half of the code is
    // dropped.
    info.code = static_cast<uint32_t>(code);
    info.count = count;
    info.strings = const_cast<unsigned short**>(strings);
    unsigned long viewerResult = 0;
    if (PDFXInstancePostError(rec->pdfxInstance, &info, &viewerResult) != 0)
        return 0;
    *result = static_cast<MessageSendResultType>(viewerResult);
    return 1;
}


namespace {

// One reference to a script object, released when it goes.
class ScriptObject {
public:
    ScriptObject() = default;
    ~ScriptObject()
    {
        if (object_)
            NPN_ReleaseObject(object_);
    }
    ScriptObject(const ScriptObject&) = delete;
    ScriptObject& operator=(const ScriptObject&) = delete;

    // Takes a reference that the caller already holds.
    void Adopt(NPObject* object) { object_ = object; }
    // Meant for an empty ScriptObject: a reference already held would be overwritten without being
    // released.
    NPObject** Out() { return &object_; }
    NPObject* Get() const { return object_; }

private:
    NPObject* object_ = nullptr;
};

NPIdentifier Id(const char* name)
{
    return NPN_GetStringIdentifier(name);
}

bool SetStringProperty(NPP npp, NPObject* object, const char* name, const char* text)
{
    NPVariant value;
    // The variant only points to text, which must stay valid until NPN_SetProperty returns and is
    // not released here.
    STRINGN_TO_NPVARIANT(text, static_cast<uint32_t>(strlen(text)), value);
    return NPN_SetProperty(npp, object, Id(name), &value);
}

// Calls a method of the page's handler. The handler is held for the call, so
// that a script that replaces messageHandler inside it does not free it.
bool CallHandler(NPP npp, NPObject* handler, const char* method, const NPVariant* args,
                 uint32_t count)
{
    // Adopt adds no reference, so this retain is the one that held gives back on either way out.
    NPN_RetainObject(handler);
    ScriptObject held;
    held.Adopt(handler);
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    // A failed call leaves no result to release, so only the path below releases it.
    if (!NPN_Invoke(npp, handler, Id(method), args, count, &result))
        return false;
    NPN_ReleaseVariantValue(&result);
    return true;
}

}  // namespace

uint16_t makeJScriptObject(_t_PDFXInstanceClientData* rec, const char* script, NPObject** out)
{
    if (!rec->msgHandlerCache)
        return 0;
    NPString text;
    text.UTF8Characters = script;
    text.UTF8Length = static_cast<uint32_t>(strlen(script));
    NPVariant value;
    VOID_TO_NPVARIANT(value);
    if (!NPN_Evaluate(rec->npp, rec->msgHandlerCache, &text, &value))
        return 0;
    // A value that is not an object is no object built, nor is anything
    // built for an instance that the script tore down.
    const bool made =
        !TeardownPending(rec) && NPVARIANT_IS_OBJECT(value) && NPVARIANT_TO_OBJECT(value);
    if (made) {
        *out = NPVARIANT_TO_OBJECT(value);
        NPN_RetainObject(*out);
    }
    NPN_ReleaseVariantValue(&value);
    return made ? 1 : 0;
}

uint16_t makeJScriptStringArray(_t_PDFXInstanceClientData* rec,
                                const unsigned short* const* strings, unsigned count,
                                NPObject** out)
{
    if (!makeJScriptObject(rec, "new Array;", out))
        return 0;
    NPIdentifier push = Id("push");
    // Each push may run page script, which may tear the instance down.
    for (unsigned i = 0; i < count && !TeardownPending(rec); ++i) {
        const unsigned short* string = strings ? strings[i] : nullptr;
        const size_t bytes = utf16bytelen(string);
        const size_t room = bytes * 2 + 20;  // 3 UTF-8 bytes at most per unit, and the NUL
        if (room > UINT32_MAX)
            break;
        auto* buffer = static_cast<unsigned char*>(NPN_MemAlloc(static_cast<uint32_t>(room)));
        if (!buffer)
            break;
        unsigned length = 0;
        buffer[0] = 0;
        if (bytes) {
            const unsigned short* source = string;
            unsigned char* target = buffer;
            if (!ConvertUTF16toUTF8(&source, string + bytes / 2, &target, buffer + room, &length))
                length = 0;
        }
        NPVariant arg;
        STRINGN_TO_NPVARIANT(reinterpret_cast<const NPUTF8*>(buffer), length, arg);
        NPVariant result;
        VOID_TO_NPVARIANT(result);
        const bool pushed = NPN_Invoke(rec->npp, *out, push, &arg, 1, &result);
        if (pushed)
            NPN_ReleaseVariantValue(&result);
        NPN_MemFree(buffer);
        if (!pushed)
            break;
    }
    return 1;
}

int StringIDFromScriptErrorCode(short code)
{
    switch (code) {
    case 1:
        return kMsgScriptErrorDocNotDisclosed;
    case 2:
        return kMsgScriptErrorDocRefusedDisclosure;
    case 3:
        return kMsgScriptErrorSecurity;
    default:
        return kMsgScriptErrorGeneral;
    }
}

MessageDispatchResultType queueDispatchMessage(_t_AsyncStringMessageQueue* /*queue*/, void* client,
                                               const unsigned short* const* strings,
                                               unsigned int count, unsigned long* errorCode)
{
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(client);
    UnixDebugWriteToFile("XXX: In queue dispatch message");
    if (TeardownPending(rec) || !rec->msgHandlerCache)
        return MESSAGE_DISPATCH_RETRY;
    try {
        NPObject* handler = rec->msgHandlerCache;
        NPP npp = rec->npp;
        UnixDebugWriteToFile("XXX: Trying to inoke JS in Netscape");
        if (!NPN_HasProperty(npp, handler, Id("onMessage")) || TeardownPending(rec))
            return MESSAGE_DISPATCH_RETRY;
        UnixDebugWriteToFile("XXX: Preparing JS Array");
        ScriptObject array;
        if (!makeJScriptStringArray(rec, strings, count, array.Out()))
            return MESSAGE_DISPATCH_RETRY;
        if (TeardownPending(rec) || rec->msgHandlerCache != handler)
            return MESSAGE_DISPATCH_RETRY;
        UnixDebugWriteToFile("XXX:Invoking Netscape JavaScript");
        NPVariant args[2];
        OBJECT_TO_NPVARIANT(array.Get(), args[0]);
        OBJECT_TO_NPVARIANT(handler, args[1]);
        if (!CallHandler(npp, handler, "onMessage", args, 2))
            return MESSAGE_DISPATCH_ERROR;
        return MESSAGE_DISPATCH_OK;
    } catch (...) {
        if (errorCode)
            *errorCode = 0;
        return MESSAGE_DISPATCH_ERROR;
    }
}

// Always true: an error is offered once, whether or not it reached the page.
MessageQueueBool queueDispatchErrorMessage(_t_AsyncStringMessageQueue* /*queue*/, void* client,
                                           unsigned long code,
                                           const unsigned short* const* strings,
                                           unsigned int count)
{
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(client);
    if (TeardownPending(rec) || !rec->msgHandlerCache)
        return 1;
    try {
        NPObject* handler = rec->msgHandlerCache;
        NPP npp = rec->npp;
        // Every call below may run page script, which may tear the instance
        // down: the browser instance is not used again once it has gone.
        if (!NPN_HasProperty(npp, handler, Id("onError")) || TeardownPending(rec))
            return 1;
        ScriptObject array;
        ScriptObject error;
        if (!makeJScriptStringArray(rec, strings, count, array.Out()) || TeardownPending(rec))
            return 1;
        if (!makeJScriptObject(rec, "new Error;", error.Out()) || TeardownPending(rec))
            return 1;
        // Only the low 16 bits of the code count.
        const short shortCode = static_cast<short>(code & 0xFFFF);
        if (!SetStringProperty(npp, error.Get(), "name",
                               PDFXErrorStringFromScriptMessageErrorCode(shortCode)) ||
            TeardownPending(rec))
            return 1;
        char message[255];
        mdGetString(StringIDFromScriptErrorCode(shortCode), message, sizeof message);
        UnixDebugWriteToFile("XXX:queueDispatchErrorMessage:Dispatching error code %s", message);
        if (!SetStringProperty(npp, error.Get(), "message", message))
            return 1;
        if (TeardownPending(rec) || rec->msgHandlerCache != handler)
            return 1;
        NPVariant args[3];
        OBJECT_TO_NPVARIANT(error.Get(), args[0]);
        OBJECT_TO_NPVARIANT(array.Get(), args[1]);
        OBJECT_TO_NPVARIANT(handler, args[2]);
        CallHandler(npp, handler, "onError", args, 3);
    } catch (...) {
    }
    return 1;
}
