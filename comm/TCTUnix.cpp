// TCT transport: framing over Unix-domain sockets, the flush queue, dispatch and the nested reply wait.
#include "TCTUnix.h"

#include "TC.h"
#include "TCTLaunchUnix.h"
#include "TCTSocketUnix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const int32_t kViewerNotStarted = 0x400F0003;

// Rounds up to a multiple of the granule; an exact multiple stays as it is. With a granule of 8,
// 17 gives 24 and 16 gives 16. The 64-bit argument keeps the addition from wrapping, and callers
// bound n so that the result fits 32 bits.
uint32_t RoundUpToGranule(uint64_t n)
{
    return static_cast<uint32_t>((n + kTCTBufferGranule - 1) / kTCTBufferGranule * kTCTBufferGranule);
}

// Copies the word out because a frame may start at any byte offset in the receive buffer. The word
// is in host byte order, as the sending side writes its header straight from an array of words.
uint32_t ReadWord(const uint8_t* p)
{
    uint32_t value;
    memcpy(&value, p, 4);
    return value;
}

// Writes without raising SIGPIPE when the viewer has gone.
ssize_t SendBytes(int fd, const void* bytes, size_t count)
{
    ssize_t written;
    do
        written = send(fd, bytes, count, MSG_NOSIGNAL);
    while (written < 0 && errno == EINTR);
    return written;
}

// Pairs with Release. While the count is above zero, internal_TCT_Close takes the connection apart
// but leaves the record allocated.
void Retain(_t_TCTConnection* conn)
{
    ++conn->useCount;
}

// Receive buffers replaced while a handler still reads its frame in them.
void FreeRetired(_t_TCTConnection* conn)
{
    // The link to the next buffer lies inside this one, so it is read out before the buffer is
    // freed.
    while (uint8_t* buffer = conn->retired) {
        memcpy(&conn->retired, buffer, sizeof conn->retired);
        conn->context->free(buffer);
    }
}

// Keeps a replaced receive buffer until its frames' handlers have returned.
// Its first bytes are free to hold the link: a frame there began at offset 0
// at the earliest, its header was read before its handler ran, and its
// payload begins after them.
void Retire(_t_TCTConnection* conn, uint8_t* buffer)
{
    static_assert(sizeof(uint8_t*) <= kTCTFrameHeaderSize, "the link fits a frame header");
    memcpy(buffer, &conn->retired, sizeof conn->retired);
    conn->retired = buffer;
}

void FreeRecord(_t_TCTConnection* conn)
{
    TCTPrivate* context = conn->context;
    TCFreeProc release = context->free;
    FreeRetired(conn);
    if (conn->recvBuffer)
        release(conn->recvBuffer);
    if (conn->flushBuffer)
        release(conn->flushBuffer);
    release(conn);
    if (--context->records == 0 && context->terminated)
        release(context);
}

// Drops one use; false when the connection has been closed meanwhile (the
// record is then released, or is still held by an outer call).
bool Release(_t_TCTConnection* conn)
{
    --conn->useCount;
    // A count of zero does not free an open connection; the closing flag must be set as well.
    if (!conn->closing)
        return true;
    if (conn->useCount == 0)
        FreeRecord(conn);
    return false;
}

// Both the end of a nested wait and a close call this. The flags turn the second call into a
// no-op, so no input id is removed twice.
void RemoveWaitInputs(_t_TCTConnection* conn)
{
    if (conn->waitReadSet) {
        XtRemoveInput(conn->waitReadId);
        conn->waitReadSet = 0;
    }
    if (conn->waitWriteSet) {
        XtRemoveInput(conn->waitWriteId);
        conn->waitWriteSet = 0;
    }
}

// Room for `count` more bytes behind those waiting. The waiting bytes move
// to the front only when at least as many have been sent before them, and a
// new buffer at least doubles, so each byte is copied a bounded number of
// times however long the queue.
bool ReserveFlushQueue(_t_TCTConnection* conn, uint64_t count)
{
    // Computed in 64 bits, since start, count and the new bytes together may exceed 32 bits.
    const uint64_t end = static_cast<uint64_t>(conn->flushStart) + conn->flushCount;
    if (end + count <= conn->flushCapacity)
        return true;
    const uint64_t needed = static_cast<uint64_t>(conn->flushCount) + count;
    // With capacity 100, start 60 and 30 bytes waiting, 20 more would end at 110; 50 fit in all
    // and 60 is at least 30, so the bytes move to the front. With start 30 and 60 waiting, they go
    // to a new buffer instead.
    if (needed <= conn->flushCapacity && conn->flushStart >= conn->flushCount) {
        memmove(conn->flushBuffer, conn->flushBuffer + conn->flushStart, conn->flushCount);
        conn->flushStart = 0;
        return true;
    }
    // A need up to this bound, rounded up to the granule, still fits the 32-bit capacity field.
    const uint64_t largest = UINT32_MAX - kTCTBufferGranule + 1;
    if (needed > largest)
        return false;
    uint64_t capacity = RoundUpToGranule(needed);
    // Doubling applies only when it gives more than the rounded need and stays within the bound.
    // Close to the bound the buffer grows by the rounded need alone.
    if (2ull * conn->flushCapacity > capacity && 2ull * conn->flushCapacity <= largest)
        capacity = 2ull * conn->flushCapacity;
    uint8_t* buffer = static_cast<uint8_t*>(conn->context->alloc(static_cast<unsigned long>(capacity)));
    // Nothing has been changed yet, so the bytes already queued stay intact when memory runs out.
    if (!buffer)
        return false;
    if (conn->flushBuffer) {
        // Only the unsent bytes are carried over, which is why the start returns to 0.
        memcpy(buffer, conn->flushBuffer + conn->flushStart, conn->flushCount);
        conn->context->free(conn->flushBuffer);
    }
    conn->flushBuffer = buffer;
    conn->flushCapacity = static_cast<uint32_t>(capacity);
    conn->flushStart = 0;
    return true;
}

