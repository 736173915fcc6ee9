// Commands for documents, the viewer's own messages to the plug-in, and printing.
#include "command_support.h"
#include "parttext.h"
#include "records.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The reply room offered with posts, and with a status request that names none.
constexpr uint32_t kDefaultCapacity = 76;

// The array parameter takes exactly four characters and their terminating 0, so a literal of
// another length does not compile.
Part WordPartOf(const char (&type)[5], uint32_t value)
{
    Part p{FourCC(type), {}};
    PutU32(p.data, value);
    return p;
}

// `nul` adds a terminating 0 to the data: the owner and URL parts of ViewerOpen carry one, the
// command name of ViewerCommand does not.
Part TextPartOf(const char (&type)[5], const std::string& text, bool nul)
{
    Part p{FourCC(type), Bytes(text.begin(), text.end())};
    if (nul)
        p.data.push_back(0);
    return p;
}

// "ok" means that the connection took the bytes, possibly only into its queue; it says nothing of
// what the plug-in made of them.
Outcome Sent(Viewer& viewer, Connection& c, const std::vector<Part>& parts)
{
    return Outcome::Now(viewer.SendFrame(c, kFrameData, 0, BuildMessage(parts, 0)) ? "ok" : "err closed");
}

// The connection and stream of "<cmd> <conn> <stream> ...".
struct Target {
    Connection* conn = nullptr;
    uint32_t stream = 0;
    // Empty when both lookups succeeded; only then may `conn` and `stream` be used.
    std::string error;
};

// Reads args[0] and args[1], so callers check the word count first. The connection is resolved
// before the stream because a stream word is looked up under that connection's id.
Target ConnAndStream(Viewer& viewer, const Args& args)
{
    Target t;
    t.conn = ConnArg(viewer, args[0]);
    if (!t.conn)
        t.error = "err no-conn " + args[0];
    else if (!StreamArg(viewer, t.conn->id, args[1], t.stream))
        t.error = "err no-stream " + args[1];
    return t;
}

// A name stands for its place in the table, so "document" gives 2. Any other word must be a
// number, which is passed on without being limited to the four named modes.
bool ParseMode(const std::string& word, uint32_t& mode)
{
    static const char* const kNames[] = {"none", "post", "document", "file"};
    for (uint32_t i = 0; i < 4; ++i)
        if (word == kNames[i]) {
            mode = i;
            return true;
        }
    return ParseU32(word, mode);
}

