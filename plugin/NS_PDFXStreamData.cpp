// The bytes of every browser stream: the window check, the plug-in's own
// copy of a document fetched again, recovery from servers that answer range
// reads with "Content-Range: bytes" text in the body, the release of held-back
// reads, the cut at the end of a requested range, and the push to the viewer.
#include "NS_PDFX.h"
#include "NS_PDFXStreamsInternal.h"
#include "Queue.h"
#include "TC.h"
#include "TempFile.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <climits>
#include <cstring>

namespace {

const char kRangeHeader[] = "Content-Range: bytes";
const uint32_t kRangeHeaderLength = sizeof kRangeHeader - 1;
const uint32_t kLineEndBytes = 4;

bool InHeaderRun(char c)
{
    return c == ' ' || c == '-' || c == '/' || (c >= '0' && c <= '9');
}

// One number as "%ld" reads it from the header run: blanks, a sign, digits.
// Values beyond a long are held at its limits.
bool ReadNumber(const char* text, uint32_t end, uint32_t* at, long* value)
{
    uint32_t i = *at;
    while (i < end && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < end && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= end || text[i] < '0' || text[i] > '9')
        return false;
    // The magnitude, up to that of LONG_MIN for a negative number.
    const unsigned long limit = negative ? 0UL - static_cast<unsigned long>(LONG_MIN) : LONG_MAX;
    unsigned long magnitude = 0;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    *value = negative ? static_cast<long>(0UL - magnitude) : static_cast<long>(magnitude);
    *at = i;
    return true;
}

bool ReadLiteral(const char* text, uint32_t end, uint32_t* at, char c)
{
    if (*at >= end || text[*at] != c)
        return false;
    ++*at;
    return true;
}

// Wrapping 32-bit arithmetic of stream offsets.
int32_t Offset32(int64_t value)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

bool PluginWindowPresent(_t_PDFXInstanceClientData* rec)
{
    if (!rec->pluginWindow || !rec->display)
        return false;
    UnixDebugWriteToFile("Trying for window attributes");
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(rec->display, rec->pluginWindow, &attributes)) {
        UnixDebugWriteToFile("XGetWindowAttributes failed !!!");
        return false;
    }
    UnixDebugWriteToFile("Trying for query tree");
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    const Status ok = XQueryTree(rec->display, rec->pluginWindow, &root, &parent, &children, &count);
    if (children)
        XFree(children);
    if (!ok) {
        UnixDebugWriteToFile("XQueryTree failed !!!");
        return false;
    }
    return true;
}

int32 WriteOwnTempFile(NPP instance, _t_PDFXInstanceClientData* rec,
                       _t_PDFXStreamClientData* record, NPStream* stream, int32 offset, int32 len,
                       const void* buffer)
{
    TempFileSetPos(rec->tempFile, offset);
    if (TempFileWrite(rec->tempFile, buffer, static_cast<size_t>(len)) == 0)
        return -1;
    // A stream without a length is complete only when the browser ends it
    // (NPP_DestroyStream hands that file over).
    if (stream->end != 0 &&
        static_cast<int64_t>(offset) + len >= static_cast<int32_t>(stream->end)) {
        TempFileClose(rec->tempFile);
        rec->tempFile = nullptr;
        rec->ownTempFile = 0;
        NPP_StreamAsFile(instance, record->npStream, rec->tempPath);
    }
    return len;
}

void ClearRecovery(_t_PDFXStreamClientData* record)
{
    record->corruptActive = 0;
    record->corruptStart = 0;
    record->corruptEnd = 0;
    record->headerLength = 0;
}

void CountBodyEnded(_t_PDFXStreamClientData* record)
{
    if (record->pendingRanges != 0)
        --record->pendingRanges;
    UnixDebugWriteToFile("NPP_Write : Pending corrupt streams %d", record->pendingRanges);
}

void RequestWholeFile(_t_PDFXStreamClientData* record)
{
    UnixDebugWriteToFile("NPP_Write : Calling NPN_RequestRead again for the entire file !!!!!!!!!!");
    NPByteRange whole = {0, static_cast<uint32>(record->fileSize), nullptr};
    NPN_RequestRead(record->npStream, &whole);
    record->refetchedWhole = 1;
}