// Appends within the room reserved.
void AppendToFlushQueue(_t_TCTConnection* conn, const uint8_t* bytes, uint64_t count)
{
    // An empty append may come with a null pointer or no buffer, neither of which may reach
    // memcpy.
    if (count == 0)
        return;
    memcpy(conn->flushBuffer + conn->flushStart + conn->flushCount, bytes, count);
    conn->flushCount += static_cast<uint32_t>(count);
}

// Gives the memory back instead of keeping it for reuse, so a connection with nothing waiting
// holds no queue buffer. BreakStream uses it to throw away unsent bytes as well.
void DropFlushQueue(_t_TCTConnection* conn)
{
    if (conn->flushBuffer)
        conn->context->free(conn->flushBuffer);
    conn->flushBuffer = nullptr;
    conn->flushCount = conn->flushCapacity = conn->flushStart = 0;
}

// A frame that could not be queued whole, or a send the socket refused for
// good, has left the stream unusable: stop it in both directions. The read
// input then sees end of file and closes the connection with notification,
// from the event loop rather than from inside the sender's call.
void BreakStream(_t_TCTConnection* conn)
{
    DropFlushQueue(conn);
    shutdown(conn->fdOut, SHUT_RDWR);
    if (conn->fdIn != conn->fdOut)
        shutdown(conn->fdIn, SHUT_RDWR);
    // The queue is empty by now, so this takes away the write input if one was set.
    UpdateWriteBlock(conn);
}

// Writes the header and the pieces with one call. A list longer than one
// call takes is not written here: all of it goes to the queue.
ssize_t SendFrame(int fd, const uint32_t* header, const iovec* pieces, uint32_t count)
{
    if (count >= IOV_MAX) {
        errno = EAGAIN;
        return -1;
    }
    iovec local[16];
    std::vector<iovec> more;
    iovec* all = local;
    if (count + 1 > sizeof local / sizeof local[0]) {
        more.resize(count + 1);
        all = more.data();
    }
    all[0].iov_base = const_cast<uint32_t*>(header);
    all[0].iov_len = kTCTFrameHeaderSize;
    std::copy(pieces, pieces + count, all + 1);
    msghdr message{};
    message.msg_iov = all;
    message.msg_iovlen = count + 1;
    ssize_t written;
    do
        written = sendmsg(fd, &message, MSG_NOSIGNAL);
    while (written < 0 && errno == EINTR);
    return written;
}

// Queues what the socket did not take of the header and the pieces.
void QueueUnsent(_t_TCTConnection* conn, const uint32_t* header, const iovec* pieces, uint32_t count,
                 uint64_t sent)
{
    // Walks the frame part by part while counting down the bytes already sent. With a 12-byte
    // header, pieces of 10 and 20 bytes and 15 sent, the header is skipped, 7 bytes of the first
    // piece are queued from its offset 3, and the second is queued whole. The caller must have
    // reserved the room.
    auto take = [&](const void* data, uint64_t size) {
        if (sent >= size) {
            sent -= size;
            return;
        }
        AppendToFlushQueue(conn, static_cast<const uint8_t*>(data) + sent, size - sent);
        sent = 0;
    };
    take(header, kTCTFrameHeaderSize);
    for (uint32_t i = 0; i < count; ++i)
        take(pieces[i].iov_base, pieces[i].iov_len);
}

// A header the transport can follow: a frame it may hold, and a request
// for no more reply than it will allocate (a non-positive capacity gets no
// buffer and is refused by the layer above).
bool HeaderIsSound(const uint8_t* header)
{
    // The length word comes from the peer; widening it before the addition keeps a value near the
    // 32-bit limit from wrapping to a small total.
    if (kTCTFrameHeaderSize + static_cast<uint64_t>(ReadWord(header + 4)) > kTCTMaxFrameSize)
        return false;
    const auto capacity = static_cast<int32_t>(ReadWord(header + 8));
    return ReadWord(header) != kTCTKindSendRecv || capacity <= static_cast<int32_t>(kTCTMaxReplyCapacity);
}

