// PDFX context and instances: start and end of the layer, one connection per
// instance, and the plug-in's side of a close.
#include "PDFXPrivate.h"

#include "NSConvrt.h"
#include "TC.h"

#include <cstring>

namespace {

// First argument of "NEW ": the protocol revision, then zeros.
constexpr uint32_t kNewRevision = 0x00010002;
constexpr uint32_t kNewNameSize = 72;

// Sends a one-way message of one empty part; a message TCSend refused is
// released here.
void SendEmpty(_t_TCConnection* conn, const char* name)
{
    _t_TCMessage* msg = nullptr;
    if (TCNewMessage(&msg, conn, TCFourCC(name), 0, nullptr, 0) != 0)
        return;
    if (TCSend(msg, 0) == kPDFXErrUnusable)
        TCFreeMessage(msg);
}

void EndContext(_t_PDFXContext* context)
{
    if (context->tcContext)
        TCTerm(context->tcContext);
    context->callbacks.free(context);
}

}  // namespace

uint32_t PDFXVersion()
{
    return kPDFXVersion;
}

int32_t PDFXInit(_t_PDFXContext** outContext, const _t_PDFXCallBacks* callbacks,
                 _t_PDFXPlatformData* platData)
{
    if (!outContext)
        return kPDFXErrBadArgument;
    *outContext = nullptr;
    if (!callbacks)
        return kPDFXErrBadArgument;
    // The allocator pair is read only when the table's size covers it.
    const uint32_t size = callbacks->size;
    if (size <= offsetof(_t_PDFXCallBacks, alloc) || !callbacks->alloc ||
        size <= offsetof(_t_PDFXCallBacks, free) || !callbacks->free)
        return kPDFXErrBadArgument;
    PDFXAllocProc alloc = callbacks->alloc;
    PDFXFreeProc release = callbacks->free;

    auto* context = static_cast<_t_PDFXContext*>(alloc(sizeof(_t_PDFXContext)));
    if (!context)
        return kPDFXErrBadArgument;
    memset(context, 0, sizeof *context);
    if (size != sizeof(_t_PDFXCallBacks)) {
        release(context);
        return kPDFXErrCallbackTableSize;
    }
    context->callbacks = *callbacks;

    int32_t status = TCInit(nullptr, nullptr, platData, &context->tcContext, alloc, release);
    if (status != kPDFXOK && status != kPDFXErrViewerNotStarted) {
        release(context);
        return status;
    }
    context->tcCallbacks.recv = IncomingMessage;
    context->tcCallbacks.recvSend = IncomingSyncMessage;
    context->tcCallbacks.closed = ConnectionClosed;
    *outContext = context;
    return status;
}

void PDFXTerm(_t_PDFXContext* context)
{
    if (!context || context->terminating)
        return;
    context->terminating = 1;
    // An instance whose dispatch is on the stack stays listed, marked, and
    // goes when that returns; the others go now.
    for (;;) {
        _t_PDFXInstance* instance = context->instances;
        while (instance && instance->destroyPending)
            instance = instance->next;
        if (!instance)
            break;
        instance->isClosed = 1;
        if (instance->callbacks.shimClose)
            instance->callbacks.shimClose(instance->clientData, 2);
        instance->clientData = nullptr;
        if (instance->busy) {
            instance->destroyPending = 1;
            continue;
        }
        UnixDebugWriteToFile("PDFXTerm : Calling ConfirmClose");
        ConfirmClose(instance);
        // The records of its streams go with it; no callback runs for them.
        DestroyAllStreams(instance);
        PDFXFreeInstance(instance);
    }
    context->terminating = 2;
    if (!context->instances)
        EndContext(context);
}

