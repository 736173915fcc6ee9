// Plug-in instances: the record, its PDFX instance and script message queue,
// the embed attributes and saved view passed to the viewer, and the one
// teardown routine of both roads (the browser's destroy, the viewer's close).
#include "NS_PDFX.h"
#include "NSConvrt.h"
#include "TC.h"
#include "TempFile.h"

#include <cstdlib>
#include <cstring>

namespace {

const char kIgnoredSavedDataAgent[] = "Mozilla/1.22 (compatible; MSIE 2.0; Mac_PowerPC)";

bool IsSet(const char* text)
{
    return text && *text;
}

// "nameddest" and "page" (prefix matches, case ignored) select a place in
// the document; each sends its value as text with its terminator.
void SendEmbedAttributes(_t_PDFXInstanceClientData* rec, int16_t argc, char* argn[],
                         char* argv[])
{
    if (!argn || !argv)
        return;
    for (int i = 0; i < argc; ++i) {
        const char* name = argn[i];
        const char* value = argv[i];
        if (!name || !IsSet(value))
            continue;
        const char* command = nullptr;
        if (stricmp(name, "nameddest") == 0)
            command = "osnameddest";
        else if (stricmp(name, "page") == 0)
            command = "osfzoom";
        if (command)
            PDFXInstanceDoCommand(rec->pdfxInstance, command, value, strlen(value) + 1, 1);
    }
}

// The page's handler, the queue and its cycle timer.
void ReleaseScriptState(_t_PDFXInstanceClientData* rec)
{
    if (rec->msgHandlerCache) {
        NPN_ReleaseObject(rec->msgHandlerCache);
        rec->msgHandlerCache = nullptr;
    }
    if (rec->msgQueue) {
        _t_AsyncStringMessageQueue* queue = rec->msgQueue;
        rec->msgQueue = nullptr;
        AsyncStringMessageQueue_Destruct(queue);
    }
    // The queue gives its cycles back when destroyed; no timer may outlive
    // the record whatever the queue did.
    if (rec->cycleTimer)
        UnixStopCyclesToQueue(rec);
}

// No browser stream leads to the record any more.
void DetachBrowserStream(_t_PDFXStreamClientData* stream)
{
    if (stream->npStream && stream->npStream->pdata == stream)
        stream->npStream->pdata = nullptr;
    stream->npStream = nullptr;
}

void FreeStreamList(_t_PDFXStreamClientData** head)
{
    while (_t_PDFXStreamClientData* stream = *head) {
        *head = stream->next;
        freeShimStream(stream);
    }
}

// The part of the teardown that a running call may still need.
void FinishTeardown(_t_PDFXInstanceClientData* rec)
{
    ReleaseScriptState(rec);
    FreeStreamList(&rec->streamList);
    FreeStreamList(&rec->heldStreams);
    if (_t_PDFXStreamClientData* doc = rec->docStream) {
        rec->docStream = nullptr;
        freeShimStream(doc);
    }
    memset(rec, 0, sizeof *rec);
    NPN_MemFree(rec);
}

}  // namespace

InstanceCallGuard::InstanceCallGuard(_t_PDFXInstanceClientData* rec) : rec_(rec)
{
    ++rec_->callDepth;
}

InstanceCallGuard::~InstanceCallGuard()
{
    if (--rec_->callDepth == 0 && rec_->teardownPending)
        FinishTeardown(rec_);
}

