// The protocol client's dispatch of every message the viewer can send,
// one-way and requests, well formed or not, over the real link to a viewer
// played by the harness (two instances, each on its own connection). The
// plug-in's callbacks fail on any use of a record that is gone: a stream
// record after its close, an instance after its destroy or the loss of its
// connection; they may call back into the client as the plug-in does. The
// plug-in also opens, feeds and closes streams, destroys instances, and
// sends requests while the viewer's messages arrive. Needs an X display.
#include "FuzzSupport.h"
#include "FuzzViewer.h"
#include "PDFXPrivate.h"
#include "TCTUnix.h"

#include <X11/Intrinsic.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

// Each run points gState at a fresh State, creates two instances and lets the input choose up to
// 60 steps; the Session with its PDFXContext is opened once and kept across runs. ViewerFrame and
// Message build frames, Instance::Send puts them on the socket, and the client, when it reads
// them, enters the functions listed by Table, which draw further choices from the same input.
// Callbacks and destroys mark records gone, and Of and CheckStream test those marks on later
// entries. Replies are judged at the end of the run, when CheckFrames compares the frames read
// from each connection with the capacities, status tags and results noted on the way.
const uint32_t kMagic = 0x5EC0DE42;

struct _t_PDFXInstanceClientData {
    uint32_t magic = kMagic;
    bool gone = false;  // destroyed, or closed by the loss of its connection
    // Position in State::instances; Of and ReqRange use it to get from the client's record pointer
    // back to the harness's Instance.
    int index = 0;
};

struct _t_PDFXStreamClientData {
    uint32_t magic = kMagic;
    bool gone = false;
    // Set only by OpenStream. Records of streams the plug-in opened keep false, so PushData and
    // StreamClose fail if the client calls them for such a stream.
    bool post = false;
    // Points at the record held by State::instances, which stays allocated for the whole run, so
    // its gone flag can still be read after a destroy.
    _t_PDFXInstanceClientData* owner = nullptr;
};

namespace {

using Inst = _t_PDFXInstanceClientData;
using Rec = _t_PDFXStreamClientData;

struct Instance {
    std::unique_ptr<Inst> record;
    _t_PDFXInstance* pdfx = nullptr;  // null once destroyed or lost
    ViewerEnd viewer;
    std::vector<_t_PDFXStream*> plugStreams;  // streams the plug-in opened
    std::vector<uint32_t> ids;                // ids the viewer may name
    std::vector<int32_t> capacities;          // of the viewer's requests, in order