// Bytes the front frame needs in the buffer: its header until that is
// whole, then the whole frame.
uint64_t FrontFrameBytes(const _t_TCTConnection* conn)
{
    if (conn->recvCount < kTCTFrameHeaderSize)
        return kTCTFrameHeaderSize;
    // The length word counts the payload alone, so the header size is added. The result may be far
    // more than is held so far.
    return kTCTFrameHeaderSize + static_cast<uint64_t>(ReadWord(conn->recvBuffer + conn->recvStart + 4));
}

// Makes room for `total` bytes from the first held byte on. Held bytes move
// to the front only while no handler runs; else a new buffer takes them.
bool MakeRecvRoom(_t_TCTConnection* conn, uint64_t total)
{
    // Called when the front frame would run past the end of the buffer from where it starts.
    // Afterwards the held bytes begin at offset 0 with at least `total` bytes of capacity.
    uint8_t* held = conn->recvBuffer + conn->recvStart;
    // The two ranges may overlap, hence memmove. During a handler the move could overwrite the
    // payload being read, so even a frame that would fit goes to a new buffer.
    if (conn->dispatchDepth == 0 && total <= conn->recvCapacity) {
        memmove(conn->recvBuffer, held, conn->recvCount);
        conn->recvStart = 0;
        return true;
    }
    // The capacity never shrinks, so a large frame does not have to be made room for again by
    // growing the buffer.
    const uint32_t capacity = std::max(conn->recvCapacity, RoundUpToGranule(total));
    uint8_t* buffer = static_cast<uint8_t*>(conn->context->alloc(capacity));
    if (!buffer)
        return false;
    memcpy(buffer, held, conn->recvCount);
    if (conn->dispatchDepth > 0)
        Retire(conn, conn->recvBuffer);
    else
        conn->context->free(conn->recvBuffer);
    conn->recvBuffer = buffer;
    conn->recvCapacity = capacity;
    conn->recvStart = 0;
    return true;
}

// A frame's payload where the layers above may read it as a message record:
// in place on a word boundary, or else (a frame of odd length came before
// it) in a copy that lasts as long as this object.
class AlignedPayload {
public:
    // A null or aligned payload is passed through untouched. For another one the pointer returned
    // by Get dies with this object, so a handler must not keep it.
    AlignedPayload(const TCTPrivate* context, void* payload, uint32_t length)
        : free_(context->free), data_(payload)
    {
        if (!payload || reinterpret_cast<uintptr_t>(payload) % alignof(uint32_t) == 0)
            return;
        copy_ = context->alloc(length);
        if (copy_)
            memcpy(copy_, payload, length);
        data_ = copy_;
        failed_ = !copy_;
    }
    ~AlignedPayload()
    {
        if (copy_)
            free_(copy_);
    }
    AlignedPayload(const AlignedPayload&) = delete;
    AlignedPayload& operator=(const AlignedPayload&) = delete;

    void* Get() const { return data_; }
    // The copy was needed and could not be made.
    bool Failed() const { return failed_; }

private:
    // Held directly, so that the destructor needs neither the connection nor the context after a
    // handler has run.
    TCFreeProc free_;
    void* data_;
    void* copy_ = nullptr;
    bool failed_ = false;
};

// Closes a connection whose incoming stream cannot go on.
int FailRead(_t_TCTConnection* conn, int* errOut, int err)
{
    UnixDebugWriteToFile("DispatchMessages : internal_TCT_Close called during error");
    // Runs the closed callback and starts the looks for a gone viewer. The caller holds a use, so
    // the record outlives this call.
    internal_TCT_Close(conn, kTCClosedReasonLost, 1);
    if (errOut)
        *errOut = err;
    return -1;
}

}  // namespace

// ---- context ---------------------------------------------------------------

int32_t TCTInit(TCTConnectProc connectProc, void* userData, _t_PDFXPlatformData* platData,
                TCTPrivate** out, TCAllocProc alloc, TCFreeProc free)
{
    *out = nullptr;
    UnixDebugWriteToFile("TCTInit : Initialized");
    if (!platData || !platData->appShell) {
        UnixDebugWriteToFile("TCTInit : platData or the application widget is NULL");
        return 1;
    }
    TCTPrivate* context = static_cast<TCTPrivate*>(alloc(sizeof(TCTPrivate)));
    if (!context) {
        UnixDebugWriteToFile("TCTInit : MEMORY ALLOCATION ERROR for TCTPrivate");
        return 1;
    }
    memset(context, 0, sizeof *context);
    context->connectProc = connectProc;
    context->userData = userData;
    context->alloc = alloc;
    context->free = free;
    context->appShell = platData->appShell;
    context->appContext = XtWidgetToApplicationContext(platData->appShell);
    context->execFileName = platData->execFileName;
    context->execResName = platData->execResName;
    context->execVisualSpec = platData->execVisualSpec;
    context->listenFd = -1;
    context->altListenFd = -1;
    if (!gPersistData)
        gPersistData = GetPersistData(XtDisplay(platData->appShell));
    int32_t status = LaunchTavolin(context);
    if (status != 0 && status != kViewerNotStarted) {
        TCTStopViewerLooks(context);  // the launch may have started them
        free(context);
    } else {
        *out = context;
    }
    UnixDebugWriteToFile("TCTInit : Finished");
    return status;
}

