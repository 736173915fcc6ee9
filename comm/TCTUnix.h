// TCT transport: framing over Unix-domain sockets, the flush queue, dispatch and the nested reply wait.
#pragma once

#include "TavoComm.h"

#include <X11/Intrinsic.h>
#include <cstdint>
#include <ctime>
#include <sys/uio.h>

// Frame: {u32 kind; u32 length; u32 extra} followed by `length` bytes.
enum : uint32_t {
    kTCTFrameHeaderSize = 12,
    kTCTKindData = 1,
    kTCTKindSendRecv = 2,
    kTCTKindReply = 3,
    kTCTKindSync = 4,
    kTCTKindSyncReply = 5,
    kTCTRecvBufferInitial = 32768,
    kTCTBufferGranule = 4096,
    // A frame larger than this is taken as a broken stream.
    kTCTMaxFrameSize = 256u << 20,
    // Largest reply capacity a request may ask for; every reply the plug-in
    // writes fits many times over. A larger one is a broken frame.
    kTCTMaxReplyCapacity = 1u << 20,
};

typedef int (*TCTRecvProc)(void* userData, void* payload, uint32_t length);
typedef int (*TCTRecvSendProc)(void* userData, void* payload, uint32_t length, void* replyBuffer,
                               int32_t replyCapacity);
typedef void (*TCTClosedProc)(void* userData, uint32_t reason);

struct _t_TCTCallbacks {
    TCTRecvProc recv;
    TCTRecvSendProc recvSend;
    TCTClosedProc closed;  // may be null
    void* userData;
};

struct _t_TCTConnection;
// Server role only; never used (no listening socket is made).
typedef int32_t (*TCTConnectProc)(_t_TCTConnection* conn, void* userData, _t_TCTCallbacks* callbacks);

struct TCTPrivate {
    _t_TCTConnection* connections;  // newest first
    TCTConnectProc connectProc;
    void* userData;
    TCAllocProc alloc;
    TCFreeProc free;
    char* socketPath;  // borrowed from the persist record; null while unknown
    int listenFd;
    XtAppContext appContext;
    Widget appShell;
    char* execFileName;
    char* execResName;
    char* execVisualSpec;
    XtInputId listenInputId;
    int altListenFd;
    XtInputId altListenInputId;
    // Kept by the launch (TCTLaunchUnix.h): the looks for a viewer that has
    // gone after a connection was lost.
    XtIntervalId reapTimer;  // 0 when none is due
    int reapLooksLeft;
    // Input on the recorded viewer's progress pipe; 0 when none.
    XtInputId progressInput;
    // Connection records not yet released. A context ended while some remain
    // (a handler still on the stack holds its connection) is released with
    // the last of them.
    uint32_t records;
    uint8_t terminated;
};

struct _t_TCTConnection {
    _t_TCTConnection* next;
    TCTPrivate* context;
    time_t deadline;
    TCTRecvProc recv;
    TCTRecvSendProc recvSend;
    TCTClosedProc closed;
    void* userData;
    uint32_t closing;
    int fdOut;
    int fdIn;
    uint8_t writeInputSet;
    uint8_t readInputSet;
    XtInputId readInputId;
    XtInputId writeInputId;
    uint32_t recvCount;  // bytes held from recvStart on
    uint32_t recvCapacity;
    uint8_t* recvBuffer;
    uint32_t flushCount;  // bytes waiting from flushStart on
    uint32_t flushCapacity;
    uint8_t* flushBuffer;
    void* replyBuffer;
    uint32_t replyCapacity;
    uint8_t waiting;
    // Calls on the stack that still read the record; a close while it is
    // above 0 leaves the release to the last of them.
    uint32_t useCount;
    // Inputs of the pending wait on the wait context.
    uint8_t waitReadSet;
    uint8_t waitWriteSet;
    XtInputId waitReadId;
    XtInputId waitWriteId;
    // Offsets of the first byte held in the receive buffer and of the first
    // byte waiting in the flush queue.
    uint32_t recvStart;
    uint32_t flushStart;
    // Frame handlers running on this connection. While one runs, its frame
    // stays where it is: a buffer replaced meanwhile is kept on `retired`
    // (linked through its first bytes) until the last handler returns.
    uint32_t dispatchDepth;
    uint8_t* retired;
};

// Context and connections.
int32_t TCTInit(TCTConnectProc connectProc, void* userData, _t_PDFXPlatformData* platData,
                TCTPrivate** out, TCAllocProc alloc, TCFreeProc free);
void TCTTerm(TCTPrivate* context);
int32_t TCT_Open(TCTPrivate* context, const _t_TCTCallbacks* callbacks, _t_TCTConnection** out);
void TCT_Close(_t_TCTConnection* conn);
int32_t TCT_Send(_t_TCTConnection* conn, const void* payload, uint32_t length, uint16_t flag);
// One Data frame whose payload is the pieces in order, written with one send.
int32_t TCT_SendPieces(_t_TCTConnection* conn, const iovec* pieces, uint32_t count, uint16_t flag);
// Bytes queued for the socket and not yet taken by it.
uint32_t TCT_PendingBytes(const _t_TCTConnection* conn);
int32_t TCT_SendRecv(_t_TCTConnection* conn, const void* payload, uint32_t length, void* replyBuffer,
                     uint32_t replyCapacity);
int32_t TCT_SyncIO(_t_TCTConnection* conn);
int32_t TCT_Yield(_t_TCTConnection* conn);
void TCT_BeginWait(_t_TCTConnection* conn, int32_t seconds);
uint16_t TCT_StillWaiting(_t_TCTConnection* conn);

// The transport's own operations.
_t_TCTConnection* internal_TCT_Open(TCTPrivate* context);
void internal_TCT_Close(_t_TCTConnection* conn, uint32_t reason, uint16_t notify);
int DispatchMessages(_t_TCTConnection* conn, int* errOut);
uint8_t DispatchMessage(_t_TCTConnection* conn, uint8_t* frame);
int32_t internal_TCT_Send(_t_TCTConnection* conn, uint32_t kind, const void* payload, uint32_t length,
                          uint32_t extra);
int32_t internal_TCT_SendPieces(_t_TCTConnection* conn, uint32_t kind, const iovec* pieces, uint32_t count,
                                uint32_t extra);
int32_t internal_TCT_SendData(_t_TCTConnection* conn, const void* payload, uint32_t length);
int Flush(_t_TCTConnection* conn, int* errOut);
void UpdateWriteBlock(_t_TCTConnection* conn);
void DispatchTillReply(_t_TCTConnection* conn, void* replyBuffer, uint32_t replyCapacity);
XtAppContext GetWaitAppContext();
int32_t ConnectToTavolin(_t_TCTConnection* conn);
// Makes fd the connection's socket and registers its read input.
void TCTAttachSocket(_t_TCTConnection* conn, int fd);
void RecvInputProc(XtPointer clientData, int* source, XtInputId* id);
void WriteBlockedInputProc(XtPointer clientData, int* source, XtInputId* id);
