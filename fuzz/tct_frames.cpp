// The TCT frame reader over a real socket pair on a real X Toolkit context:
// the input is a byte stream from the viewer, cut into chunks that arrive
// one by one, either while the event loop runs or while a request waits for
// its reply (the chunks then arrive from inside the wait). A handler may
// itself wait on a second connection. What the handlers see must be the
// stream's frames, each once and in order, up to the first frame the
// transport may refuse to follow; what goes back must be one reply per
// answered request, zero-filled behind the handler's bytes.
#include "FuzzSupport.h"
#include "TCTSocketUnix.h"
#include "TCTUnix.h"

#include <X11/Intrinsic.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Event {
    char kind;  // 'd' data, 'r' request, 'c' closed
    std::string payload;
    int32_t capacity = 0;
    bool operator==(const Event& o) const { return kind == o.kind && payload == o.payload && capacity == o.capacity; }
};

std::string Show(const std::vector<Event>& events)
{
    std::string out;
    for (const Event& e : events)
        out += std::string(1, e.kind) + "(" + std::to_string(e.payload.size()) + "," + std::to_string(e.capacity) + ") ";
    return out;
}

// One end of the transport and the viewer's end of its socket.
struct Link {
    _t_TCTConnection* conn = nullptr;
    int peer = -1;
    std::vector<Event> events;
    std::string fromTransport;  // bytes the transport wrote
    bool closed = false;
};

struct Harness {
    XtAppContext app = nullptr;
    TCTPrivate context{};
    Link a, b;
    bool bUsed = false;
    std::string bStream;   // what B's viewer sends, all at once, before its end
    uint32_t bCapacity = 0;
    uint8_t refuseMask = 0;  // request payload bytes with these bits set are refused
    int waitDepth = 0;
};

Harness* gHarness = nullptr;

void Drain(Link& link)
{
    if (link.peer >= 0)
        link.fromTransport += ReadAvailable(link.peer);
}

// A second connection's request, started from inside a handler of the first.
void WaitOnB()
{
    Harness& h = *gHarness;
    if (h.bUsed)
        return;
    h.bUsed = true;
    WriteAll(h.b.peer, h.bStream);
    shutdown(h.b.peer, SHUT_WR);
    std::string reply(h.bCapacity, '\xEE');
    ++h.waitDepth;
    TCT_SendRecv(h.b.conn, "askB", 4, reply.empty() ? nullptr : &reply[0], h.bCapacity);
    --h.waitDepth;
}

Link& LinkOf(void* userData)
{
    return userData == &gHarness->a ? gHarness->a : gHarness->b;
}

int Recv(void* userData, void* payload, uint32_t length)
{
    Link& link = LinkOf(userData);
    FUZZ_CHECK(!link.closed, "a frame was handed over after the connection closed");
    FUZZ_CHECK((payload == nullptr) == (length == 0), "a data frame's payload and length disagree");
    link.events.push_back({'d', std::string(static_cast<const char*>(payload), length)});
    if (&link == &gHarness->a && length > 0 && static_cast<const uint8_t*>(payload)[0] == 0xB7)
        WaitOnB();
    return 0;
}

int RecvSend(void* userData, void* payload, uint32_t length, void* reply, int32_t capacity)
{
    Link& link = LinkOf(userData);
    FUZZ_CHECK(!link.closed, "a request was handed over after the connection closed");
    FUZZ_CHECK(capacity <= int32_t(kTCTMaxReplyCapacity), "a request beyond the reply bound was handed over");
    FUZZ_CHECK((reply != nullptr) == (capacity > 0), "a request's reply buffer and capacity disagree");
    const std::string bytes(static_cast<const char*>(payload), length);
    link.events.push_back({'r', bytes, capacity});
    for (int32_t i = 0; i < capacity; ++i)
        FUZZ_CHECK(static_cast<uint8_t*>(reply)[i] == 0, "a reply buffer was not cleared");
    const bool refused = !bytes.empty() && (uint8_t(bytes[0]) & gHarness->refuseMask) != 0;
    if (&link == &gHarness->a && !bytes.empty() && uint8_t(bytes[0]) == 0xB7)
        WaitOnB();
    if (refused)
        return 1;
    if (capacity > 0)
        memcpy(reply, "ANSWER", std::min<int32_t>(capacity, 6));
    return 0;
}

void Closed(void* userData, uint32_t reason)
{
    Link& link = LinkOf(userData);
    FUZZ_CHECK(!link.closed, "a connection was reported closed twice");
    FUZZ_CHECK(reason == kTCClosedReasonLost, "closed with reason " + std::to_string(reason));
    link.closed = true;
    link.events.push_back({'c', "", 0});
}