void TCTTerm(TCTPrivate* context)
{
    if (!context)
        return;
    if (context->altListenFd != -1) {
        close(context->altListenFd);
        XtRemoveInput(context->altListenInputId);
    }
    if (context->listenFd != -1) {
        close(context->listenFd);
        XtRemoveInput(context->listenInputId);
        if (context->socketPath)
            unlink(context->socketPath);
    }
    TCTStopViewerLooks(context);
    context->terminated = 1;
    if (context->records == 0)
        context->free(context);
}

// ---- connections -----------------------------------------------------------

_t_TCTConnection* internal_TCT_Open(TCTPrivate* context)
{
    _t_TCTConnection* conn = static_cast<_t_TCTConnection*>(context->alloc(sizeof(_t_TCTConnection)));
    if (!conn)
        return nullptr;
    memset(conn, 0, sizeof *conn);
    conn->fdOut = conn->fdIn = -1;
    conn->context = context;
    ++context->records;
    conn->next = context->connections;
    context->connections = conn;
    return conn;
}

// One descriptor serves both directions, which the close code has to allow for. The input belongs
// to the application's own context, so from here on frames are dispatched by the browser's event
// loop.
void TCTAttachSocket(_t_TCTConnection* conn, int fd)
{
    conn->fdOut = conn->fdIn = fd;
    conn->readInputId = XtAppAddInput(conn->context->appContext, fd,
                                      reinterpret_cast<XtPointer>(XtInputReadMask | XtInputExceptMask),
                                      RecvInputProc, conn);
    conn->readInputSet = 1;
}

// Returns 1 when no socket path is known, 0 on success, and otherwise the error from
// TCTSocketConnect. The connection is left without a socket on failure, and the caller disposes of
// it.
int32_t ConnectToTavolin(_t_TCTConnection* conn)
{
    const char* path = conn->context->socketPath;
    if (!path)
        return 1;
    int err = 0;
    int fd = TCTSocketConnect(path, &err);
    if (fd < 0)
        return err;
    TCTAttachSocket(conn, fd);
    return 0;
}

// Returns 1 for missing arguments, 2 when no record can be allocated, and else the launch or
// connect status. The launch step is repeated on each call because the viewer may have exited
// since the last one. The callbacks are copied into the record before the socket is attached, so
// the first frame finds them in place.
int32_t TCT_Open(TCTPrivate* context, const _t_TCTCallbacks* callbacks, _t_TCTConnection** out)
{
    UnixDebugWriteToFile("TCT_Open : Launch tavolin if required");
    if (!context || !out)
        return 1;
    int32_t status = LaunchTavolin(context);
    if (status != 0) {
        UnixDebugWriteToFile("TCT_Open : Tavolin could not be launched successfully");
        return status;
    }
    UnixDebugWriteToFile("TCT_Open : Tavolin launched successfully");
    *out = nullptr;
    _t_TCTConnection* conn = internal_TCT_Open(context);
    if (!conn)
        return 2;
    if (callbacks) {
        conn->recv = callbacks->recv;
        conn->recvSend = callbacks->recvSend;
        conn->closed = callbacks->closed;
        conn->userData = callbacks->userData;
    }
    UnixDebugWriteToFile("TCT_Open : Trying to connect to tavolin");
    status = ConnectToTavolin(conn);
    UnixDebugWriteToFile("TCT_Open : Finished trying to connect to tavolin");
    if (status != 0) {
        UnixDebugWriteToFile("TCT_Open : Experienced some error, so closing the new session");
        // Notification is off: the caller learns of the failure from the status, and its closed
        // callback stays silent.
        internal_TCT_Close(conn, 0, 0);
        return status;
    }
    *out = conn;
    return 0;
}

// Tears a connection down in a fixed order: mark, notify, unlink, remove inputs, close
// descriptors. A second call returns at the closing test. The record is freed here only when
// nobody uses it; otherwise the last Release does it.
void internal_TCT_Close(_t_TCTConnection* conn, uint32_t reason, uint16_t notify)
{
    UnixDebugWriteToFile("internal_TCT_Close : Initialized for %p", static_cast<void*>(conn));
    if (conn->closing)
        return;
    // Set before the callback runs, so that a callback which closes the same connection returns at
    // once instead of recursing.
    conn->closing = 1;
    if (notify && conn->closed)
        conn->closed(conn->userData, reason);

    for (_t_TCTConnection** link = &conn->context->connections; *link; link = &(*link)->next) {
        if (*link == conn) {
            *link = conn->next;
            break;
        }
    }
    conn->next = nullptr;
    // Inputs go before the descriptors are closed; otherwise Xt would go on watching a number that
    // is closed or soon reused for something else.
    if (conn->writeInputSet) {
        XtRemoveInput(conn->writeInputId);
        conn->writeInputSet = 0;
    }
    if (conn->readInputSet) {
        XtRemoveInput(conn->readInputId);
        conn->readInputSet = 0;
    }
    RemoveWaitInputs(conn);
    if (conn->fdOut != -1)
        close(conn->fdOut);
    // Usually both fields name the same socket, and closing the number twice could hit a
    // descriptor opened in between.
    if (conn->fdIn != conn->fdOut && conn->fdIn != -1)
        close(conn->fdIn);
    conn->fdOut = conn->fdIn = -1;
    conn->waiting = 0;  // a pending wait ends without an answer
    // A lost link may mean that the viewer has exited, so it is looked for and reaped by timer.
    if (reason == kTCClosedReasonLost)
        TCTViewerLinkLost(conn->context);
    if (conn->useCount == 0)
        FreeRecord(conn);
    UnixDebugWriteToFile("internal_TCT_Close : Finished");
}

