// The TCT transport over a real socket pair and a real application context.
#include "TransportFixture.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Drives one connection from both ends: the test writes raw frames at the peer, lets
// DispatchMessages or the application context's loop run, and compares what the callbacks recorded
// with what comes back at the peer. The first tests cover receiving, buffering, replies and
// closing, the middle ones waits for a reply, including a wait started inside a handler. The flush
// queue tests shrink the send buffer so that output piles up, then drain it, refuse it memory or
// break the socket. Since the socket holds a limited amount, tests with large output alternate
// between reading at the peer and pumping the loop.
TEST_F(TransportTest, TwoFramesInOneReadAreDispatchedInOrder)
{
    PeerWrite(FrameBytes(kTCTKindData, "first") + FrameBytes(kTCTKindData, "second!"));
    // The result counts dispatched frames, here both from a single read.
    EXPECT_EQ(2, DispatchMessages(conn_, nullptr));
    EXPECT_EQ((std::vector<std::string>{"first", "second!"}), received_);
    EXPECT_EQ(0u, conn_->recvCount);
}

TEST_F(TransportTest, SplitFrameIsDispatchedWhenItsLastByteArrives)
{
    std::string frame = FrameBytes(kTCTKindData, "payload bytes");
    // The frame is 12 + 13 = 25 bytes. The cuts fall inside the header, exactly behind it, and 8
    // bytes into the payload; in each case the bytes so far must stay buffered and no handler may
    // run.
    for (size_t cut : {5u, 12u, 20u}) {
        SCOPED_TRACE(cut);
        received_.clear();
        PeerWrite(frame.substr(0, cut));
        EXPECT_EQ(0, DispatchMessages(conn_, nullptr));
        EXPECT_TRUE(received_.empty());
        EXPECT_EQ(cut, conn_->recvCount);
        PeerWrite(frame.substr(cut));
        EXPECT_EQ(1, DispatchMessages(conn_, nullptr));
        EXPECT_EQ(std::vector<std::string>{"payload bytes"}, received_);
    }
}

TEST_F(TransportTest, LoneHeaderFramesAreDispatchedAtOnce)
{
    // With a payload length of 0 the 12 header bytes are the whole frame, so waiting for more
    // input would hold it back until some later frame arrived.
    PeerWrite(FrameBytes(kTCTKindData, ""));
    EXPECT_EQ(1, DispatchMessages(conn_, nullptr));
    EXPECT_EQ(std::vector<std::string>{""}, received_);

    PeerWrite(FrameBytes(kTCTKindSync, ""));
    EXPECT_EQ(1, DispatchMessages(conn_, nullptr));
    std::string answer = PeerRead();
    std::vector<Frame> frames = TakeFrames(answer);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(kTCTKindSyncReply, frames[0].kind);
    EXPECT_EQ("", frames[0].payload);
}

TEST_F(TransportTest, RefusedFrameIsDroppedAndTheNextSurvives)
{
    PeerWrite(FrameBytes(9, "odd") + FrameBytes(kTCTKindData, "good"));
    int err = 0;
    // An unknown kind ends this dispatch call with -1, but its 15 bytes are consumed. The 16 bytes
    // of the next frame remain buffered for the following call, and the connection stays open.
    EXPECT_EQ(-1, DispatchMessages(conn_, &err));
    EXPECT_EQ(1, err);
    EXPECT_TRUE(received_.empty());
    EXPECT_EQ(12u + 4u, conn_->recvCount);
    EXPECT_EQ(1, DispatchMessages(conn_, nullptr));
    EXPECT_EQ(std::vector<std::string>{"good"}, received_);
    EXPECT_TRUE(closedReasons_.empty());
}

// The layers above read a payload through the message's header record, so
// it must start on a word boundary even behind frames of odd length.
TEST_F(TransportTest, PayloadsBehindFramesOfOddLengthAreWordAligned)
{
    // The snapshot is taken before the first read creates the receive buffer, which is why that
    // buffer is added further down. Temporary blocks used to align payloads must be gone by then.
    std::set<void*> live = testalloc::Live();
    // The first frame takes 12 + 3 = 15 bytes, so the payload of the second would start at offset
    // 27 if it were handed on in place.
    PeerWrite(FrameBytes(kTCTKindReply, "odd") + FrameBytes(kTCTKindData, "data") +
              FrameBytes(kTCTKindSync, "x") + FrameBytes(kTCTKindSendRecv, "request", 16) +
              FrameBytes(kTCTKindData, "more data"));
    EXPECT_EQ(5, DispatchMessages(conn_, nullptr));
    EXPECT_EQ((std::vector<std::string>{"data", "more data"}), received_);
    EXPECT_EQ(std::vector<std::string>{"request"}, requests_);
    EXPECT_EQ(0, misalignedPayloads_);
    live.insert(conn_->recvBuffer);
    EXPECT_EQ(live, testalloc::Live());  // nothing but the receive buffer stays
}

