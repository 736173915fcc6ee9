// The whole plug-in between a browser and a viewer, both played by the
// harness in one process on a real X display: the viewer's messages go
// through the real link and dispatch into the plug-in, mixed with what a
// web server sends through the browser (the document and the viewer's
// fetches delivered with NPP_NewStream, NPP_Write, NPP_StreamAsFile and
// NPP_DestroyStream, range answers, Content-Range bodies, URL
// notifications), the browser's own actions inside its calls (a teardown,
// the end of a stream, an early notification) and the loss of the viewer.
// Checks: the sanitizers; every browser call names a live instance and
// stream; the browser's memory comes back whole; the link's messages are
// well formed; and while the server is honest, every byte pushed to the
// viewer is the document's byte at its offset.
#include "FuzzBrowser.h"
#include "FuzzSupport.h"
#include "FuzzViewer.h"
#include "TCTUnix.h"

#include <X11/Intrinsic.h>
#include <X11/Xlib.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The document is a function of the offset, so no copy of it is kept and a check can compute the
// expected bytes for any offset. Offset 0 gives 0; offset 1 gives 2654435761 >> 13 = 324027, whose
// low byte is 187; offset 2 gives 119.
uint8_t DocByte(int64_t offset)
{
    return uint8_t((uint64_t(offset) * 2654435761u) >> 13);
}

std::string DocBytes(int64_t from, size_t count)
{
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i)
        bytes[i] = char(DocByte(from + int64_t(i)));
    return bytes;
}

struct Stream {
    NPStream np{};
    std::string url;
    uint16 stype = 0;
    bool live = false;
    bool broken = false;  // the server answers range reads with Content-Range bodies
    // Set by OnRequest at the first range read. From then on BrowserStep sends no linear data on a
    // broken stream.
    bool readAsked = false;
    int64_t linear = 0;   // next offset of the linear download
};

struct Fetch {
    std::string url;
    void* notifyData = nullptr;  // null for NPN_GetURL
};

// stream serves as a key only: AnswerRead looks it up with FindStream and tests live before it
// writes, since the stream may have ended after the read was asked for.
struct Read {
    NPStream* stream;
    std::vector<std::pair<int32_t, uint32_t>> ranges;
};

// Lives as long as the process and is shared by all inputs, so a run has to leave the browser's
// state as it found it.
struct Session {
    XtAppContext app = nullptr;
    Display* display = nullptr;
    Window window = 0;
    std::unique_ptr<FuzzBrowser> browser;
    std::unique_ptr<FuzzViewer> viewer;
    std::set<void*> baseline;  // browser blocks the plug-in keeps for the life of the load
    std::string asFilePath;
};

struct Run {
    FuzzInput* in = nullptr;
    Session* session = nullptr;
    NPP_t npp{};
    // Cleared before NPP_Destroy is called, so a second teardown, even one from inside that call,
    // does nothing.
    bool alive = false;
    bool honest = true;
    ViewerEnd viewer;
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<Fetch> fetches;            // loads the plug-in asked for, not yet delivered
    // Kept apart from fetches because the load and its notification are delivered independently,
    // in either order.
    std::vector<Fetch> pendingNotifies;    // notify data the browser still owes a notification
    std::vector<Read> reads;               // range reads not yet answered
    std::vector<uint32_t> ids;             // stream ids the viewer may name
    std::map<uint32_t, bool> postIds;      // ids of the viewer's posts
    // OnRequest acts on the plug-in only while this is 0, which keeps its actions from nesting.
    int depth = 0;                         // browser calls in progress

    // Requested bytes the server delivered must reach the viewer, unless
    // something the run did may keep them from it (a teardown, the
    // viewer's leaving, the document fetched again into a file).
    struct Delivered {
        // The url leads to the stream id through idOfUrl. The range is half open: bytes 0 to 99
        // are first 0, end 100.
        std::string url;
        int64_t first, end;
    };
    std::vector<Delivered> delivered;
    // Never cleared within a run. It switches off the final coverage check only; the comparison of
    // pushed bytes with the document goes on.
    bool disturbed = false;
    std::map<std::string, uint32_t> idOfUrl;
    std::map<uint32_t, std::map<int64_t, int64_t>> pushed;  // id: start -> end
};

// The browser's callback receives nothing but the request, so it finds the run here. It must be
// set before the run's first NPP call.
Run* gRun = nullptr;