// UTF-8 to UTF-16 units with a terminating 0 unit, host order; false for
// anything that is not well-formed UTF-8.
bool Utf16Z(const std::string& text, Bytes& out)
{
    auto unit = [&out](uint32_t u) {
        uint16_t v = uint16_t(u);
        uint8_t b[2];
        std::memcpy(b, &v, 2);
        out.insert(out.end(), b, b + 2);
    };
    out.clear();
    for (size_t i = 0; i < text.size();) {
        uint8_t lead = uint8_t(text[i]);
        // The number of continuation bytes the lead byte announces; -1 for a byte that cannot
        // lead, such as 0x80 or 0xFF.
        int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
        // The last byte of the sequence would lie at i + extra, so a text cut off in the middle of
        // a character is refused before the loop reads past its end.
        if (extra < 0 || i + size_t(extra) >= text.size())
            return false;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three continuation bytes.
        uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            uint8_t next = uint8_t(text[i + size_t(k)]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms (C0 80 decodes to 0, below the least two-byte value 0x80), values
        // past the end of Unicode, and surrogates, which would be mistaken for halves of a pair in
        // UTF-16.
        if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        // Beyond 16 bits a pair is written: 0x1F600 leaves 0xF600 after the subtraction, whose
        // upper and lower ten bits give 0xD83D and 0xDE00.
        if (code >= 0x10000) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
        i += size_t(extra) + 1;
    }
    unit(0);
    return true;
}

// The string parts of a script message from args[first..].
bool StringParts(const Args& args, size_t first, const char (&type)[5], std::vector<Part>& parts, std::string& error)
{
    // One part per word. A bad word stops the loop with `parts` partly filled, so callers must
    // give up the message when this returns false.
    for (size_t i = first; i < args.size(); ++i) {
        std::string text;
        Part p{FourCC(type), {}};
        if (!ParseTextWord(args[i], text) || !Utf16Z(text, p.data)) {
            error = "err bad-string " + args[i];
            return false;
        }
        parts.push_back(std::move(p));
    }
    return true;
}

// Turns the Reply to a status request into an answer line. A Reply that parses but has no STIR
// part is still "ok", with the size it stated; of several STIR parts the first counts.
std::string StatusAnswer(const Bytes& payload)
{
    uint32_t size;
    Message m;
    std::string why;
    if (!ParseReply(payload.data(), payload.size(), size, m, why))
        return "err bad " + why;
    const Part* status = nullptr;
    for (const Part& p : m.parts)
        if (p.type == FourCC("STIR") && !status)
            status = &p;
    if (!status)
        return "ok no-status " + std::to_string(size);
    // The copies below read bytes 0 to 15 without further checks, so another length has to stop
    // here.
    if (status->data.size() != 16)
        return "err bad-status length " + std::to_string(status->data.size());
    uint32_t recordSize, version;
    uint16_t halves[4];
    std::memcpy(&recordSize, status->data.data(), 4);
    // Each 4-byte copy fills two neighbouring halves: bytes 4 to 7 give streaming and the first
    // pad, bytes 12 to 15 give complete and the second pad. Copying avoids any demand on the
    // alignment of the data.
    std::memcpy(&halves[0], status->data.data() + 4, 4);
    std::memcpy(&version, status->data.data() + 8, 4);
    std::memcpy(&halves[2], status->data.data() + 12, 4);
    char versionText[16];
    std::snprintf(versionText, sizeof versionText, "0x%08x", version);
    return "ok size=" + std::to_string(recordSize) + " streaming=" + std::to_string(halves[0]) +
           " version=" + versionText + " complete=" + std::to_string(halves[2]) + " pad=" +
           std::to_string(halves[1]) + "," + std::to_string(halves[3]);
}

// The stream of "<cmd> <conn> <stream>" for the document commands, open or not.
Stream* DocArg(Viewer& viewer, const Args& args, std::string& error)
{
    int conn;
    uint32_t id;
    // Needs only the connection's number, not a Connection, so documents can be looked up without
    // one. `error` is set whenever null is returned.
    if (!ConnId(args[0], conn)) {
        error = "err no-conn " + args[0];
        return nullptr;
    }
    Stream* s = StreamArg(viewer, conn, args[1], id) ? viewer.Docs().Find(conn, id) : nullptr;
    if (!s)
        error = "err no-stream " + args[0] + " " + args[1];
    return s;
}

// Sends a post on the connection named by `connWord`; answers with its Reply.
Outcome SendPost(Viewer& viewer, const std::string& connWord, const std::vector<Part>& parts)
{
    Connection* c = ConnArg(viewer, connWord);
    if (!c)
        return Outcome::Now("err no-conn " + connWord);
    // Offers the default room for the reply, whose raw payload ReplyAnswer turns into the answer
    // line.
    return SendRequest(viewer, *c, kDefaultCapacity, parts,
                       [](const Bytes& payload) { return ReplyAnswer(payload.data(), payload.size()); });
}

}  // namespace