bool Open(Harness& h, Link& link)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return false;
    SetNonBlock(fds[0]);
    link.peer = fds[1];
    link.conn = internal_TCT_Open(&h.context);
    FUZZ_CHECK(link.conn, "internal_TCT_Open");
    link.conn->recv = Recv;
    link.conn->recvSend = RecvSend;
    link.conn->closed = Closed;
    link.conn->userData = &link;
    TCTAttachSocket(link.conn, fds[0]);
    return true;
}

// Runs the ready inputs of the main context, reading what comes back.
void Pump(Harness& h)
{
    for (int i = 0; i < 2000; ++i) {
        Drain(h.a);
        Drain(h.b);
        if (!(XtAppPending(h.app) & XtIMAlternateInput))
            return;
        XtAppProcessEvent(h.app, XtIMAlternateInput);
    }
}

struct Feeder {
    std::vector<std::string> chunks;
    size_t next = 0;
    bool endAfter = false;  // the viewer's end closes after the last chunk
    bool ended = false;
};

bool FeedOne(Harness& h, Feeder& feeder)
{
    if (feeder.next < feeder.chunks.size()) {
        // Fails once the transport has closed its end; the rest is not read.
        if (!WriteAll(h.a.peer, feeder.chunks[feeder.next++]))
            feeder.next = feeder.chunks.size();
        return true;
    }
    if (feeder.endAfter && !feeder.ended) {
        shutdown(h.a.peer, SHUT_WR);
        feeder.ended = true;
        return true;
    }
    return false;
}

// Feeds one chunk each time the wait's loop runs it (an input on a pipe
// that is always writable).
void FeederProc(XtPointer client, int*, XtInputId*)
{
    Drain(gHarness->a);
    Drain(gHarness->b);
    FeedOne(*gHarness, *static_cast<Feeder*>(client));
}

// The frames of a stream as the handlers must see them, and what the
// transport must write back for them.
struct Expected {
    std::vector<Event> events;
    std::vector<WireFrameRead> written;  // replies and sync replies, in order
    std::string replyToWait;  // the payload of the reply that ends a wait
};

Expected Reference(const std::string& stream, bool closes, bool waiting, uint8_t refuseMask)
{
    Expected e;
    size_t at = 0;
    bool fatal = false;
    while (stream.size() - at >= 12) {
        const uint32_t kind = ReadWordAt(stream, at);
        const uint64_t length = ReadWordAt(stream, at + 4);
        const int32_t extra = int32_t(ReadWordAt(stream, at + 8));
        if (12 + length > kTCTMaxFrameSize || (kind == kTCTKindSendRecv && extra > int32_t(kTCTMaxReplyCapacity))) {
            fatal = true;
            break;
        }
        if (stream.size() - at - 12 < length)
            break;
        const std::string payload = stream.substr(at + 12, size_t(length));
        at += 12 + size_t(length);
        if (kind == kTCTKindData) {
            e.events.push_back({'d', payload});
        } else if (kind == kTCTKindSendRecv) {
            e.events.push_back({'r', payload, extra});
            if (payload.empty() || (uint8_t(payload[0]) & refuseMask) == 0) {
                std::string reply(extra > 0 ? size_t(extra) : 0, '\0');
                memcpy(&reply[0], "ANSWER", std::min<size_t>(reply.size(), 6));
                e.written.push_back({kTCTKindReply, 0, reply});
            }
        } else if (kind == kTCTKindSync) {
            e.written.push_back({kTCTKindSyncReply, 0, ""});
        } else if ((kind == kTCTKindReply || kind == kTCTKindSyncReply) && waiting) {
            waiting = false;
            if (kind == kTCTKindReply)
                e.replyToWait = payload;
        }
    }
    if (fatal || closes)
        e.events.push_back({'c', "", 0});
    return e;
}