// Runs the plug-in's file descriptor callbacks, then collects what they wrote to the viewer.
// Timers and X events stay queued.
void Pump(Run& run)
{
    // XtAppProcessEvent blocks when nothing is pending, hence the test before each call. The limit
    // of 500 ends the loop if a source stays ready.
    for (int i = 0; i < 500 && (XtAppPending(run.session->app) & XtIMAlternateInput); ++i)
        XtAppProcessEvent(run.session->app, XtIMAlternateInput);
    run.viewer.Read();
}

void Destroy(Run& run)
{
    if (!run.alive)
        return;
    run.alive = false;
    run.disturbed = true;
    // An instance the viewer's close has torn down already refuses it.
    const bool torn = run.npp.pdata == nullptr;
    FUZZ_CHECK(NPP_Destroy(&run.npp, nullptr) == (torn ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR),
               "NPP_Destroy failed");
    // Removed only after NPP_Destroy has returned, so browser calls the plug-in makes during its
    // teardown still name a live instance.
    run.session->browser->liveInstances.erase(&run.npp);
}

void EndStream(Run& run, Stream& stream, NPReason reason)
{
    if (!stream.live)
        return;
    // Both marks go before the call, the reverse of the order in Destroy: while NPP_DestroyStream
    // runs, the stream already counts as dead, and a nested EndStream returns at once.
    stream.live = false;
    run.session->browser->liveStreams.erase(&stream.np);
    NPP_DestroyStream(&run.npp, &stream.np, reason);
}

// Ended streams are found too, because run.streams keeps them; callers have to test live
// themselves.
Stream* FindStream(Run& run, NPStream* np)
{
    for (auto& s : run.streams) {
        if (&s->np == np)
            return s.get();
    }
    return nullptr;
}

// The browser's answer to a call of the plug-in, and what it does inside it.
NPError OnRequest(const BrowserRequest& request)
{
    Run& run = *gRun;
    FuzzInput& in = *run.in;
    // One byte holds several choices: the low three bits, when all set, refuse the request; bit 3
    // lets a teardown happen inside a range read; the top three bits pick the action in the switch
    // below. 0x47 refuses and has action 2, 0x68 accepts and has action 3 with bit 3 set.
    const uint8_t decision = in.U8();
    const NPError answer = (decision & 7) == 7 ? NPERR_GENERIC_ERROR : NPERR_NO_ERROR;
    // A refused GetURLNotify leaves no record, so neither a load nor a notification follows it.
    if (request.kind == BrowserRequest::GetURLNotify && answer == NPERR_NO_ERROR) {
        run.fetches.push_back({request.url, request.notifyData});
        run.pendingNotifies.push_back({request.url, request.notifyData});
    } else if (request.kind == BrowserRequest::GetURL && request.target == "(null)") {
        run.fetches.push_back({request.url, nullptr});
    } else if (request.kind == BrowserRequest::RequestRead) {
        run.reads.push_back({request.stream, request.ranges});
        if (Stream* stream = FindStream(run, request.stream))
            stream->readAsked = true;
        // The sum is the exclusive end, so it may reach 2^31: offset 2147483647 with length 1
        // still passes, as its last byte has the highest offset an int32 holds. The addition is
        // done in 64 bits and cannot wrap.
        for (const auto& range : request.ranges)
            FUZZ_CHECK(int64_t(range.first) + range.second <= int64_t(INT32_MAX) + 1,
                       "a range read past the 32-bit offsets of the document");
    } else if (request.kind == BrowserRequest::PostURL && request.postFile) {
        // The posted file is there to read.
        const std::string path = request.postBuffer.substr(7);
        if (FILE* f = fopen(path.c_str(), "rb"))
            fclose(f);
        else
            FUZZ_CHECK(false, "a post of a file that is not there: " + request.postBuffer);
    }
    // A request made while an action below is running is recorded and answered, but starts no
    // action of its own.
    if (run.depth > 0)
        return answer;
    ++run.depth;
    // Values 0 and 4 to 7 do nothing, so most requests are simply answered.
    switch (decision >> 5) {
    case 1:
        // An early notification of a fetch, inside the call.
        if (request.kind == BrowserRequest::GetURLNotify && answer == NPERR_NO_ERROR) {
            // The last entry is the one pushed above in this same call. It has to go before
            // NPP_URLNotify, which may make requests that append entries, and so that the notify
            // data is handed back once. The entry in fetches stays: the load can still arrive
            // after its notification.
            run.pendingNotifies.pop_back();
            NPP_URLNotify(&run.npp, request.url.c_str(), NPReason(in.U8() % 3), request.notifyData);
        }
        break;
    case 2:
        // The browser ends the stream inside a read.
        if (request.kind == BrowserRequest::RequestRead) {
            if (Stream* stream = FindStream(run, request.stream))
                EndStream(run, *stream, NPRES_NETWORK_ERR);
        }
        break;
    case 3:
        // A teardown inside the call.
        if (request.kind != BrowserRequest::RequestRead || (decision & 8))
            Destroy(run);
        break;
    default:
        break;
    }
    --run.depth;
    return answer;
}

