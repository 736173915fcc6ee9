#include "TavoComm.h"

#include "TC.h"
#include "TCTUnix.h"

#include <cstddef>
#include <vector>

namespace {

// The one failing result after which TCInit still hands out a usable context.
const int32_t kViewerNotStarted = 0x400F0003;
const uint32_t kReplySlack = 68;

// Local bookkeeping in front of the wire bytes of every message this layer
// allocates; the wire's ctx and conn words are too narrow for pointers.
struct MessagePrefix {
    // The context whose alloc made the block and whose free must release it.
    _t_TCContext* ctx;
    // Null in a reply whose connection was lost during the wait; such a message can still be read
    // and freed, but not sent.
    _t_TCConnection* conn;
};
static_assert(sizeof(MessagePrefix) % 8 == 0, "the header after the prefix stays aligned");

// Valid only for blocks from AllocMessage. A message handed to a receive callback, or a reply
// being filled in RecvSendProc, lies in a transport buffer and has no prefix in front of it.
MessagePrefix* PrefixOf(_t_TCMessage* msg)
{
    return reinterpret_cast<MessagePrefix*>(msg) - 1;
}

uint64_t Pad4(uint32_t n)
{
    // Widened to 64 bits before adding, so that a length near the top of the range does not wrap
    // to 0: 5 gives 8, 8 stays 8, and 0xFFFFFFFD gives 0x100000000, which the size checks can then
    // refuse.
    return (static_cast<uint64_t>(n) + 3u) & ~static_cast<uint64_t>(3u);
}

uint64_t PartBytes(uint32_t length)
{
    return kTCPartHeaderSize + Pad4(length);
}

// The result only fills a header word. It cannot be turned back into a pointer on a 64-bit
// platform, so ownership is read from the prefix.
uint32_t LowWord(const void* pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Must run on every block from AllocMessage before it leaves this layer, since TCSend,
// TCFreeMessage and _TCAppendMessage take the owner from the prefix.
void SetOwner(_t_TCMessage* msg, _t_TCContext* ctx, _t_TCConnection* conn)
{
    MessagePrefix* prefix = PrefixOf(msg);
    prefix->ctx = ctx;
    prefix->conn = conn;
    msg->ctx = LowWord(ctx);
    msg->conn = LowWord(conn);
}

// A block of the context's that it must outlive: a connection record or a message.
void* AllocRecord(_t_TCContext* ctx, uint64_t size)
{
    void* block = ctx->alloc(static_cast<unsigned long>(size));
    if (block)
        ++ctx->live;
    return block;
}

void FreeRecord(_t_TCContext* ctx, void* block)
{
    TCFreeProc release = ctx->free;
    release(block);
    if (--ctx->live == 0 && ctx->terminated)
        release(ctx);
}

// A block of `size` wire bytes with its prefix; null when it cannot be had.
_t_TCMessage* AllocMessage(_t_TCContext* ctx, uint64_t size)
{
    if (size > UINT32_MAX)
        return nullptr;
    void* block = AllocRecord(ctx, sizeof(MessagePrefix) + size);
    if (!block)
        return nullptr;
    return reinterpret_cast<_t_TCMessage*>(static_cast<MessagePrefix*>(block) + 1);
}

void ReleaseMessage(_t_TCContext* ctx, _t_TCMessage* msg)
{
    FreeRecord(ctx, PrefixOf(msg));
}

// Zero bytes that bring a part's data up to a multiple of 4.
const uint8_t kPadding[3] = {};

// Writes the part's header, its data (zeros when none is given) and its
// padding, so that no byte of the message is left undefined.
void WritePart(_t_TCMessage* msg, uint32_t offset, uint32_t type, const void* data, uint32_t length)
{
    // The caller has already made room for PartBytes(length) at the offset. With 5 data bytes, the
    // type and length words are followed by the 5 bytes and 3 zeros, but the length word still
    // says 5.
    uint8_t* at = reinterpret_cast<uint8_t*>(msg) + offset;
    memcpy(at, &type, 4);
    memcpy(at + 4, &length, 4);
    if (data && length)
        memcpy(at + kTCPartHeaderSize, data, length);
    else
        memset(at + kTCPartHeaderSize, 0, length);
    memset(at + kTCPartHeaderSize + length, 0, Pad4(length) - length);
}

uint64_t gPartsRead = 0;

// Releases a connection record once neither its owner nor a pending request
// still needs it.
void ReleaseConnectionIfDone(_t_TCConnection* conn)
{
    if (conn->closedFlag && conn->waitDepth == 0)
        FreeRecord(conn->ctx, conn);
}

int RecvProc(void* userData, void* payload, uint32_t length)
{
    _t_TCConnection* conn = static_cast<_t_TCConnection*>(userData);
    if (!conn || !payload || length < kTCMessageHeaderSize)
        return -1;
    _t_TCMessage* msg = static_cast<_t_TCMessage*>(payload);
    // A plain message must fill its frame exactly, whereas RecvSendProc also accepts one shorter
    // than its frame. The message lies in the frame itself, so the callback must copy whatever it
    // wants to keep.
    if (msg->size != length || !conn->recv)
        return -1;
    return conn->recv(conn->userData, msg);
}

int RecvSendProc(void* userData, void* payload, uint32_t length, void* replyBuffer, int32_t replyCapacity)
{
    _t_TCConnection* conn = static_cast<_t_TCConnection*>(userData);
    // The header must lie inside the frame before its size can be read.
    if (!conn || !payload || length < kTCMessageHeaderSize || !replyBuffer ||
        replyCapacity < static_cast<int32_t>(kTCMessageHeaderSize))
        return -1;
    _t_TCMessage* msg = static_cast<_t_TCMessage*>(payload);
    if (msg->size > length || !conn->recvSend)
        return -1;
    // Sets up an empty message in the transport's reply buffer. The nonzero capacity makes
    // _TCAppendMessage write in place and refuse what does not fit, instead of looking for a
    // prefix and reallocating.
    _t_TCMessage* reply = static_cast<_t_TCMessage*>(replyBuffer);
    reply->ctx = LowWord(conn->ctx);
    reply->conn = LowWord(conn);
    reply->partCount = 0;
    reply->size = kTCMessageHeaderSize;
    reply->capacity = static_cast<uint32_t>(replyCapacity);
    return conn->recvSend(conn->userData, msg, reply);
}

void ClosedProc(void* userData, uint32_t reason)
{
    _t_TCConnection* conn = static_cast<_t_TCConnection*>(userData);
    if (!conn)
        return;
    // Set before the user's callback runs, so that a TCClose made from inside it returns at once
    // and the record stays valid until the release below.
    conn->closedFlag = 1;
    conn->tctConn = nullptr;  // the transport releases its record
    if (conn->closed)
        conn->closed(conn->userData, reason);
    ReleaseConnectionIfDone(conn);
}

}  // namespace

// ---- context and connections ----------------------------------------------

int32_t TCInit(TCConnectProc connectProc, void* userData, _t_PDFXPlatformData* platData,
               _t_TCContext** out, TCAllocProc alloc, TCFreeProc free)
{
    UnixDebugWriteToFile("TCInit : Initialized");
    _t_TCContext* ctx = static_cast<_t_TCContext*>(alloc(sizeof(_t_TCContext)));
    if (!ctx) {
        UnixDebugWriteToFile("TCInit : Finished");
        return 0x40000002;
    }
    ctx->connectProc = connectProc;
    ctx->userData = userData;
    ctx->alloc = alloc;
    ctx->free = free;
    ctx->tctContext = nullptr;
    ctx->live = 0;
    ctx->terminated = 0;
    // The server role is never used: no connect procedure goes down.
    int32_t result = TCTInit(nullptr, ctx, platData, &ctx->tctContext, alloc, free);
    if (result == 0 && !connectProc) {
        UnixDebugWriteToFile("TCInit : Creating a dummy connection to check validity");
        _t_TCTCallbacks none = {nullptr, nullptr, nullptr, nullptr};
        _t_TCTConnection* test = nullptr;
        result = TCT_Open(ctx->tctContext, &none, &test);
        if (result == 0) {
            UnixDebugWriteToFile("TCInit : Dummy connection was correct. Closing it.");
            TCT_Close(test);
        } else {
            UnixDebugWriteToFile("TCInit : Some problem in creating dummy connection, so terminating.");
            // A viewer that did not start keeps the transport, so that the
            // next open tries the launch again.
            if (result != kViewerNotStarted) {
                TCTTerm(ctx->tctContext);
                ctx->tctContext = nullptr;
            }
        }
    }
    if (result != 0 && result != kViewerNotStarted) {
        if (ctx->tctContext)
            TCTTerm(ctx->tctContext);
        free(ctx);
    } else {
        *out = ctx;
    }
    UnixDebugWriteToFile("TCInit : Finished");
    return result;
}

void TCTerm(_t_TCContext* ctx)
{
    if (!ctx)
        return;
    if (ctx->tctContext)
        TCTTerm(ctx->tctContext);
    ctx->tctContext = nullptr;
    ctx->terminated = 1;
    if (ctx->live == 0)
        ctx->free(ctx);
}

int32_t TCOpen(_t_TCContext* ctx, const _t_TCCallbacks* callbacks, _t_TCConnection** out)
{
    UnixDebugWriteToFile("TCOpen : Initialized");
    if (!ctx || !ctx->tctContext || !out)
        return 1;
    _t_TCConnection* conn = static_cast<_t_TCConnection*>(AllocRecord(ctx, sizeof(_t_TCConnection)));
    if (!conn)
        return 1;
    memset(conn, 0, sizeof *conn);
    conn->ctx = ctx;
    if (callbacks) {
        conn->recv = callbacks->recv;
        conn->recvSend = callbacks->recvSend;
        conn->closed = callbacks->closed;
        conn->userData = callbacks->userData;
    }
    _t_TCTCallbacks record = {RecvProc, RecvSendProc, ClosedProc, conn};
    UnixDebugWriteToFile("TCOpen : Calling TCT_Open");
    int32_t result = TCT_Open(ctx->tctContext, &record, &conn->tctConn);
    UnixDebugWriteToFile("TCOpen : Finished with TCT_Open");
    if (result != 0)
        FreeRecord(ctx, conn);
    else
        *out = conn;
    UnixDebugWriteToFile("TCOpen : Finished");
    return result;
}

void TCClose(_t_TCConnection* conn)
{
    // A connection being lost is released by the loss itself.
    if (!conn || conn->closedFlag)
        return;
    // Set before the transport closes, so that a repeated TCClose has no effect. When called from
    // a handler running inside a TCSendRecv on this connection, the record survives until that
    // call has finished with it.
    conn->closedFlag = 1;
    if (conn->tctConn)
        TCT_Close(conn->tctConn);
    conn->tctConn = nullptr;
    ReleaseConnectionIfDone(conn);
}

// ---- building --------------------------------------------------------------

int32_t TCNewMessage(_t_TCMessage** out, _t_TCConnection* conn, uint32_t type, uint32_t, const void* data,
                     uint32_t length)
{
    if (!out)
        return 1;
    if (!conn) {
        *out = nullptr;
        return 1;
    }
    // The unnamed fourth parameter is ignored. A length too large for the 32-bit size field makes
    // AllocMessage fail, which gives result 2 and a null *out.
    uint64_t size = kTCMessageHeaderSize + PartBytes(length);
    _t_TCMessage* msg = AllocMessage(conn->ctx, size);
    *out = msg;
    if (!msg)
        return 2;
    SetOwner(msg, conn->ctx, conn);
    msg->partCount = 1;
    msg->size = static_cast<uint32_t>(size);
    // Zero marks a message in its own block, which _TCAppendMessage may replace and TCSend
    // accepts.
    msg->capacity = 0;
    WritePart(msg, kTCMessageHeaderSize, type, data, length);
    return 0;
}

int32_t TCNewMultiPartMessage(_t_TCMessage** out, _t_TCConnection* conn, const _t_TCPartDesc* parts,
                              uint32_t count)
{
    if (!out)
        return 1;
    if (!conn || !parts || count == 0) {
        *out = nullptr;
        return 1;
    }
    uint64_t size = kTCMessageHeaderSize;
    for (uint32_t i = 0; i < count; ++i)
        size += PartBytes(parts[i].length);
    _t_TCMessage* msg = AllocMessage(conn->ctx, size);
    *out = msg;
    if (!msg)
        return 2;
    SetOwner(msg, conn->ctx, conn);
    msg->partCount = count;
    msg->size = static_cast<uint32_t>(size);
    msg->capacity = 0;
    uint32_t offset = kTCMessageHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        WritePart(msg, offset, parts[i].type, parts[i].data, parts[i].length);
        // Cannot wrap, since the whole message was found to fit in 32 bits when it was allocated.
        offset += static_cast<uint32_t>(PartBytes(parts[i].length));
    }
    return 0;
}