TEST_F(TransportTest, PayloadThatCannotBeAlignedIsDroppedOrRefused)
{
    PeerWrite(FrameBytes(kTCTKindData, "first"));  // makes the receive buffer
    EXPECT_EQ(1, DispatchMessages(conn_, nullptr));
    // From here on no allocation succeeds, so a misaligned payload cannot be moved to a block of
    // its own. The receive buffer had to exist first, or reading itself would fail.
    testalloc::gGrantsLeft = 0;
    PeerWrite(FrameBytes(kTCTKindReply, "odd") + FrameBytes(kTCTKindData, "lost") +
              FrameBytes(kTCTKindSendRecv, "refused", 0));
    int err = 0;
    EXPECT_EQ(-1, DispatchMessages(conn_, &err));
    EXPECT_EQ(1, err);
    EXPECT_EQ(std::vector<std::string>{"first"}, received_);
    EXPECT_TRUE(requests_.empty());
    EXPECT_EQ("", PeerRead());  // no answer
    EXPECT_EQ(0, misalignedPayloads_);
}

TEST_F(TransportTest, RefusedRequestGetsNoAnswer)
{
    // The handler sees the request but returns failure. The peer must then get no frame at all,
    // not even an empty reply.
    answerResult_ = 1;
    PeerWrite(FrameBytes(kTCTKindSendRecv, "ask", 40));
    int err = 0;
    EXPECT_EQ(-1, DispatchMessages(conn_, &err));
    EXPECT_EQ(1, err);
    EXPECT_EQ(std::vector<std::string>{"ask"}, requests_);
    EXPECT_EQ("", PeerRead());
}

TEST_F(TransportTest, RequestIsAnsweredWithTheWholeReplyBuffer)
{
    PeerWrite(FrameBytes(kTCTKindSendRecv, "ask", 40));
    EXPECT_EQ(1, DispatchMessages(conn_, nullptr));
    ASSERT_EQ(std::vector<int32_t>{40}, offeredCapacities_);
    std::string answer = PeerRead();
    std::vector<Frame> frames = TakeFrames(answer);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(kTCTKindReply, frames[0].kind);
    EXPECT_EQ(0u, frames[0].extra);
    // The reply's length is the capacity the request asked for, not the number of bytes the
    // handler wrote: 6 + 34 = 40.
    EXPECT_EQ("ANSWER" + std::string(34, '.'), frames[0].payload);
}

TEST_F(TransportTest, RequestWithoutCapacityGetsNoBuffer)
{
    // As a signed 32-bit capacity, 0x80000000 is negative and is treated like 0: the handler runs
    // with a null buffer, and no reply goes out when it fails.
    for (uint32_t extra : {0u, 0x80000000u}) {
        SCOPED_TRACE(extra);
        answerResult_ = 1;  // as the message layer answers a null buffer
        PeerWrite(FrameBytes(kTCTKindSendRecv, "ask", extra));
        DispatchMessages(conn_, nullptr);
        EXPECT_TRUE(replyBufferWasNull_);
        EXPECT_EQ("", PeerRead());
    }
}

TEST_F(TransportTest, ReplyBufferStartsCleared)
{
    // The handler now writes just its 6 bytes. Test blocks arrive filled with 0xA5, so the 34
    // zeros must come from the transport clearing the buffer; otherwise old heap contents would
    // reach the peer.
    fillReply_ = false;
    PeerWrite(FrameBytes(kTCTKindSendRecv, "ask", 40));
    EXPECT_EQ(1, DispatchMessages(conn_, nullptr));
    std::string answer = PeerRead();
    std::vector<Frame> frames = TakeFrames(answer);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("ANSWER" + std::string(34, '\0'), frames[0].payload);
}