// Sets everything up at the first input and returns the same session afterwards; a set app marks
// the work as done. The viewer and the browser with its callback must exist before NPP_Initialize,
// which runs against them.
Session& OpenSession()
{
    static Session s;
    if (s.app)
        return s;
    const FuzzX& x = OpenFuzzX();
    s.app = x.app;
    s.display = x.display;
    s.window = XCreateSimpleWindow(s.display, DefaultRootWindow(s.display), 0, 0, 300, 200, 0, 0, 0);
    // Waits until the X server has handled the creation, so the window exists before its id is
    // given to the plug-in.
    XSync(s.display, False);
    s.viewer = std::make_unique<FuzzViewer>(s.display);
    s.browser = std::make_unique<FuzzBrowser>();
    s.browser->display = s.display;
    s.browser->appContext = s.app;
    s.browser->onRequest = OnRequest;
    FUZZ_CHECK(NPP_Initialize() == NPERR_NO_ERROR && gPDFXFail == 0, "NPP_Initialize with the harness as the viewer");
    s.viewer->DropTestConnection();
    // Taken after NPP_Initialize, so blocks allocated there and kept do not count as leaks at the
    // end of a run.
    s.baseline = s.browser->blocks;
    // The saved file holds the document's first 512 bytes, so data the plug-in reads from it
    // matches DocBytes at the same offsets and passes the check in CheckViewerFrames.
    s.asFilePath = FuzzTempDir() + "/asfile.pdf";
    if (FILE* f = fopen(s.asFilePath.c_str(), "wb")) {
        const std::string bytes = DocBytes(0, 512);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return s;
}

// ---- the viewer's side ----

uint32_t PickId(Run& run)
{
    // Mostly an id seen earlier: with three ids, byte 7 picks ids[1]. Bytes from 220 up, or any
    // byte while no id is known, are used as the id itself, which usually names no stream.
    const uint8_t c = run.in->U8();
    if (!run.ids.empty() && c < 220)
        return run.ids[c % run.ids.size()];
    return c;
}

// Up to four code units in native byte order and a two-byte terminator. A few units are raw 16-bit
// values, so a lone surrogate or a zero in the middle of the text can occur.
std::string Utf16(FuzzInput& in)
{
    std::string s;
    const unsigned units = in.Choose(5);
    for (unsigned i = 0; i < units; ++i) {
        const uint16_t u = uint16_t(in.U8() < 250 ? 'a' + in.Choose(26) : in.U16());
        s.append(reinterpret_cast<const char*>(&u), 2);
    }
    return s + std::string(2, '\0');
}

// ViewerMessage picks with a fixed modulo of 10 here and of 5 for kUrls; a change in the length of
// either table needs the modulo changed with it.
const char* const kCommands[] = {"opendoc",    "opendocwithparams", "status",   "docready",
                                 "docDownloadComplete", "doabout",   "setfocus", "cacheflush",
                                 "clearout",   "downloadfirst"};
// The last entry is also the URL of BrowserStep's document, so two streams of one URL can come up
// in a run.
const char* const kUrls[] = {"http://h/a.pdf", "http://h/b.fdf#reply", "file:/tmp/x.pdf", "https://h/c.pdf",
                             "http://h/doc.pdf"};

// Builds one message and already updates ids, postIds and disturbed as if it had been sent, so the
// caller must send it. The first part's type is the message's name, which ViewerSends reads back.
std::string ViewerMessage(Run& run)
{
    FuzzInput& in = *run.in;
    std::vector<WirePart> parts;
    switch (in.U8() % 12) {
    case 0:
    case 1: {
        parts.push_back({"READ", Word(PickId(run))});
        std::string ranges;
        const unsigned count = 1 + in.Choose(4);
        for (unsigned i = 0; i < count; ++i) {
            // Below 200 gives a plausible range, offset 0 to 65535 and length 1 to 4096; 200 to
            // 239 gives any offset and length; 240 and up gives any offset with length 0.
            const uint8_t shape = in.U8();
            const int32_t offset = shape < 200 ? int32_t(in.U16()) : int32_t(in.U32());
            const uint32_t length = shape < 200 ? 1 + in.U16() % 4096 : shape < 240 ? in.U32() : 0;
            ranges += Word(uint32_t(offset)) + Word(length) + Word(0);
        }
        // A range takes three words and three zero words close the list, so two ranges make nine
        // words.
        parts.push_back({"RANG", ranges + Word(0) + Word(0) + Word(0)});
        break;
    }
    case 2:
        // The viewer gives up its reads: the bytes of lists held back from
        // before may now be cut short.
        run.disturbed = true;
        parts.push_back({"CRNG", Word(PickId(run))});
        break;
    case 3: {
        // Ids 5000 to 5255 stay clear of the raw values 0 to 255 from PickId. One may be used
        // twice in a run.
        const uint32_t id = 5000 + in.U8();
        const uint32_t mode = in.U8() % 4;
        parts.push_back({"SOPN", Word(id)});
        parts.push_back({"OWNR", std::string(in.U8() & 1 ? "form" : "fetch") + '\0'});
        const uint8_t u = in.U8();
        std::string url = u < 240 ? std::string(kUrls[u % 5]) + (u & 0x80 ? "" : std::string(1, char('0' + u % 10)))
                                  : in.Sized(20);
        // One value in 256 drops the terminator, so the string then ends only with its part.
        parts.push_back({"UREQ", url + (in.U8() == 0x55 ? "" : std::string(1, '\0'))});
        parts.push_back({"MODE", Word(mode)});
        run.ids.push_back(id);
        if (mode == PDFXStreamModePost)
            run.postIds[id] = true;
        break;
    }
    case 4: {
        uint32_t id = PickId(run);
        // Post data mostly goes to a stream opened as a post, as a random id would seldom be one.
        if (!run.postIds.empty() && in.U8() < 200) {
            auto it = run.postIds.begin();
            std::advance(it, in.Choose(uint32_t(run.postIds.size())));
            id = it->first;
        }
        parts.push_back({"PUSH", Word(id)});
        parts.push_back({"PDAT", in.Sized(40)});
        // Offsets are mostly 0 to 599 and unrelated to earlier chunks, so the chunks of a post can
        // overlap, leave gaps or come out of order.
        parts.push_back({"POFS", Word(in.U8() < 250 ? in.U16() % 600 : in.U32())});
        break;
    }
    case 5: {
        uint32_t id = PickId(run);
        // The lowest post id is taken and stays in postIds, so data or a second close can follow
        // the close of a post.
        if (!run.postIds.empty() && in.U8() < 200)
            id = run.postIds.begin()->first;
        parts.push_back({"SCLO", Word(id)});
        parts.push_back({"RESN", Word(in.U8() % 3)});
        break;
    }
    case 6:
    case 7: {
        const uint8_t c = in.U8();
        const std::string name = c < 240 ? kCommands[c % 10] : in.Sized(10);
        if (name == "clearout")
            run.disturbed = true;
        parts.push_back({"PRC ", name});
        std::string data;
        if (name == "opendocwithparams") {
            const std::string url = kUrls[in.U8() % 5], target = in.U8() & 1 ? "_blank" : "";
            // Two strings, each after its length: the first URL with no target gives 14, its 14
            // characters, then 0.
            data = Word(uint32_t(url.size())) + url + Word(uint32_t(target.size())) + target;
            if (in.U8() == 0x55)
                data.resize(in.Choose(uint32_t(data.size())));
        } else if (name == "setfocus") {
            data = std::string(in.U8() & 1 ? "focusin" : "focusout") + '\0';
        } else {
            data = in.Sized(24);
        }
        parts.push_back({"PRCD", data});
        parts.push_back({"RLTD", ""});
        break;
    }
    case 8: {
        const unsigned count = 1 + in.Choose(3);
        parts.push_back({"PSMG", Word(count)});
        for (unsigned i = 0; i < count; ++i)
            parts.push_back({"PSTR", Utf16(in)});
        break;
    }
    case 9: {
        const unsigned count = in.Choose(3);
        parts.push_back({"PSER", Word(in.U8() % 4)});
        parts.push_back({"PSEC", Word(count)});
        for (unsigned i = 0; i < count; ++i)
            parts.push_back({"PEST", Utf16(in)});
        break;
    }
    case 10:
        parts.push_back({in.U8() & 1 ? "CCLS" : "CNSR", ""});
        break;
    default:
        parts.push_back({"GSTI", ""});
        break;
    }
    return WireMessage(parts);
}

void ViewerSends(Run& run)
{
    const std::string message = ViewerMessage(run);
    // The type of the first part stands at byte 20 of the message. Both sides of the comparisons
    // go through ReadWordAt, so byte order does not matter.
    const uint32_t name = ReadWordAt(message, 20);
    const bool request = name == ReadWordAt(FourCC("GSTI"), 0) || name == ReadWordAt(FourCC("PSMG"), 0) ||
                         name == ReadWordAt(FourCC("PSER"), 0);
    run.viewer.Send(WireFrame(request ? kTCTKindSendRecv : kTCTKindData, message, request ? 76 : 0));
}

// What reached the viewer: well-formed messages; the ids of the streams the
// plug-in announces; and, from an honest server, the document's bytes.
void CheckViewerFrames(Run& run)
{
    run.viewer.Read();
    for (const WireFrameRead& frame : run.viewer.frames) {
        CheckLinkFrame(frame, frame.kind == kTCTKindReply ? 76 : 0);
        // Replies and other kinds get the frame check only; just these two kinds are parsed as
        // messages.
        if (frame.kind != kTCTKindData && frame.kind != kTCTKindSendRecv)
            continue;
        const std::vector<WirePart> parts = ParseWireMessage(frame.payload);
        if (parts.empty())
            continue;
        if (parts[0].type == "SOPN") {
            const uint32_t id = ReadWordAt(parts[0].data, 0);
            // From here on PickId can choose the plug-in's own streams, so the viewer's reads can
            // reach them.
            run.ids.push_back(id);
            for (const WirePart& part : parts) {
                if (part.type == "UREQ") {
                    // strnlen stops at the terminator or at the end of the part, whichever comes
                    // first.
                    const std::string url = part.data.substr(0, strnlen(part.data.data(), part.data.size()));
                    // idOfUrl keeps one id for a URL. With a second stream, the delivered bytes
                    // might have gone to the other id, so the coverage check is given up.
                    if (run.idOfUrl.count(url))
                        run.disturbed = true;  // two streams of one URL
                    run.idOfUrl[url] = id;
                }
            }
        } else if (parts[0].type == "PUSH" && run.honest) {
            std::string data;
            // A push without an offset part keeps -1 and fails the check below, as does an offset
            // of 2^31 or more, which turns negative in the cast.
            int32_t offset = -1;
            for (const WirePart& part : parts) {
                if (part.type == "PDAT")
                    data = part.data;
                else if (part.type == "POFS")
                    offset = int32_t(ReadWordAt(part.data, 0));
            }
            FUZZ_CHECK(offset >= 0, "data pushed at offset " + std::to_string(offset));
            FUZZ_CHECK(data == DocBytes(offset, data.size()),
                       "the viewer got other bytes than the document's at " + std::to_string(offset) + "+" +
                           std::to_string(data.size()));
            // A new entry starts at 0, and the maximum keeps the longest push from one start: 100
            // bytes and then 40 from offset 0 leave 0 -> 100.
            int64_t& end = run.pushed[ReadWordAt(parts[0].data, 0)][offset];
            end = std::max<int64_t>(end, int64_t(offset) + int64_t(data.size()));
        }
    }
    // The frames have been checked; left in place, they would be handled again at the next call,
    // and their stream URLs would look like duplicates.
    run.viewer.frames.clear();
}

// ---- the browser's side ----

Stream& NewStream(Run& run, const std::string& url, uint32_t end, bool seekable, const char* type)
{
    // Stored before NPP_NewStream, since the plug-in may ask for reads inside that call and
    // OnRequest must find the stream. live is still false then, so an attempt to end it there does
    // nothing. A stream the plug-in refuses stays in the list but never gets NPP_DestroyStream.
    run.streams.push_back(std::make_unique<Stream>());
    Stream& stream = *run.streams.back();
    stream.url = url;
    stream.np.url = stream.url.c_str();
    stream.np.end = end;
    // One stream in four of an honest server. A dishonest run stops at the first operand and uses
    // no input byte here.
    stream.broken = run.honest && (run.in->U8() & 3) == 0;
    uint16 stype = 0;
    const NPError err = NPP_NewStream(&run.npp, const_cast<char*>(type), &stream.np, seekable ? 1 : 0, &stype);
    stream.stype = stype;
    if (err == NPERR_NO_ERROR) {
        stream.live = true;
        run.session->browser->liveStreams.insert(&stream.np);
    }
    return stream;
}

// One write; a negative answer makes the browser end the stream.
int32 Write(Run& run, Stream& stream, int32_t offset, std::string bytes)
{
    if (!stream.live)
        return -1;
    // A buffer of just the chunk's size lets the address sanitizer catch a read past its end;
    // NPP_Write also needs a pointer to non-const data.
    std::vector<char> buffer(bytes.begin(), bytes.end());
    const int32 taken = NPP_Write(&run.npp, &stream.np, offset, int32(buffer.size()), buffer.empty() ? nullptr : buffer.data());
    // In a dishonest run the stream stays live after a negative answer, so further writes can
    // follow the error.
    if (taken < 0 && run.honest)
        EndStream(run, stream, NPRES_NETWORK_ERR);
    return taken;
}

// A Content-Range body for first..last, in up to three chunks.
void WriteBody(Run& run, Stream& stream, int64_t first, int64_t last)
{
    // Content-Range names an inclusive last byte, so 100-199 stands for 100 bytes. The offsets
    // passed to Write below count from the start of the body, header included, not from the start
    // of the document.
    const std::string header = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                               std::to_string(stream.np.end) + "\r\n\r\n";
    const std::string body = header + DocBytes(first, size_t(last - first + 1));
    const unsigned pieces = 1 + run.in->Choose(3);
    size_t at = 0;
    for (unsigned i = 0; i < pieces && at < body.size(); ++i) {
        size_t length = i + 1 == pieces ? body.size() - at : std::max<size_t>(1, run.in->Choose(uint32_t(body.size() - at)));
        // The first chunk holds the whole header and at least one byte of data, so the header is
        // never split between writes. The clamp below keeps the chunk within the body.
        if (i == 0)
            length = std::max(length, header.size() + 1);
        length = std::min(length, body.size() - at);
        if (Write(run, stream, int32_t(at), body.substr(at, length)) < 0)
            return;
        at += length;
    }
}

// The server answers a range read of the plug-in.
void AnswerRead(Run& run)
{
    if (run.reads.empty())
        return;
    const size_t index = run.in->Choose(uint32_t(run.reads.size()));
    // Copied and erased before anything is written, because a write can make the plug-in ask for
    // another read, which appends to run.reads and may move its elements.
    const Read read = run.reads[index];
    run.reads.erase(run.reads.begin() + long(index));
    Stream* stream = FindStream(run, read.stream);
    if (!stream)
        return;
    for (const auto& range : read.ranges) {
        // Tested for each range, as a write for the one before may have ended the stream.
        if (!stream->live)
            return;
        int64_t first = range.first;
        int64_t count = range.second;
        // A stream of unknown length is treated as a document of 1 MiB.
        const int64_t end = stream->np.end ? int64_t(stream->np.end) : int64_t(1) << 20;
        if (first < 0 || count <= 0 || first >= end)
            continue;
        // A body answers the whole range: the plug-in takes the body of its
        // whole-file request as the file from offset 0.
        count = std::min<int64_t>(count, end - first);
        // A range is cut to 8192 bytes, and the cut range is what gets recorded: 20000 bytes asked
        // at 1000 of a long document are delivered, and recorded, as 1000 to 9192.
        if (!stream->broken)
            count = std::min<int64_t>(count, 8192);
        if (stream->broken) {
            WriteBody(run, *stream, first, first + count - 1);
        } else {
            // The answer may come in pieces.
            int64_t at = first;
            bool taken = true;
            while (at < first + count && stream->live) {
                const int64_t piece = std::min<int64_t>(first + count - at, 1 + run.in->U16() % 3000);
                // The write stands left of &&, so it happens even after an earlier piece was not
                // fully taken.
                taken = Write(run, *stream, int32_t(at), DocBytes(at, size_t(piece))) == int32(piece) && taken;
                at += piece;
            }
            // Only a range whose pieces were all fully taken is held against the plug-in at the
            // end; a short or failed write leaves it out.
            if (taken && at == first + count)
                run.delivered.push_back({stream->url, first, first + count});
        }
    }
}

// May return a stream that has ended; callers test live or rely on Write and EndStream, which do.
Stream* PickStream(Run& run)
{
    if (run.streams.empty())
        return nullptr;
    return run.streams[run.in->Choose(uint32_t(run.streams.size()))].get();
}

void BrowserStep(Run& run)
{
    FuzzInput& in = *run.in;
    switch (in.U8() % 10) {
    case 0: {
        // The document.
        const uint8_t shape = in.U8();
        std::string url = "http://h/doc.pdf";
        if (shape & 1)
            url += "#" + in.Sized(40);
        // Either 0, for an unknown length, or 1 to 262141 bytes.
        const uint32_t end = shape & 2 ? 0 : 1 + in.U16() * 4;
        const char* type = shape & 4 ? "application/vnd.fdf" : "application/pdf";
        NewStream(run, url, end, (shape & 8) != 0, type);
        break;
    }
    case 1:
    case 2: {
        // The linear download of a stream, or a write of any kind.
        Stream* stream = PickStream(run);
        if (!stream)
            break;
        if (run.honest) {
            // A broken server's bodies come whole, with no download between.
            if (stream->broken && stream->readAsked)
                break;
            const int64_t end = stream->np.end ? int64_t(stream->np.end) : int64_t(1) << 20;
            // The chunk stops at the document's end: with end 5000 and linear at 4500, a wish for
            // 1000 bytes becomes 500. At the end the length is 0 and nothing is written.
            const int64_t length = std::min<int64_t>(end - stream->linear, 1 + in.U16() % 4000);
            if (length > 0) {
                Write(run, *stream, int32_t(stream->linear), DocBytes(stream->linear, size_t(length)));
                stream->linear += length;
            }
        } else {
            // Here the offset follows no order and can be negative, and the bytes need not match
            // the document.
            const int32_t offset = in.U8() < 200 ? int32_t(in.U16()) : int32_t(in.U32());
            std::string bytes = in.Sized(200);
            if (in.U8() < 60)
                bytes = "Content-Range: bytes " + in.Sized(30) + "\r\n\r\n" + bytes;
            Write(run, *stream, offset, bytes);
        }
        break;
    }
    case 3:
    case 4:
        AnswerRead(run);
        break;
    case 5: {
        Stream* stream = PickStream(run);
        if (stream && stream->live) {
            const bool saved = in.U8() < 200;
            run.disturbed = run.disturbed || !saved;  // the document comes again into a file
            NPP_StreamAsFile(&run.npp, &stream->np, saved ? run.session->asFilePath.c_str() : nullptr);
        }
        break;
    }
    case 6: {
        Stream* stream = PickStream(run);
        if (stream)
            EndStream(run, *stream, NPReason(in.U8() % 3));
        break;
    }
    case 7: {
        // A load the plug-in asked for arrives, or its notification.
        if (run.fetches.empty())
            break;
        const size_t index = in.Choose(uint32_t(run.fetches.size()));
        // Copied and removed before NPP_NewStream runs, since the plug-in may ask for new loads
        // inside it and so grow run.fetches.
        const Fetch fetch = run.fetches[index];
        run.fetches.erase(run.fetches.begin() + long(index));
        const uint8_t shape = in.U8();
        NewStream(run, fetch.url, shape & 1 ? 0 : 100 + in.U16() % 2000, (shape & 2) != 0,
                  shape & 4 ? "application/vnd.fdf" : "application/pdf");
        break;
    }
    case 8: {
        if (run.pendingNotifies.empty())
            break;
        const size_t index = in.Choose(uint32_t(run.pendingNotifies.size()));
        const Fetch fetch = run.pendingNotifies[index];
        // Removed before the call, so notify data is not handed back twice.
        run.pendingNotifies.erase(run.pendingNotifies.begin() + long(index));
        NPP_URLNotify(&run.npp, fetch.url.c_str(), NPReason(in.U8() % 3), fetch.notifyData);
        break;
    }
    default: {
        Stream* stream = PickStream(run);
        if (stream && stream->live)
            NPP_WriteReady(&run.npp, &stream->np);
        break;
    }
    }
}

}  // namespace