Outcome ReadRanges(Viewer& viewer, const Args& args)
{
    const char* syntax = "read <conn> <stream> <offset>:<length>[:<link>]... [!noend] [!wait]";
    if (args.size() < 2)
        return Usage(syntax);
    Target t = ConnAndStream(viewer, args);
    if (!t.error.empty())
        return Outcome::Now(t.error);
    // The flags are peeled off the end, "!wait" first, so "!noend" must stand before it. For "3 1
    // 0:100 !noend !wait" the count goes from 5 to 4 to 3, which leaves one range at index 2. The
    // tests against 2 keep the connection and stream words from being taken for flags.
    size_t count = args.size();
    bool wait = count > 2 && args[count - 1] == "!wait";
    count -= wait;
    bool end = !(count > 2 && args[count - 1] == "!noend");
    count -= !end;
    Stream* stream = viewer.Docs().Find(t.conn->id, t.stream);
    auto awaited = std::make_shared<Awaited>();
    Part ranges{FourCC("RANG"), {}};
    for (size_t i = 2; i < count; ++i) {
        std::string word = args[i];
        // For "0:100:7" the colons are at 1 and 5, so the length is the 3 characters from 2 and
        // the link is 7. Without a first colon the second search starts at npos and finds nothing,
        // and the test below refuses the word before using either position.
        size_t first = word.find(':'), second = word.find(':', first == std::string::npos ? first : first + 1);
        int32_t offset;
        uint32_t length, link = 0;
        if (first == std::string::npos || !ParseI32(word.substr(0, first), offset) ||
            !ParseU32(word.substr(first + 1, second == std::string::npos ? second : second - first - 1), length) ||
            (second != std::string::npos && !ParseU32(word.substr(second + 1), link)))
            return Outcome::Now("err bad-range " + word);
        // Each range is a record of three words, 12 bytes. A negative offset travels as its two's
        // complement bits.
        PutU32(ranges.data, uint32_t(offset));
        PutU32(ranges.data, length);
        PutU32(ranges.data, link);
        // Waited for: where the bytes are, counted from the end for a negative offset.
        int64_t at = offset >= 0 ? offset : stream && stream->length >= 0 ? int64_t(stream->length) + offset : -1;
        // Only a wait needs an absolute place: -20 in a stream of 1000 bytes is 980, while in one
        // of 10 bytes, or of unknown length, it cannot be waited for. Without "!wait" the offset
        // is sent as given.
        if (wait && at < 0)
            return Outcome::Now("err bad-range " + word);
        // An empty range has no bytes that could arrive, so it is sent but not waited for.
        if (wait && length > 0)
            awaited->missing.emplace_back(uint64_t(at), uint64_t(at) + length);
    }
    // Reached when all offsets count from the front and so needed no length. Tested before
    // sending, so that a refused command sends nothing.
    if (wait && !stream)
        return Outcome::Now("err no-stream " + args[1]);
    // One all-zero record closes the list unless "!noend" was given.
    if (end)
        ranges.data.resize(ranges.data.size() + 12, 0);
    Outcome sent = Sent(viewer, *t.conn, {WordPartOf("READ", t.stream), ranges});
    // A failed send is answered at once, as is a wait with nothing to wait for.
    if (!wait || sent.answer != "ok" || awaited->missing.empty())
        return sent;
    // Only bytes pushed from now on shorten `missing`, even if the stream already holds that
    // range. The stream's list does not keep the entry alive; the check below does. When the wait
    // ends the entry expires, and a later push removes it, so no cancel function is needed.
    stream->awaited.push_back(awaited);
    return Outcome::Later([awaited]() -> std::optional<std::string> {
        return awaited->missing.empty() ? std::optional<std::string>("ok") : std::nullopt;
    }, kDefaultWaitMs);
}

Outcome ClearRanges(Viewer& viewer, const Args& args)
{
    if (args.size() != 2)
        return Usage("crng <conn> <stream>");
    Target t = ConnAndStream(viewer, args);
    if (!t.error.empty())
        return Outcome::Now(t.error);
    return Sent(viewer, *t.conn, {WordPartOf("CRNG", t.stream)});
}

Outcome ViewerOpen(Viewer& viewer, const Args& args)
{
    uint32_t id, mode;
    std::string owner, url;
    if (args.size() != 5 || !ParseU32(args[1], id) || !ParseMode(args[2], mode) || !ParseTextWord(args[3], owner) ||
        !ParseTextWord(args[4], url))
        return Usage("sopn <conn> <stream> <none|post|document|file|n> <owner> <url>");
    Connection* c = ConnArg(viewer, args[0]);
    if (!c)
        return Outcome::Now("err no-conn " + args[0]);
    // The record is set up before the message goes out, so the document is already known when the
    // plug-in responds. It stays even if the send fails.
    Stream& s = viewer.Docs().Open(c->id, id);
    s.byViewer = true;
    s.owner = owner;
    s.url.assign(url.begin(), url.end());
    // Kept with the terminating 0, in the same form as the UREQ part sent below.
    s.url.push_back(0);
    s.mode = mode;
    return Sent(viewer, *c, {WordPartOf("SOPN", id), TextPartOf("OWNR", owner, true), TextPartOf("UREQ", url, true),
                             WordPartOf("MODE", mode)});
}