// What the transport wrote back: the wait's request first (when there is
// one), then a reply per answered request and a sync reply per sync, in
// the order of the frames; a connection lost inside a handler may leave
// out the last ones.
void CheckWrittenBack(const Link& link, const Expected& want, bool request)
{
    std::string bytes = link.fromTransport;
    std::vector<WireFrameRead> frames = TakeWireFrames(bytes);
    // A lost connection may leave its last frame unfinished.
    FUZZ_CHECK(bytes.empty() || link.closed, "the transport wrote an incomplete frame");
    size_t next = 0;
    if (request) {
        FUZZ_CHECK(!frames.empty() && frames[0].kind == kTCTKindSendRecv && frames[0].payload == "ask",
                   "the wait's request was not sent");
        next = 1;
    }
    const size_t count = frames.size() - next;
    FUZZ_CHECK(count == want.written.size() || (link.closed && count < want.written.size()),
               "the transport wrote " + std::to_string(count) + " answers, the stream asks for " +
                   std::to_string(want.written.size()));
    for (size_t i = 0; i < count; ++i) {
        const WireFrameRead& got = frames[next + i];
        FUZZ_CHECK(got.kind == want.written[i].kind && got.payload == want.written[i].payload,
                   "answer " + std::to_string(i) + " is a frame of kind " + std::to_string(got.kind) + " and " +
                       std::to_string(got.payload.size()) + " bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static XtAppContext app = [] {
        XtToolkitInitialize();
        return XtCreateApplicationContext();
    }();
    static int alwaysWritable[2] = {-1, -1};
    if (alwaysWritable[0] < 0 && pipe(alwaysWritable) != 0)
        return 0;

    FuzzInput in(data, size);
    const uint8_t flags = in.U8();
    const bool wait = flags & 1;
    const bool endA = (flags & 2) || wait;  // a wait must end: the viewer's end closes at last
    Harness h;
    h.app = app;
    h.context.alloc = CountedAlloc;
    h.context.free = CountedFree;
    h.context.appContext = app;
    h.context.listenFd = h.context.altListenFd = -1;
    h.refuseMask = (flags & 4) ? 0x01 : 0;
    gHarness = &h;
    const uint32_t waitCapacity = in.Choose(300);
    h.bCapacity = in.Choose(100);
    h.bStream = in.Sized(200);

    Feeder feeder;
    const unsigned cuts = in.Choose(12);
    std::vector<uint32_t> lengths;
    for (unsigned i = 0; i < cuts; ++i)
        lengths.push_back(in.Choose(300));
    const std::string stream = in.Rest();
    size_t at = 0;
    for (uint32_t length : lengths) {
        feeder.chunks.push_back(stream.substr(at, length));
        at = std::min(stream.size(), at + length);
    }
    if (at < stream.size())
        feeder.chunks.push_back(stream.substr(at));
    feeder.endAfter = endA;

    if (!Open(h, h.a) || !Open(h, h.b))
        return 0;

    std::string waitReply(waitCapacity, '\xEE');
    if (wait) {
        FeedOne(h, feeder);
        XtInputId feederId = XtAppAddInput(GetWaitAppContext(), alwaysWritable[1],
                                           reinterpret_cast<XtPointer>(XtInputWriteMask), FeederProc, &feeder);
        TCT_SendRecv(h.a.conn, "ask", 3, waitReply.empty() ? nullptr : &waitReply[0], waitCapacity);
        XtRemoveInput(feederId);
    }
    while (FeedOne(h, feeder))
        Pump(h);
    Pump(h);

    // What A's handlers saw against the stream's frames.
    const Expected want = Reference(stream, endA, wait, h.refuseMask);
    FUZZ_CHECK(h.a.events == want.events, "A's handlers saw " + Show(h.a.events) + "\n  the stream holds " + Show(want.events));
    if (wait) {
        const std::string got = waitReply.substr(0, std::min<size_t>(want.replyToWait.size(), waitCapacity));
        FUZZ_CHECK(got == want.replyToWait.substr(0, got.size()), "the wait's reply buffer holds other bytes");
        for (size_t i = got.size(); i < waitReply.size(); ++i)
            FUZZ_CHECK(waitReply[i] == '\xEE', "the wait's reply buffer was written past the reply");
    }
    if (h.bUsed) {
        const Expected wantB = Reference(h.bStream, true, true, h.refuseMask);
        // B may still hold frames unread when its wait ended; the pumps above read them.
        FUZZ_CHECK(h.b.events == wantB.events, "B's handlers saw " + Show(h.b.events) + "\n  its stream holds " + Show(wantB.events));
    }
    if (!h.a.closed) {
        // Everything queued goes out before the end.
        for (int i = 0; i < 1000 && TCT_PendingBytes(h.a.conn) > 0; ++i)
            Pump(h);
    }
    Drain(h.a);
    CheckWrittenBack(h.a, want, wait);

    if (!h.a.closed)
        TCT_Close(h.a.conn);
    if (!h.b.closed)
        TCT_Close(h.b.conn);
    close(h.a.peer);
    close(h.b.peer);
    // Timers of the closed connections' viewer looks do not run here: no persist record.
    FUZZ_CHECK(h.context.connections == nullptr, "a connection is still listed");
    FUZZ_CHECK(CountedBlocks().empty(), std::to_string(CountedBlocks().size()) + " transport blocks left unreleased");
    gHarness = nullptr;
    return 0;
}