// Appends one part, in place for a fixed buffer and otherwise by moving to a larger block. On
// result 2 the message is unchanged and still the caller's; on success *msgInOut may point
// elsewhere, so older pointers into the message are no longer valid.
int32_t _TCAppendMessage(_t_TCMessage** msgInOut, uint32_t type, uint32_t, const void* data, uint32_t length)
{
    if (!msgInOut || !*msgInOut)
        return 3;
    _t_TCMessage* msg = *msgInOut;
    uint64_t newSize = static_cast<uint64_t>(msg->size) + PartBytes(length);
    if (msg->capacity != 0) {
        if (newSize > msg->capacity)
            return 2;
    } else {
        // Copied out because the prefix goes away with the old block. That block is released
        // before the new part is written, so `data` must not point into the message being
        // extended.
        MessagePrefix owner = *PrefixOf(msg);
        if (!owner.ctx)
            return 2;
        _t_TCMessage* grown = AllocMessage(owner.ctx, newSize);
        if (!grown)
            return 2;
        memcpy(grown, msg, msg->size);
        SetOwner(grown, owner.ctx, owner.conn);
        ReleaseMessage(owner.ctx, msg);
        msg = grown;
        *msgInOut = msg;
    }
    // The old size is the offset of the new part, as existing parts are already padded to a
    // multiple of 4.
    WritePart(msg, msg->size, type, data, length);
    msg->partCount += 1;
    msg->size = static_cast<uint32_t>(newSize);
    return 0;
}

