// Reading, writing and framing on the plug-in's connections.
#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Writes what the socket takes now; how many bytes, or -1 when the peer is gone.
long SendNow(int fd, const uint8_t* data, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        return -1;
    }
    return long(sent);
}

void FlushOut(Connection& c, ConnectionOwner& owner)
{
    long sent = SendNow(c.fd, c.out.data(), c.out.size());
    if (sent < 0) {
        owner.Close(c, "eof");
        return;
    }
    c.out.erase(c.out.begin(), c.out.begin() + sent);
}

void DispatchFrames(Connection& c, ConnectionOwner& owner)
{
    while (!c.dead && c.inEnd - c.inStart >= kFrameHeaderSize) {
        const uint8_t* frame = c.in.data() + c.inStart;
        FrameHeader h = ParseFrameHeader(frame);
        if (h.length > kMaxPayload) {
            owner.FrameTooLarge(c, h.length);
            return;
        }
        size_t total = kFrameHeaderSize + size_t(h.length);
        if (c.inEnd - c.inStart < total)
            break;
        c.inStart += total;
        owner.DispatchFrame(c, h, frame + kFrameHeaderSize);
    }
    if (c.inStart == c.inEnd)
        c.inStart = c.inEnd = 0;
}

void ReadFrom(Connection& c, ConnectionOwner& owner)
{
    constexpr size_t kReadSize = 256 * 1024;
    // Bytes are read straight into the buffer; when too little room is left
    // behind them, the part of a frame still waiting moves to the front.
    if (c.in.size() - c.inEnd < kReadSize) {
        if (c.inStart > 0)
            std::memmove(c.in.data(), c.in.data() + c.inStart, c.inEnd - c.inStart);
        c.inEnd -= c.inStart;
        c.inStart = 0;
        if (c.in.size() - c.inEnd < kReadSize)
            c.in.resize(std::max(c.inEnd + kReadSize, 4 * kReadSize));
    }
    ssize_t n = read(c.fd, c.in.data() + c.inEnd, c.in.size() - c.inEnd);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        owner.Close(c, "eof");
        return;
    }
    c.inEnd += size_t(n);
    DispatchFrames(c, owner);
}

}  // namespace

void Connection::Serve(short revents, ConnectionOwner& owner)
{
    if (!dead && !out.empty() && (revents & (POLLOUT | POLLERR | POLLHUP)))
        FlushOut(*this, owner);
    if (!dead && readShut) {
        // Nothing more is read; the plug-in's close shows as a hang-up.
        if (revents & (POLLERR | POLLHUP))
            owner.Close(*this, "eof");
        return;
    }
    if (!dead && !paused && (revents & (POLLIN | POLLERR | POLLHUP)))
        ReadFrom(*this, owner);
}

bool Connection::Send(const Bytes& bytes, ConnectionOwner& owner)
{
    if (!out.empty()) {  // behind what waits
        out.insert(out.end(), bytes.begin(), bytes.end());
        FlushOut(*this, owner);
        return !dead;
    }
    // Nothing waits: the bytes go from where they are, only the rest is kept.
    long sent = SendNow(fd, bytes.data(), bytes.size());
    if (sent < 0) {
        owner.Close(*this, "eof");
        return false;
    }
    out.insert(out.end(), bytes.begin() + sent, bytes.end());
    return true;
}

size_t Connection::ShutRead()
{
    shutdown(fd, SHUT_RD);
    // What the socket already holds is still readable after the shutdown;
    // dropping it lets the plug-in's side write again, and fail.
    size_t dropped = inEnd - inStart;
    inStart = inEnd = 0;
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        dropped += size_t(n);
    }
    readShut = true;
    return dropped;
}