// Closes without calling the closed callback; null is ignored. Called from inside a handler, it
// leaves the record alive until the dispatch running that handler lets go of it.
void TCT_Close(_t_TCTConnection* conn)
{
    UnixDebugWriteToFile("TCT_Close : Closing connection.");
    if (conn)
        internal_TCT_Close(conn, 0, 0);
}

// ---- receiving -------------------------------------------------------------

void RecvInputProc(XtPointer clientData, int*, XtInputId*)
{
    UnixDebugWriteToFile("RecvInputProc : Calling DispatchMessages");
    _t_TCTConnection* conn = static_cast<_t_TCTConnection*>(clientData);
    // A handler may close the connection. This use keeps the record readable for the closing test
    // in the loop below.
    Retain(conn);
    // A refused frame stops a pass with frames already read behind it; the
    // socket may never wake the input for them again, so go on with them.
    int err = 0;
    while (DispatchMessages(conn, &err) < 0 && err == 1 && !conn->closing)
        err = 0;
    Release(conn);
}

// Handles the whole frames held, reads more, and repeats until the socket would block. It then
// returns the number of frames handled. A result of -1 means either that the connection is closed
// or that a frame was refused, with *errOut set to 1 and the connection still open. On end of file
// *errOut is 0; when a handler closed the connection, it is left alone.
int DispatchMessages(_t_TCTConnection* conn, int* errOut)
{
    if (conn->closing)
        return -1;
    Retain(conn);
    int dispatched = 0;
    int result = -1;
    for (;;) {
        // Each whole frame leaves the buffer before its handler runs, so a
        // dispatch started from inside the handler goes on with the next.
        while (conn->recvCount >= kTCTFrameHeaderSize) {
            // Stays valid for the whole handler call: if a nested dispatch replaces the buffer,
            // the old one is retired, not freed.
            uint8_t* frame = conn->recvBuffer + conn->recvStart;
            if (!HeaderIsSound(frame)) {
                FailRead(conn, errOut, EPROTO);
                goto done;
            }
            const uint64_t total = FrontFrameBytes(conn);
            // The rest of this frame has not arrived yet; go on to read more.
            if (total > conn->recvCount)
                break;
            conn->recvStart += static_cast<uint32_t>(total);
            conn->recvCount -= static_cast<uint32_t>(total);
            ++conn->dispatchDepth;
            const uint8_t handled = DispatchMessage(conn, frame);
            // Only the outermost handler's return frees retired buffers, because the outer frames
            // on the call stack may lie in them.
            if (--conn->dispatchDepth == 0)
                FreeRetired(conn);
            // The result is still -1 here, which tells the caller not to count on the connection.
            if (conn->closing)
                goto done;
            if (!handled) {
                if (errOut)
                    *errOut = 1;
                goto done;
            }
            ++dispatched;
        }
        if (!conn->recvBuffer) {
            conn->recvBuffer = static_cast<uint8_t*>(conn->context->alloc(kTCTRecvBufferInitial));
            if (!conn->recvBuffer) {
                FailRead(conn, errOut, ENOMEM);
                goto done;
            }
            conn->recvCapacity = kTCTRecvBufferInitial;
            conn->recvStart = 0;
        }
        // Nothing in the buffer is in use, so the next read can have all of its room.
        if (conn->recvCount == 0 && conn->dispatchDepth == 0)
            conn->recvStart = 0;
        // A frame that cannot be held would keep the input firing on the
        // same unread bytes: the stream cannot go on.
        const uint64_t need = FrontFrameBytes(conn);
        // Makes sure the front frame will lie in one piece. With start 4000, capacity 4096 and 100
        // bytes held of a 300-byte frame, 4300 exceeds 4096, so the held bytes are moved to the
        // front or into a new buffer.
        if (conn->recvStart + need > conn->recvCapacity && !MakeRecvRoom(conn, need)) {
            FailRead(conn, errOut, ENOMEM);
            goto done;
        }
        const uint32_t end = conn->recvStart + conn->recvCount;
        // May take in several frames at once. Fewer bytes are held than the front frame needs and
        // the buffer has room for that need, so the length asked for is above zero and a result of
        // 0 means end of file.
        const ssize_t count = read(conn->fdIn, conn->recvBuffer + end, conn->recvCapacity - end);
        // The socket is drained. This is the one exit that returns a count instead of -1.
        if (count < 0 && errno == EAGAIN) {
            result = dispatched;
            goto done;
        }
        if (count <= 0) {
            FailRead(conn, errOut, count < 0 ? errno : 0);
            goto done;
        }
        conn->recvCount += static_cast<uint32_t>(count);
    }
done:
    Release(conn);
    return result;
}

