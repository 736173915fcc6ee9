// TavoComm: multipart messages of typed parts, and the connections to the
// viewer that carry them (over the TCT transport of TCTUnix.h).
#pragma once

#include <cstdint>
#include <cstring>

// The X Toolkit's widget handle, declared as <X11/Intrinsic.h> does, so that
// users of this header need not take in the X headers and their macros.
struct _WidgetRec;
typedef struct _WidgetRec* Widget;

// Allocator pair handed down by the protocol layer (the browser's memory
// functions); every context, connection and message comes from it.
typedef void* (*TCAllocProc)(unsigned long size);
typedef void (*TCFreeProc)(void* block);

// Four-character code: the 4 ASCII bytes in reading order, as they lie in
// memory, read as one host-order word. TCFourCC("CLSG").
inline uint32_t TCFourCC(const char* code)
{
    uint32_t value;
    std::memcpy(&value, code, 4);
    return value;
}

// Platform record passed from the plug-in through the protocol layer to the
// transport. Only appShell is required; the strings may be null.
struct _t_PDFXPlatformData {
    uint32_t size;
    Widget appShell;
    char* execFileName;    // X resource tavoExecFileName
    char* execResName;     // X resource tavoExecResName
    char* execVisualSpec;  // X resource tavoExecVisualSpec
};

// Message header exactly as on the wire (five host-order 32-bit words),
// followed by partCount parts: {u32 type; u32 length; data; pad to 4}.
// The ctx and conn words carry no meaning for the receiver; messages that
// this layer allocates (built messages and replies) keep their local context
// and connection in hidden bookkeeping in front of the header. Received
// messages (handed to recv/recvSend) have no such bookkeeping: never pass
// them to TCSend, TCSendRecv or TCFreeMessage.
struct _t_TCMessage {
    uint32_t ctx;
    uint32_t conn;
    uint32_t partCount;
    uint32_t size;      // 20 + every part with its padding
    uint32_t capacity;  // 0: grows by reallocation; else size of the fixed buffer
};
static_assert(sizeof(_t_TCMessage) == 20, "message header is 20 bytes on the wire");

enum : uint32_t {
    kTCMessageHeaderSize = 20,
    kTCPartHeaderSize = 8,
};

// Bytes a part of `length` data bytes takes in a message.
inline uint32_t TCPartSize(uint32_t length)
{
    return kTCPartHeaderSize + ((length + 3u) & ~3u);
}

// One part for TCNewMultiPartMessage.
struct _t_TCPartDesc {
    uint32_t type;
    uint16_t flags;     // callers set 0; not read
    uint16_t reserved;  // not read
    const void* data;
    uint32_t length;
};

struct _t_TCConnection;
struct TCTPrivate;
struct _t_TCTConnection;

// Callbacks of a connection. Messages handed to recv and recvSend lie in the
// transport's receive buffer and are valid only during the call.
typedef int32_t (*TCRecvProc)(void* userData, _t_TCMessage* message);
// reply: an empty fixed-capacity message to fill with _TCAppendMessage;
// 0 sends it back, any other value sends nothing.
typedef int32_t (*TCRecvSendProc)(void* userData, _t_TCMessage* message, _t_TCMessage* reply);
// The connection was lost (reason kTCClosedReasonLost); the record is
// released after this returns, so the owner must drop its pointer here.
typedef void (*TCClosedProc)(void* userData, uint32_t reason);

struct _t_TCCallbacks {
    TCRecvProc recv;
    TCRecvSendProc recvSend;
    TCClosedProc closed;  // may be null
    void* userData;
};

// Server role only (never used by the plug-in, which passes null).
typedef int32_t (*TCConnectProc)(_t_TCConnection* conn, void* userData, _t_TCCallbacks* callbacks);

struct _t_TCContext {
    TCConnectProc connectProc;
    void* userData;
    TCTPrivate* tctContext;  // null when the test connection failed
    TCAllocProc alloc;
    TCFreeProc free;
    // Connection records and messages not yet released: a context ended
    // while some remain goes with the last of them.
    uint32_t live;
    uint8_t terminated;
};

struct _t_TCConnection {
    _t_TCContext* ctx;
    TCRecvProc recv;
    TCRecvSendProc recvSend;
    TCClosedProc closed;
    void* userData;
    _t_TCTConnection* tctConn;
    uint32_t closedFlag;
    uint32_t waitDepth;  // requests of TCSendRecv pending on this connection
};

enum : uint32_t {
    kTCClosedReasonLost = 3,
};