// ---- reading ---------------------------------------------------------------

uint32_t TCCountMsgParts(const _t_TCMessage* msg)
{
    return msg ? msg->partCount : 0;
}

void TCBeginParts(_t_TCPartReader* reader, const _t_TCMessage* msg)
{
    reader->msg = msg;
    reader->number = 0;
    reader->offset = kTCMessageHeaderSize;
}

uint16_t TCNextPart(_t_TCPartReader* reader, uint32_t* typeOut, void** dataOut,
                    uint32_t* lengthOut)
{
    const _t_TCMessage* msg = reader->msg;
    if (lengthOut)
        *lengthOut = 0;
    if (!msg || msg->size < kTCMessageHeaderSize || reader->number >= msg->partCount ||
        reader->offset + kTCPartHeaderSize > msg->size)
        return 0;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(msg) + reader->offset;
    uint32_t type, length;
    memcpy(&type, at, 4);
    memcpy(&length, at + 4, 4);
    ++gPartsRead;
    if (reader->offset + kTCPartHeaderSize + length > msg->size) {
        reader->offset = msg->size;  // nothing after a part cut short
        return 0;
    }
    reader->offset += PartBytes(length);
    ++reader->number;
    if (typeOut)
        *typeOut = type;
    if (dataOut)
        *dataOut = const_cast<uint8_t*>(at + kTCPartHeaderSize);
    if (lengthOut)
        *lengthOut = length;
    return 1;
}