// Acts on one frame that has already left the buffer's count. Returns 1 when it was handled and 0
// when it was refused: an unknown kind, or a request whose handler did not return 0. An empty
// payload is passed on as null.
uint8_t DispatchMessage(_t_TCTConnection* conn, uint8_t* frame)
{
    uint32_t kind = ReadWord(frame);
    uint32_t length = ReadWord(frame + 4);
    uint32_t extra = ReadWord(frame + 8);
    void* payload = length ? frame + kTCTFrameHeaderSize : nullptr;
    switch (kind) {
    case kTCTKindData:
        UnixDebugWriteToFile("DispatchMessage : Data Message");
        // Without a handler the message is dropped, yet counts as handled, so the stream goes on.
        if (conn->recv) {
            AlignedPayload aligned(conn->context, payload, length);
            if (aligned.Failed())
                UnixDebugWriteToFile("DispatchMessage : no memory to align the message; dropped");
            else
                conn->recv(conn->userData, aligned.Get(), length);
        }
        return 1;
    case kTCTKindSendRecv: {
        UnixDebugWriteToFile("DispatchMessage : SendRecv Message");
        // The capacity was bounded with the header; the whole buffer goes
        // back, so it starts cleared.
        int32_t capacity = static_cast<int32_t>(extra);
        // With a capacity of zero or less the handler gets a null buffer along with the number as
        // sent.
        void* reply = capacity > 0 ? conn->context->alloc(static_cast<unsigned long>(capacity)) : nullptr;
        if (reply)
            memset(reply, 0, static_cast<size_t>(capacity));
        AlignedPayload aligned(conn->context, payload, length);
        int answer = -1;
        if (conn->recvSend && !aligned.Failed())
            answer = conn->recvSend(conn->userData, aligned.Get(), length, reply, capacity);
        // The handler may have closed the connection while it ran. A refused request gets no reply
        // frame.
        if (answer == 0 && !conn->closing) {
            internal_TCT_Send(conn, kTCTKindReply, reply, reply ? static_cast<uint32_t>(capacity) : 0, 0);
            // The send may have left bytes in the queue, and they move on only if a write input is
            // set for them.
            UpdateWriteBlock(conn);
        }
        if (reply)
            conn->context->free(reply);
        return answer == 0 ? 1 : 0;
    }
    // Copies no more than the waiting caller has room for: of a 40-byte reply into a 16-byte
    // buffer, 16 bytes are kept. A shorter reply leaves the rest of the buffer as it was.
    case kTCTKindReply:
        UnixDebugWriteToFile("DispatchMessage : Reply Message");
        // Only a pending wait owns a reply buffer; a stray reply is dropped.
        if (conn->waiting && conn->replyBuffer && length != 0)
            memcpy(conn->replyBuffer, payload, length < conn->replyCapacity ? length : conn->replyCapacity);
        // Ends the loop in DispatchTillReply once control returns there.
        conn->waiting = 0;
        return 1;
    case kTCTKindSync:
        UnixDebugWriteToFile("DispatchMessage : Sync Message");
        internal_TCT_Send(conn, kTCTKindSyncReply, nullptr, 0, 0);
        UpdateWriteBlock(conn);
        return 1;
    case kTCTKindSyncReply:
        UnixDebugWriteToFile("DispatchMessage : SyncReply Message");
        conn->waiting = 0;
        return 1;
    default:
        UnixDebugWriteToFile("DispatchMessage : Some other Message");
        return 0;
    }
}

// ---- sending ---------------------------------------------------------------

int Flush(_t_TCTConnection* conn, int* errOut)
{
    if (conn->flushCount == 0)
        return 0;
    int writes = 0;
    while (conn->flushCount > 0) {
        ssize_t count = SendBytes(conn->fdOut, conn->flushBuffer + conn->flushStart, conn->flushCount);
        if (count == 0 || (count < 0 && TCTSocketIsBlocked(errno)))
            return writes;
        if (count < 0) {
            if (errOut)
                *errOut = errno;
            BreakStream(conn);
            return -1;
        }
        ++writes;
        if (static_cast<uint32_t>(count) == conn->flushCount) {
            DropFlushQueue(conn);
        } else {
            conn->flushStart += static_cast<uint32_t>(count);
            conn->flushCount -= static_cast<uint32_t>(count);
        }
    }
    return writes;
}