TEST_F(TransportTest, ReplyCapacityAboveTheBoundClosesTheConnection)
{
    struct Case {
        uint32_t extra;
        bool answered;
    } cases[] = {
        {kTCTMaxReplyCapacity, true},
        {kTCTMaxReplyCapacity + 1, false},
        {0x7FFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // A case that lost its connection leaves conn_ null, so the next one starts on a rebuilt
        // fixture.
        if (!conn_) {
            TearDown();
            SetUp();
        }
        requests_.clear();
        received_.clear();
        fillReply_ = false;
        PeerWrite(FrameBytes(kTCTKindSendRecv, "ask", c.extra) + FrameBytes(kTCTKindData, "after"));
        std::string stream;
        std::vector<Frame> frames;
        // A reply at the bound may exceed what the socket holds at once, so pumping and reading
        // alternate until the whole frame is there. The round limit keeps a stalled connection
        // from hanging the test.
        for (int rounds = 0; rounds < 100000 && frames.empty() && closedReasons_.empty(); ++rounds) {
            Pump(1);
            stream += PeerRead();
            frames = TakeFrames(stream);
        }
        if (c.answered) {
            EXPECT_EQ(std::vector<std::string>{"ask"}, requests_);
            ASSERT_EQ(1u, frames.size());
            EXPECT_EQ(kTCTKindReply, frames[0].kind);
            // Comparing inside EXPECT_TRUE keeps a failure from printing the whole payload.
            EXPECT_TRUE("ANSWER" + std::string(c.extra - 6, '\0') == frames[0].payload);
            Pump();
            EXPECT_EQ(std::vector<std::string>{"after"}, received_);
            EXPECT_TRUE(closedReasons_.empty());
        } else {
            // Nothing is asked, answered or read behind it; the peer sees the end.
            EXPECT_EQ(std::vector<uint32_t>{kTCClosedReasonLost}, closedReasons_);
            EXPECT_TRUE(requests_.empty());
            EXPECT_TRUE(received_.empty());
            EXPECT_TRUE(frames.empty());
            // The read returns an empty string just when the socket ends without another byte, so
            // this shows both silence and closing.
            EXPECT_EQ(stream + PeerReadExactly(1), "");
            EXPECT_EQ(nullptr, context_.connections);
        }
        closedReasons_.clear();
    }
}

TEST_F(TransportTest, LargeFrameGrowsTheReceiveBufferInPages)
{
    std::string big(40000, 'b');
    PeerWrite(FrameBytes(kTCTKindData, big));
    Pump();
    ASSERT_EQ(1u, received_.size());
    EXPECT_EQ(big, received_[0]);
    EXPECT_EQ(40960u, conn_->recvCapacity);  // 40012 brought up to 4096s
    // A small frame afterwards must not shrink the buffer again.
    PeerWrite(FrameBytes(kTCTKindData, "small"));
    Pump();
    EXPECT_EQ(2u, received_.size());
    EXPECT_EQ(40960u, conn_->recvCapacity);
}

TEST_F(TransportTest, FirstBufferIs32768Bytes)
{
    PeerWrite(FrameBytes(kTCTKindData, "x"));
    Pump();
    // One 13-byte frame is enough to show the starting size; rounding up to 4096s alone would have
    // given 4096.
    EXPECT_EQ(32768u, conn_->recvCapacity);
}

TEST_F(TransportTest, FrameThatCannotBeBufferedClosesTheConnection)
{
    struct Case {
        const char* what;
        uint32_t length;
        unsigned long largestGranted;
    } cases[] = {
        {"beyond any sane size", 0xFFFFFFF0u, 0},
        {"allocation refused", 50000, 40000},
    };
    // In the first case 0xFFFFFFF0 + 12 is 0xFFFFFFFC, which rounded up to 4096s wraps to 0 in 32
    // bits. In the second, 50012 rounds to 53248, above the 40000 the allocator grants. Neither
    // frame can ever be completed, so the connection has to end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!conn_) {
            TearDown();
            SetUp();
        }
        PeerWrite(FrameBytes(kTCTKindData, "first"));
        EXPECT_EQ(1, DispatchMessages(conn_, nullptr));  // the buffer exists now
        testalloc::gLargestGranted = c.largestGranted;
        uint32_t header[3] = {kTCTKindData, c.length, 0};
        PeerWrite(std::string(reinterpret_cast<char*>(header), 12) + "partial");
        Pump();
        // The limit is lifted before the next case sets the fixture up again.
        testalloc::Reset();
        EXPECT_EQ(std::vector<uint32_t>{kTCClosedReasonLost}, closedReasons_);
        EXPECT_EQ(nullptr, context_.connections);
        closedReasons_.clear();
    }
}

TEST_F(TransportTest, EndOfFileWhileIdleClosesWithNotice)
{
    // Marking the descriptor as closed keeps later code from closing a number that may have been
    // reused.
    close(peer_);
    peer_ = -1;
    Pump();
    EXPECT_EQ(std::vector<uint32_t>{kTCClosedReasonLost}, closedReasons_);
    EXPECT_EQ(nullptr, context_.connections);
}

TEST_F(TransportTest, ExplicitCloseDoesNotNotify)
{
    // The closed callback reports losses; a caller that closes the connection itself gets no
    // notice.
    TCT_Close(conn_);
    conn_ = nullptr;
    EXPECT_TRUE(closedReasons_.empty());
    EXPECT_EQ("", PeerReadExactly(1));  // end of file at the peer
}

TEST_F(TransportTest, StrayReplyWithoutAWaitIsDropped)
{
    PeerWrite(FrameBytes(kTCTKindReply, "late answer") + FrameBytes(kTCTKindSyncReply, ""));
    // Both frames count as dispatched although no reply buffer is set: without a wait there is
    // nowhere to copy them, and they are no reason to close.
    EXPECT_EQ(2, DispatchMessages(conn_, nullptr));
    EXPECT_TRUE(closedReasons_.empty());
}