// What is left of a chunk to push, after the recovery.
struct Chunk {
    int32_t offset;
    int32_t length;
    char* data;
    bool remapped;
};

enum class Recovery { Push, Drop, Refetch };

// Header chunks at offset 0 and the remapping of the bodies they begin.
Recovery RecoverContentRange(_t_PDFXStreamClientData* record, NPStream* stream, Chunk* chunk)
{
    const int32_t offset = chunk->offset;
    if (offset != 0 && record->corruptActive) {
        const int32_t fileOffset =
            Offset32(int64_t(record->corruptStart) + offset - record->headerLength);
        UnixDebugWriteToFile("NPP_Write : Changing offset from %d to %d. Length = %d", offset,
                             fileOffset, chunk->length);
        chunk->offset = fileOffset;
        stream->end = static_cast<uint32>(record->fileSize);
        chunk->remapped = true;
    } else if (offset == 0) {
        if (record->corruptActive) {
            UnixDebugWriteToFile(
                "NPP_Write : Probability of new corrupt stream while last didn't end. Removing "
                "the flag.");
            ClearRecovery(record);
            CountBodyEnded(record);
        }
        ContentRangeHeader header =
            ReadContentRangeHeader(chunk->data, static_cast<uint32_t>(chunk->length));
        if (header.kind != ContentRangeKind::NotHeader) {
            chunk->remapped = true;
            record->ignoreReadRequests = 1;
            UnixDebugWriteToFile("NPP_Write : Received a corrupt stream .........");
            if (header.kind == ContentRangeKind::HeaderOnly) {
                ClearRecovery(record);
                record->pendingRanges = 0;
                UnixDebugWriteToFile("NPP_Write : Received just the header.");
                return Recovery::Refetch;
            }
            const int32_t dataLength = chunk->length - static_cast<int32_t>(header.dataStart);
            if (record->refetchedWhole) {
                // A body whose header names its place goes there: the answer
                // to an earlier range read is not taken for the whole file.
                const bool placed = header.kind == ContentRangeKind::Parsed;
                record->corruptActive = 1;
                record->corruptStart = placed ? Offset32(header.first) : 0;
                record->corruptEnd = placed ? Offset32(header.last) : record->fileSize;
                record->headerLength = static_cast<int32_t>(header.dataStart);
                UnixDebugWriteToFile("NPP_Write : Data had previously corrupt header.");
                UnixDebugWriteToFile(
                    "NPP_Write : Changing offset from %d to %d. Length = %d and FileSize = %d",
                    offset, record->corruptStart, dataLength, record->fileSize);
                chunk->offset = record->corruptStart;
            } else if (header.kind == ContentRangeKind::Unparsed) {
                ClearRecovery(record);
                record->pendingRanges = 0;
                UnixDebugWriteToFile("NPP_Write : Could not find the header correctly.");
                return Recovery::Refetch;
            } else {
                record->headerLength = static_cast<int32_t>(header.dataStart);
                record->corruptEnd = Offset32(header.last);
                record->corruptStart = Offset32(header.first);
                record->corruptActive = 1;
                UnixDebugWriteToFile(
                    "NPP_Write : Changing offset from %d to %d. Length = %d and FileSize = %d",
                    offset, record->corruptStart, dataLength, Offset32(header.total));
                chunk->offset = record->corruptStart;
                if (dataLength == 0) {
                    ClearRecovery(record);
                    record->pendingRanges = 0;
                    UnixDebugWriteToFile("NPP_Write : Received zero length data.");
                    return Recovery::Refetch;
                }
            }
            chunk->data += header.dataStart;
            chunk->length = dataLength;
        }
    }
    if (!record->corruptActive)
        return Recovery::Push;

    const bool drop = !record->refetchedWhole;
    if (drop)
        UnixDebugWriteToFile("NPP_Write : Ignoring the corrupt data.");
    if (int64_t(record->corruptEnd) == int64_t(chunk->offset) + chunk->length - 1) {
        UnixDebugWriteToFile("NPP_Write : Stream no longer corrupt. Removing the flag.");
        ClearRecovery(record);
        CountBodyEnded(record);
        if (record->pendingRanges == 0 && !record->refetchedWhole) {
            UnixDebugWriteToFile(
                "NPP_Write : Received a corrupt stream so HAVE to redownload entire file again.");
            RequestWholeFile(record);
            record->pendingRanges = 0;
        }
    }
    return drop ? Recovery::Drop : Recovery::Push;
}

