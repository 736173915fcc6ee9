// The viewer's messages: the gates of a closing instance, the busy flag, one
// handler per message, and the loss of the connection.
#include "PDFXPrivate.h"
#include "PDFXYShared.h"

#include "NSConvrt.h"

#include <cstring>

namespace {

// A range record of "RANG": {i32 offset; u32 length; u32 link}.
constexpr uint32_t kWireRangeSize = 12;

// Part 1 carries both the message's type and its argument: the type is read here, and
// PDFXReadNameId and msgProcess read the bytes of the same part.
uint32_t MessageType(_t_TCMessage* message)
{
    uint32_t type = 0;
    if (!TCExtractPart(1, message, &type, nullptr, nullptr))
        return 0;  // no handler takes it
    return type;
}

// Names are four characters, padded with a space where shorter, as in "PRC ".
bool IsType(uint32_t type, const char* name)
{
    return type == TCFourCC(name);
}

// The result of looking up one part. present tells an empty part from a missing one, which both
// have length 0. The handlers do not free data.
struct DataPart {
    void* data = nullptr;
    uint32_t length = 0;
    bool present = false;
};

// A missing part always reads as null and 0, whatever the lookup left in the outputs, so callers
// can pass both on without testing present.
DataPart ReadData(_t_TCMessage* message, const char* type)
{
    DataPart part;
    part.present = TCExtractType(TCFourCC(type), message, &part.data, &part.length) != 0;
    if (!part.present) {
        part.data = nullptr;
        part.length = 0;
    }
    return part;
}

// Null stands both for a message without a valid id and for an id that no open stream has; the
// handlers refuse the two alike.
_t_PDFXStream* NamedStream(_t_PDFXInstance* instance, _t_TCMessage* message)
{
    uint32_t id = 0;
    if (!PDFXReadNameId(message, &id))
        return nullptr;
    return FindStream(instance, id);
}

// Counts the records of a range list held in `bytes`: up to the one of
// length 0, which ends it (and is the list when it comes first), and never
// past the last whole record.
uint32_t CountRanges(const unsigned char* bytes, uint32_t length)
{
    // The division drops a trailing partial record: 30 bytes hold 2 records. Fewer than 12 bytes
    // give 0, the only case in which the result is 0.
    const uint32_t records = length / kWireRangeSize;
    for (uint32_t i = 0; i < records; ++i) {
        uint32_t rangeLength;
        // Copied byte by byte because the wire data need not be aligned for a uint32_t.
        memcpy(&rangeLength, bytes + i * kWireRangeSize + 4, sizeof rangeLength);
        // Lengths 100, 50, 0, 7 give 2. A first length of 0 gives 1, so the plug-in still receives
        // that one empty range.
        if (rangeLength == 0)
            return i == 0 ? 1 : i;
    }
    return records;
}

// Turns the viewer's packed range records into a linked list for shimReqRange. The list lives only
// for the duration of that call.
int32_t msgRequestRange(_t_PDFXInstance* instance, _t_TCMessage* message)
{
    _t_PDFXStream* stream = NamedStream(instance, message);
    if (!stream)
        return kPDFXErrBadArgument;
    // An instance about to close no longer asks the plug-in for data, but the viewer still gets an
    // answer, namely error 1. IncomingMessage lets "READ" through for this purpose. The
    // asynchronous form is needed because busy is set during this handler.
    if (instance->willClose) {
        PDFXStreamPushErrorAsync(stream, 0, 1, 0);
        return kPDFXOK;
    }
    const DataPart rang = ReadData(message, "RANG");
    const auto* bytes = static_cast<const unsigned char*>(rang.data);
    const uint32_t count = rang.present ? CountRanges(bytes, rang.length) : 0;
    if (count == 0)
        return kPDFXErrBadArgument;

    // The list is built beside the wire records, which have no room for a pointer.
    auto* ranges =
        static_cast<_t_PDFXRange*>(instance->callbacks.alloc(count * sizeof(_t_PDFXRange)));
    if (!ranges)
        return kPDFXErrNoMemory;
    // Only the first 8 bytes of each 12-byte record are used. The wire link is ignored and next is
    // rebuilt from the array order, with null after the last entry.
    for (uint32_t i = 0; i < count; ++i) {
        memcpy(&ranges[i].offset, bytes + i * kWireRangeSize, 4);
        memcpy(&ranges[i].length, bytes + i * kWireRangeSize + 4, 4);
        ranges[i].next = i + 1 < count ? &ranges[i + 1] : nullptr;
    }
    int32_t result = kPDFXErrBadArgument;
    if (PDFX_ENTRY_USABLE(instance->callbacks, shimReqRange))
        result = instance->callbacks.shimReqRange(stream->clientData, ranges);
    // All the ranges are one block, so one free releases them; the plug-in must not keep a pointer
    // into the list.
    instance->callbacks.free(ranges);
    return result;
}

int32_t msgClearOutstandingReadRanges(_t_PDFXInstance* instance, _t_TCMessage* message)
{
    _t_PDFXStream* stream = NamedStream(instance, message);
    if (!stream || !PDFX_ENTRY_USABLE(instance->callbacks, shimClearOutstandingReadRanges))
        return kPDFXErrBadArgument;
    return instance->callbacks.shimClearOutstandingReadRanges(stream->clientData);
}

// The stream record is made before the plug-in is asked, so that shimOpenStream can store its own
// record straight into clientData. Each failure after that point ends in the destroy at the
// bottom.
int32_t msgOpenStream(_t_PDFXInstance* instance, _t_TCMessage* message)
{
    uint32_t id = 0;
    // An id already open would name two streams.
    if (!PDFXReadNameId(message, &id) || FindStream(instance, id))
        return kPDFXErrBadArgument;
    _t_PDFXStream* stream = NewPDFXStream(instance, id, nullptr);
    if (!stream)
        return kPDFXErrBadArgument;

    const DataPart owner = ReadData(message, "OWNR");
    const DataPart url = ReadData(message, "UREQ");
    uint32_t mode = 0;
    const bool hasMode = PDFXReadU32(message, TCFourCC("MODE"), &mode);
    // The plug-in reads the owner as a string: it must end in its NUL.
    const bool ownerTerminated =
        owner.length > 0 && static_cast<const char*>(owner.data)[owner.length - 1] == '\0';

    // Stays the answer when a part is missing, the owner is unterminated or the table has no
    // usable entry.
    int32_t result = kPDFXErrBadArgument;
    if (ownerTerminated && url.present && hasMode &&
        PDFX_ENTRY_USABLE(instance->callbacks, shimOpenStream)) {
        result = instance->callbacks.shimOpenStream(
            instance->clientData, static_cast<char*>(owner.data), url.data, long(url.length),
            static_cast<PDFXStreamMode>(mode), &stream->clientData);
        // msgStreamPushData, msgStreamClose and ConnectionClosed later test this mode to decide
        // whether the plug-in's callbacks apply to the stream.
        stream->mode = mode;
    }
    if (result == kPDFXOK)
        return kPDFXOK;
    // A refused stream must not stay listed, or its id would count as open and a later "SOPN" with
    // it would be refused.
    DestroyPDFXStream(stream);
    return result;
}

int32_t msgStreamPushData(_t_PDFXInstance* instance, _t_TCMessage* message)
{
    _t_PDFXStream* stream = NamedStream(instance, message);
    if (!stream)
        return kPDFXErrBadArgument;
    const DataPart data = ReadData(message, "PDAT");
    // A missing "POFS" is not an error here, unlike a missing "RESN" in msgStreamClose.
    uint32_t offset = 0;
    PDFXReadU32(message, TCFourCC("POFS"), &offset);
    if (stream->mode != PDFXStreamModePost ||
        !PDFX_ENTRY_USABLE(instance->callbacks, shimStreamPushData))
        return kPDFXErrBadArgument;
    // The offset is a signed value on the wire: the cast through int32_t makes 0xFFFFFFFF arrive
    // as -1 and not as 4294967295.
    const long taken = instance->callbacks.shimStreamPushData(
        stream->clientData, data.data, long(int32_t(offset)), data.length);
    // Taking only part of the data counts as failure: 4000 of 4096 bytes gives
    // kPDFXErrBadArgument. The sign is tested first because a negative count would become a huge
    // unsigned one.
    return taken >= 0 && static_cast<unsigned long>(taken) == data.length ? kPDFXOK
                                                                          : kPDFXErrBadArgument;
}

int32_t msgStreamClose(_t_PDFXInstance* instance, _t_TCMessage* message)
{
    _t_PDFXStream* stream = NamedStream(instance, message);
    uint32_t reason = 0;
    if (!stream || !PDFXReadU32(message, TCFourCC("RESN"), &reason))
        return kPDFXErrBadArgument;
    if (stream->mode != PDFXStreamModePost ||
        !PDFX_ENTRY_USABLE(instance->callbacks, shimStreamClose))
        return kPDFXErrBadArgument;
    // Unlisted first: a message handled inside the callback no longer
    // finds the stream it ends.
    RemoveFromList(&instance->streams, stream);
    const int32_t result =
        instance->callbacks.shimStreamClose(stream->clientData, long(int32_t(reason)));
    instance->callbacks.free(stream);
    return result;
}

int32_t msgProcess(_t_PDFXInstance* instance, _t_TCMessage* message)
{
    void* nameData = nullptr;
    uint32_t nameLength = 0;
    TCExtractPart(1, message, nullptr, &nameData, &nameLength);
    // Part 1 comes with a length and no promise of a NUL, while the plug-in reads a string, hence
    // the copy. Widening to size_t before adding 1 keeps a length of 0xFFFFFFFF from wrapping to
    // 0.
    auto* name = static_cast<char*>(instance->callbacks.alloc(size_t(nameLength) + 1));
    if (!name)
        return kPDFXErrNoMemory;
    if (nameLength)
        memcpy(name, nameData, nameLength);
    name[nameLength] = '\0';

    const DataPart data = ReadData(message, "PRCD");
    const DataPart related = ReadData(message, "RLTD");
    // This value counts only when the table has no usable shimProcess. Otherwise the callback runs
    // even with a part missing, which it sees as null and 0, and its result replaces this one.
    int32_t result = data.present && related.present ? kPDFXOK : kPDFXErrBadArgument;
    if (PDFX_ENTRY_USABLE(instance->callbacks, shimProcess)) {
        // A local copy, since the callback may write to it. A one-way message has no reply, so the
        // new length is dropped.
        long relatedLength = long(related.length);
        result = instance->callbacks.shimProcess(instance->clientData, name, data.data,
                                                 long(data.length), related.data,
                                                 &relatedLength);
    }
    instance->callbacks.free(name);
    return result;
}

// Without a usable callback or client data the request still succeeds, with nothing added to the
// reply.
int32_t pdfxGetStatusInfo(_t_PDFXInstance* instance, _t_TCMessage*, _t_TCMessage* reply)
{
    void* data = nullptr;
    unsigned long length = 0;
    if (PDFX_ENTRY_USABLE(instance->callbacks, shimRequestStatusInfo) && instance->clientData) {
        const int32_t result =
            instance->callbacks.shimRequestStatusInfo(instance->clientData, &data, &length);
        if (result != kPDFXOK)
            return result;
    }
    if (data && length) {
        // A record that does not fit the reply goes without it.
        if (length <= UINT32_MAX)
            _TCAppendMessage(&reply, TCFourCC("STIR"), 0, data, uint32_t(length));
        // The record was made for this answer; it is released once copied.
        instance->callbacks.free(data);
    }
    return kPDFXOK;
}

int32_t pdfxPostMessageHelperCallback(const _t_PDFXPostMessageInfo* message,
                                      unsigned long* result, void* userData)
{
    // userData is the instance that pdfxPostMessage passed as the helper's last argument. Its
    // clientData is null once PDFXInstanceDestroy has been called from a handler, and the message
    // is then refused.
    auto* instance = static_cast<_t_PDFXInstance*>(userData);
    if (!PDFX_ENTRY_USABLE(instance->callbacks, shimPostMessage) || !instance->clientData)
        return kPDFXErrBadArgument;
    return instance->callbacks.shimPostMessage(instance->clientData, message, result);
}

int32_t pdfxPostErrorHelperCallback(const _t_PDFXPostErrorInfo* error, unsigned long* result,
                                    void* userData)
{
    auto* instance = static_cast<_t_PDFXInstance*>(userData);
    if (!PDFX_ENTRY_USABLE(instance->callbacks, shimPostError) || !instance->clientData)
        return kPDFXErrBadArgument;
    return instance->callbacks.shimPostError(instance->clientData, error, result);
}

int32_t pdfxPostMessage(_t_PDFXInstance* instance, _t_TCMessage* message, _t_TCMessage* reply)
{
    return ReceivedPostMessageHelper(instance->callbacks.alloc, instance->callbacks.free, message,
                                     reply, pdfxPostMessageHelperCallback, instance);
}

int32_t pdfxPostError(_t_PDFXInstance* instance, _t_TCMessage* message, _t_TCMessage* reply)
{
    return ReceivedPostErrorHelper(instance->callbacks.alloc, instance->callbacks.free, message,
                                   reply, pdfxPostErrorHelperCallback, instance);
}

// Takes only the messages that expect no reply. A request type arriving this way is refused, and
// so is type 0 from a message without a first part.
int32_t DispatchOneWay(_t_PDFXInstance* instance, uint32_t type, _t_TCMessage* message)
{
    if (IsType(type, "PUSH"))
        return msgStreamPushData(instance, message);
    if (IsType(type, "SCLO"))
        return msgStreamClose(instance, message);
    if (IsType(type, "READ"))
        return msgRequestRange(instance, message);
    if (IsType(type, "SOPN"))
        return msgOpenStream(instance, message);
    if (IsType(type, "CRNG"))
        return msgClearOutstandingReadRanges(instance, message);
    if (IsType(type, "PRC "))
        return msgProcess(instance, message);
    // Accepted without any action, so that it is not reported as an unknown message.
    if (IsType(type, "CNSR"))
        return kPDFXOK;
    return kPDFXErrBadArgument;
}

int32_t DispatchRequest(_t_PDFXInstance* instance, uint32_t type, _t_TCMessage* message,
                        _t_TCMessage* reply)
{
    if (IsType(type, "PSER"))
        return pdfxPostError(instance, message, reply);
    if (IsType(type, "PSMG"))
        return pdfxPostMessage(instance, message, reply);
    if (IsType(type, "GSTI"))
        return pdfxGetStatusInfo(instance, message, reply);
    return kPDFXErrBadArgument;
}

// A destroy or a loss that came while the instance's dispatches were on the
// stack is carried out once the outermost has returned; the connection is
// closed then, so no frame after this one is dispatched.
void EndDispatch(_t_PDFXInstance* instance)
{
    if (--instance->busy > 0)
        return;
    if (instance->destroyPending)
        PDFXDestroyInstanceNow(instance);
    else if (instance->lostPending)
        PDFXFinishLoss(instance);
}

// An instance the plug-in has let go of, or whose loss waits for its
// dispatches, takes no message more.
bool Detached(const _t_PDFXInstance* instance)
{
    return instance->destroyPending || instance->lostPending;
}

}  // namespace

