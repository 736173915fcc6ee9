// Reading, writing and dispatching frames on the plug-in's connections.
#include "messages.h"
#include "parttext.h"
#include "viewer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::string FrameKindName(uint32_t kind)
{
    switch (kind) {
    case kFrameData: return "data";
    case kFrameSendRecv: return "sendrecv";
    case kFrameSync: return "sync";
    case kFrameReply: return "reply";
    default: return "other:" + std::to_string(kind);
    }
}

std::string FormatParts(const std::vector<Part>& parts)
{
    std::string out;
    for (const Part& p : parts)
        out += " " + FormatPart(p);
    return out;
}

bool ParseReply(const uint8_t* payload, size_t length, uint32_t& size, Message& m, std::string& why)
{
    size = 0;
    Reader r(payload, length);
    if (r.Skip(12))
        r.U32(size);
    if (size < kMessageHeaderSize)
        return true;  // no usable reply in the buffer
    return ParseMessage(payload, length, SizeRule::AtMost, m, why);
}

std::string ReplyAnswer(const uint8_t* payload, size_t length)
{
    uint32_t size;
    Message m;
    std::string why;
    if (!ParseReply(payload, length, size, m, why))
        return "err bad " + why;
    return "ok " + std::to_string(size) + FormatParts(m.parts);
}

void Viewer::ServeConnection(int id, short revents)
{
    Connection* c = Find(id);
    if (c && !c->out.empty() && (revents & (POLLOUT | POLLERR | POLLHUP)))
        FlushOut(*c);
    c = Find(id);
    if (c && !c->paused && (revents & (POLLIN | POLLERR | POLLHUP)))
        ReadFrom(*c);
}

void Viewer::ReadFrom(Connection& c)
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
        Close(c, "eof");
        return;
    }
    c.inEnd += size_t(n);
    DispatchFrames(c);
}

void Viewer::FlushOut(Connection& c)
{
    size_t sent = 0;
    while (sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        Close(c, "eof");  // the peer is gone
        return;
    }
    c.out.erase(c.out.begin(), c.out.begin() + long(sent));
}

bool Viewer::SendRaw(Connection& c, const Bytes& bytes)
{
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    FlushOut(c);
    return !c.dead;
}

bool Viewer::SendFrame(Connection& c, uint32_t kind, uint32_t extra, const Bytes& payload)
{
    return SendRaw(c, BuildFrame(kind, extra, payload));
}

void Viewer::DispatchFrames(Connection& c)
{
    while (!c.dead && c.inEnd - c.inStart >= kFrameHeaderSize) {
        const uint8_t* frame = c.in.data() + c.inStart;
        FrameHeader h = ParseFrameHeader(frame);
        if (h.length > kMaxPayload) {
            // The stream cannot be followed past a frame this long.
            log_.Line("bad " + std::to_string(c.id) + " frame-too-large " + std::to_string(h.length));
            Close(c, "closed");
            return;
        }
        size_t total = kFrameHeaderSize + size_t(h.length);
        if (c.inEnd - c.inStart < total)
            break;
        c.inStart += total;
        DispatchFrame(c, h, frame + kFrameHeaderSize);
    }
    if (c.inStart == c.inEnd)
        c.inStart = c.inEnd = 0;
}

// Logs a received message as "recv <conn> <kind> <extra> <part>..." or, when
// it is malformed, "bad <conn> <kind> <reason>".
static bool LogMessage(EventLog& log, const Connection& c, const FrameHeader& h, const uint8_t* payload,
                       Message& m)
{
    std::string why;
    bool ok = ParseMessage(payload, h.length, SizeRule::Exact, m, why);
    if (log.IsOpen()) {
        std::string head = std::to_string(c.id) + " " + FrameKindName(h.kind);
        log.Line(ok ? "recv " + head + " " + std::to_string(h.extra) + FormatParts(m.parts)
                    : "bad " + head + " " + why);
    }
    return ok;
}

void Viewer::DispatchFrame(Connection& c, const FrameHeader& h, const uint8_t* payload)
{
    auto head = [&] { return std::to_string(c.id) + " " + FrameKindName(h.kind) + " " + std::to_string(h.extra); };
    switch (h.kind) {
    case kFrameData: {
        Message m;
        if (!LogMessage(log_, c, h, payload, m) || m.parts.empty())
            return;
        const MessageHandler* handler = FindMessageHandler(m.parts[0].type);
        if (handler && handler->oneWay)
            handler->oneWay(*this, c, m);
        return;
    }
    case kFrameSendRecv:
        AnswerRequest(c, h, payload);
        return;
    case kFrameReply:
        TakeReply(c, h, payload);
        return;
    case kFrameSync:
        log_.Line("recv " + head());
        SendFrame(c, kFrameSyncReply, 0, {});
        return;
    default:
        log_.Line("recv " + head());
        return;
    }
}

void Viewer::AnswerRequest(Connection& c, const FrameHeader& h, const uint8_t* payload)
{
    Message m;
    bool named = LogMessage(log_, c, h, payload, m) && !m.parts.empty();
    std::vector<Part> answer;
    auto rule = named ? replyRules_.find(m.parts[0].type) : replyRules_.end();
    if (rule != replyRules_.end()) {
        if (rule->second.kind == ReplyRule::Kind::None)
            return;
        if (rule->second.kind == ReplyRule::Kind::Close) {
            Close(c, "closed");
            return;
        }
        answer = rule->second.parts;
    } else if (named) {
        const MessageHandler* handler = FindMessageHandler(m.parts[0].type);
        if (handler && handler->request)
            handler->request(*this, c, m, answer);
    }

    // The reply fills the whole buffer offered; when no message fits, the
    // Reply is empty and the requester sees no answer.
    std::string problem;
    Bytes reply;
    if (h.extra < kMessageHeaderSize) {
        problem = "capacity-too-small " + std::to_string(h.extra);
    } else if (h.extra > kMaxPayload) {
        problem = "capacity-too-large " + std::to_string(h.extra);
    } else {
        reply = BuildMessage(answer, h.extra);
        if (reply.size() > h.extra) {
            problem = "reply-too-large " + std::to_string(reply.size()) + " " + std::to_string(h.extra);
            reply.clear();
        } else {
            reply.resize(h.extra, 0);
        }
    }
    if (!problem.empty())
        log_.Line("bad " + std::to_string(c.id) + " sendrecv " + problem);
    SendFrame(c, kFrameReply, 0, reply);
}

void Viewer::TakeReply(Connection& c, const FrameHeader& h, const uint8_t* payload)
{
    uint32_t size;
    Message m;
    std::string why;
    bool ok = ParseReply(payload, h.length, size, m, why);
    if (log_.IsOpen()) {
        std::string head = std::to_string(c.id) + " reply";
        log_.Line(ok ? "recv " + head + " " + std::to_string(h.extra) + FormatParts(m.parts) : "bad " + head + " " + why);
    }
    if (c.replySlot) {
        *c.replySlot = Bytes(payload, payload + h.length);
        c.replySlot.reset();
    }
}