// The lists held back until the first requested data: sent (or dropped
// after a Content-Range body) in the order they came. Until that data has
// arrived, only the lists the download has passed go; the others stay in
// order. Lists that come while this runs (inside a read it asks for, the
// browser's loop handles the viewer's next messages) are queued behind and
// taken here too; a release asked for meanwhile is this one's.
void ReleaseDeferredReads(_t_PDFXStreamClientData* record)
{
    ValueQueue* queue = record->deferredReads;
    if (!queue || record->releasingReads)
        return;
    record->releasingReads = 1;
    // One turn through the queue keeps the order of the lists it keeps; turns
    // go on while one sends something, which may have let more come.
    for (bool sent = true; sent;) {
        sent = false;
        void* value = nullptr;
        for (uint32_t left = GetQueueLength(queue); left > 0 && DeQueue(queue, &value); --left) {
            auto* list = static_cast<_t_PDFXRange*>(value);
            if (!record->rangeDataArrived && !DownloadPassed(record, list) && EnQueue(queue, list))
                continue;
            sent = true;
            if (record->ignoreReadRequests) {
                UnixDebugWriteToFile("NPP_Write : NPN_ReadRequest ignored");
            } else {
                UnixDebugWriteToFile("NPP_Write : NPN_ReadRequest called");
                record->pendingRanges += static_cast<int32_t>(CountRangeList(list));
                NPN_RequestRead(record->npStream, reinterpret_cast<NPByteRange*>(list));
            }
            DeleteRangeList(list);
            // The browser may end the stream, or destroy the instance, inside
            // a read: the lists left stay with the record.
            if (!record->npStream || TeardownPending(record->owner)) {
                sent = false;
                break;
            }
        }
    }
    record->releasingReads = 0;
}

// Whether the chunk starts inside a requested range (its start and length
// then in *start, *length); the first such chunk releases the held-back reads.
bool NoteRequestedData(_t_PDFXStreamClientData* record, int32_t offset, long* start,
                       long* length)
{
    const bool requested = MapOffsetToRequestedRange(record, offset, start, length) != 0;
    if (record->rangeDataArrived)
        return requested;
    bool release = requested;
    if (!release) {
        long canceledStart = 0;
        long canceledLength = 0;
        if (MapOffsetToFirstCanceledRange(record, offset, &canceledStart, &canceledLength)) {
            FreeRanges(record->canceledRanges);
            record->canceledRanges = RCPtr<CRangeTree>();
            release = true;
        }
    }
    if (release) {
        // Set first: no list is held back from now on but for this release.
        record->rangeDataArrived = 1;
        ReleaseDeferredReads(record);
    }
    return requested;
}

int32 Push(_t_PDFXStreamClientData* record, NPStream* stream, const Chunk& chunk, int32 len)
{
    const int32_t end = static_cast<int32_t>(stream->end);
    const int32_t previousEnd = record->pushedEnd;
    record->pushedEnd = Offset32(int64_t(chunk.offset) + chunk.length);
    if (!record->readsIssued && record->pushedEnd == end)
        record->allDataIn = 1;
    const long streamLength = stream->end ? static_cast<long>(stream->end) : -1L;
    const int32_t status = PDFXStreamPushData(record->pdfxStream, streamLength, chunk.data,
                                              chunk.offset, static_cast<unsigned long>(chunk.length));
    if (status != kPDFXOK) {
        record->pushedEnd = previousEnd;
        return -1;
    }
    if (record->pushedEnd >= end)
        record->linearDone = 1;
    return len;
}

}  // namespace

