// The browser's streams: each new stream matched to its record or made the
// document, read by ranges or taken whole as a file, announced to the
// viewer, handed over when saved, and ended. Also the URLs whose next
// stream is not read by ranges.
#include "NS_PDFX.h"
#include "NS_PDFXStreamsInternal.h"
#include "NSConvrt.h"
#include "TC.h"
#include "TempFile.h"

#include <cstring>
#include <list>
#include <string>

namespace {

const char kDocOwner[] = "docstream";
const char kSecurePrefix[] = "https:/";
const int32 kWriteReadyBytes = 102400;
// Unsent bytes on the viewer connection above which no more data is taken.
const uint32_t kWriteReadyBacklog = 1u << 20;

const char* const kFormsTypes[] = {
    "application/vnd.fdf",
    "application/vnd.vantrel.xfdf",
    "application/vnd.vantrel.xdp+xml",
    "application/vnd.vantrel.xfd+xml",
};

std::list<std::string> gCorruptServerInfo;

bool IsFormsType(const char* type)
{
    if (!type)
        return false;
    for (const char* forms : kFormsTypes) {
        if (strcmp(type, forms) == 0)
            return true;
    }
    return false;
}

bool SeekableDecision(_t_PDFXInstanceClientData* rec, const char* url, NPBool browserSeekable)
{
    bool seekable = browserSeekable != 0;
    if (strnicmp(url, kSecurePrefix, sizeof kSecurePrefix - 1) == 0)
        seekable = false;
    if (seekable && QueryCorruptServerInfo(url)) {
        RemoveCorruptServerInfo(url);
        UnixDebugWriteToFile("Found a corrupt URL. Setting seekable to false.");
        seekable = false;
    }
    if (rec->embedMode)
        seekable = false;
    return seekable;
}

// The page's address, from the window object's document.URL; null when the
// browser does not give it as a string.
char* ContainerURL(NPP npp, uint32_t* length)
{
    NPObject* window = nullptr;
    if (NPN_GetValue(npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window)
        return nullptr;
    char* text = nullptr;
    NPIdentifier documentId = NPN_GetStringIdentifier("document");
    NPVariant document;
    VOID_TO_NPVARIANT(document);
    if (NPN_HasProperty(npp, window, documentId) &&
        NPN_GetProperty(npp, window, documentId, &document)) {
        if (NPVARIANT_IS_OBJECT(document)) {
            NPObject* object = NPVARIANT_TO_OBJECT(document);
            NPIdentifier urlId = NPN_GetStringIdentifier("URL");
            NPVariant url;
            VOID_TO_NPVARIANT(url);
            if (NPN_HasProperty(npp, object, urlId) && NPN_GetProperty(npp, object, urlId, &url)) {
                if (NPVARIANT_IS_STRING(url)) {
                    const NPString& value = NPVARIANT_TO_STRING(url);
                    text = CopyStreamBytes(value.UTF8Characters, value.UTF8Length);
                    if (text)
                        *length = value.UTF8Length;
                }
                NPN_ReleaseVariantValue(&url);
            }
        }
        NPN_ReleaseVariantValue(&document);
    }
    NPN_ReleaseObject(window);
    return text;
}

// Tells the viewer the address of the page that embeds the document; a
// text that is not plain ASCII is not sent.
void SendContainerURL(_t_PDFXInstanceClientData* rec)
{
    uint32_t length = 0;
    char* text = ContainerURL(rec->npp, &length);
    if (!text)
        return;
    bool ascii = true;
    for (uint32_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            ascii = false;
    }
    if (ascii)
        PDFXInstanceDoCommand(rec->pdfxInstance, "setContainerURL", text, length + 1UL, 1);
    NPN_MemFree(text);
}

NPError NewDocumentStream(_t_PDFXInstanceClientData* rec, NPMIMEType type, NPStream* stream,
                          bool seekable, uint16* stype, _t_PDFXStreamClientData** out)
{
    const size_t urlLength = strlen(stream->url);
    _t_PDFXStreamClientData* doc = nullptr;
    if (urlLength >= UINT32_MAX ||
        newShimStream(rec, kDocOwner, stream->url, static_cast<uint32_t>(urlLength + 1),
                      PDFXStreamModeDocument, &doc) != kPDFXCallbackOK)
        return NPERR_OUT_OF_MEMORY_ERROR;
    rec->docStream = doc;
    // A document that follows an ended one replaces its address.
    NPN_MemFree(rec->docURL);
    rec->docURL = CopyStreamBytes(stream->url, static_cast<uint32_t>(urlLength));
    doc->seekable = seekable ? 1 : 0;
    doc->npStream = stream;

    const bool forms = IsFormsType(type);
    if (!seekable || forms) {
        *stype = NP_ASFILE;
        doc->mode = PDFXStreamModeFile;
        if (forms)
            doc->formsData = 1;
    } else {
        *stype = NP_SEEK;
    }
    stream->pdata = doc;

    if (rec->embedMode)
        SendContainerURL(rec);
    if (rec->docURL)
        LocateAuxUrls(rec, rec->docURL);
    *out = doc;
    return NPERR_NO_ERROR;
}

// The reply to a viewer's post: a forms type with a fragment goes to the
// viewer as a file owned by the fragment; anything else is posted again
// to the window and announced as a stream.
NPError TakePostReply(_t_PDFXStreamClientData* record, NPMIMEType type, NPStream* stream,
                      uint16* stype)
{
    const char* hash = strchr(stream->url, '#');
    if (hash && IsFormsType(type)) {
        char* owner = CopyStreamBytes(hash + 1, static_cast<uint32_t>(strlen(hash + 1)));
        if (!owner)
            return NPERR_OUT_OF_MEMORY_ERROR;
        NPN_MemFree(record->ownerName);
        record->ownerName = owner;
        record->mode = PDFXStreamModeFile;
        DeleteTempData(record);
        *stype = NP_ASFILE;
        return NPERR_NO_ERROR;
    }
    PostTheData(record, "_current");
    if (TeardownPending(record->owner))
        return NPERR_NO_ERROR;  // the instance went inside the post
    DeleteTempData(record);
    record->mode = PDFXStreamModeNone;
    return NPERR_NO_ERROR;
}

// An earlier stream that still leads to the record (the browser loaded its
// URL again before ending it) is let go: its writes and its end no longer
// reach the record, which the new stream feeds from now on.
void Attach(_t_PDFXStreamClientData* record, NPStream* stream, bool seekable)
{
    if (NPStream* earlier = record->npStream; earlier && earlier != stream && earlier->pdata == record)
        earlier->pdata = nullptr;
    record->seekable = seekable ? 1 : 0;
    record->npStream = stream;
    stream->pdata = record;
}

void Detach(_t_PDFXStreamClientData* record, NPStream* stream)
{
    record->npStream = nullptr;
    stream->pdata = nullptr;
}

// The end of the document's fetch into the plug-in's own file, before its
// last byte was written (a stream without a length has none). Ended
// normally, a stream without a length is whole: its file is handed to the
// viewer. Otherwise the file goes and nothing is handed over. Either way the
// stream then ends as the document's.
void EndOwnFileFetch(NPP instance, _t_PDFXInstanceClientData* rec, NPStream* stream,
                     NPReason reason)
{
    rec->ownTempFile = 0;
    if (reason == NPRES_DONE && stream->end == 0) {
        TempFileClose(rec->tempFile);
        rec->tempFile = nullptr;
        NPP_StreamAsFile(instance, stream, rec->tempPath);
    } else {
        TempFileDiscard(&rec->tempFile, &rec->tempPath);
    }
}

}  // namespace

// ---- Corrupt-URL list ----

void AddCorruptServerInfo(const char* url)
{
    if (!url)
        return;
    try {
        gCorruptServerInfo.emplace_back(url);
    } catch (...) {
        // Without memory the URL is simply read by ranges again.
    }
}

void RemoveCorruptServerInfo(const char* url)
{
    if (!url)
        return;
    for (auto it = gCorruptServerInfo.begin(); it != gCorruptServerInfo.end(); ++it) {
        if (*it == url) {
            gCorruptServerInfo.erase(it);
            return;
        }
    }
}

bool QueryCorruptServerInfo(const char* url)
{
    if (!url)
        return false;
    for (const std::string& entry : gCorruptServerInfo) {
        if (entry == url)
            return true;
    }
    return false;
}

// ---- Browser entries ----

NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                      uint16* stype)
{
    UnixDebugWriteToFile(
        "NPP_NewStream : called for instance %lx, stream %lx, URL %s, stream size %d, seekable %d",
        TracePtr(instance), TracePtr(stream), stream && stream->url ? stream->url : "",
        stream ? static_cast<int>(stream->end) : 0, seekable);
    if (!instance || !instance->pdata || !stream || !stream->url || !stype)
        return NPERR_INVALID_INSTANCE_ERROR;
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(instance->pdata);
    // The browser may destroy the instance inside a call made from here
    // (the page's address, the post of a reply): the records stay until the
    // end of this call, and nothing more is done for the instance.
    InstanceCallGuard guard(rec);
    const bool canSeek = SeekableDecision(rec, stream->url, seekable);

    _t_PDFXStreamClientData* record = nullptr;
    if (!rec->docStream && !rec->docAsFile) {
        NPError err = NewDocumentStream(rec, type, stream, canSeek, stype, &record);
        if (err != NPERR_NO_ERROR)
            return err;
        if (TeardownPending(rec))
            return NPERR_GENERIC_ERROR;
    } else {
        record = LocateStream(rec, stream->url);
        if (!record)
            return NPERR_INVALID_INSTANCE_ERROR;
        // Whatever it feeds now, the record is in no list while attached.
        RemoveFromList(&rec->streamList, record);

        if (rec->ownTempFile && record == rec->docStream) {
            // The document again, into the plug-in's own file. A fetch begun
            // earlier in this state is given up: its file goes, and its
            // stream no longer leads to the record. Other streams that come
            // meanwhile (the viewer's fetches) are taken as always.
            TempFileDiscard(&rec->tempFile, &rec->tempPath);
            rec->tempPath = TempFileGetPath();
            if (!rec->tempPath)
                return NPERR_INVALID_INSTANCE_ERROR;
            rec->tempFile = TempFileOpen(rec->tempPath);
            if (!rec->tempFile)
                return NPERR_INVALID_INSTANCE_ERROR;
            Attach(record, stream, canSeek);
            *stype = NP_SEEK;
            return NPERR_NO_ERROR;
        }

        Attach(record, stream, canSeek);
        if (record != rec->docStream)
            HoldStream(record);
        *stype = NP_SEEK;
        if (record->mode == PDFXStreamModePost) {
            if (TakePostReply(record, type, stream, stype) != NPERR_NO_ERROR) {
                Detach(record, stream);
                ReleaseHeldStream(record);
                return NPERR_OUT_OF_MEMORY_ERROR;
            }
            if (TeardownPending(rec))
                return NPERR_GENERIC_ERROR;
        } else if (record->mode == PDFXStreamModeFile) {
            *stype = NP_ASFILE;
        }
    }

    record->fileSize = static_cast<int32_t>(stream->end);
    if (record->mode == PDFXStreamModeFile)
        return NPERR_NO_ERROR;
    const long length = stream->end ? static_cast<long>(stream->end) : -1L;
    record->viewerNamed = 1;
    int32_t status = PDFXInstanceStreamOpen(rec->pdfxInstance, record, record->ownerName,
                                            record->url, record->urlLength, length, record->mode,
                                            &record->pdfxStream);
    if (status != kPDFXOK) {
        // The browser ends a refused stream without NPP_DestroyStream: the
        // record keeps no pointer to it.
        Detach(record, stream);
        return NPERR_GENERIC_ERROR;
    }
    return NPERR_NO_ERROR;
}