// Status codes of the link (0 is success; errno values from sockets also
// pass through).
enum : int32_t {
    kTCStatusBadArgument = 1,
    kTCStatusNoMemory = 2,
    kTCStatusMissing = 3,
    kTCStatusViewerNotStarted = 0x400F0003,
    kTCStatusNoSocketAddress = 0x400F0004,
    kTCStatusInitNoMemory = 0x40000002,
    kTCStatusUnusable = -1,
};

// Context: launches or finds the viewer and checks it with a test connection.
// 0x400F0003 still makes the context; later TCOpen calls retry the launch.
int32_t TCInit(TCConnectProc connectProc, void* userData, _t_PDFXPlatformData* platData,
               _t_TCContext** out, TCAllocProc alloc, TCFreeProc free);
void TCTerm(_t_TCContext* ctx);

// Connections: one per viewer instance. TCClose does not call `closed`.
int32_t TCOpen(_t_TCContext* ctx, const _t_TCCallbacks* callbacks, _t_TCConnection** out);
void TCClose(_t_TCConnection* conn);

// Building. data may be null (length zero bytes are then written).
int32_t TCNewMessage(_t_TCMessage** out, _t_TCConnection* conn, uint32_t type, uint32_t flags,
                     const void* data, uint32_t length);
// 0; 3 no message; 2 no memory or the part does not fit a fixed capacity
// (message unchanged). A growing message moves to a new block.
int32_t _TCAppendMessage(_t_TCMessage** msgInOut, uint32_t type, uint32_t flags, const void* data,
                         uint32_t length);
int32_t TCNewMultiPartMessage(_t_TCMessage** out, _t_TCConnection* conn, const _t_TCPartDesc* parts,
                              uint32_t count);

// Reading; a part that would end beyond the message's size counts as absent.
// Out pointers may be null.

// Reads a message's parts in order, in one pass, never past its size: a
// part that would end beyond it ends the walk, as does the last of
// partCount parts. The lookups below walk with it.
struct _t_TCPartReader {
    const _t_TCMessage* msg;
    uint32_t number;  // of the part read last; 0 before the first
    uint64_t offset;  // where the next part begins
};
// Places the reader before part 1 of `msg` (null: no part follows).
void TCBeginParts(_t_TCPartReader* reader, const _t_TCMessage* msg);
// The next part: 1 with its type, data and length; 0 when none follows
// (length then 0; the reader stays at the end).
uint16_t TCNextPart(_t_TCPartReader* reader, uint32_t* typeOut, void** dataOut,
                    uint32_t* lengthOut);
// Part headers read since the library was loaded, by every lookup: the work
// of reading messages, for tests and benchmarks.
uint64_t TCPartsRead();

uint32_t TCCountMsgParts(const _t_TCMessage* msg);
// index is 1-based; 1 when the part exists, else 0 (length 0).
uint16_t TCExtractPart(uint32_t index, _t_TCMessage* msg, uint32_t* typeOut, void** dataOut,
                       uint32_t* lengthOut);
// First part of that type.
uint16_t TCExtractType(uint32_t type, _t_TCMessage* msg, void** dataOut, uint32_t* lengthOut);
// Zero-fills buffer, then copies the first part of that type when it is
// exactly `size` bytes long (1), else 0.
uint16_t __TCCopyType(uint32_t type, const _t_TCMessage* msg, void* buffer, uint32_t size);

// One-way send; releases the message except on -1 (unusable message, or a
// fixed-capacity reply). Else 0 or an errno value.
int32_t TCSend(_t_TCMessage* msg, uint16_t flag);
// Request; waits for the reply in a nested loop. Releases the request except
// on -1. On 0, *msgInOut holds the reply (release with TCFreeMessage), or
// null when none came (including when the connection was lost meanwhile).
// The reply buffer offered is maxReplyData + pad + 68 bytes.
int32_t TCSendRecv(_t_TCMessage** msgInOut, uint32_t maxReplyData);
void TCFreeMessage(_t_TCMessage* msg);
// Sends the bytes TCNewMultiPartMessage and TCSend would, without building
// the message: the parts' data go to the socket from where they lie (what it
// does not take at once is queued). 1 no connection, no array or count 0;
// -1 no transport connection; 2 too large; else TCSend's result.
int32_t TCSendMultiPartMessage(_t_TCConnection* conn, const _t_TCPartDesc* parts, uint32_t count);
// Bytes sent on the connection that the socket has not taken yet.
uint32_t TCPendingBytes(const _t_TCConnection* conn);

// Forwarders to the transport (unused by the plug-in).
int32_t TCSyncIO(_t_TCConnection* conn);
int32_t TCYield(_t_TCConnection* conn);
void TCBeginWait(_t_TCConnection* conn, int32_t seconds);
uint16_t TCStillWaiting(_t_TCConnection* conn);