int32_t internal_TCT_SendPieces(_t_TCTConnection* conn, uint32_t kind, const iovec* pieces, uint32_t count,
                                uint32_t extra)
{
    if (conn->closing || conn->fdOut == -1)
        return EPIPE;
    uint64_t length = 0;
    for (uint32_t i = 0; i < count; ++i)
        length += pieces[i].iov_len;
    if (length > UINT32_MAX)
        return EMSGSIZE;
    int err = 0;
    if (Flush(conn, &err) < 0)
        return err;  // the stream is broken
    const uint32_t header[3] = {kind, static_cast<uint32_t>(length), extra};
    const uint64_t total = kTCTFrameHeaderSize + length;
    uint64_t sent = 0;
    if (conn->flushCount == 0) {
        const ssize_t written = SendFrame(conn->fdOut, header, pieces, count);
        const int sendErr = errno;
        const auto headerSent = written < 0 ? -1 : std::min<ssize_t>(written, kTCTFrameHeaderSize);
        UnixDebugWriteToFile("internal_TCT_Send : SENT header %d of %d", static_cast<int>(headerSent),
                             static_cast<int>(kTCTFrameHeaderSize));
        if (headerSent == kTCTFrameHeaderSize && length != 0)
            UnixDebugWriteToFile("internal_TCT_Send : SENT data %d of %d",
                                 static_cast<int>(written - kTCTFrameHeaderSize), static_cast<int>(length));
        if (written < 0 && !TCTSocketIsBlocked(sendErr)) {
            BreakStream(conn);
            return sendErr;
        }
        sent = written < 0 ? 0 : static_cast<uint64_t>(written);
    }
    if (sent == total)
        return 0;
    UnixDebugWriteToFile("internal_TCT_Send : Could not send everything. Adding to flush queue");
    if (!ReserveFlushQueue(conn, total - sent)) {
        BreakStream(conn);
        return ENOMEM;
    }
    QueueUnsent(conn, header, pieces, count, sent);
    return 0;
}

int32_t internal_TCT_Send(_t_TCTConnection* conn, uint32_t kind, const void* payload, uint32_t length,
                          uint32_t extra)
{
    // An iovec has no const form; sendmsg only reads through the pointer. A null or empty payload
    // gives a piece count of 0 and therefore a frame of just the header, with length 0.
    iovec piece{const_cast<void*>(payload), length};
    return internal_TCT_SendPieces(conn, kind, &piece, payload && length ? 1 : 0, extra);
}

int32_t internal_TCT_SendData(_t_TCTConnection* conn, const void* payload, uint32_t length)
{
    int32_t result = internal_TCT_Send(conn, kTCTKindData, payload, length, 0);
    // Runs whatever the result, since the flush inside the send may have emptied the queue or the
    // send may have filled it.
    UpdateWriteBlock(conn);
    return result;
}

// Returns EINVAL for a null connection; the last argument is not used. Bytes the socket did not
// take leave later from the event loop, and TCT_PendingBytes tells how many there are.
int32_t TCT_Send(_t_TCTConnection* conn, const void* payload, uint32_t length, uint16_t)
{
    if (!conn)
        return EINVAL;
    return internal_TCT_SendData(conn, payload, length);
}

int32_t TCT_SendPieces(_t_TCTConnection* conn, const iovec* pieces, uint32_t count, uint16_t)
{
    // A null list is accepted when the count is 0; that sends an empty data frame.
    if (!conn || (count && !pieces))
        return EINVAL;
    int32_t result = internal_TCT_SendPieces(conn, kTCTKindData, pieces, count, 0);
    UpdateWriteBlock(conn);
    return result;
}

// Counts unsent bytes including frame headers. A caller can use it to hold back while the viewer
// reads slowly. A null connection has none.
uint32_t TCT_PendingBytes(const _t_TCTConnection* conn)
{
    return conn ? conn->flushCount : 0;
}

// Keeps a write input set in the application's context just while bytes wait. A socket with free
// buffer space is writable nearly all the time, so an input left behind on an empty queue would
// fire without pause.
void UpdateWriteBlock(_t_TCTConnection* conn)
{
    if (conn->flushCount > 0 && !conn->writeInputSet && conn->fdOut != -1) {
        conn->writeInputSet = 1;
        conn->writeInputId = XtAppAddInput(conn->context->appContext, conn->fdOut,
                                           reinterpret_cast<XtPointer>(XtInputWriteMask | XtInputExceptMask),
                                           WriteBlockedInputProc, conn);
    } else if (conn->flushCount == 0 && conn->writeInputSet) {
        conn->writeInputSet = 0;
        XtRemoveInput(conn->writeInputId);
    }
}

void WriteBlockedInputProc(XtPointer clientData, int*, XtInputId*)
{
    _t_TCTConnection* conn = static_cast<_t_TCTConnection*>(clientData);
    int err = 0;
    if (Flush(conn, &err) < 0) {
        // Called from an event loop (the browser's or a wait's), never from
        // inside a sender: the loss is reported here. A pending wait ends.
        UnixDebugWriteToFile("WriteBlockedInputProc : internal_TCT_Close called during error");
        internal_TCT_Close(conn, kTCClosedReasonLost, 1);
    } else {
        UpdateWriteBlock(conn);
    }
}

// ---- the nested wait -------------------------------------------------------

XtAppContext GetWaitAppContext()
{
    // The context is made on first use and then reused. Being separate from the browser's, it
    // serves only the inputs added to it, so the browser's own events and timers do not run during
    // a nested wait.
    static XtAppContext fallback = nullptr;  // only without a persist record
    XtAppContext* slot = gPersistData ? &gPersistData->waitContext : &fallback;
    if (!*slot)
        *slot = XtCreateApplicationContext();
    return *slot;
}

