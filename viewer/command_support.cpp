/*
 * Turns the words of control commands into ids, numbers, bytes and message parts, and runs
 * requests whose answer comes later. The parsers report bad input through their return value, and
 * the caller words the answer, except that PartArgs supplies a finished error line. SendRequest
 * links a command to its connection through a shared slot: the connection holds it for the Reply
 * to fill, and the returned Outcome polls it, keeping the connection's id instead of a pointer
 * because the connection may close meanwhile.
 */
#include "command_support.h"

#include "parttext.h"

#include <cerrno>
#include <cstdlib>

Outcome Usage(const char* syntax)
{
    return Outcome::Now(std::string("err usage ") + syntax);
}

bool ConnId(const std::string& word, int& out)
{
    uint32_t id;
    if (!ParseU32(word, id) || id > INT32_MAX)
        return false;
    out = int(id);
    return true;
}

Connection* ConnArg(Viewer& viewer, const std::string& word)
{
    int id;
    return ConnId(word, id) ? viewer.Find(id) : nullptr;
}

bool PartArgs(const Args& args, size_t first, std::vector<Part>& parts, std::string& error)
{
    for (size_t i = first; i < args.size(); ++i) {
        Part p;
        if (!ParsePartText(args[i], p, error)) {
            error = "err " + error;
            return false;
        }
        parts.push_back(std::move(p));
    }
    return true;
}

bool ParseI32(const std::string& text, int32_t& out)
{
    uint32_t word;
    if (!text.empty() && text[0] == '-') {
        // The magnitude may be one above INT32_MAX, so -2147483648 parses. A minus before hex is
        // refused, as hex already gives the sign bit: 0xffffffff is -1, while decimal 4294967295
        // fails.
        if (!ParseU32(text.substr(1), word) || text.compare(1, 2, "0x") == 0 || word > 0x80000000u)
            return false;
        out = int32_t(-int64_t(word));
        return true;
    }
    if (!ParseU32(text, word) || (text.compare(0, 2, "0x") != 0 && word > INT32_MAX))
        return false;
    out = int32_t(word);
    return true;
}

bool ParseTextWord(const std::string& word, std::string& out)
{
    out.clear();
    if (word == "!empty")
        return true;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out += word[i];
            continue;
        }
        Bytes byte;
        // Both digits must be inside the word: "%41" gives A, "%4" fails.
        if (i + 2 >= word.size() || !ParseHex(word.substr(i + 1, 2), byte))
            return false;
        out += char(byte[0]);
        i += 2;
    }
    return true;
}

bool ParseDataWord(const std::string& word, Bytes& out)
{
    if (word.compare(0, 2, "t:") == 0) {
        std::string text;
        if (!ParseTextWord(word.substr(2), text))
            return false;
        out.assign(text.begin(), text.end());
        return true;
    }
    Part part;
    std::string why;
    if (!ParsePartText("DATA:" + word, part, why))
        return false;
    out = std::move(part.data);
    return true;
}

bool StreamArg(Viewer& viewer, int conn, const std::string& word, uint32_t& id)
{
    if (word.compare(0, 6, "owner:") != 0)
        return ParseU32(word, id);
    std::string owner;
    const Stream* s = ParseTextWord(word.substr(6), owner) ? viewer.Docs().FindByOwner(conn, owner) : nullptr;
    if (!s)
        return false;
    id = s->id;
    return true;
}

Outcome SendRequest(Viewer& viewer, Connection& c, uint32_t capacity, const std::vector<Part>& parts,
                    ReplyDecoder decode)
{
    if (c.replySlot)
        return Outcome::Now("err busy");
    if (!viewer.SendFrame(c, kFrameSendRecv, capacity, BuildMessage(parts, 0)))
        return Outcome::Now("err closed");
    auto slot = std::make_shared<std::optional<Bytes>>();
    c.replySlot = slot;
    int id = c.id;
    auto answered = [&viewer, id, slot, decode]() -> std::optional<std::string> {
        // The slot is looked at before the connection, so a Reply that arrived just before a close
        // still counts.
        if (*slot)
            return decode(**slot);
        if (!viewer.Find(id))
            return std::string("err closed");
        return std::nullopt;
    };
    auto giveUp = [&viewer, id, slot] {
        Connection* conn = viewer.Find(id);
        // Only this request's own slot is cleared; by now a later request may have put its slot on
        // the same connection.
        if (conn && conn->replySlot == slot)
            conn->replySlot.reset();
    };
    return Outcome::Later(answered, kDefaultWaitMs, giveUp);
}
