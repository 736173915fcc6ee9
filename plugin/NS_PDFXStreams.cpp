// Stream records and their URL-notify records, and the streams the viewer
// opens itself: fetches through the browser, and posts collected in a
// temporary file.
#include "NS_PDFX.h"
#include "NS_PDFXStreamsInternal.h"
#include "NSConvrt.h"
#include "Queue.h"
#include "TC.h"
#include "TempFile.h"

#include <cstdlib>
#include <cstring>
#include <new>

// The copy belongs to the caller and must go back through NPN_MemFree. The extra NUL lets counted
// bytes serve as a C string, as strcmp in LocateStream and strchr in shimStreamClose need. A
// length of 0 gives an allocated empty string, not null.
char* CopyStreamBytes(const void* bytes, uint32_t length)
{
    // For UINT32_MAX the length + 1 below would wrap to 0, and the terminator would land far
    // outside the block.
    if (length == UINT32_MAX)
        return nullptr;
    auto* copy = static_cast<char*>(NPN_MemAlloc(length + 1));
    if (!copy)
        return nullptr;
    if (length)
        memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}

namespace {

// A null name stays null.
bool CopyName(const char* name, char** copy)
{
    *copy = nullptr;
    if (!name)
        return true;
    size_t length = strlen(name);
    // A longer name would be cut by the 32-bit cast.
    if (length >= UINT32_MAX)
        return false;
    *copy = CopyStreamBytes(name, static_cast<uint32_t>(length));
    return *copy != nullptr;
}

// The record was built by placement new in a block from NPN_MemAlloc, so it is destroyed by hand
// and its block returned to the same allocator. The name, URL and temporary file are not released
// here; callers do that first.
void DropRecord(_t_PDFXStreamClientData* stream)
{
    stream->~_t_PDFXStreamClientData();
    NPN_MemFree(stream);
}

}  // namespace

void ReleaseHeldStream(_t_PDFXStreamClientData* stream)
{
    if (stream->owner)
        RemoveFromList(&stream->owner->heldStreams, stream);
    freeShimStream(stream);
}

// The record must have an owner and be in no other list, because streamList is chained through the
// same next field.
void HoldStream(_t_PDFXStreamClientData* stream)
{
    stream->next = nullptr;
    AddToList(&stream->owner->heldStreams, stream);
}

// The new record is in no list: the caller has to list it or free it. outStream is written before
// the other arguments are checked, so it must not be null; on failure it holds null.
int32_t newShimStream(_t_PDFXInstanceClientData* instance, const char* ownerName, const void* url,
                      uint32_t urlLength, PDFXStreamMode mode,
                      _t_PDFXStreamClientData** outStream)
{
    *outStream = nullptr;
    if (!instance || !url || urlLength == 0)
        return kPDFXCallbackBadArgument;

    void* block = NPN_MemAlloc(sizeof(_t_PDFXStreamClientData));
    if (!block)
        return kPDFXCallbackNoMemory;
    // Value-initialised: every plain field is zero, both range sets empty.
    auto* stream = new (block) _t_PDFXStreamClientData();
    stream->mode = mode;
    stream->owner = instance;
    stream->isAux = 0;

    // A failed allocation throws here, and the exception becomes a status code instead of leaving
    // the function. Name and URL are not yet allocated, so dropping the bare record is enough.
    try {
        stream->requestedRanges = RCPtr<CRangeTree>(new CRangeTree());
    } catch (...) {
        DropRecord(stream);
        return kPDFXCallbackNoMemory;
    }
    if (!CopyName(ownerName, &stream->ownerName)) {
        DropRecord(stream);
        return kPDFXCallbackNoMemory;
    }
    stream->url = CopyStreamBytes(url, urlLength);
    if (!stream->url) {
        NPN_MemFree(stream->ownerName);
        DropRecord(stream);
        return kPDFXCallbackNoMemory;
    }
    stream->urlLength = urlLength;
    *outStream = stream;
    return kPDFXCallbackOK;
}