int32_t PDFXInstanceCreate(_t_PDFXContext* context, _t_PDFXInstanceClientData* clientData,
                           _t_PDFXInstance** outInstance)
{
    if (!outInstance)
        return kPDFXErrBadArgument;
    *outInstance = nullptr;
    if (!context)
        return kPDFXErrBadArgument;

    auto* instance =
        static_cast<_t_PDFXInstance*>(context->callbacks.alloc(sizeof(_t_PDFXInstance)));
    if (!instance)
        return kPDFXErrNoMemory;
    memset(instance, 0, sizeof *instance);
    instance->callbacks = context->callbacks;
    instance->clientData = clientData;

    // TCOpen copies the record, so each connection calls back with its instance.
    context->tcCallbacks.userData = instance;
    int32_t status = TCOpen(context->tcContext, &context->tcCallbacks, &instance->conn);
    if (status != kPDFXOK) {
        instance->callbacks.free(instance);
        return status;
    }

    unsigned char name[kNewNameSize] = {};
    memcpy(name, &kNewRevision, sizeof kNewRevision);
    _t_TCMessage* msg = nullptr;
    status = TCNewMessage(&msg, instance->conn, TCFourCC("NEW "), 0, name, sizeof name);
    if (status == kPDFXOK) {
        status = TCSend(msg, 0);
        if (status == kPDFXErrUnusable)
            TCFreeMessage(msg);
    }
    if (status != kPDFXOK) {
        TCClose(instance->conn);
        instance->callbacks.free(instance);
        return status;
    }

    *outInstance = instance;
    instance->ctx = context;
    AddToList(&context->instances, instance);
    return kPDFXOK;
}

void ConfirmClose(_t_PDFXInstance* instance)
{
    if (!instance || !instance->ctx || instance->busy)
        return;
    UnixDebugWriteToFile("ConfirmClose : Entering");
    instance->closeConfirmed = 0;
    instance->isClosed = 1;
    instance->callbacks.shimClose = nullptr;
    // A connection lost already has nothing left to close.
    if (instance->conn) {
        UnixDebugWriteToFile("ConfirmClose : Sending message");
        SendEmpty(instance->conn, "CLSG");
        UnixDebugWriteToFile("ConfirmClose : Calling TCClose");
        TCClose(instance->conn);
    }
    instance->closeConfirmed = 1;
    instance->conn = nullptr;
}

void PDFXFreeInstance(_t_PDFXInstance* instance)
{
    _t_PDFXContext* context = instance->ctx;
    if (context)
        RemoveFromList(&context->instances, instance);
    PDFXFreeProc release = instance->callbacks.free;
    release(instance);
    if (context && context->terminating == 2 && !context->instances)
        EndContext(context);
}

int32_t PDFXInstanceDestroy(_t_PDFXInstance* instance)
{
    if (!instance || !instance->ctx)
        return kPDFXErrMissing;
    if (instance->destroyPending)
        return kPDFXOK;
    // Lost inside a dispatch: the plug-in lets go before it was told.
    if (instance->lostPending) {
        instance->destroyPending = 1;
        instance->clientData = nullptr;
        return kPDFXOK;
    }
    if (!instance->conn)
        return kPDFXErrMissing;
    if (instance->isClosed || instance->closeConfirmed)
        return kPDFXOK;
    if (instance->busy) {
        // Called from inside a handler of its own: the handlers still use
        // the instance, which goes when the outermost has returned. No
        // callback reaches the plug-in's record from now on.
        instance->destroyPending = 1;
        instance->clientData = nullptr;
        return kPDFXOK;
    }
    PDFXDestroyInstanceNow(instance);
    return kPDFXOK;
}

void PDFXDestroyInstanceNow(_t_PDFXInstance* instance)
{
    DestroyAllStreams(instance);
    UnixDebugWriteToFile("PDFXInstanceDestroy : Calling ConfirmClose");
    ConfirmClose(instance);
    PDFXFreeInstance(instance);
}

void PDFXInstanceWillClose(_t_PDFXInstance* instance)
{
    // A request cannot be sent from inside this connection's own dispatch.
    if (!instance || instance->busy || instance->destroyPending)
        return;
    instance->willClose = 1;
    _t_TCMessage* msg = nullptr;
    if (TCNewMessage(&msg, instance->conn, TCFourCC("WCLS"), 0, nullptr, 0) != 0)
        return;
    // The instance may be gone once the wait returns: only the reply is touched.
    int32_t status = TCSendRecv(&msg, 0);
    if (status == kPDFXErrUnusable || (status == kPDFXOK && msg))
        TCFreeMessage(msg);
}