bool PDFXReadU32(_t_TCMessage* message, uint32_t type, uint32_t* value)
{
    return __TCCopyType(type, message, value, sizeof *value) != 0;
}

// Accepts only a first part of exactly 4 bytes; *id is left untouched on failure.
bool PDFXReadNameId(_t_TCMessage* message, uint32_t* id)
{
    void* data = nullptr;
    uint32_t length = 0;
    if (!TCExtractPart(1, message, nullptr, &data, &length) || length != sizeof *id)
        return false;
    memcpy(id, data, sizeof *id);
    return true;
}

int32_t IncomingMessage(void* userData, _t_TCMessage* message)
{
    auto* instance = static_cast<_t_PDFXInstance*>(userData);
    if (!instance || !message)
        return kPDFXErrBadArgument;
    if (Detached(instance))
        return kPDFXOK;
    const uint32_t type = MessageType(message);

    // A closed instance takes one "PRC " more; "CCLS" confirms its close.
    if (instance->isClosed) {
        if (IsType(type, "CCLS"))
            instance->closeConfirmed = 1;
        if (instance->prcAfterClose || !IsType(type, "PRC "))
            return kPDFXOK;
        instance->prcAfterClose = 1;
    }
    if (instance->willClose && !IsType(type, "READ"))
        return kPDFXOK;

    ++instance->busy;
    const int32_t result = DispatchOneWay(instance, type, message);
    EndDispatch(instance);
    return result;
}