uint64_t TCPartsRead()
{
    return gPartsRead;
}

uint16_t TCExtractPart(uint32_t index, _t_TCMessage* msg, uint32_t* typeOut, void** dataOut,
                       uint32_t* lengthOut)
{
    _t_TCPartReader reader;
    TCBeginParts(&reader, msg);
    uint32_t type = 0, length = 0;
    void* data = nullptr;
    while (index != 0 && reader.number < index && TCNextPart(&reader, &type, &data, &length)) {
    }
    const bool found = index != 0 && reader.number == index;
    if (found) {
        if (typeOut)
            *typeOut = type;
        if (dataOut)
            *dataOut = data;
    }
    if (lengthOut)
        *lengthOut = found ? length : 0;
    return found ? 1 : 0;
}

uint16_t TCExtractType(uint32_t type, _t_TCMessage* msg, void** dataOut, uint32_t* lengthOut)
{
    _t_TCPartReader reader;
    TCBeginParts(&reader, msg);
    uint32_t partType = 0, length = 0;
    void* data = nullptr;
    bool found = false;
    while (!found && TCNextPart(&reader, &partType, &data, &length))
        found = partType == type;
    if (dataOut)
        *dataOut = found ? data : nullptr;
    if (lengthOut)
        *lengthOut = found ? length : 0;
    return found ? 1 : 0;
}

