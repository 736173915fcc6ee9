// The viewer's byte-range requests turned into the browser's range reads:
// the requested and first-cancelled sets, batches of at most 100 ranges, the
// lone-range split, local files one range at a time, and lists held back
// until the first requested data has arrived.
#include "NS_PDFX.h"
#include "NS_PDFXStreamsInternal.h"
#include "NSConvrt.h"
#include "Queue.h"
#include "TC.h"

#include <climits>
#include <cstring>
#include <vector>

// A viewer request enters at shimReqRange, which fits the list to 32-bit offsets, records it in
// the stream's requested set and passes it in batches to DoTheReads. That step picks one way out
// for a batch: single reads for a local file, the held-back queue, or one request to the browser.
// Both sets, the queue and the progress flags live in the stream record, so the order of calls on
// a stream decides what happens to a list. shimClearOutstandingReadRanges retires the requested
// set, and the map functions look offsets up in either set.
static_assert(sizeof(_t_PDFXRange) == sizeof(NPByteRange) &&
                  offsetof(_t_PDFXRange, length) == offsetof(NPByteRange, length) &&
                  offsetof(_t_PDFXRange, next) == offsetof(NPByteRange, next),
              "a range list goes to the browser unchanged");

namespace {

const uint32_t kBatchSize = 100;
const char kLocalFilePrefix[] = "file:/";
const int kHoldBackAboveMinor = 10;

NPByteRange* AsBrowserList(_t_PDFXRange* list)
{
    return reinterpret_cast<NPByteRange*>(list);
}

// Lists are held back until the first requested data has arrived, and also
// while held-back lists are being released: those that come meanwhile go
// after them, in order.
bool HoldsBack(const _t_PDFXStreamClientData* stream, const _t_PDFXRange* list)
{
    int pluginMajor, pluginMinor, browserMajor, browserMinor;
    NPN_Version(&pluginMajor, &pluginMinor, &browserMajor, &browserMinor);
    // The comparison uses the minor version the browser reports: 10 or less sends each list on at
    // once, 11 or more can hold it back.
    if (browserMinor <= kHoldBackAboveMinor)
        return false;
    if (stream->releasingReads)
        return true;
    // A list the plain download has already covered need not wait, even before the first range
    // data.
    return !stream->rangeDataArrived && !DownloadPassed(stream, list);
}

NPError HoldBack(_t_PDFXStreamClientData* stream, const _t_PDFXRange* list)
{
    if (!stream->deferredReads)
        stream->deferredReads = CreateQueue();
    if (!stream->deferredReads)
        return NPERR_OUT_OF_MEMORY_ERROR;
    // The queue needs its own copy: the caller's nodes may be the halves on DoTheReads' stack or
    // the fitted vector in shimReqRange, and both are gone once those return.
    _t_PDFXRange* copy = CopyRangeList(list);
    if (!copy)
        return NPERR_OUT_OF_MEMORY_ERROR;
    if (!EnQueue(stream->deferredReads, copy)) {
        // A copy that never got into the queue has no other owner.
        DeleteRangeList(copy);
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    return NPERR_NO_ERROR;
}

// The document's offsets are 32-bit: no range ends past 2^31.
constexpr int64_t kOffsetSpaceEnd = int64_t(INT32_MAX) + 1;

// The sum is made in 64 bits, since an offset near 2^31 plus a length would overflow 32. A range
// ending exactly at 2^31 still fits.
bool FitsOffsetSpace(const _t_PDFXRange& range)
{
    return range.length <= uint32_t(INT32_MAX) &&
           int64_t(range.offset) + range.length <= kOffsetSpaceEnd;
}

// The viewer's list as the requested set and the browser both take it: a
// length of 2^31 or more is left out, an end past 2^31 brought back to it.
// The list itself when it fits already; else the fitted copy in `fitted`,
// null when nothing is left.
_t_PDFXRange* FitToOffsetSpace(_t_PDFXRange* list, std::vector<_t_PDFXRange>& fitted)
{
    bool fits = true;
    for (const _t_PDFXRange* range = list; range && fits; range = range->next)
        fits = FitsOffsetSpace(*range);
    if (fits)
        return list;
    for (const _t_PDFXRange* range = list; range; range = range->next) {
        if (range->length > uint32_t(INT32_MAX))
            continue;
        _t_PDFXRange kept = *range;
        // With offset 2147483000 and length 1000 the end would be 2147484000, so the length
        // becomes 648. The offset is at most 2^31 - 1, so at least one byte is left.
        if (!FitsOffsetSpace(kept))
            kept.length = static_cast<uint32_t>(kOffsetSpaceEnd - kept.offset);
        fitted.push_back(kept);
    }
    // The nodes are linked only after the last push_back, because growing the vector moves them
    // and would leave earlier pointers dangling.
    for (size_t i = 0; i < fitted.size(); ++i)
        fitted[i].next = i + 1 < fitted.size() ? &fitted[i + 1] : nullptr;
    return fitted.empty() ? nullptr : fitted.data();
}

NPError ReadLocalFile(_t_PDFXStreamClientData* stream, const _t_PDFXRange* list)
{
    NPError result = NPERR_NO_ERROR;
    for (const _t_PDFXRange* range = list; range; range = range->next) {
        if (!stream->npStream)
            return NPERR_GENERIC_ERROR;  // the browser ended the stream inside a read
        UnixDebugWriteToFile("DoTheReads : NPN_ReadRequest called for local file");
        NPByteRange one = {range->offset, range->length, nullptr};
        // The request is a single node on the stack with no successor, so the viewer's own list is
        // never handed over. The first refusal ends the loop and is the result.
        result = NPN_RequestRead(stream->npStream, &one);
        if (result != NPERR_NO_ERROR)
            break;
    }
    return result;
}

}  // namespace

// ---- Range lists ----

uint32_t CountRangeList(const _t_PDFXRange* list)
{
    uint32_t count = 0;
    for (; list; list = list->next)
        ++count;
    return count;
}

int16_t GetNumRanges(const _t_PDFXRange* list)
{
    const uint32_t count = CountRangeList(list);
    // A count of 40000 comes back as 32767 instead of wrapping to a negative number.
    return static_cast<int16_t>(count > INT16_MAX ? INT16_MAX : count);
}

// The node comes from the browser's allocator, so it must be released with NPN_MemFree, as
// DeleteRangeList does.
_t_PDFXRange* CopyRangeListNode(const _t_PDFXRange* range, _t_PDFXRange* next)
{
    auto* copy = static_cast<_t_PDFXRange*>(NPN_MemAlloc(sizeof(_t_PDFXRange)));
    if (!copy)
        return nullptr;
    copy->offset = range->offset;
    copy->length = range->length;
    copy->next = next;
    return copy;
}

// Order is kept by appending at the tail. The result is all or nothing: a failed allocation frees
// the nodes made so far. An empty list gives null too.
_t_PDFXRange* CopyRangeList(const _t_PDFXRange* list)
{
    _t_PDFXRange* first = nullptr;
    _t_PDFXRange* last = nullptr;
    for (; list; list = list->next) {
        _t_PDFXRange* copy = CopyRangeListNode(list, nullptr);
        if (!copy) {
            DeleteRangeList(first);
            return nullptr;
        }
        if (last)
            last->next = copy;
        else
            first = copy;
        last = copy;
    }
    return first;
}

void DeleteRangeList(_t_PDFXRange* list)
{
    while (list) {
        // The successor is read before the node is freed.
        _t_PDFXRange* next = list->next;
        NPN_MemFree(list);
        list = next;
    }
}

// Gives the end offset of the run, not its length, when each range starts where the one before
// ended: 0+100 followed by 100+50 gives 150, while a second range at 120 gives 0.
int32_t RangesInSequence(const _t_PDFXRange* list)
{
    if (!list)
        return 0;
    int64_t end = static_cast<int64_t>(list->offset) + list->length;
    for (const _t_PDFXRange* range = list->next; range; range = range->next) {
        if (range->offset != end)
            return 0;
        end += range->length;
    }
    return static_cast<int32_t>(end);
}

// Range 100+5 becomes 100+2 and 102+3, the odd byte going to the second half. The first half
// points at the second inside the caller's array, so that array must outlive the list's use. A
// stream end of 2 or less, zero included, leaves the range whole.
bool SplitLoneRange(const _t_PDFXRange& range, uint32_t streamEnd, _t_PDFXRange (&halves)[2])
{
    if (range.next || streamEnd <= 2)
        return false;
    const uint32_t length = range.length;
    if (length > 2) {
        const uint32_t half = length / 2;
        halves[0] = {range.offset, half, &halves[1]};
        halves[1] = {static_cast<int32_t>(static_cast<uint32_t>(range.offset) + half),
                     length - half, nullptr};
    } else {
        halves[0] = {range.offset, length, &halves[1]};
        halves[1] = {range.offset == 0 ? 1 : range.offset, length, nullptr};
    }
    return true;
}

// With 5000 bytes pushed, 4000+1000 is passed but 4000+1001 is not. A negative offset counts as
// not passed unless the whole stream has come, and an end of 0 is not taken as complete.
bool DownloadPassed(const _t_PDFXStreamClientData* stream, const _t_PDFXRange* list)
{
    const int64_t end = stream->npStream ? int64_t(stream->npStream->end) : 0;
    const int64_t reached = stream->pushedEnd;
    if (end > 0 && reached >= end)
        return true;
    for (; list; list = list->next) {
        if (list->offset < 0 || int64_t(list->offset) + list->length > reached)
            return false;
    }
    return true;
}

// ---- Range sets ----

uint16_t AddRanges(_t_PDFXStreamClientData* stream, const _t_PDFXRange* list)
{
    // The set is created with the first range, so an empty list leaves the stream without one. If
    // a later range throws, those already added stay in the set.
    if (!list)
        return 0;
    try {
        for (; list; list = list->next) {
            if (stream->requestedRanges == RCPtr<CRangeTree>())
                stream->requestedRanges = RCPtr<CRangeTree>(new CRangeTree());
            stream->requestedRanges->AddRangeNoOverlap(list->offset, list->length);
        }
    } catch (...) {
        return 1;
    }
    return 0;
}

void FreeRanges(RCPtr<CRangeTree> set)
{
    if (set == RCPtr<CRangeTree>())
        return;
    try {
        // This empties the tree itself, not just one reference to it, so whoever still shares it
        // finds it empty.
        set->EmptyAll();
    } catch (...) {
    }
}

uint16_t MapOffsetToRange(RCPtr<CRangeTree> set, long offset, long* start, long* length)
{
    if (set == RCPtr<CRangeTree>())
        return 0;
    try {
        return set->MapOffsetToRange(offset, start, length) ? 1 : 0;
    } catch (...) {
        // An exception during the lookup is reported like an offset in no range.
        return 0;
    }
}

uint16_t MapOffsetToRequestedRange(_t_PDFXStreamClientData* stream, long offset, long* start,
                                   long* length)
{
    return stream ? MapOffsetToRange(stream->requestedRanges, offset, start, length) : 0;
}

uint16_t MapOffsetToFirstCanceledRange(_t_PDFXStreamClientData* stream, long offset, long* start,
                                       long* length)
{
    return stream ? MapOffsetToRange(stream->canceledRanges, offset, start, length) : 0;
}

// ---- Reads ----

NPError DoTheReads(_t_PDFXStreamClientData* stream, _t_PDFXRange* list)
{
    if (!stream->npStream)
        return NPERR_GENERIC_ERROR;
    stream->readsIssued = 1;

    // The prefix is compared without regard to case and without its NUL. Local files leave here,
    // so their ranges are neither split, held back nor counted in pendingRanges.
    if (strnicmp(stream->url, kLocalFilePrefix, sizeof kLocalFilePrefix - 1) == 0)
        return ReadLocalFile(stream, list);

    _t_PDFXRange halves[2];
    if (list && SplitLoneRange(*list, stream->npStream->end, halves))
        list = halves;

    // The check comes after the split, so a held-back list is stored already halved.
    if (HoldsBack(stream, list))
        return HoldBack(stream, list);

    if (stream->ignoreReadRequests) {
        UnixDebugWriteToFile("DoTheReads : NPN_ReadRequest ignored");
        return NPERR_NO_ERROR;
    }
    UnixDebugWriteToFile("DoTheReads : NPN_ReadRequest called");
    // A lone range that was split counts as two here. The count is raised before the request
    // because the browser may end the stream inside it, and nothing touches the stream afterwards.
    stream->pendingRanges += static_cast<int32_t>(CountRangeList(list));
    return NPN_RequestRead(stream->npStream, AsBrowserList(list));
}

int32_t shimReqRange(_t_PDFXStreamClientData* stream, _t_PDFXRange* list)
{
    UnixDebugWriteToFile("shimReqRange : adding request ranges");
    if (!stream || stream->streamEnded)
        return kPDFXCallbackFailed;
    std::vector<_t_PDFXRange> fitted;
    _t_PDFXRange* ranges = nullptr;
    try {
        ranges = FitToOffsetSpace(list, fitted);
    } catch (...) {
        return kPDFXCallbackFailed;
    }
    // An empty request fails here too, like one whose ranges were all left out.
    if (!ranges)
        return kPDFXCallbackFailed;
    // The browser may end the stream, or destroy the instance, inside a read.
    InstanceCallGuard guard(stream->owner);
    if (!stream->linearDone)
        stream->linearDone = 1;

    const uint32_t count = CountRangeList(ranges);
    const bool seekable = stream->seekable != 0;
    // For a stream that is not seekable nothing is recorded or requested, yet the call still
    // reports success.
    if (seekable)
        AddRanges(stream, ranges);

    NPError last = NPERR_NO_ERROR;
    if (count <= kBatchSize) {
        if (seekable)
            last = DoTheReads(stream, ranges);
    } else {
        // Each batch is cut off the list for its request and joined again
        // once sent; a refused batch stays cut for its second attempt.
        _t_PDFXRange* batch = ranges;
        _t_PDFXRange* cut = nullptr;
        _t_PDFXRange* rest = nullptr;
        uint32_t position = 1;
        // For 250 ranges the list is cut after the 100th and the 200th, and the last 50 go out
        // after the loop. With exactly 200, batch is null by then and nothing more is sent.
        for (_t_PDFXRange* range = ranges; range && position <= count;
             range = range->next, ++position) {
            if (position % kBatchSize != 0)
                continue;
            cut = range;
            rest = range->next;
            range->next = nullptr;
            if (seekable)
                last = DoTheReads(stream, batch);
            if (last != NPERR_NO_ERROR)
                break;
            range->next = rest;
            cut = nullptr;
            batch = rest;
        }
        if (batch && seekable)
            last = DoTheReads(stream, batch);
        // The viewer's list may be the one being cut, so it is made whole again before returning.
        if (cut)
            cut->next = rest;
    }
    if (last != NPERR_NO_ERROR)
        return kPDFXCallbackFailed;
    stream->readsCleared = 0;
    return kPDFXCallbackOK;
}

int32_t shimClearOutstandingReadRanges(_t_PDFXStreamClientData* stream)
{
    if (!stream)
        return kPDFXCallbackOK;
    if (stream->streamEnded)
        return kPDFXCallbackFailed;
    stream->readsCleared = 1;
    const RCPtr<CRangeTree> none;
    if (stream->requestedRanges == none)
        return kPDFXCallbackOK;
    // Only a set cleared before any range data arrived is kept as the cancelled one, and only the
    // first such set; later ones are emptied.
    if (!stream->rangeDataArrived && stream->canceledRanges == none) {
        stream->canceledRanges = stream->requestedRanges;
    } else {
        FreeRanges(stream->requestedRanges);
    }
    // The stream must let go of the tree it may just have handed to canceledRanges: the next
    // AddRanges then starts a new one instead of adding to the cancelled set.
    stream->requestedRanges = none;
    return kPDFXCallbackOK;
}