int32_t IncomingSyncMessage(void* userData, _t_TCMessage* message, _t_TCMessage* reply)
{
    auto* instance = static_cast<_t_PDFXInstance*>(userData);
    if (!instance || !message)
        return kPDFXErrBadArgument;
    // A closing instance answers no request, as it takes no one-way message.
    if (instance->isClosed || Detached(instance))
        return kPDFXErrBadArgument;
    const uint32_t type = MessageType(message);
    ++instance->busy;
    const int32_t result = DispatchRequest(instance, type, message, reply);
    EndDispatch(instance);
    return result;
}

void ConnectionClosed(void* userData, uint32_t reason)
{
    auto* instance = static_cast<_t_PDFXInstance*>(userData);
    if (!instance)
        return;
    // The link releases its record after this call.
    instance->closeConfirmed = 1;
    instance->conn = nullptr;
    instance->lostReason = reason;
    if (instance->busy) {
        instance->lostPending = 1;
        return;
    }
    PDFXFinishLoss(instance);
}

void PDFXFinishLoss(_t_PDFXInstance* instance)
{
    instance->lostPending = 0;
    // The plug-in let go of it already; or it is closing it itself (the
    // close callback of a shutdown is running) and frees the record then.
    const bool letGo = instance->destroyPending != 0;
    const bool closing = instance->isClosed && !letGo;
    // No call the callbacks make reaches the instance: it has no
    // connection, and it is busy until they have returned.
    ++instance->busy;
    while (_t_PDFXStream* stream = instance->streams) {
        if (!letGo && instance->callbacks.shimStreamClose && stream->mode == PDFXStreamModePost)
            instance->callbacks.shimStreamClose(stream->clientData, 2);
        DestroyPDFXStream(stream);
    }
    if (!letGo && !closing) {
        instance->isClosed = 1;
        // Heard once, whatever the callback does.
        const auto close = instance->callbacks.shimClose;
        instance->callbacks.shimClose = nullptr;
        if (close)
            close(instance->clientData, long(instance->lostReason));
    }
    --instance->busy;
    if (closing && !instance->destroyPending)
        return;
    PDFXFreeInstance(instance);
}
