// What the stand-in does with the frames that arrive on the plug-in's
// connections: logs them, hands messages to their handlers, answers requests
// and takes replies.
#include "messages.h"
#include "parttext.h"
#include "viewer.h"

// Logs a received message as "recv <conn> <kind> <extra> <part>..." or, when
// it is malformed, "bad <conn> <kind> <reason>".
static bool LogMessage(EventLog& log, const Connection& c, const FrameHeader& h, const uint8_t* payload,
                       Message& m)
{
    std::string why;
    // Parsed even when the log is closed, because the callers go on to use `m` and the result.
    bool ok = ParseMessage(payload, h.length, SizeRule::Exact, m, why);
    if (log.IsOpen()) {
        std::string head = std::to_string(c.id) + " " + FrameKindName(h.kind);
        log.Line(ok ? "recv " + head + " " + std::to_string(h.extra) + FormatParts(m.parts)
                    : "bad " + head + " " + why);
    }
    return ok;
}

void Viewer::FrameTooLarge(Connection& c, uint32_t length)
{
    log_.Line("bad " + std::to_string(c.id) + " frame-too-large " + std::to_string(length));
    Close(c, "closed");
}

void Viewer::DispatchFrame(Connection& c, const FrameHeader& h, const uint8_t* payload)
{
    auto head = [&] { return std::to_string(c.id) + " " + FrameKindName(h.kind) + " " + std::to_string(h.extra); };
    switch (h.kind) {
    case kFrameData: {
        Message m;
        // A malformed message, or one without parts, ends here after being logged: the first
        // part's type is what selects the handler.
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

// A reply rule set for the first part's type takes precedence over the handler. Its kind can leave
// the request unanswered or close the connection; otherwise its parts are the answer. A malformed
// or unknown request still gets a message, one with no parts.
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
    // `extra` is the room the requester offers for the reply. Both bounds are checked before
    // anything is built, so a huge number from the peer cannot make the resize below allocate that
    // much.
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
            // Padded with zeros to the exact room: a message of 40 bytes for a room of 76 goes out
            // as 76 bytes.
            reply.resize(h.extra, 0);
        }
    }
    if (!problem.empty())
        log_.Line("bad " + std::to_string(c.id) + " sendrecv " + problem);
    // Sent after a problem as well, with an empty payload, so that the requester is not left
    // waiting.
    SendFrame(c, kFrameReply, 0, reply);
}

void Viewer::TakeReply(Connection& c, const FrameHeader& h, const uint8_t* payload)
{
    // Parsed for the log alone; the waiter below gets the raw bytes even if they are malformed,
    // and judges them itself.
    if (log_.IsOpen()) {
        uint32_t size;
        Message m;
        std::string why;
        bool ok = ParseReply(payload, h.length, size, m, why);
        std::string head = std::to_string(c.id) + " reply";
        log_.Line(ok ? "recv " + head + " " + std::to_string(h.extra) + FormatParts(m.parts) : "bad " + head + " " + why);
    }
    // An empty payload also fills the slot, so it counts as an answer. Letting go of the slot
    // afterwards keeps a second Reply from overwriting the first, while the waiter still holds its
    // own share.
    if (c.replySlot) {
        *c.replySlot = Bytes(payload, payload + h.length);
        c.replySlot.reset();
    }
}