int32 NPP_WriteReady(NPP instance, NPStream* stream)
{
    if (!instance || !stream)
        return 0;
    // A viewer that falls behind holds the browser back, which asks again
    // later, instead of the queue to it growing without bound.
    const auto* rec = static_cast<_t_PDFXInstanceClientData*>(instance->pdata);
    if (rec && PDFXInstancePendingBytes(rec->pdfxInstance) > kWriteReadyBacklog)
        return 0;
    return kWriteReadyBytes;
}

NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason)
{
    UnixDebugWriteToFile("NPP_DestroyStream : called for instance %lx and stream %lx",
                         TracePtr(instance), TracePtr(stream));
    if (!instance || !stream || !stream->pdata)
        return NPERR_NO_ERROR;
    auto* record = static_cast<_t_PDFXStreamClientData*>(stream->pdata);
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(instance->pdata);
    if (!rec) {
        // The instance's teardown detaches every record it holds; this one
        // is not the plug-in's to release.
        stream->pdata = nullptr;
        return NPERR_NO_ERROR;
    }
    if (rec->ownTempFile && record == rec->docStream) {
        if (rec->tempFile && record->npStream == stream) {
            EndOwnFileFetch(instance, rec, stream, reason);
        } else {
            // The record waits for the document's next stream; it keeps no
            // pointer to the one that ends.
            if (record->npStream == stream)
                record->npStream = nullptr;
            stream->pdata = nullptr;
            return NPERR_NO_ERROR;
        }
    }

    record->npStream = nullptr;
    if (record->pdfxStream)
        PDFXStreamClose(record->pdfxStream, reason != NPRES_DONE ? 1 : 0);

    NPError result = NPERR_NO_ERROR;
    if (record == rec->docStream) {
        if (reason == NPRES_USER_BREAK &&
            PDFXInstanceDoCommand(rec->pdfxInstance, "deactivate", nullptr, 0, 0) != kPDFXOK)
            result = NPERR_GENERIC_ERROR;
        rec->docStream = nullptr;
    }
    stream->pdata = nullptr;
    record->streamEnded = 1;
    // A stream of the viewer's side lasts as long as its instance and may
    // still name this record; it is released with the instance.
    RemoveFromList(&rec->heldStreams, record);
    if (record->viewerNamed)
        HoldStream(record);
    else
        freeShimStream(record);
    return result;
}

void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname)
{
    UnixDebugWriteToFile("NPP_StreamAsFile : called for instance %lx and stream %lx, filename %s",
                         TracePtr(instance), TracePtr(stream), fname ? fname : "");
    if (!instance || !stream || !instance->pdata || !stream->pdata)
        return;
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(instance->pdata);
    auto* record = static_cast<_t_PDFXStreamClientData*>(stream->pdata);

    if (fname) {
        if (record == rec->docStream)
            rec->docAsFile = 1;
        record->allDataIn = 1;
        auto open = record->formsData ? PDFXInstanceFileOpenLocal : PDFXInstanceFileOpen;
        open(rec->pdfxInstance, record->ownerName, fname, strlen(fname) + 1, record->url,
             record->urlLength, "Cstring", "");
        return;
    }
    if (record == rec->docStream) {
        // Not saved by the browser: fetched again into a file of our own.
        rec->ownTempFile = 1;
        NPN_GetURL(instance, rec->docURL, nullptr);
    } else if (record->notifyData) {
        SendGetURLNotifyErrorNotificationIfNeeded(rec, record->notifyData);
    }
}