// Frees the record and what it owns but does not unlink it, so a listed record must be taken off
// its list first, as ReleaseHeldStream does.
void freeShimStream(_t_PDFXStreamClientData* stream)
{
    if (!stream)
        return;
    // The browser may still hold the notify record and hand it to NPP_URLNotify later. Clearing
    // its back pointer keeps that call away from the freed stream.
    if (stream->notifyData)
        stream->notifyData->stream = nullptr;
    if (stream->tempFile) {
        TempFileClose(stream->tempFile);
        stream->tempFile = nullptr;
    }
    if (stream->tempPath) {
        TempFileReleasePath(stream->tempPath);
        free(stream->tempPath);
        stream->tempPath = nullptr;
    }
    NPN_MemFree(stream->ownerName);
    NPN_MemFree(stream->url);

    const RCPtr<CRangeTree> none;
    if (stream->requestedRanges != none) {
        FreeRanges(stream->requestedRanges);
        stream->requestedRanges = none;
    }
    if (stream->canceledRanges != none) {
        FreeRanges(stream->canceledRanges);
        stream->canceledRanges = none;
    }
    // The queue stores bare pointers, so range lists that were never sent are deleted one by one
    // before the queue goes.
    if (ValueQueue* queue = stream->deferredReads) {
        void* list = nullptr;
        while (DeQueue(queue, &list))
            DeleteRangeList(static_cast<_t_PDFXRange*>(list));
        DestroyQueue(queue);
        stream->deferredReads = nullptr;
    }
    DropRecord(stream);
}

uint16_t isValidShimStream(_t_PDFXStreamClientData* stream)
{
    return (stream && stream->owner && stream->npStream && stream->pdfxStream) ? 1 : 0;
}

// Compares whole URLs, with case. A match in streamList wins over the document stream, and records
// in heldStreams are not searched.
_t_PDFXStreamClientData* LocateStream(_t_PDFXInstanceClientData* instance, const char* url)
{
    if (!instance || !url)
        return nullptr;
    for (_t_PDFXStreamClientData* stream = instance->streamList; stream; stream = stream->next) {
        if (stream->url && strcmp(stream->url, url) == 0)
            return stream;
    }
    if (instance->docStream && instance->docURL && strcmp(instance->docURL, url) == 0)
        return instance->docStream;
    return nullptr;
}

// ---- URL-notify records ----

URLNotifyClientData* newURLNotifyClientData(const char* ownerName, const void* url,
                                            uint32_t urlLength, _t_PDFXStreamClientData* stream)
{
    auto* notify = static_cast<URLNotifyClientData*>(NPN_MemAlloc(sizeof(URLNotifyClientData)));
    if (!notify)
        return nullptr;
    memset(notify, 0, sizeof *notify);
    if (!CopyName(ownerName, &notify->ownerName)) {
        NPN_MemFree(notify);
        return nullptr;
    }
    notify->url = CopyStreamBytes(url, urlLength);
    if (!notify->url) {
        NPN_MemFree(notify->ownerName);
        NPN_MemFree(notify);
        return nullptr;
    }
    notify->urlLength = urlLength;
    notify->sent = 0;
    notify->stream = stream;
    // The link runs both ways so that whichever record is freed first can clear the other's
    // pointer: freeShimStream does it from one side, destroyURLNotifyClientData from the other.
    if (stream)
        stream->notifyData = notify;
    return notify;
}

void destroyURLNotifyClientData(URLNotifyClientData* notify)
{
    if (!notify)
        return;
    if (notify->stream)
        notify->stream->notifyData = nullptr;
    NPN_MemFree(notify->ownerName);
    NPN_MemFree(notify->url);
    NPN_MemFree(notify);
}

int32_t SendGetURLNotifyErrorNotificationIfNeeded(_t_PDFXInstanceClientData* instance,
                                                  URLNotifyClientData* notify)
{
    if (!instance || !notify)
        return kPDFXErrMissing;
    if (notify->sent)
        return kPDFXOK;
    // Set before the viewer is called, so a second request made during that call sends no second
    // notice.
    notify->sent = 1;
    // A file-open with an empty path is the failure notice of a fetch.
    return PDFXInstanceFileOpen(instance->pdfxInstance, notify->ownerName, "", 1, notify->url,
                                notify->urlLength, "Cstring", "");
}