NPError NPP_New(NPMIMEType /*pluginType*/, NPP instance, uint16_t mode, int16_t argc,
                char* argn[], char* argv[], NPSavedData* saved)
{
    UnixDebugWriteToFile("NPP_New : called for instance %lx", TracePtr(instance));

    if (!instance || gPDFXFail) {
        if (gPDFXError == static_cast<uint32_t>(kPDFXErrViewerNotStarted))
            gPDFXFail = 0;  // the next instance tries to start the viewer again
        ShowDefaultErrorFile(instance);
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    instance->pdata = nullptr;

    const char* agent = NPN_UserAgent(instance);
    if (agent && strcmp(agent, kIgnoredSavedDataAgent) == 0)
        saved = nullptr;

    auto* rec = static_cast<_t_PDFXInstanceClientData*>(NPN_MemAlloc(sizeof(_t_PDFXInstanceClientData)));
    if (!rec)
        return NPERR_OUT_OF_MEMORY_ERROR;
    memset(rec, 0, sizeof *rec);
    rec->npp = instance;
    instance->pdata = rec;
    rec->embedMode = (mode == NP_EMBED) ? 1 : 0;

    int32_t status = PDFXInstanceCreate(theContext, rec, &rec->pdfxInstance);
    if (status == kPDFXErrViewerNotStarted)
        ShowDefaultErrorFile(instance);

    if (rec->pdfxInstance && saved && saved->buf && saved->len != 0) {
        PDFXInstanceSetDocViewDef(rec->pdfxInstance, saved->buf,
                                  static_cast<unsigned long>(static_cast<uint32_t>(saved->len)));
        NPN_MemFree(saved->buf);
        saved->buf = nullptr;
        saved->len = 0;
    }

    if (rec->embedMode)
        SendEmbedAttributes(rec, argc, argn, argv);

    if (!rec->msgQueue)
        rec->msgQueue = AsyncStringMessageQueue_Construct(&s_MsgQueueCallbacks, rec, kQueueByteBudget);

    if (status != 0 || !rec->msgQueue)
        return NPERR_GENERIC_ERROR;
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData** /*save*/)
{
    UnixDebugWriteToFile("NPP_Destroy : called for instance %lx", TracePtr(instance));
    if (!instance || !instance->pdata)
        return NPERR_INVALID_INSTANCE_ERROR;
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(instance->pdata);
    if (rec->callDepth == 0)
        ReleaseScriptState(rec);
    private_destroy(rec, 1);
    return NPERR_NO_ERROR;
}

void private_destroy(_t_PDFXInstanceClientData* rec, uint16_t /*flag*/)
{
    if (!rec || rec->teardownPending || !rec->npp || !rec->npp->pdata)
        return;
    rec->npp->pdata = nullptr;

    // Under a running call the queue, the handler, the stream records and
    // the record stay until the call is over (InstanceCallGuard); nothing
    // reaches them from the browser or the viewer from now on.
    const bool deferred = rec->callDepth > 0;
    if (!deferred)
        ReleaseScriptState(rec);

    if (rec->pluginWidget)
        ResetParentWidget(rec, 0);

    // Streams still running (the viewer closed first).
    if (rec->docStream)
        DetachBrowserStream(rec->docStream);
    for (_t_PDFXStreamClientData* stream = rec->heldStreams; stream; stream = stream->next)
        DetachBrowserStream(stream);

    // Inside a viewer message of its own the PDFX instance goes when the
    // message has been handled; its callbacks reach this record no more.
    if (rec->pdfxInstance) {
        _t_PDFXInstance* pdfxInstance = rec->pdfxInstance;
        rec->pdfxInstance = nullptr;
        PDFXInstanceDestroy(pdfxInstance);
    }

    if (rec->tempFile) {
        TempFileClose(rec->tempFile);
        rec->tempFile = nullptr;
    }
    if (rec->tempPath) {
        TempFileReleasePath(rec->tempPath);
        free(rec->tempPath);
        rec->tempPath = nullptr;
    }
    if (rec->docURL) {
        NPN_MemFree(rec->docURL);
        rec->docURL = nullptr;
    }

    if (deferred) {
        rec->npp = nullptr;
        rec->teardownPending = 1;
        return;
    }
    FinishTeardown(rec);
}

uint16_t isValidShimInst(_t_PDFXInstanceClientData* rec)
{
    return (rec && rec->npp && rec->pdfxInstance) ? 1 : 0;
}