// A message sent from its parts goes out exactly as the built message would.
TEST_F(TransportTest, MessageSentFromItsPartsIsTheBuiltOne)
{
    _t_TCContext ctx{};
    ctx.alloc = testalloc::Alloc;
    ctx.free = testalloc::Free;
    _t_TCConnection tc{};
    tc.ctx = &ctx;
    tc.tctConn = conn_;
    const uint32_t word = 7;
    const std::string data(99999, 'd');  // not a multiple of 4
    // Builds a part from a four-character type, its bytes and a length.
    auto part = [](const char* type, const void* bytes, uint32_t length) {
        return _t_TCPartDesc{TCFourCC(type), 0, 0, bytes, length};
    };
    struct Case {
        const char* what;
        std::vector<_t_TCPartDesc> parts;
    } cases[] = {
        {"a data push", {part("PUSH", &word, 4), part("PDAT", data.data(), 99999), part("POFS", &word, 4)}},
        {"empty and odd parts", {part("NONE", nullptr, 0), part("ODD ", "abcde", 5), part("ONE ", "x", 1)}},
        {"a part given no data", {part("ZERO", nullptr, 6), part("ODD ", "abc", 3)}},
        {"many parts", std::vector<_t_TCPartDesc>(12, part("MANY", "ab", 2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto count = static_cast<uint32_t>(c.parts.size());
        _t_TCMessage* built = nullptr;
        ASSERT_EQ(0, TCNewMultiPartMessage(&built, &tc, c.parts.data(), count));
        // The bytes are copied out before the message is freed, as the comparison happens after
        // the second send.
        const std::string expected(reinterpret_cast<const char*>(built), built->size);
        TCFreeMessage(built);
        EXPECT_EQ(0, TCSendMultiPartMessage(&tc, c.parts.data(), count));
        std::string stream;
        std::vector<Frame> frames;
        // The first case carries about 100000 bytes, more than one send may place in the socket,
        // so the loop must flush the rest while the peer reads.
        for (int rounds = 0; rounds < 100000 && frames.empty(); ++rounds) {
            stream += PeerRead();
            frames = TakeFrames(stream);
            Pump(1);
        }
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(kTCTKindData, frames[0].kind);
        EXPECT_TRUE(frames[0].payload == expected);
    }
    // A missing connection or a part count of 0 gives 1, while a connection without a transport
    // gives -1.
    EXPECT_EQ(1, TCSendMultiPartMessage(nullptr, cases[0].parts.data(), 1));
    EXPECT_EQ(1, TCSendMultiPartMessage(&tc, cases[0].parts.data(), 0));
    tc.tctConn = nullptr;
    EXPECT_EQ(-1, TCSendMultiPartMessage(&tc, cases[0].parts.data(), 1));
}

// ---- waits -----------------------------------------------------------------

struct WaitCase {
    const char* what;
    std::string answer;    // frames already waiting at the socket
    std::string expected;  // the reply buffer afterwards
};

TEST_F(TransportTest, WaitEndsAtTheNextReplyOrSyncReply)
{
    const std::string untouched(8, '?');
    WaitCase cases[] = {
        {"reply fits", FrameBytes(kTCTKindReply, "12345678"), "12345678"},
        {"reply cut to the buffer", FrameBytes(kTCTKindReply, "1234567890"), "12345678"},
        {"short reply", FrameBytes(kTCTKindReply, "abc"), "abc?????"},
        {"empty reply", FrameBytes(kTCTKindReply, ""), untouched},
        {"sync reply", FrameBytes(kTCTKindSyncReply, ""), untouched},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer is on the socket before the request is sent. That works because the wait
        // takes the next reply that arrives and does not match it to a request.
        PeerWrite(c.answer);
        std::string buffer = untouched;
        EXPECT_EQ(0, TCT_SendRecv(conn_, "req", 3, &buffer[0], 8));
        EXPECT_EQ(c.expected, buffer);
        // Once the wait is over the connection must no longer point at the caller's buffer, or a
        // late reply would be copied into memory the caller may have given up.
        EXPECT_EQ(0, conn_->waiting);
        EXPECT_EQ(nullptr, conn_->replyBuffer);
        std::string sent = PeerRead();
        std::vector<Frame> frames = TakeFrames(sent);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(kTCTKindSendRecv, frames[0].kind);
        // The request's extra field tells the peer the capacity of the reply buffer.
        EXPECT_EQ(8u, frames[0].extra);
        EXPECT_EQ("req", frames[0].payload);
    }
}

int gTimerRuns = 0;
void CountTimer(XtPointer, XtIntervalId*)
{
    ++gTimerRuns;
}

TEST_F(TransportTest, WaitServesOnlyThisConnection)
{
    // The viewer's message and request come before its answer; the
    // browser's timer waits until the wait is over.
    gTimerRuns = 0;
    // With a delay of 0 the timer is due at once, so a wait that ran the full event loop would
    // call it before returning.
    XtAppAddTimeOut(app_, 0, CountTimer, nullptr);
    PeerWrite(FrameBytes(kTCTKindData, "note") + FrameBytes(kTCTKindSendRecv, "question", 16) +
              FrameBytes(kTCTKindReply, "answer"));
    char buffer[16] = {};
    EXPECT_EQ(0, TCT_SendRecv(conn_, "req", 3, buffer, sizeof buffer));
    EXPECT_STREQ("answer", buffer);
    EXPECT_EQ(std::vector<std::string>{"note"}, received_);
    EXPECT_EQ(std::vector<std::string>{"question"}, requests_);
    EXPECT_EQ(0, gTimerRuns);
    std::string sent = PeerRead();
    std::vector<Frame> frames = TakeFrames(sent);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(kTCTKindSendRecv, frames[0].kind);
    EXPECT_EQ(kTCTKindReply, frames[1].kind);
    // The request received during the wait is answered within it, at its full capacity of 16,
    // behind our own request.
    EXPECT_EQ(16u, frames[1].payload.size());
    // The timer was merely held back: the first ordinary event processing runs it.
    XtAppProcessEvent(app_, XtIMTimer);
    EXPECT_EQ(1, gTimerRuns);
}

TEST_F(TransportTest, EndOfFileDuringAWaitEndsItWithoutAnswer)
{
    PeerWrite(FrameBytes(kTCTKindData, "last words"));
    // The peer's end of file follows the data already written, so the last message must still be
    // delivered before the loss is reported.
    shutdown(peer_, SHUT_WR);
    char buffer[8] = "keep";
    // The result is 0 here too, so a caller learns of the loss from the closed callback and the
    // unchanged buffer, not from the return value.
    EXPECT_EQ(0, TCT_SendRecv(conn_, "req", 3, buffer, sizeof buffer));
    EXPECT_STREQ("keep", buffer);
    EXPECT_EQ(std::vector<std::string>{"last words"}, received_);
    EXPECT_EQ(std::vector<uint32_t>{kTCClosedReasonLost}, closedReasons_);
    EXPECT_EQ(nullptr, context_.connections);
}

// A peer process that takes everything until the request, then answers.
pid_t StartAnsweringPeer(int fd, const std::string& answer)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The child gathers bytes until TakeFrames yields the request, since a large one arrives in
    // many reads. Exit status 2 means the socket ended first, 3 that the answer was not written
    // whole.
    std::string stream;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            _exit(2);
        stream.append(buffer, static_cast<size_t>(got));
        for (const Frame& frame : TakeFrames(stream)) {
            if (frame.kind == kTCTKindSendRecv) {
                std::string reply = FrameBytes(kTCTKindReply, answer);
                _exit(write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 3);
            }
        }
    }
}

TEST_F(TransportTest, WaitDrainsAQueuedRequest)
{
    int small = 4096;
    ASSERT_EQ(0, setsockopt(conn_->fdOut, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    // One MiB far exceeds the shrunken send buffer, so most of the request sits in the flush
    // queue. The peer answers after the whole request, so a wait that just read would block both
    // sides forever.
    std::string request(1 << 20, 'r');
    pid_t peer = StartAnsweringPeer(peer_, "done");
    char buffer[8] = {};
    EXPECT_EQ(0, TCT_SendRecv(conn_, request.data(), static_cast<uint32_t>(request.size()), buffer, 8));
    EXPECT_STREQ("done", buffer);
    EXPECT_EQ(0u, conn_->flushCount);
    // Write inputs registered for the loop or the wait must be gone once the queue is empty.
    EXPECT_EQ(0, conn_->writeInputSet);
    EXPECT_EQ(0, conn_->waitWriteSet);
    int status = 0;
    ASSERT_EQ(peer, waitpid(peer, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- dispatch from inside a handler -------------------------------------------

// Connection A's handler of its first message waits for a reply on a second
// connection B, while A itself waits for a reply: A's next frames arrive
// during that inner wait, and the first of them makes B's peer answer.
class NestedDispatchTest : public TransportTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first, since the second pair is opened on its application
        // context; TearDown runs in the opposite order.
        TransportTest::SetUp();
        connB_ = OpenPair(&peerB_);
        ASSERT_NE(nullptr, connB_);
        conn_->recv = RecvWaitingOnB;
    }
    void TearDown() override
    {
        if (connB_)
            TCT_Close(connB_);
        if (peerB_ >= 0)
            close(peerB_);
        TransportTest::TearDown();
    }

    static int RecvWaitingOnB(void* userData, void* payload, uint32_t length)
    {
        // The user data pointer goes back to the base fixture type first and is then narrowed to
        // this class.
        auto* self = static_cast<NestedDispatchTest*>(static_cast<TransportTest*>(userData));
        // This copy is the reference for the check after the inner wait, which may have moved or
        // replaced the receive buffer behind the payload.
        const std::string message(static_cast<const char*>(payload), length);
        self->received_.push_back(message);
        if (self->received_.size() == 1) {
            // The frames are written from inside the handler, so that they arrive while the outer
            // dispatch of A is still on the stack.
            self->PeerWrite(self->laterOnA_);
            char buffer[8] = {};
            EXPECT_EQ(0, TCT_SendRecv(self->connB_, "to-b", 4, buffer, sizeof buffer));
            self->replyB_.assign(buffer, sizeof buffer);
            // The payload must remain readable until its handler returns, whatever was dispatched
            // meanwhile.
            self->intact_ = std::string(static_cast<const char*>(payload), length) == message;
        } else if (!self->answeredB_) {
            // The flag limits B's answer to one. A second would remain on B as a stray reply and
            // could end the next case's wait early.
            self->answeredB_ = true;
            const std::string answer = FrameBytes(kTCTKindReply, "b-answer");
            EXPECT_EQ(static_cast<ssize_t>(answer.size()), write(self->peerB_, answer.data(), answer.size()));
        }
        return 0;
    }

    _t_TCTConnection* connB_ = nullptr;
    int peerB_ = -1;
    std::string laterOnA_;
    std::string replyB_;
    bool answeredB_ = false;
    bool intact_ = false;
};

TEST_F(NestedDispatchTest, EachFrameIsDispatchedOnceInOrder)
{
    struct Case {
        const char* what;
        std::string third;
    } cases[] = {
        {"small frames", "third"},
        {"a frame larger than the receive buffer", std::string(40000, 't')},
    };
    // In the second case 40012 bytes do not fit the initial 32768, so the receive buffer has to
    // grow while the handler of the first frame still reads its payload.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        received_.clear();
        answeredB_ = intact_ = false;
        replyB_.clear();
        laterOnA_ = FrameBytes(kTCTKindData, c.third) + FrameBytes(kTCTKindReply, "a-answer");
        // The second frame is longer than the first, so that a first frame
        // left at the front of the buffer would pass for a whole frame.
        PeerWrite(FrameBytes(kTCTKindData, "first") + FrameBytes(kTCTKindData, "second frame"));
        char replyA[8] = {};
        EXPECT_EQ(0, TCT_SendRecv(conn_, "to-a", 4, replyA, sizeof replyA));
        // A frame not consumed before its handler ran would be dispatched again by the inner wait
        // and appear twice here.
        EXPECT_EQ((std::vector<std::string>{"first", "second frame", c.third}), received_);
        EXPECT_TRUE(intact_) << "the first frame changed under its handler";
        // Both answers fill their 8 bytes exactly and leave no terminator, hence the explicit
        // length.
        EXPECT_EQ("a-answer", std::string(replyA, sizeof replyA));
        EXPECT_EQ("b-answer", replyB_);
        EXPECT_TRUE(closedReasons_.empty());
        ASSERT_NE(nullptr, conn_);
        EXPECT_EQ(0u, conn_->recvCount);
        // Nothing may be left on the retired list once the outermost dispatch has returned.
        EXPECT_EQ(nullptr, conn_->retired);
        // The requests sent on A and B still lie unread at the peers; both are drained so the next
        // case starts with empty sockets.
        PeerRead();
        char drain[64];
        while (recv(peerB_, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
    }
}

// ---- the flush queue ---------------------------------------------------------

class FlushQueueTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        int small = 4096;
        ASSERT_EQ(0, setsockopt(conn_->fdOut, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    }
    // Sends Data frames of `size` bytes, numbered in their first bytes, until
    // the socket refuses some; returns how many were sent.
    int FillUntilQueued(size_t size)
    {
        int sent = 0;
        // A nonzero count means the socket took less than it was given. The limit ends the loop if
        // the socket never fills.
        while (conn_->flushCount == 0 && sent < 100000) {
            EXPECT_EQ(0, TCT_Send(conn_, Numbered(sent, size).data(), static_cast<uint32_t>(size), 0));
            ++sent;
        }
        return sent;
    }
    static std::string Numbered(int n, size_t size)
    {
        std::string payload(size, static_cast<char>('a' + n % 26));
        // The number lets a receiver spot lost or swapped frames. With a size of 1 just one byte
        // of it fits, so on a little-endian machine 300 is stored as 44 and numbers repeat after
        // 256.
        memcpy(&payload[0], &n, std::min(sizeof n, size));
        return payload;
    }
    // The peer shuts its reading side and drops what it had not read: the
    // socket takes bytes again, and every send on it fails with EPIPE.
    void PeerShutsReading()
    {
        shutdown(peer_, SHUT_RD);
        char buffer[65536];
        while (recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    // A fresh connection in place of one the test has lost.
    void Reopen()
    {
        close(peer_);
        conn_ = OpenPair(&peer_);
        ASSERT_NE(nullptr, conn_);
        // The new connection needs the fixture's callbacks, or its loss would go unrecorded.
        conn_->recv = Recv;
        conn_->closed = Closed;
        conn_->userData = this;
        closedReasons_.clear();
        int small = 4096;
        ASSERT_EQ(0, setsockopt(conn_->fdOut, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    }
    // Reads at the peer while running the write input until the queue is
    // empty; checks every frame arrived whole and in order.
    void DrainAndCheck(int frames, size_t size)
    {
        std::string stream;
        // The peer has to read before the loop can write more, so the two alternate. An empty
        // queue means the socket took the last bytes, which still wait there for the final read
        // below.
        for (int rounds = 0; rounds < 100000 && conn_->flushCount > 0; ++rounds) {
            stream += PeerRead();
            Pump(1);
        }
        stream += PeerRead();
        std::vector<Frame> got = TakeFrames(stream);
        // TakeFrames leaves an incomplete frame in the stream, so any rest shows a lost or doubled
        // byte.
        EXPECT_EQ("", stream) << "bytes after the last whole frame";
        ASSERT_EQ(static_cast<size_t>(frames), got.size());
        for (int i = 0; i < frames; ++i) {
            ASSERT_EQ(kTCTKindData, got[i].kind) << i;
            ASSERT_EQ(Numbered(i, size), got[i].payload) << i;
        }
    }
};

TEST_F(FlushQueueTest, WriteInputExistsOnlyWhileBytesWait)
{
    EXPECT_EQ(0, conn_->writeInputSet);
    int sent = FillUntilQueued(1000);
    EXPECT_EQ(1, conn_->writeInputSet);
    EXPECT_GT(conn_->flushCount, 0u);
    EXPECT_EQ(0u, conn_->flushCapacity % 4096);

    // A send behind queued bytes writes nothing directly: its whole frame
    // joins the queue.
    uint32_t before = conn_->flushCount;
    EXPECT_EQ(0, TCT_Send(conn_, Numbered(sent, 1000).data(), 1000, 0));
    EXPECT_EQ(before + 12 + 1000, conn_->flushCount);
    ++sent;

    DrainAndCheck(sent, 1000);
    // An idle connection holds no queue memory and no write input; left registered, the input
    // would fire continuously on a writable socket.
    EXPECT_EQ(0u, conn_->flushCount);
    EXPECT_EQ(0u, conn_->flushCapacity);
    EXPECT_EQ(nullptr, conn_->flushBuffer);
    EXPECT_EQ(0, conn_->writeInputSet);
}

TEST_F(FlushQueueTest, QueueGrowsByDoubling)
{
    // 4 MB behind a stalled socket: a queue that grew by a fixed step would
    // be replaced about once per frame.
    int sent = FillUntilQueued(1000);
    // The queue must hold at least 4000 * 1012 = 4048000 bytes. Doubling from 4096 reaches 4194304
    // in ten steps, which fits the bound of 12 grants.
    const unsigned long before = testalloc::gGranted;
    for (int i = 0; i < 4000; ++i, ++sent)
        ASSERT_EQ(0, TCT_Send(conn_, Numbered(sent, 1000).data(), 1000, 0));
    EXPECT_GE(conn_->flushCapacity, 4000u * 1012u);
    EXPECT_LE(testalloc::gGranted - before, 12u);
    DrainAndCheck(sent, 1000);
}

TEST_F(FlushQueueTest, QueueMayStartInsideAHeader)
{
    // One-byte frames (13 bytes each) behind a full socket: partial flushes
    // of the queue end inside headers.
    int sent = FillUntilQueued(1);
    for (int i = 0; i < 3000; ++i, ++sent)
        ASSERT_EQ(0, TCT_Send(conn_, Numbered(sent, 1).data(), 1, 0));
    const uint64_t produced = 13ull * static_cast<uint64_t>(sent);
    std::string stream;
    bool sawSplitHeader = false;
    for (int rounds = 0; rounds < 100000 && conn_->flushCount > 0; ++rounds) {
        // 1000 is not a multiple of 13 (76 * 13 + 12), so the room made at the socket does not
        // follow frame borders.
        stream += PeerReadUpTo(1000);
        int err = 0;
        // Flush is called directly so that the queue can be inspected after a single step.
        ASSERT_GE(Flush(conn_, &err), 0);
        // The bytes already gone, modulo 13, give the position of the queue's first byte within
        // its frame. With 1300 produced and 1290 queued it is 10, inside the 12-byte header; 0 is
        // a frame border and 12 the payload byte.
        uint64_t front = (produced - conn_->flushCount) % 13;
        if (conn_->flushCount > 0 && front > 0 && front < 12)
            sawSplitHeader = true;
    }
    EXPECT_TRUE(sawSplitHeader);
    stream += PeerRead();
    std::vector<Frame> got = TakeFrames(stream);
    EXPECT_EQ("", stream);
    ASSERT_EQ(static_cast<size_t>(sent), got.size());
    for (int i = 0; i < sent; ++i)
        ASSERT_EQ(Numbered(i, 1), got[i].payload) << i;
}

TEST_F(FlushQueueTest, ReplyToTheViewerJoinsTheQueue)
{
    int sent = FillUntilQueued(1000);
    PeerWrite(FrameBytes(kTCTKindSendRecv, "ask", 32));
    // The reply may not overtake queued data: written directly, it would land in the middle of a
    // half-sent frame. It must therefore arrive last and whole.
    EXPECT_EQ(1, DispatchMessages(conn_, nullptr));
    EXPECT_EQ(1, conn_->writeInputSet);
    std::string stream;
    for (int rounds = 0; rounds < 100000 && conn_->flushCount > 0; ++rounds) {
        stream += PeerRead();
        Pump(1);
    }
    stream += PeerRead();
    std::vector<Frame> got = TakeFrames(stream);
    ASSERT_EQ(static_cast<size_t>(sent) + 1, got.size());
    EXPECT_EQ(kTCTKindReply, got.back().kind);
    EXPECT_EQ(32u, got.back().payload.size());
}

TEST_F(FlushQueueTest, QueueThatCannotGrowStopsTheStream)
{
    FillUntilQueued(1000);
    // The queue cannot take a 100012-byte frame without growing. Dropping part of the stream would
    // make the peer read later bytes at the wrong place, so the connection is given up instead.
    testalloc::gGrantsLeft = 0;
    EXPECT_EQ(ENOMEM, TCT_Send(conn_, std::string(100000, 'z').data(), 100000, 0));
    testalloc::Reset();
    EXPECT_EQ(0u, conn_->flushCount);
    EXPECT_EQ(0, conn_->writeInputSet);
    // The socket is shut: further sends fail, and the read input reports
    // the loss once.
    EXPECT_NE(0, TCT_Send(conn_, "more", 4, 0));
    // The failed sends themselves give no notice; it comes from the loop.
    EXPECT_TRUE(closedReasons_.empty());
    Pump();
    EXPECT_EQ(std::vector<uint32_t>{kTCClosedReasonLost}, closedReasons_);
    // The peer sees whole frames, then at most one cut frame, then the end.
    std::string stream = PeerReadExactly(std::string::npos);
    std::vector<Frame> got = TakeFrames(stream);
    EXPECT_FALSE(got.empty());
    for (const Frame& frame : got)
        EXPECT_EQ(1000u, frame.payload.size());
    EXPECT_LT(stream.size(), 12u + 100000u);
}

TEST_F(FlushQueueTest, HardErrorOfTheWriteInputClosesTheConnectionOnce)
{
    FillUntilQueued(1000);
    PeerShutsReading();
    // No send is made here: the write input alone meets the error while flushing the queue.
    Pump();
    EXPECT_EQ(std::vector<uint32_t>{kTCClosedReasonLost}, closedReasons_);
    EXPECT_EQ(nullptr, context_.connections);
    // Nothing is left that the loop would run again and again.
    EXPECT_EQ(0u, XtAppPending(app_) & XtIMAlternateInput);
}

TEST_F(FlushQueueTest, HardErrorInsideASendBreaksTheStreamAndTheLoopClosesIt)
{
    struct Case {
        const char* what;
        bool queued;  // bytes wait in the queue when the send is made
    } cases[] = {{"bytes queued", true}, {"nothing queued", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case ended with its connection lost, so the second needs a new one.
        if (!conn_)
            Reopen();
        if (c.queued)
            FillUntilQueued(1000);
        PeerShutsReading();
        // With bytes queued the error arises while a queue exists, without them on the frame's
        // direct write. The caller gets the same EPIPE both ways.
        EXPECT_EQ(EPIPE, TCT_Send(conn_, "more", 4, 0));
        // Not closed inside the sender's call, whose caller still holds the
        // connection ...
        ASSERT_NE(nullptr, conn_);
        EXPECT_TRUE(closedReasons_.empty());
        EXPECT_EQ(0u, conn_->flushCount);
        EXPECT_EQ(0, conn_->writeInputSet);
        // ... but from the loop, once.
        Pump();
        EXPECT_EQ(std::vector<uint32_t>{kTCClosedReasonLost}, closedReasons_);
        EXPECT_EQ(nullptr, context_.connections);
        EXPECT_EQ(0u, XtAppPending(app_) & XtIMAlternateInput);
    }
}

TEST_F(FlushQueueTest, HardErrorDuringAWaitEndsItAndClosesTheConnectionOnce)
{
    // The peer takes the first byte of the request, so that the rest waits
    // in the queue, then shuts its reading side while the wait runs.
    std::thread peer([this] {
        char byte;
        if (read(peer_, &byte, 1) == 1)
            PeerShutsReading();
    });
    const std::string request(1 << 20, 'r');
    char buffer[8] = "keep";
    EXPECT_EQ(0, TCT_SendRecv(conn_, request.data(), static_cast<uint32_t>(request.size()), buffer, 8));
    // Joining first ensures the peer's descriptor is no longer in use when the checks run and the
    // fixture is torn down.
    peer.join();
    EXPECT_STREQ("keep", buffer);
    // The wait and the loop both could meet the broken socket, yet the loss must be reported a
    // single time.
    EXPECT_EQ(std::vector<uint32_t>{kTCClosedReasonLost}, closedReasons_);
    EXPECT_EQ(nullptr, context_.connections);
    EXPECT_EQ(0u, XtAppPending(app_) & XtIMAlternateInput);
}

}  // namespace

namespace {

TEST_F(TransportTest, SyncIODispatchesAndFlushesUntilQuiet)
{
    PeerWrite(FrameBytes(kTCTKindData, "one") + FrameBytes(kTCTKindSync, ""));
    // No loop runs here: this one call must both deliver the message and get the sync reply out.
    EXPECT_EQ(0, TCT_SyncIO(conn_));
    EXPECT_EQ(std::vector<std::string>{"one"}, received_);
    std::string answer = PeerRead();
    std::vector<Frame> frames = TakeFrames(answer);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(kTCTKindSyncReply, frames[0].kind);
}

TEST_F(TransportTest, StillWaitingUntilTheDeadline)
{
    TCT_BeginWait(conn_, 3600);
    EXPECT_EQ(1, TCT_StillWaiting(conn_));
    // A new wait replaces the earlier deadline; -1 puts it in the past, so the wait is over at
    // once. A null connection counts as not waiting.
    TCT_BeginWait(conn_, -1);
    EXPECT_EQ(0, TCT_StillWaiting(conn_));
    EXPECT_EQ(0, TCT_StillWaiting(nullptr));
}

}  // namespace