// Ends the life of the notify record: any non-null notifyData is destroyed before the return,
// whatever the reason.
void NPP_URLNotify(NPP instance, const char* /*url*/, NPReason reason, void* notifyData)
{
    UnixDebugWriteToFile("NPP_URLNotify : called for instance %lx", TracePtr(instance));
    auto* notify = static_cast<URLNotifyClientData*>(notifyData);
    if (!notify)
        return;
    bool handled = false;
    if (_t_PDFXStreamClientData* stream = notify->stream) {
        stream->notifyData = nullptr;
        notify->stream = nullptr;
        // The notice came while shimOpenStream is still inside NPN_GetURLNotify. The result is
        // left in the stream for that function to return, and the viewer gets no separate failure
        // notice.
        if (stream->inGetURLNotify) {
            stream->notifyArrived = 1;
            stream->notifyReason = reason;
            handled = true;
        }
    }
    if (!handled && reason != NPRES_DONE && instance)
        SendGetURLNotifyErrorNotificationIfNeeded(
            static_cast<_t_PDFXInstanceClientData*>(instance->pdata), notify);
    destroyURLNotifyClientData(notify);
}

// ---- Streams the viewer opens ----

int32_t shimOpenStream(_t_PDFXInstanceClientData* instance, char* owner, void* url,
                       long urlLength, PDFXStreamMode mode, _t_PDFXStreamClientData** outStream)
{
    if (!outStream)
        return kPDFXCallbackBadArgument;
    *outStream = nullptr;
    if (urlLength < 0 || static_cast<unsigned long>(urlLength) >= UINT32_MAX)
        return kPDFXCallbackBadArgument;
    const auto length = static_cast<uint32_t>(urlLength);
    _t_PDFXStreamClientData* stream = nullptr;
    int32_t status = newShimStream(instance, owner, url, length, mode, &stream);
    if (status != kPDFXCallbackOK)
        return status;

    if (mode == PDFXStreamModePost) {
        stream->tempPath = TempFileGetPath();
        if (stream->tempPath)
            stream->tempFile = TempFileOpen(stream->tempPath);
        // Kept until the close posts it, or with the instance.
        HoldStream(stream);
        *outStream = stream;
        return kPDFXCallbackOK;
    }

    // The returned pointer is only tested, since the call also stores the record in
    // stream->notifyData.
    if (!newURLNotifyClientData(owner, url, length, stream)) {
        freeShimStream(stream);
        return kNotifyRecordFailed;
    }
    // This local copy is good only up to the browser call. NPP_URLNotify may run inside it,
    // destroy the record and null stream->notifyData, so the error paths below read the field
    // again; destroying null does nothing.
    URLNotifyClientData* notify = stream->notifyData;
    InstanceCallGuard guard(instance);
    stream->inGetURLNotify = 1;
    NPError err = NPN_GetURLNotify(instance->npp, stream->url, nullptr, notify);
    stream->inGetURLNotify = 0;
    // The stream is not in a list yet, so it has to be freed here.
    if (TeardownPending(instance)) {
        // The browser destroyed the instance inside the call; a notice of
        // the fetch that comes later finds no record. A refused fetch has
        // left the browser no notify data to give back.
        if (err != NPERR_NO_ERROR)
            destroyURLNotifyClientData(stream->notifyData);
        freeShimStream(stream);
        return kPDFXCallbackFailed;
    }
    if (err != NPERR_NO_ERROR) {
        // The browser keeps no notify data of a refused fetch.
        destroyURLNotifyClientData(stream->notifyData);
        freeShimStream(stream);
        return kPDFXCallbackFailed;
    }
    // A failure reported inside the call has already destroyed the notify record, so only the
    // stream is left to free. NPRES_DONE at this point counts as success.
    if (stream->notifyArrived && stream->notifyReason != NPRES_DONE) {
        freeShimStream(stream);
        return kPDFXCallbackFailed;
    }
    stream->viewerNamed = 1;
    // Listed only after the browser has accepted the fetch, so LocateStream cannot find the record
    // during the call above.
    stream->next = nullptr;
    AddToList(&instance->streamList, stream);
    *outStream = stream;
    return kPDFXCallbackOK;
}