uint16_t __TCCopyType(uint32_t type, const _t_TCMessage* msg, void* buffer, uint32_t size)
{
    if (!buffer)
        return 0;
    // Cleared first, so that a missing part or one of another length leaves zeros and not old
    // contents. The length must match exactly: a 4-byte part is not copied into an 8-byte buffer.
    if (size)
        memset(buffer, 0, size);
    void* data = nullptr;
    uint32_t length = 0;
    if (!TCExtractType(type, const_cast<_t_TCMessage*>(msg), &data, &length) || length != size)
        return 0;
    memcpy(buffer, data, size);
    return 1;
}

// ---- sending ---------------------------------------------------------------

int32_t TCSend(_t_TCMessage* msg, uint16_t flag)
{
    if (!msg)
        return -1;
    MessagePrefix owner = *PrefixOf(msg);
    // Refusing here leaves the message with the caller. Fixed-buffer messages, such as replies
    // from TCSendRecv, are refused by their nonzero capacity. The connection record is read here,
    // so it must still exist.
    if (!owner.conn || !owner.ctx || !owner.conn->tctConn || msg->capacity != 0)
        return -1;
    int32_t result = TCT_Send(owner.conn->tctConn, msg, msg->size, flag);
    // Past the checks the message is consumed whether or not the transport took it.
    ReleaseMessage(owner.ctx, msg);
    return result;
}

int32_t TCSendRecv(_t_TCMessage** msgInOut, uint32_t maxReplyData)
{
    // The argument checks return -1 with the request still the caller's. After them it is consumed
    // whatever the outcome, and *msgInOut ends up either null or the reply.
    if (!msgInOut || !*msgInOut)
        return -1;
    _t_TCMessage* request = *msgInOut;
    MessagePrefix owner = *PrefixOf(request);
    _t_TCConnection* conn = owner.conn;
    if (!conn || !owner.ctx || !conn->tctConn)
        return -1;
    *msgInOut = nullptr;
    // The allowance, the allowance brought up to a multiple of 4, and 68
    // bytes more; the peer reads the capacity as a signed word.
    uint64_t capacity = static_cast<uint64_t>(maxReplyData) + Pad4(maxReplyData) + kReplySlack;
    // An allowance of 10 gives 10 + 12 + 68 = 90 bytes. A total beyond the signed range skips the
    // exchange and yields result 2.
    _t_TCMessage* reply = capacity <= INT32_MAX ? AllocMessage(owner.ctx, capacity) : nullptr;
    int32_t result = 2;
    if (reply) {
        // Cleared whole, so that a short answer leaves no stale bytes.
        memset(reply, 0, capacity);
        // Handlers can run during the wait and close the connection or send requests of their own,
        // so this is a count and not a flag; while it is above 0 the record is not freed.
        ++conn->waitDepth;
        result = TCT_SendRecv(conn->tctConn, request, request->size, reply, static_cast<uint32_t>(capacity));
        --conn->waitDepth;
    }
    ReleaseMessage(owner.ctx, request);
    // Read before the release below, which may free the record.
    bool lost = conn->closedFlag != 0;
    ReleaseConnectionIfDone(conn);
    if (result != 0 || !reply) {
        if (reply)
            ReleaseMessage(owner.ctx, reply);
        return result;
    }
    // A reply that arrived whole is the caller's even when the connection
    // was lost after it; the loss has been handled by then.
    if (reply->size < kTCMessageHeaderSize || reply->size > capacity) {
        ReleaseMessage(owner.ctx, reply);
        // The exchange succeeded but left no usable message, for instance when the size is still 0
        // from the clearing. The caller sees result 0 with a null *msgInOut and must test the
        // pointer.
        return 0;
    }
    // Replaces whatever owner words the other side wrote. After a loss the record may be gone, so
    // the reply then names no connection.
    SetOwner(reply, owner.ctx, lost ? nullptr : conn);
    // The reply stays a message of the fixed buffer it lies in, whatever
    // capacity the answering side wrote.
    reply->capacity = static_cast<uint32_t>(capacity);
    *msgInOut = reply;
    return 0;
}

