/*
 * Drives a connection from its far end and records what the transport hands up. SetUp registers
 * the static callbacks with the fixture as userData; bytes sent with PeerWrite reach them once the
 * test runs Pump or dispatches directly, and the callbacks store payloads, capacities and close
 * reasons for the test to compare. FrameBytes and TakeFrames build and split the framed stream
 * independently of the transport. TearDown closes what is left and then checks that no block or
 * connection remains.
 */
#include "TransportFixture.h"

#include "TCTSocketUnix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::string FrameBytes(uint32_t kind, const std::string& payload, uint32_t extra)
{
    // Three 32-bit words in host byte order, 12 bytes in all; the length counts the payload alone.
    uint32_t header[3] = {kind, static_cast<uint32_t>(payload.size()), extra};
    return std::string(reinterpret_cast<const char*>(header), sizeof header) + payload;
}

std::vector<Frame> TakeFrames(std::string& stream)
{
    std::vector<Frame> frames;
    size_t at = 0;
    while (stream.size() - at >= 12) {
        uint32_t header[3];
        memcpy(header, stream.data() + at, 12);
        // An incomplete frame stays in the stream for a later call: with "first" announced as 5
        // bytes, nothing is taken until 17 bytes are there.
        if (stream.size() - at - 12 < header[1])
            break;
        frames.push_back(Frame{header[0], header[2], stream.substr(at + 12, header[1])});
        at += 12 + header[1];
    }
    stream.erase(0, at);
    return frames;
}

void TransportTest::SetUp()
{
    testalloc::Reset();
    XtToolkitInitialize();
    app_ = XtCreateApplicationContext();
    context_.alloc = testalloc::Alloc;
    context_.free = testalloc::Free;
    context_.appContext = app_;
    // Zero would be a valid descriptor, so the unused listeners are marked with -1.
    context_.listenFd = context_.altListenFd = -1;
    conn_ = OpenPair(&peer_);
    ASSERT_NE(nullptr, conn_);
    conn_->recv = Recv;
    conn_->recvSend = RecvSend;
    conn_->closed = Closed;
    conn_->userData = this;
}

_t_TCTConnection* TransportTest::OpenPair(int* peer)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return nullptr;
    // Only the connection's end is non-blocking; the test's end blocks unless a call passes
    // MSG_DONTWAIT.
    SetNonBlock(fds[0]);
    *peer = fds[1];
    _t_TCTConnection* conn = internal_TCT_Open(&context_);
    if (conn)
        TCTAttachSocket(conn, fds[0]);
    return conn;
}

void TransportTest::TearDown()
{
    // After a loss has been reported, Closed has already cleared conn_, so the connection is not
    // closed a second time.
    if (conn_ && closedReasons_.empty())
        TCT_Close(conn_);
    if (peer_ >= 0)
        close(peer_);
    XtDestroyApplicationContext(app_);
    testalloc::Reset();
    // Checked after the close, since the connection's own buffers count as live until then. Reset
    // changes only the limits and leaves the set alone.
    EXPECT_TRUE(testalloc::Live().empty()) << "transport blocks left unreleased";
    EXPECT_EQ(nullptr, context_.connections);
}

void TransportTest::PeerWrite(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // This write blocks when the socket is full, and nothing reads in the meantime, so the
        // bytes must fit into the socket.
        ssize_t count = write(peer_, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(count, 0) << strerror(errno);
        done += static_cast<size_t>(count);
    }
}

std::string TransportTest::PeerRead()
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t count = recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT);
        // End of file and an empty socket look the same here; PeerReadExactly is the one that can
        // wait for the end.
        if (count <= 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(count));
    }
}

std::string TransportTest::PeerReadUpTo(size_t count)
{
    std::string bytes(count, '\0');
    ssize_t got = recv(peer_, &bytes[0], count, MSG_DONTWAIT);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

std::string TransportTest::PeerReadExactly(size_t count)
{
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < count) {
        // The cap keeps bytes past the count in the socket for the next read.
        ssize_t got = read(peer_, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

void TransportTest::Pump(int rounds)
{
    // XtAppProcessEvent blocks when nothing is ready, so pending input is checked before each
    // round.
    for (int i = 0; i < rounds && (XtAppPending(app_) & XtIMAlternateInput); ++i)
        XtAppProcessEvent(app_, XtIMAlternateInput);
}

int TransportTest::Recv(void* userData, void* payload, uint32_t length)
{
    auto* self = static_cast<TransportTest*>(userData);
    EXPECT_EQ(payload == nullptr, length == 0);
    // Adds 1 for a payload off a four-byte boundary and 0 otherwise.
    self->misalignedPayloads_ += reinterpret_cast<uintptr_t>(payload) % alignof(uint32_t) != 0;
    self->received_.emplace_back(static_cast<const char*>(payload), length);
    return 0;
}

int TransportTest::RecvSend(void* userData, void* payload, uint32_t length, void* reply, int32_t capacity)
{
    auto* self = static_cast<TransportTest*>(userData);
    self->misalignedPayloads_ += reinterpret_cast<uintptr_t>(payload) % alignof(uint32_t) != 0;
    self->requests_.emplace_back(static_cast<const char*>(payload), length);
    self->offeredCapacities_.push_back(capacity);
    self->replyBufferWasNull_ = reply == nullptr;
    if (reply && capacity > 0) {
        if (self->fillReply_)
            memset(reply, '.', static_cast<size_t>(capacity));
        // Bounded by both sizes, so a capacity below the six bytes of the default answer cuts it.
        memcpy(reply, self->answer_.data(), std::min<size_t>(self->answer_.size(), capacity));
    }
    return self->answerResult_;
}

void TransportTest::Closed(void* userData, uint32_t reason)
{
    auto* self = static_cast<TransportTest*>(userData);
    self->closedReasons_.push_back(reason);
    // The connection is on its way out, so the pointer is dropped; tests also read null here as
    // the sign that they need a new one.
    self->conn_ = nullptr;
}