// Blocks until a reply arrives, the connection closes or a write fails. The socket is watched a
// second time, in the wait context, and frames of other kinds that come in meanwhile are
// dispatched as usual, so callbacks may run inside this call.
void DispatchTillReply(_t_TCTConnection* conn, void* replyBuffer, uint32_t replyCapacity)
{
    Retain(conn);
    conn->waiting = 1;
    conn->replyCapacity = replyCapacity;
    conn->replyBuffer = replyBuffer;
    XtAppContext wait = GetWaitAppContext();
    conn->waitReadId = XtAppAddInput(wait, conn->fdIn,
                                     reinterpret_cast<XtPointer>(XtInputReadMask | XtInputExceptMask),
                                     RecvInputProc, conn);
    conn->waitReadSet = 1;
    while (conn->waiting) {
        // The request itself may still be partly queued, and the application's write input is not
        // served here. The wait context therefore gets its own, taken away again once the queue is
        // empty to keep the loop from spinning.
        if (conn->flushCount > 0 && !conn->waitWriteSet) {
            conn->waitWriteId = XtAppAddInput(wait, conn->fdOut,
                                              reinterpret_cast<XtPointer>(XtInputWriteMask | XtInputExceptMask),
                                              WriteBlockedInputProc, conn);
            conn->waitWriteSet = 1;
        } else if (conn->flushCount == 0 && conn->waitWriteSet) {
            XtRemoveInput(conn->waitWriteId);
            conn->waitWriteSet = 0;
        }
        // Sleeps until one of the descriptors is ready, then runs its callback.
        XtAppProcessEvent(wait, XtIMAlternateInput);
    }
    RemoveWaitInputs(conn);
    // The buffer belongs to the caller and may vanish after the return; clearing the pointer keeps
    // a late reply from writing into it.
    conn->replyBuffer = nullptr;
    conn->replyCapacity = 0;
    // Frames handled during the wait may have changed the queue, so the application's write input
    // is brought back in line. A closed connection has no descriptor to watch.
    if (!conn->closing)
        UpdateWriteBlock(conn);
    Release(conn);
}

// Sends a request and waits for its answer. The reply capacity travels in the header's extra word,
// so the other side knows how much to allocate. A result of 0 says that the request was sent or
// queued; if the connection closed during the wait, the result is still 0 and the reply buffer is
// unchanged.
int32_t TCT_SendRecv(_t_TCTConnection* conn, const void* payload, uint32_t length, void* replyBuffer,
                     uint32_t replyCapacity)
{
    if (!conn)
        return EINVAL;
    Retain(conn);
    int32_t result = internal_TCT_Send(conn, kTCTKindSendRecv, payload, length, replyCapacity);
    if (result == 0 && !conn->closing)
        DispatchTillReply(conn, replyBuffer, replyCapacity);
    Release(conn);
    return result;
}

// ---- forwarders' counterparts (unused by the plug-in) -----------------------

int32_t TCT_SyncIO(_t_TCTConnection* conn)
{
    if (!conn)
        return -1;
    Retain(conn);
    int32_t result = 0;
    // Alternates reading and writing until a pass does neither, which means nothing more to read
    // and a queue that is empty or blocked. It does not wait for the socket, and it sends no sync
    // frame of its own.
    for (;;) {
        int err = 0;
        UnixDebugWriteToFile("TCT_SyncIO : DispatchMessages called.");
        int dispatched = DispatchMessages(conn, &err);
        if (dispatched < 0) {
            result = err;
            break;
        }
        int writes = Flush(conn, &err);
        if (writes < 0) {
            result = err;
            break;
        }
        UpdateWriteBlock(conn);
        if (dispatched == 0 && writes == 0)
            break;
    }
    Release(conn);
    return result;
}

int32_t TCT_Yield(_t_TCTConnection* conn)
{
    if (!conn)
        return 0;
    // Handlers run by the dispatch may close the connection; this use keeps the record valid for
    // the calls that follow.
    Retain(conn);
    for (;;) {
        int dispatched = DispatchMessages(conn, nullptr);
        if (dispatched < 0)
            break;
        int writes = Flush(conn, nullptr);
        if (writes < 0)
            break;
        UpdateWriteBlock(conn);
        // The same loop as in TCT_SyncIO, but errors merely end it and the caller gets 0 in each
        // case.
        if (dispatched + writes <= 0)
            break;
    }
    Release(conn);
    return 0;
}

// Only stores the deadline; nothing waits here. The caller polls TCT_StillWaiting.
void TCT_BeginWait(_t_TCTConnection* conn, int32_t seconds)
{
    if (conn)
        conn->deadline = time(nullptr) + seconds;
}

uint16_t TCT_StillWaiting(_t_TCTConnection* conn)
{
    if (!conn)
        return 0;
    // Works in whole seconds of wall-clock time: begun at 1000 with 5 seconds, it gives 1 up to
    // 1004 and 0 from 1005.
    return time(nullptr) < conn->deadline ? 1 : 0;
}