// Sends the same bytes that TCNewMultiPartMessage would build, but gathers the data from where it
// lies instead of copying it into a message first.
int32_t TCSendMultiPartMessage(_t_TCConnection* conn, const _t_TCPartDesc* parts, uint32_t count)
{
    if (!conn || !parts || count == 0)
        return 1;
    if (!conn->tctConn)
        return -1;
    uint64_t size = kTCMessageHeaderSize;
    bool zeroParts = false;
    for (uint32_t i = 0; i < count; ++i) {
        size += PartBytes(parts[i].length);
        zeroParts = zeroParts || (parts[i].length && !parts[i].data);
    }
    if (size > UINT32_MAX)
        return 2;
    if (zeroParts) {
        // Parts given no data travel as zeros: built in a message.
        _t_TCMessage* msg = nullptr;
        int32_t status = TCNewMultiPartMessage(&msg, conn, parts, count);
        if (status == 0 && (status = TCSend(msg, 0)) == -1)
            TCFreeMessage(msg);
        return status;
    }
    // The header words of the message and of each part; then the pieces:
    // the message header, and per part its header, data and padding.
    const size_t kLocalParts = 8;
    uint32_t localWords[5 + 2 * kLocalParts];
    iovec localPieces[1 + 3 * kLocalParts];
    std::vector<uint32_t> moreWords;
    std::vector<iovec> morePieces;
    uint32_t* words = localWords;
    iovec* pieces = localPieces;
    // Up to 8 parts need no heap allocation. The vectors get their full size before any pointer
    // into them is taken, as the pieces point at the header words and a later growth would move
    // those.
    if (count > kLocalParts) {
        moreWords.resize(5 + 2 * size_t(count));
        morePieces.resize(1 + 3 * size_t(count));
        words = moreWords.data();
        pieces = morePieces.data();
    }
    words[0] = LowWord(conn->ctx);
    words[1] = LowWord(conn);
    words[2] = count;
    words[3] = static_cast<uint32_t>(size);
    words[4] = 0;
    uint32_t n = 0;
    pieces[n++] = iovec{words, kTCMessageHeaderSize};
    // Parts of 5 and 0 bytes give five pieces: message header, part header, 5 data bytes, 3
    // padding bytes, part header. An empty part is its header alone.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = parts[i].length;
        uint32_t* partWords = words + 5 + 2 * i;
        partWords[0] = parts[i].type;
        partWords[1] = length;
        pieces[n++] = iovec{partWords, kTCPartHeaderSize};
        if (length == 0)
            continue;
        pieces[n++] = iovec{const_cast<void*>(parts[i].data), length};
        if (const uint32_t pad = static_cast<uint32_t>(Pad4(length) - length))
            pieces[n++] = iovec{const_cast<uint8_t*>(kPadding), pad};
    }
    return TCT_SendPieces(conn->tctConn, pieces, n, 0);
}

uint32_t TCPendingBytes(const _t_TCConnection* conn)
{
    return conn ? TCT_PendingBytes(conn->tctConn) : 0;
}

void TCFreeMessage(_t_TCMessage* msg)
{
    if (!msg)
        return;
    // For messages built here or returned by TCSendRecv. One already consumed by a send must not
    // be passed again.
    MessagePrefix* prefix = PrefixOf(msg);
    if (prefix->ctx)
        ReleaseMessage(prefix->ctx, msg);
}

// ---- forwarders -------------------------------------------------------------

int32_t TCSyncIO(_t_TCConnection* conn)
{
    // A null connection is an error here, while TCYield and TCStillWaiting answer 0 for it, so a
    // loop on TCStillWaiting ends.
    return conn ? TCT_SyncIO(conn->tctConn) : -1;
}

int32_t TCYield(_t_TCConnection* conn)
{
    return conn ? TCT_Yield(conn->tctConn) : 0;
}

void TCBeginWait(_t_TCConnection* conn, int32_t seconds)
{
    if (conn)
        TCT_BeginWait(conn->tctConn, seconds);
}

uint16_t TCStillWaiting(_t_TCConnection* conn)
{
    return conn ? TCT_StillWaiting(conn->tctConn) : 0;
}