    void Send(const std::string& frame)
    {
        // The kind is read from the frame itself because ViewerFrame's arbitrary frames may be
        // requests too. Each request's capacity must be noted here, or CheckFrames would find no
        // match for its reply.
        if (ReadWordAt(frame, 0) == kTCTKindSendRecv)
            capacities.push_back(int32_t(ReadWordAt(frame, 8)));
        viewer.Send(frame);
    }
};

struct State {
    FuzzInput* in = nullptr;
    Instance instances[2];
    std::vector<std::unique_ptr<Rec>> records;  // all stream records of the run, kept to the end
    int busyDepth = 0;
    std::set<uint32_t> statusTags;  // status records handed out
    std::set<uint32_t> results;     // script results handed out
    // One counter feeds both sets, so no value is in both: a status tag sent back as a script
    // result, or the reverse, is caught. It starts at 1, so 0 is never a value handed out.
    uint32_t nextTag = 1;
};

// Callbacks receive only their record, so they reach the input and the bookkeeping through this
// pointer. They use it without a null test, so it must be set before any client call that can lead
// to a callback.
State* gState = nullptr;

Instance& Of(Inst* inst)
{
    FUZZ_CHECK(inst && inst->magic == kMagic, "a callback got a record that is not an instance record");
    FUZZ_CHECK(!inst->gone, "a callback reached an instance record after its destroy or close");
    return gState->instances[inst->index];
}

void CheckStream(Rec* rec)
{
    FUZZ_CHECK(rec && rec->magic == kMagic, "a callback got a record that is not a stream record");
    FUZZ_CHECK(!rec->gone, "a callback reached a stream record after its close");
    // Needed besides the stream's own flag: a destroy by the plug-in marks just the instance
    // record, while CloseInstance marks the streams' records as well.
    FUZZ_CHECK(rec->owner && !rec->owner->gone, "a callback reached a stream of an instance that is gone");
}

// What a handler may do inside the callback: destroy its instance, or try
// the senders (one-way messages go, requests are refused while busy).
void InsideHandler(Instance& instance)
{
    // The low four bits choose the act, so one byte value in sixteen destroys. The whole byte then
    // picks the stream: 0x12 is 18, and with 5 streams 18 % 5 gives stream 3.
    const uint8_t act = gState->in->U8();
    if (instance.pdfx && (act & 0x0F) == 1) {
        // The record is marked gone after the destroy returns, so callbacks made during the
        // destroy are still accepted and those after it fail. The Instance belongs to State, so
        // references held by the calling callback stay valid.
        FUZZ_CHECK(PDFXInstanceDestroy(instance.pdfx) == kPDFXOK, "a destroy inside a handler failed");
        instance.pdfx = nullptr;
        instance.record->gone = true;
    } else if (instance.pdfx && (act & 0x0F) == 2 && !instance.plugStreams.empty()) {
        _t_PDFXStream* stream = instance.plugStreams[act % instance.plugStreams.size()];
        // Only the busy status is ruled out here; the push may fail for another reason, such as a
        // stream that no longer takes data.
        FUZZ_CHECK(PDFXStreamPushData(stream, -1, "x", 0, 1) != kPDFXErrBusy, "a push inside a handler was refused");
        unsigned long result = 0;
        FUZZ_CHECK(PDFXInstanceDoCommandReturn(instance.pdfx, "c", nullptr, 0, 0, &result) == kPDFXErrBusy,
                   "a request inside a handler was not refused");
        PDFXStreamPushErrorAsync(stream, -1, 1, 0);
    }
}

int32_t ReqRange(Rec* rec, _t_PDFXRange* ranges)
{
    CheckStream(rec);
    size_t count = 0;
    // The limit turns a list that loops back on itself into a failure instead of a hang.
    for (_t_PDFXRange* r = ranges; r; r = r->next)
        FUZZ_CHECK(++count <= 100000, "a range list that does not end");
    FUZZ_CHECK(count > 0, "a read of no ranges");
    // The stream is checked before this call, since the call may destroy the owner.
    InsideHandler(gState->instances[rec->owner->index]);
    return gState->in->U8() & 1;
}

int32_t ClearRanges(Rec* rec)
{
    CheckStream(rec);
    return 0;
}

int32_t OpenStream(Inst* inst, char* owner, void* url, long urlLength, PDFXStreamMode mode, Rec** out)
{
    Instance& instance = Of(inst);
    // The out pointer must arrive holding null, because a refused open returns 1 without writing
    // to it.
    FUZZ_CHECK(owner && out && *out == nullptr, "shimOpenStream arguments");
    (void)strlen(owner);
    FUZZ_CHECK(urlLength >= 0 && (urlLength == 0 || url), "shimOpenStream's URL");
    if (urlLength > 0)
        (void)memchr(url, 0, size_t(urlLength));
    InsideHandler(instance);
    if (gState->in->U8() & 1)
        return 1;
    // A record is made even if InsideHandler has just destroyed the instance. Its owner is then
    // gone, so CheckStream fails any later callback on the stream.
    gState->records.push_back(std::make_unique<Rec>());
    Rec* rec = gState->records.back().get();
    rec->owner = inst;
    rec->post = mode == PDFXStreamModePost;
    *out = rec;
    return 0;
}

long PushData(Rec* rec, void* data, long, unsigned long length)
{
    CheckStream(rec);
    FUZZ_CHECK(rec->post, "data pushed into a stream that is not a post");
    if (length)
        FUZZ_CHECK(data != nullptr, "pushed data without bytes");
    if (length)
        (void)memchr(data, 0, length);
    // One byte value in four reports that nothing was taken; the others report the full length. A
    // partial count is never returned.
    return (gState->in->U8() & 3) == 3 ? 0 : long(length);
}

int32_t StreamClose(Rec* rec, long)
{
    CheckStream(rec);
    FUZZ_CHECK(rec->post, "a close of a stream that is not a post");
    // The record stays in State::records, so a second close or a late push finds the flag set and
    // fails in CheckStream.
    rec->gone = true;
    return 0;
}

int32_t Process(Inst* inst, char* name, void* data, long length, void* related, long* relatedLength)
{
    Instance& instance = Of(inst);
    FUZZ_CHECK(name && relatedLength, "shimProcess arguments");
    (void)strlen(name);
    // Null data is accepted with length 0, as the bytes are looked at only for a positive length.
    if (length > 0)
        (void)memchr(data, 0, size_t(length));
    if (*relatedLength > 0)
        (void)memchr(related, 0, size_t(*relatedLength));
    InsideHandler(instance);
    return 0;
}

int32_t CloseInstance(Inst* inst, long)
{
    // Of also makes this fail when the instance was already closed or destroyed, so at most one
    // close may arrive for a record.
    Instance& instance = Of(inst);
    inst->gone = true;
    // Later steps and the final destroy test pdfx, so clearing it keeps them off an instance the
    // client has closed. The plugStreams list can stay as it is because its users test pdfx first.
    instance.pdfx = nullptr;
    for (auto& rec : gState->records) {
        if (rec->owner == inst)
            rec->gone = true;
    }
    return 0;
}

int32_t StatusInfo(Inst* inst, void** data, unsigned long* length)
{
    Instance& instance = Of(inst);
    InsideHandler(instance);
    if (gState->in->U8() == 0xFF)
        return 1;
    // The tag goes into the last of the record's four words, at byte 12, where CheckFrames looks
    // it up. The block comes from CountedAlloc, so one the client does not free shows in the block
    // count at the end of the run.
    const uint32_t tag = gState->nextTag++;
    gState->statusTags.insert(tag);
    const uint32_t record[4] = {16, 1, 0x00010005, tag};
    *data = CountedAlloc(16);
    memcpy(*data, record, 16);
    *length = 16;
    return 0;
}

void ReadStrings(unsigned short** strings, uint32_t count)
{
    // With a count of 0 the table may be null. Otherwise each string is walked in 16-bit units to
    // its 0 unit, and the limit stops a walk through one that has none.
    for (uint32_t i = 0; i < count; ++i) {
        FUZZ_CHECK(strings && strings[i], "a script message with a null string");
        size_t n = 0;
        while (strings[i][n] != 0)
            FUZZ_CHECK(++n < 1000000, "a string without its end");
    }
}

// A script message or error for the page: its strings are read whole, and
// its result is one no other call gave.
template <typename Info>
int32_t Post(Inst* inst, const Info* info, unsigned long* result)
{
    Instance& instance = Of(inst);
    FUZZ_CHECK(info && result, "a script callback's arguments");
    // The strings are read before InsideHandler, which may destroy the instance the message came
    // through.
    ReadStrings(info->strings, info->count);
    InsideHandler(instance);
    const uint32_t value = gState->nextTag++;
    // The value is recorded and handed out even when the callback then returns 1, so a reply
    // carrying it is accepted in both cases.
    gState->results.insert(value);
    *result = value;
    return gState->in->U8() == 0xFF ? 1 : 0;
}

int32_t PostMessage(Inst* inst, const _t_PDFXPostMessageInfo* message, unsigned long* result)
{
    return Post(inst, message, result);
}

int32_t PostError(Inst* inst, const _t_PDFXPostErrorInfo* error, unsigned long* result)
{
    return Post(inst, error, result);
}

_t_PDFXCallBacks Table()
{
    // Zero-initialised, so an entry of the table that is not assigned below stays null.
    _t_PDFXCallBacks t{};
    t.size = sizeof t;
    t.shimReqRange = ReqRange;
    t.shimClearOutstandingReadRanges = ClearRanges;
    t.shimOpenStream = OpenStream;
    t.shimStreamPushData = PushData;
    t.shimStreamClose = StreamClose;
    t.shimProcess = Process;
    t.shimClose = CloseInstance;
    t.alloc = CountedAlloc;
    t.free = CountedFree;
    t.shimRequestStatusInfo = StatusInfo;
    t.shimPostMessage = PostMessage;
    t.shimPostError = PostError;
    return t;
}

struct Session {
    XtAppContext app = nullptr;
    Widget shell = nullptr;
    std::unique_ptr<FuzzViewer> viewer;
    _t_PDFXContext* context = nullptr;
    // Both tables live in the static Session and so outlast any pointer to them that PDFXInit may
    // keep.
    _t_PDFXCallBacks table{};
    _t_PDFXPlatformData platform{};
};

void Pump(Session& s)
{
    // Only alternate input, which includes the sockets, is processed; timers and X events are left
    // alone. The limit of 500 keeps a source that stays ready from holding the run for good.
    for (int i = 0; i < 500 && (XtAppPending(s.app) & XtIMAlternateInput); ++i)
        XtAppProcessEvent(s.app, XtIMAlternateInput);
}

Session& OpenSession()
{
    static Session s;
    // A set app marks the session as open, so PDFXInit runs once per process and later runs reuse
    // the context.
    if (s.app)
        return s;
    const FuzzX& x = OpenFuzzX();
    s.app = x.app;
    s.shell = x.shell;
    // The viewer end has to exist before PDFXInit, which is meant to find the harness in the
    // viewer's place.
    s.viewer = std::make_unique<FuzzViewer>(x.display);
    s.table = Table();
    s.platform.size = sizeof s.platform;
    s.platform.appShell = s.shell;
    FUZZ_CHECK(PDFXInit(&s.context, &s.table, &s.platform) == kPDFXOK, "PDFXInit with the harness as the viewer");
    s.viewer->DropTestConnection();
    return s;
}

// ---- the viewer's messages ----

const char* const kOneWay[] = {"READ", "CRNG", "SOPN", "PUSH", "SCLO", "PRC ", "CNSR", "CCLS", "XXXX"};
// ViewerFrame indexes this list with kind % 4 and the one above with kind % 9, so a name added to
// either needs its divisor changed too. Names without a branch in Message get a single part of
// arbitrary bytes.
const char* const kRequests[] = {"GSTI", "PSMG", "PSER", "YYYY"};

uint32_t PickId(FuzzInput& in, const Instance& instance)
{
    const uint8_t c = in.U8();
    // Favours ids already in use: with 3 ids, c = 7 gives entry 1. The list may hold an id twice,
    // since SOPN can reuse one.
    if (!instance.ids.empty() && c < 200)
        return instance.ids[c % instance.ids.size()];
    // With no ids known, c up to 229 is itself the id; from 230 on the id is an arbitrary word.
    return c < 230 ? c : in.U32();
}

std::string Utf16(FuzzInput& in)
{
    std::string s;
    const unsigned units = in.Choose(6);
    for (unsigned i = 0; i < units; ++i) {
        const uint16_t u = uint16_t('a' + in.Choose(26));
        s.append(reinterpret_cast<const char*>(&u), 2);
    }
    if (in.U8() != 0x55)
        s.append(2, '\0');  // the 0 unit, unless this one is cut short
    return s;
}

std::string Message(FuzzInput& in, Instance& instance, const char* name)
{
    std::vector<WirePart> parts;
    const std::string n = name;
    if (n == "READ") {
        parts.push_back({"READ", Word(PickId(in, instance))});
        std::string ranges;
        const unsigned count = in.Choose(5);
        for (unsigned i = 0; i < count; ++i)
            ranges += Word(in.U16()) + Word(in.U8() % 5 == 0 ? 0 : in.U16()) + Word(in.U32());
        // Each range above is three words, 12 bytes. The extra bytes can leave the list with an
        // incomplete range at its end.
        ranges += in.Sized(3);
        parts.push_back({"RANG", ranges});
    } else if (n == "CRNG" || n == "SCLO") {
        parts.push_back({name, Word(PickId(in, instance))});
        if (n == "SCLO")
            parts.push_back({"RESN", Word(in.U8() % 3)});
    } else if (n == "SOPN") {
        // Half the byte values reuse an id from PickId, which can open a stream twice under one
        // id; the others give 1000 to 1255, above PickId's small numbers.
        const uint32_t id = in.U8() < 128 ? PickId(in, instance) : 1000 + in.U8();
        parts.push_back({"SOPN", Word(id)});
        std::string owner = in.Sized(8);
        // For one byte value in 256 no terminator is added. OpenStream runs strlen on the name, so
        // the client must not pass on an unterminated one.
        if (in.U8() != 0x55)
            owner += '\0';
        parts.push_back({"OWNR", owner});
        parts.push_back({"UREQ", in.Sized(16)});
        parts.push_back({"MODE", Word(in.U8() % 4)});
        // Listed whether or not the client accepts the open, so later messages name both open
        // streams and ids that were refused.
        instance.ids.push_back(id);
    } else if (n == "PUSH") {
        parts.push_back({"PUSH", Word(PickId(in, instance))});
        parts.push_back({"PDAT", in.Sized(32)});
        parts.push_back({"POFS", Word(in.U16())});
    } else if (n == "PRC ") {
        parts.push_back({"PRC ", in.Sized(12)});
        if (in.U8() & 1)
            parts.push_back({"PRCD", in.Sized(16)});
        if (in.U8() & 1)
            parts.push_back({"RLTD", in.Sized(8)});
    } else if (n == "PSMG") {
        const unsigned count = in.Choose(4);
        // For 16 of 256 byte values the stated count is arbitrary and need not match the string
        // parts that follow.
        parts.push_back({"PSMG", Word(in.U8() < 240 ? count : in.U32())});
        for (unsigned i = 0; i < count; ++i)
            parts.push_back({in.U8() < 240 ? "PSTR" : "PEST", Utf16(in)});
    } else if (n == "PSER") {
        const unsigned count = in.Choose(4);
        parts.push_back({"PSER", Word(in.U8())});
        parts.push_back({"PSEC", Word(in.U8() < 240 ? count : in.U32())});
        for (unsigned i = 0; i < count; ++i)
            parts.push_back({"PEST", Utf16(in)});
    } else {
        parts.push_back({name, in.Sized(8)});
    }
    // Sometimes a part more, or a part count or size that lies.
    std::string m = WireMessage(parts);
    // Byte 8 holds the part count and byte 12 the message size. With 0xF2 a 40-byte message gets
    // the size 40 + b - 128: b = 130 gives 42, b = 128 leaves it right, and b = 0 wraps to
    // 4294967208.
    const uint8_t lie = in.U8();
    if (lie == 0xF1)
        memcpy(&m[8], Word(in.U8()).data(), 4);
    else if (lie == 0xF2)
        memcpy(&m[12], Word(uint32_t(m.size()) + in.U8() - 128).data(), 4);
    return m;
}

// One frame from the viewer, of any kind the input says.
std::string ViewerFrame(FuzzInput& in, Instance& instance)
{
    // Of 256 values, 150 give one-way messages, 70 requests, 15 sync frames and 21 arbitrary
    // frames. Kind 12 gives PUSH, as 12 % 9 is 3.
    const uint8_t kind = in.U8();
    if (kind < 150)
        return WireFrame(kTCTKindData, Message(in, instance, kOneWay[kind % 9]));
    if (kind < 220) {
        // The sizes test what fits: 20 holds just a message header, 32 adds one part of 4 bytes
        // (20 + 8 + 4), and 44 one of 16 bytes, the length of a status record. CheckFrames counts
        // -1 as 0.
        const int32_t capacities[] = {0, 20, 32, 44, 76, 128, -1, 4096};
        return WireFrame(kTCTKindSendRecv, Message(in, instance, kRequests[kind % 4]), uint32_t(capacities[in.U8() % 8]));
    }
    if (kind < 235)
        return WireFrame(kTCTKindSync, "");
    return WireFrame(in.U8() % 6, in.Sized(24), in.U32());
}

// The viewer's answer to a request of the plug-in; without one the viewer
// leaves, so that the wait ends.
void PrepareAnswer(FuzzInput& in, Instance& instance)
{
    // These frames lie ahead of the answer, so the client can meet the viewer's messages while it
    // waits for its own reply.
    const unsigned before = in.Choose(3);
    for (unsigned i = 0; i < before; ++i)
        instance.Send(ViewerFrame(in, instance));
    const uint8_t how = in.U8();
    // The two low bits choose the parts: 3 gives both, 4 gives a reply with none. The connection
    // stays open in this case.
    if (how < 200) {
        std::vector<WirePart> parts;
        if (how & 1)
            parts.push_back({"PMRS", Word(in.U8())});
        if (how & 2)
            parts.push_back({"RNID", in.Sized(4)});
        instance.viewer.Send(WireFrame(kTCTKindReply, WireMessage(parts)));
        return;
    }
    if (how < 230)
        instance.viewer.Send(WireFrame(kTCTKindReply, in.Sized(30)));
    // Only the sending side is shut: the client's wait meets the end of the stream, while the
    // harness can still read what the client has sent.
    shutdown(instance.viewer.fd, SHUT_WR);
}

void CheckFrames(Instance& instance)
{
    const std::vector<int32_t>& capacities = instance.capacities;
    // A reply's payload must be as long as the capacity its request gave, and the index only moves
    // forward. With capacities 20, 44 and 32, a 32-byte reply passes over the first two as
    // refused, and no request is left for another reply.
    size_t reply = 0;
    for (const WireFrameRead& frame : instance.viewer.frames) {
        uint32_t capacity = 0;
        if (frame.kind == kTCTKindReply) {
            // Replies go in the order of the requests, some of which are refused.
            while (reply < capacities.size() && std::max(capacities[reply], 0) != int32_t(frame.payload.size()))
                ++reply;
            FUZZ_CHECK(reply < capacities.size(), "a reply that answers no request");
            capacity = uint32_t(std::max(capacities[reply++], 0));
        }
        CheckLinkFrame(frame, capacity);
        if (frame.kind != kTCTKindReply)
            continue;
        for (const WirePart& part : ParseWireMessage(frame.payload)) {
            if (part.type == "STIR") {
                FUZZ_CHECK(part.data.size() == 16 && gState->statusTags.count(ReadWordAt(part.data, 12)),
                           "a status reply that no status record gave");
            } else if (part.type == "PMRS" || part.type == "PERS") {
                FUZZ_CHECK(part.data.size() == 4 && gState->results.count(ReadWordAt(part.data, 0)),
                           "a script reply that no handler gave");
            } else {
                FUZZ_CHECK(false, "a reply with a part " + part.type);
            }
        }
    }
    // Cleared so that no frame can be matched a second time against the capacities.
    instance.viewer.frames.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Session& s = OpenSession();
    FuzzInput in(data, size);
    State state;
    state.in = &in;
    gState = &state;
    // The context outlives the run and may hold blocks of its own, so the check at the end
    // compares with this count, not with zero.
    const size_t blocksBefore = CountedBlocks().size();

    for (int i = 0; i < 2; ++i) {
        Instance& instance = state.instances[i];
        instance.record = std::make_unique<Inst>();
        instance.record->index = i;
        FUZZ_CHECK(PDFXInstanceCreate(s.context, instance.record.get(), &instance.pdfx) == kPDFXOK,
                   "PDFXInstanceCreate");
        // Accepted right after each create, so that the connection is paired with the instance
        // that made it.
        instance.viewer.fd = s.viewer->Accept();
        FUZZ_CHECK(instance.viewer.fd >= 0, "the instance's connection did not arrive");
    }

    for (int step = 0; step < 60 && !in.empty(); ++step) {
        const uint8_t op = in.U8();
        Instance& instance = state.instances[op & 1];
        // Bit 0 picks the instance and the three bits above it the step: 13 means instance 1 and
        // case 6, the viewer leaving.
        switch ((op >> 1) % 8) {
        case 0:
        case 1:
        case 2: {
            instance.Send(ViewerFrame(in, instance));
            break;
        }
        case 3:
            Pump(s);
            break;
        case 4: {
            if (!instance.pdfx)
                break;
            const uint8_t what = in.U8();
            if (what < 100) {
                gState->records.push_back(std::make_unique<Rec>());
                Rec* rec = gState->records.back().get();
                rec->owner = instance.record.get();
                _t_PDFXStream* stream = nullptr;
                const std::string url = "http://h/" + std::to_string(what);
                const int32_t status = PDFXInstanceStreamOpen(instance.pdfx, rec, "docstream", url.c_str(),
                                                              url.size() + 1, in.U8() ? long(in.U16()) : -1,
                                                              PDFXStreamMode(2 + (what & 1)), &stream);
                if (status == kPDFXOK) {
                    instance.plugStreams.push_back(stream);
                    // The client chose this id; listing it lets the viewer's messages name streams
                    // the plug-in opened.
                    instance.ids.push_back(stream->id);
                }
            } else if (what < 200 && !instance.plugStreams.empty()) {
                _t_PDFXStream* stream = instance.plugStreams[what % instance.plugStreams.size()];
                const std::string bytes = in.Sized(64);
                if (what & 1)
                    PDFXStreamPushData(stream, -1, bytes.data(), long(in.U16()), bytes.size());
                else
                    PDFXStreamClose(stream, what & 2 ? 1 : 0);
            } else if (what < 230) {
                // Values from 100 to 199 also get here when the plug-in has no streams, so those
                // destroy the instance as well.
                PDFXInstanceDestroy(instance.pdfx);
                instance.pdfx = nullptr;
                instance.record->gone = true;
            }
            break;
        }
        case 5: {
            // A request of the plug-in, the viewer's messages and answer
            // already on their way.
            if (!instance.pdfx)
                break;
            // The harness has one thread and the request blocks it, so the answer or the end of
            // the connection must be in the socket before the request starts.
            PrepareAnswer(in, instance);
            if (in.U8() & 1) {
                PDFXInstanceWillClose(instance.pdfx);
            } else {
                unsigned short text[] = {'h', 'i', 0};
                unsigned short* strings[] = {text, text};
                const _t_PDFXPostMessageInfo info{2, strings};
                unsigned long result = 0;
                PDFXInstancePostMessage(instance.pdfx, &info, &result);
            }
            break;
        }
        case 6:
            // The viewer leaves.
            instance.viewer.Close();
            // Lets the client notice the lost connection, on which it is to call CloseInstance.
            Pump(s);
            break;
        default:
            instance.viewer.Read();
            break;
        }
        // Both connections are read after each step so that the client's frames do not pile up in
        // the socket buffers.
        for (Instance& each : state.instances)
            each.viewer.Read();
    }
    Pump(s);
    for (int i = 0; i < 2; ++i) {
        Instance& instance = state.instances[i];
        instance.viewer.Read();
        if (instance.pdfx)
            FUZZ_CHECK(PDFXInstanceDestroy(instance.pdfx) == kPDFXOK, "PDFXInstanceDestroy");
        instance.pdfx = nullptr;
        instance.record->gone = true;
        // Read again after the destroy, so that frames it sent are also in the list CheckFrames
        // goes through.
        instance.viewer.Read();
        CheckFrames(instance);
        instance.viewer.Close();
    }
    FUZZ_CHECK(s.context->instances == nullptr, "an instance is still listed");
    FUZZ_CHECK(CountedBlocks().size() == blocksBefore,
               std::to_string(CountedBlocks().size() - blocksBefore) + " client blocks left unreleased");
    // The State is a local about to end, so no callback may arrive between runs.
    gState = nullptr;
    return 0;
}