// One run: create the instance, take the viewer's connection, let the input choose up to 80 steps,
// drain the link, check coverage, then tear everything down and compare the browser's memory with
// the baseline.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Session& session = OpenSession();
    FuzzInput in(data, size);
    Run run;
    run.in = &in;
    run.session = &session;
    gRun = &run;
    FuzzBrowser& browser = *session.browser;

    // Bit 0 makes the server dishonest, bit 1 embeds the instance, bit 2 passes the two parameters
    // and bit 3 gives it a window. 0x0A is an honest server and an embedded instance with a window
    // and no parameters.
    const uint8_t shape = in.U8();
    run.honest = (shape & 1) == 0;
    const uint16 mode = shape & 2 ? NP_EMBED : NP_FULL;
    char nameddest[] = "nameddest", page[] = "page", value[] = "Chapter2", number[] = "3";
    char* argn[] = {nameddest, page};
    char* argv[] = {value, number};
    char mime[] = "application/pdf";
    // Inserted before NPP_New, so browser calls made inside it name a live instance.
    browser.liveInstances.insert(&run.npp);
    const NPError created = NPP_New(mime, &run.npp, mode, (shape & 4) ? 2 : 0, argn, argv, nullptr);
    FUZZ_CHECK(created == NPERR_NO_ERROR, "NPP_New with the harness as the viewer: " + std::to_string(created));
    // Set only now, so a teardown that OnRequest draws during NPP_New has no effect on the
    // unfinished instance.
    run.alive = true;
    run.viewer.fd = session.viewer->Accept();
    FUZZ_CHECK(run.viewer.fd >= 0, "the instance's connection did not arrive");
    if (shape & 8) {
        NPSetWindowCallbackStruct ws{};
        ws.display = session.display;
        NPWindow window{};
        window.window = reinterpret_cast<void*>(session.window);
        window.width = 300;
        window.height = 200;
        window.ws_info = &ws;
        NPP_SetWindow(&run.npp, &window);
    }

    for (int step = 0; step < 80 && !in.empty(); ++step) {
        const uint8_t op = in.U8();
        switch (op % 8) {
        case 0:
        case 1:
        case 2:
            BrowserStep(run);
            break;
        case 3:
        case 4:
            ViewerSends(run);
            break;
        case 5:
            Pump(run);
            CheckViewerFrames(run);
            break;
        case 6:
            // Of the 32 op values that come here, only 6 closes the viewer and only 14 destroys
            // the instance, so most runs keep both for many steps.
            if (op == 6) {
                // The viewer leaves.
                run.disturbed = true;
                run.viewer.Close();
                Pump(run);
            } else if (op == 14) {
                Destroy(run);
            } else {
                Pump(run);
            }
            break;
        default:
            run.viewer.Read();
            CheckViewerFrames(run);
            break;
        }
    }
    // What is still queued for the viewer reaches it.
    for (int i = 0; i < 100; ++i) {
        Pump(run);
        CheckViewerFrames(run);
        // Read again in each round, because Pump can tear the instance down and clear pdata.
        const _t_PDFXInstanceClientData* rec = static_cast<const _t_PDFXInstanceClientData*>(run.npp.pdata);
        if (!rec || PDFXInstancePendingBytes(rec->pdfxInstance) == 0)
            break;
    }
    if (!run.disturbed && run.honest && run.npp.pdata) {
        for (const Run::Delivered& d : run.delivered) {
            auto id = run.idOfUrl.find(d.url);
            // A URL the plug-in never announced to the viewer has no id to check pushes against.
            if (id == run.idOfUrl.end())
                continue;
            const std::map<int64_t, int64_t>& pushes = run.pushed[id->second];
            int64_t covered = d.first;
            // The map is sorted by start, so one pass joins touching or overlapping pushes and a
            // gap stops the growth. For bytes 0 to 99, pushes 0 -> 40, 40 -> 70 and 80 -> 100
            // cover only up to 70 and fail; with 60 -> 100 as the last they pass.
            for (const auto& [start, end] : pushes) {
                if (start <= covered)
                    covered = std::max(covered, end);
            }
            FUZZ_CHECK(covered >= d.end, "requested bytes " + std::to_string(d.first) + ".." +
                                             std::to_string(d.end - 1) + " that the server delivered reached the viewer only up to " +
                                             std::to_string(covered - 1));
        }
    }

    // The browser ends what it still has running, then the instance.
    for (auto& stream : run.streams)
        EndStream(run, *stream, NPRES_USER_BREAK);
    Destroy(run);
    // The notifications still owed hand their notify data back, which has to happen before the
    // blocks are compared.
    for (const Fetch& fetch : run.pendingNotifies)
        NPP_URLNotify(&run.npp, fetch.url.c_str(), NPRES_USER_BREAK, fetch.notifyData);
    Pump(run);
    run.viewer.Close();
    // Lets the plug-in's remaining callbacks see the closed connection before memory is compared.
    Pump(run);
    // The sets are compared, not their sizes, so a lost baseline block cannot hide a leaked one.
    if (browser.blocks != session.baseline) {
        browser.PrintBlocks(session.baseline);
        FUZZ_CHECK(false, std::to_string(long(browser.blocks.size()) - long(session.baseline.size())) +
                              " browser blocks left unreleased");
    }
    // The browser outlives the run, so its request log would otherwise grow from input to input.
    browser.requests.clear();
    // run is a local of this call, so the pointer must not outlast it.
    gRun = nullptr;
    return 0;
}