ContentRangeHeader ReadContentRangeHeader(char* chunk, uint32_t length)
{
    ContentRangeHeader header;
    if (length < kRangeHeaderLength || memcmp(chunk, kRangeHeader, kRangeHeaderLength) != 0)
        return header;
    uint32_t runEnd = kRangeHeaderLength;
    while (runEnd < length && InHeaderRun(chunk[runEnd]))
        ++runEnd;
    if (runEnd == length) {
        header.kind = ContentRangeKind::HeaderOnly;
        return header;
    }
    const uint32_t dataStart = length - runEnd < kLineEndBytes ? length : runEnd + kLineEndBytes;
    memset(chunk + runEnd, 0, dataStart - runEnd);
    header.dataStart = dataStart;

    // "Content-Range: bytes %ld-%ld/%ld" over the run.
    uint32_t at = kRangeHeaderLength;
    if (ReadNumber(chunk, runEnd, &at, &header.first) && ReadLiteral(chunk, runEnd, &at, '-') &&
        ReadNumber(chunk, runEnd, &at, &header.last) && ReadLiteral(chunk, runEnd, &at, '/') &&
        ReadNumber(chunk, runEnd, &at, &header.total))
        header.kind = ContentRangeKind::Parsed;
    else
        header.kind = ContentRangeKind::Unparsed;
    return header;
}

int32 NPP_Write(NPP instance, NPStream* stream, int32 offset, int32 len, void* buffer)
{
    UnixDebugWriteToFile(
        "NPP_Write : called for instance %lx, stream %lx, offset = %d, length = %d, "
        "streamlength = %d",
        TracePtr(instance), TracePtr(stream), offset, len,
        stream ? static_cast<int>(stream->end) : 0);
    if (!instance || !stream || !instance->pdata || !stream->pdata)
        return -1;
    if (len < 0 || (len > 0 && !buffer))
        return -1;
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(instance->pdata);
    auto* record = static_cast<_t_PDFXStreamClientData*>(stream->pdata);
    // The browser may destroy the instance inside a read asked for here.
    InstanceCallGuard guard(rec);

    if (!PluginWindowPresent(rec)) {
        UnixDebugWriteToFile(
            "WARNING !!! WARNING !!! No window for the stream which we are getting data for.");
        AddCorruptServerInfo(stream->url);
        NPN_GetURL(instance, stream->url, "_current");
        return -1;
    }
    // Only the document goes into the plug-in's own file.
    if (rec->ownTempFile && rec->tempFile && record == rec->docStream)
        return WriteOwnTempFile(instance, rec, record, stream, offset, len, buffer);
    if (!record->pdfxStream && record->mode == PDFXStreamModeFile) {
        UnixDebugWriteToFile("NPP_Write : will wait for NPP_StreamAsFile");
        return len;
    }

    Chunk chunk = {offset, len, static_cast<char*>(buffer), false};
    switch (RecoverContentRange(record, stream, &chunk)) {
    case Recovery::Drop:
        return len;
    case Recovery::Refetch:
        RequestWholeFile(record);
        return -1;
    case Recovery::Push:
        break;
    }

    long rangeStart = 0;
    long rangeLength = 0;
    const bool requested = NoteRequestedData(record, chunk.offset, &rangeStart, &rangeLength);
    // Reads released above may have ended the stream or the instance.
    if (!record->npStream || TeardownPending(rec))
        return -1;
    if (requested && !chunk.remapped && !record->refetchedWhole) {
        // In 64 bits, so that no end wraps; the chunk only ever gets shorter.
        // Requested ranges that touch stay separate in the set: the cut
        // comes where the requested bytes end, so that none of them is lost.
        const int64_t chunkEnd = int64_t(offset) + len;
        int64_t rangeEnd = int64_t(rangeStart) + rangeLength;
        long nextStart = 0;
        long nextLength = 0;
        while (rangeEnd < chunkEnd && rangeEnd <= INT32_MAX &&
               MapOffsetToRequestedRange(record, static_cast<long>(rangeEnd), &nextStart, &nextLength) &&
               nextStart == rangeEnd && nextLength > 0)
            rangeEnd += nextLength;
        if (rangeEnd < chunkEnd)
            chunk.length = static_cast<int32_t>(std::max<int64_t>(rangeEnd - offset, 0));
    }
    // A header that ends the chunk leaves nothing to push.
    if (chunk.length == 0)
        return len;
    const int32 result = Push(record, stream, chunk, len);
    // Lists held back for data the download has now passed would wait for good.
    if (result >= 0 && !record->rangeDataArrived)
        ReleaseDeferredReads(record);
    return result;
}