// Returns the count of bytes written, or 0 for a wrong mode, a negative offset or a failed seek.
// Without a temporary file the result is a status code, not a count.
long shimStreamPushData(_t_PDFXStreamClientData* stream, void* data, long offset,
                        unsigned long length)
{
    if (!stream || !stream->tempFile)
        return kPDFXCallbackNotUploadStream;
    if (stream->mode != PDFXStreamModePost)
        return 0;
    if (offset < 0 || TempFileSetPos(stream->tempFile, offset) != 0)
        return 0;
    const size_t written = TempFileWrite(stream->tempFile, data, length);
    // tempSize keeps the furthest end written, not a sum: 100 bytes at offset 0 and then 20 at
    // offset 10 end at 30 and leave it at 100. The sum is made in 64 bits and held at INT32_MAX.
    const long long end = static_cast<long long>(offset) + static_cast<long long>(written);
    if (end > stream->tempSize)
        stream->tempSize = end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
    return static_cast<long>(written);
}

int32_t shimStreamClose(_t_PDFXStreamClientData* stream, long reason)
{
    if (!stream || !stream->tempFile || !stream->owner)
        return kPDFXCallbackNotUploadStream;
    if (stream->mode != PDFXStreamModePost)
        return kPDFXCallbackOK;
    // The viewer forgets its stream after this call: a post that goes
    // nowhere is released now.
    if (reason != 0) {
        ReleaseHeldStream(stream);
        return kPDFXCallbackOK;
    }
    // With a null target the browser delivers the answer to the plug-in as a new stream;
    // "_current" loads it in place of the plug-in's page.
    const char* target = strchr(stream->url, '#') ? nullptr : "_current";
    // A teardown inside the post leaves the owner until the call is over;
    // the listed record goes with it.
    InstanceCallGuard guard(stream->owner);
    RemoveFromList(&stream->owner->heldStreams, stream);
    // Zero also comes back when nothing was collected and no post was made; the record then moves
    // to streamList too.
    if (PostTheData(stream, target) == 0) {
        AddToList(&stream->owner->streamList, stream);
    } else {
        freeShimStream(stream);
    }
    return kPDFXCallbackOK;
}

// Results mix plug-in status codes with the browser's NPError values, so callers can only compare
// with zero.
int32_t PostTheData(_t_PDFXStreamClientData* stream, const char* target)
{
    if (!stream || !stream->tempPath || !stream->owner || stream->mode != PDFXStreamModePost)
        return kPDFXCallbackNotUploadStream;
    if (stream->tempSize <= 0)
        return NPERR_NO_ERROR;
    // Closed first, because the browser opens the file itself by its path.
    if (stream->tempFile) {
        TempFileClose(stream->tempFile);
        stream->tempFile = nullptr;
    }
    static const char kPrefix[] = "file:///";
    const size_t pathLength = strlen(stream->tempPath);
    // sizeof kPrefix is 9 with its NUL. A path of 6 characters such as "/tmp/a" gives 15 bytes,
    // and the length passed to the browser is 14, without the NUL.
    const size_t size = pathLength + sizeof kPrefix;  // the prefix, the path and a NUL
    if (size > UINT32_MAX)
        return NPERR_OUT_OF_MEMORY_ERROR;
    auto* text = static_cast<char*>(NPN_MemAlloc(static_cast<uint32_t>(size)));
    if (!text)
        return NPERR_OUT_OF_MEMORY_ERROR;
    memcpy(text, kPrefix, sizeof kPrefix - 1);
    memcpy(text + sizeof kPrefix - 1, stream->tempPath, pathLength + 1);
    // The final 1 tells the browser that the buffer names a file to send and is not the data
    // itself.
    NPError err = NPN_PostURL(stream->owner->npp, stream->url, target,
                              static_cast<uint32_t>(size - 1), text, 1);
    NPN_MemFree(text);
    return err;
}

// Restarts the collection: the file stays open under the same path, and the next end written
// counts from zero again.
void DeleteTempData(_t_PDFXStreamClientData* stream)
{
    if (!stream || !stream->tempFile)
        return;
    TempFileSetPos(stream->tempFile, 0);
    stream->tempSize = 0;
}
