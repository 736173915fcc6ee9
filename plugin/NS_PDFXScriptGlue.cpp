// The plug-in's side of an instance's script message queue: its callbacks
// and the X Toolkit timer that gives it cycles.
#include "NS_PDFX.h"
#include "TC.h"

namespace {

const unsigned long kFirstCycleMs = 10;
const unsigned long kNextCycleMs = 100;

// Marks cycles as wanted while no timeout is registered (set while a cycle
// runs; the timeout is armed when the cycle ends).
const XtIntervalId kCyclesWantedInCycle = ~static_cast<XtIntervalId>(0);

}  // namespace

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
    if (resWidget)
        return XtWidgetToApplicationContext(resWidget);
    return nullptr;
}

uint16_t UnixStartCyclesToQueue(_t_PDFXInstanceClientData* rec, long wanted)
{
    if (!wanted)
        return 0;
    if (rec->cycleTimer)
        return 1;
    if (rec->cycleRunning) {
        rec->cycleTimer = kCyclesWantedInCycle;
        return 1;
    }
    XtAppContext context = InstanceAppContext(rec);
    if (!context)
        return 0;
    rec->cycleTimer = XtAppAddTimeOut(context, kFirstCycleMs, UnixTimerProc, rec);
    return rec->cycleTimer ? 1 : 0;
}

uint16_t UnixStopCyclesToQueue(_t_PDFXInstanceClientData* rec)
{
    if (!rec->cycleTimer)
        return 0;
    // Inside the cycle the timeout has fired already and is not registered.
    if (!rec->cycleRunning && rec->cycleTimer != kCyclesWantedInCycle)
        XtRemoveTimeOut(rec->cycleTimer);
    rec->cycleTimer = 0;
    return 1;
}

void UnixTimerProc(XtPointer client, XtIntervalId* /*id*/)
{
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(client);
    if (!rec)
        return;
    UnixDebugWriteToFile("XXX:Giving Cycles to AsyncStringMessageQueue");
    {
        QueueCallGuard guard(rec);
        rec->cycleRunning = 1;
        AsyncStringMessageQueue_Cycles(rec->msgQueue);
        rec->cycleRunning = 0;
        if (!TeardownPending(rec)) {
            if (rec->cycleTimer) {
                XtAppContext context = InstanceAppContext(rec);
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
    if (TeardownPending(rec))
        return 0;
    _t_PDFXPostMessageInfo info;
    info.count = count;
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
    info.code = static_cast<uint32_t>(code);
    info.count = count;
    info.strings = const_cast<unsigned short**>(strings);
    unsigned long viewerResult = 0;
    if (PDFXInstancePostError(rec->pdfxInstance, &info, &viewerResult) != 0)
        return 0;
    *result = static_cast<MessageSendResultType>(viewerResult);
    return 1;
}

// Delivery to the page's messageHandler is added with the scripting object;
// until then every message is kept for a later cycle.
MessageDispatchResultType queueDispatchMessage(_t_AsyncStringMessageQueue* /*queue*/,
                                               void* /*client*/,
                                               const unsigned short* const* /*strings*/,
                                               unsigned int /*count*/, unsigned long* /*errorCode*/)
{
    return MESSAGE_DISPATCH_RETRY;
}

// As above: errors wait for the scripting object's delivery.
MessageQueueBool queueDispatchErrorMessage(_t_AsyncStringMessageQueue* /*queue*/, void* /*client*/,
                                   unsigned long /*code*/,
                                   const unsigned short* const* /*strings*/, unsigned int /*count*/)
{
    return 0;
}