// Sends bytes to the plug-in without storing them in the viewer's own document. A negative offset
// goes out as its 32-bit pattern, so -1 becomes 0xFFFFFFFF.
Outcome ViewerPush(Viewer& viewer, const Args& args)
{
    const char* syntax = "push <conn> <stream> <offset> <data>";
    int32_t offset;
    Part data{FourCC("PDAT"), {}};
    if (args.size() != 4)
        return Usage(syntax);
    if (!ParseI32(args[2], offset) || !ParseDataWord(args[3], data.data))
        return Usage(syntax);
    Target t = ConnAndStream(viewer, args);
    if (!t.error.empty())
        return Outcome::Now(t.error);
    return Sent(viewer, *t.conn, {WordPartOf("PUSH", t.stream), data, WordPartOf("POFS", uint32_t(offset))});
}

// Without a reason word, 0 is sent. The viewer's record of the stream is not marked closed here.
Outcome ViewerClose(Viewer& viewer, const Args& args)
{
    uint32_t reason = 0;
    if ((args.size() != 2 && args.size() != 3) || (args.size() == 3 && !ParseU32(args[2], reason)))
        return Usage("sclo <conn> <stream> [<reason>]");
    Target t = ConnAndStream(viewer, args);
    if (!t.error.empty())
        return Outcome::Now(t.error);
    return Sent(viewer, *t.conn, {WordPartOf("SCLO", t.stream), WordPartOf("RESN", reason)});
}

Outcome ViewerCommand(Viewer& viewer, const Args& args)
{
    const char* syntax = "prc <conn> <name> [<data>|!none [<related>|!none]]";
    std::string name;
    if (args.size() < 2 || args.size() > 4 || !ParseTextWord(args[1], name))
        return Usage(syntax);
    std::vector<Part> parts{TextPartOf("PRC ", name, false)};
    const char* types[] = {"PRCD", "RLTD"};
    // A word left out and "!none" differ: the first sends the part with no data, the second omits
    // the part. "prc 1 Foo" sends PRCD and RLTD, both empty, while "prc 1 Foo !none x" sends no
    // PRCD.
    for (size_t i = 0; i < 2; ++i) {
        Part p;
        // The type comes from a pointer here, which FourCC's array parameter does not accept, so
        // its four bytes are copied directly.
        std::memcpy(&p.type, types[i], 4);
        if (args.size() > i + 2 && args[i + 2] == "!none")
            continue;
        if (args.size() > i + 2 && !ParseDataWord(args[i + 2], p.data))
            return Usage(syntax);
        parts.push_back(std::move(p));
    }
    Connection* c = ConnArg(viewer, args[0]);
    if (!c)
        return Outcome::Now("err no-conn " + args[0]);
    return Sent(viewer, *c, parts);
}

Outcome StatusInfo(Viewer& viewer, const Args& args)
{
    uint32_t capacity = kDefaultCapacity;
    if (args.empty() || args.size() > 2 || (args.size() == 2 && !ParseU32(args[1], capacity)))
        return Usage("gsti <conn> [<capacity>]");
    Connection* c = ConnArg(viewer, args[0]);
    if (!c)
        return Outcome::Now("err no-conn " + args[0]);
    // StatusAnswer reads the Reply once it comes; the capacity is the room offered for it.
    return SendRequest(viewer, *c, capacity, {Part{FourCC("GSTI"), {}}}, StatusAnswer);
}

Outcome PostMessage(Viewer& viewer, const Args& args)
{
    if (args.empty())
        return Usage("psmg <conn> <text>...");
    // The first part announces how many PSTR parts follow: "psmg 1 a b" gives 2, and no text at
    // all gives 0.
    std::vector<Part> parts{WordPartOf("PSMG", uint32_t(args.size() - 1))};
    std::string error;
    if (!StringParts(args, 1, "PSTR", parts, error))
        return Outcome::Now(error);
    return SendPost(viewer, args[0], parts);
}

Outcome PostError(Viewer& viewer, const Args& args)
{
    int32_t code;
    if (args.size() < 2 || !ParseI32(args[1], code))
        return Usage("pser <conn> <code> <text>...");
    // The count leaves out the connection and the code: "pser 1 -3 x y" sends -3 as 0xFFFFFFFD and
    // a count of 2. The texts are converted before SendPost looks up the connection, so a bad text
    // is reported first.
    std::vector<Part> parts{WordPartOf("PSER", uint32_t(code)), WordPartOf("PSEC", uint32_t(args.size() - 2))};
    std::string error;
    if (!StringParts(args, 2, "PEST", parts, error))
        return Outcome::Now(error);
    return SendPost(viewer, args[0], parts);
}

Outcome DocInfo(Viewer& viewer, const Args& args)
{
    if (args.size() != 2)
        return Usage("doc <conn> <stream>");
    std::string error;
    Stream* s = DocArg(viewer, args, error);
    if (!s)
        return Outcome::Now(error);
    // "received" is the unbroken run from offset 0, "stored" includes bytes behind gaps: with
    // bytes 0 to 99 and 200 to 249 they are 100 and 150. The hash covers the same bytes as
    // "received", and Hash works through only those added since it was last asked.
    return Outcome::Now("ok name=" + LogText(PartText(s->url)) + " owner=" + LogText(s->owner) +
                        " mode=" + std::to_string(s->mode) + " size=" + std::to_string(s->length) +
                        " received=" + std::to_string(s->Contiguous()) + " stored=" + std::to_string(s->stored) +
                        " complete=" + std::to_string(s->Complete()) + " closed=" + std::to_string(s->closed) +
                        " reason=" + std::to_string(s->reason) + " by=" + (s->byViewer ? "viewer" : "plugin") +
                        " fnv1a64=" + Hex64(s->Hash()));
}

Outcome WaitComplete(Viewer& viewer, const Args& args)
{
    uint32_t timeoutMs = kDefaultWaitMs;
    if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && !ParseU32(args[2], timeoutMs)))
        return Usage("wait-complete <conn> <stream> [<timeout_ms>]");
    std::string error;
    Stream* s = DocArg(viewer, args, error);
    if (!s)
        return Outcome::Now(error);
    // Holds a plain pointer, so the stream's record must outlive the wait.
    auto complete = [s]() -> std::optional<std::string> {
        return s->Complete() ? std::optional<std::string>("ok") : std::nullopt;
    };
    // Asked once at once, so a document that is already complete succeeds even with a time-out of
    // 0.
    return complete() ? Outcome::Now("ok") : Outcome::Later(complete, timeoutMs);
}

Outcome DumpDoc(Viewer& viewer, const Args& args)
{
    if (args.size() != 3)
        return Usage("dump <conn> <stream> <path>");
    std::string error;
    const Stream* s = DocArg(viewer, args, error);
    if (!s)
        return Outcome::Now(error);
    // A new file only: never through a link, never over an existing one.
    int fd = open(args[2].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Outcome::Now(std::string("err cannot-write ") + std::strerror(errno));
    // Only the unbroken run from offset 0 is written; bytes behind a gap are left out. A document
    // without a first byte gives an empty file and "ok 0".
    auto first = s->runs.find(0);
    const uint8_t* bytes = first == s->runs.end() ? nullptr : first->second.data();
    size_t length = first == s->runs.end() ? 0 : first->second.size(), done = 0;
    while (done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // The error text is taken before close, which may change errno.
    std::string why = done < length ? std::strerror(errno) : "";
    close(fd);
    return Outcome::Now(why.empty() ? "ok " + std::to_string(length) : "err cannot-write " + why);
}

Outcome FileInfo(Viewer& viewer, const Args& args)
{
    int conn;
    uint32_t index;
    if (args.size() != 2 || !ConnId(args[0], conn) || !ParseU32(args[1], index))
        return Usage("file <conn> <index>");
    // Files are numbered from 1 within a connection, so index 0 finds none.
    const FileRecord* f = viewer.Docs().File(conn, index);
    if (!f)
        return Outcome::Now("err no-file " + args[0] + " " + args[1]);
    // A negative size marks a record with no hash to show, and "-" is printed in its place.
    return Outcome::Now("ok kind=" + f->kind + " owner=" + LogText(f->owner) + " path=" + LogText(PartText(f->path)) +
                        " fsys=" + LogText(f->fileSystem) + " fstp=" + LogText(f->pathType) +
                        " url=" + LogText(PartText(f->url)) + " size=" + std::to_string(f->size) +
                        " fnv1a64=" + (f->size < 0 ? std::string("-") : Hex64(f->hash)));
}

Outcome PrintBytes(Viewer& viewer, const Args& args)
{
    uint32_t bytes;
    if (args.size() != 1 || !ParseU32(args[0], bytes))
        return Usage("print-bytes <n>");
    viewer.GetPrinter().SetOutputLength(bytes);
    return Outcome::Now("ok");
}
