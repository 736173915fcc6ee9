// The plug-in's messages to the viewer, as the viewer receives them.
#include "PdfxFixture.h"

#include <cerrno>
#include <cstring>

namespace pdfxtest {
namespace {

using Parts = std::vector<std::string>;

class PdfxSend : public PdfxInstanceTest {
protected:
    void SetUp() override
    {
        PdfxInstanceTest::SetUp();
        // A fatal failure in the base SetUp does not stop this function by itself, and the calls
        // below need a working instance and connection.
        if (HasFatalFailure())
            return;
        TakeFrame(conn_);  // "NEW "
        // The length strlen + 1 counts the 0 at the end of the address, and -1 stands for a
        // document length not yet known.
        ASSERT_EQ(PDFXInstanceStreamOpen(instance_, &streamClient_, "docstream", kUrl,
                                         strlen(kUrl) + 1, -1, PDFXStreamModeDocument, &stream_),
                  kPDFXOK);
        // The record is read two lines below, so a null pointer must end the setup here.
        ASSERT_NE(stream_, nullptr);
        TakeFrame(conn_);  // "SOPN"
        // The number is chosen when the stream is opened, so the expected parts are built from the
        // record and not from a constant.
        id_ = HexU32(stream_->id);
    }

    // Fails unless nothing went out since the frame taken last.
    void ExpectNothingSent(const std::string& what)
    {
        // Silence cannot be seen by waiting, so a marker command is sent and the next frame is
        // taken. Frames come in the order they were sent, so anything sent before the marker would
        // turn up in its place. Frames that a test expects must therefore be taken before this is
        // called.
        ASSERT_EQ(PDFXInstanceDoCommand(instance_, "marker", nullptr, 0, 0), kPDFXOK);
        const Parts parts = TakeFrame(conn_);
        // Stops here on an empty frame, because parts[0] is read next. The ASSERT leaves only this
        // helper, and the calling test goes on.
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(parts[0], PartText("CMD ", HexText("marker"))) << what << " sent something";
    }

    static constexpr const char* kUrl = "http://host/doc.pdf";
    _t_PDFXStreamClientData streamClient_{2};
    _t_PDFXStream* stream_ = nullptr;
    std::string id_;
};

// One row of the table below. The call is kept as a function so that it runs inside the loop,
// directly before its frame is taken, and not while the table is being built.
struct SendCase {
    const char* what;
    std::function<int32_t()> call;
    int32_t status;
    Parts parts;      // empty: nothing is sent
    size_t size = 0;  // the message's bytes, when the case names them
};

TEST_F(PdfxSend, OneWayMessagesHoldExactlyTheirParts)
{
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const _t_PDFXRect rect{1, 2, 300, 400};
    const _t_PDFXRect clip{5, 6, 7, 8};
    // 32 hex digits are 16 bytes, the length of a rectangle on the wire. A rectangle that is not
    // given is sent as zeros, not left out.
    const std::string zeros16(32, '0');
    // The expected text is taken from the record's own memory, so the rectangle is expected on the
    // wire in the byte order of this machine.
    const std::string rectHex = HexBytes(&rect, sizeof rect);
    uint8_t viewDef[76];
    // Gives each of the 76 bytes a value of its own, 0 to 75, so a shifted or shortened copy does
    // not compare equal.
    for (size_t i = 0; i < sizeof viewDef; ++i)
        viewDef[i] = uint8_t(i);
    // Expected window part: 4 bytes of window number, a name field of 64 bytes and 16 bytes of
    // rectangle. HexText includes the closing 0, so "HxExternalView" gives 15 bytes or 30 digits,
    // and resize fills the field with zeros up to 128 digits.
    auto windowRecord = [&](uint32_t window, const std::string& name, const std::string& rectPart) {
        std::string field = HexText(name);
        field.resize(128, '0');
        return PartText("OWIN", HexU32(window) + field + rectPart);
    };
    // With its 0 this name fills the 64-byte field exactly. One character more is refused, as the
    // argument test shows.
    const std::string name63(63, 'v');

    // The cases share one connection and stream_, and run in this order, with the close after the
    // pushes and errors. The sizes named fit 20 bytes for the message plus, for each part, 8 bytes
    // and its data rounded up to 4. The 10-byte push is 20 + 12 + 20 + 12 + 12 = 76, the close 20
    // + 12 + 12 = 44, and the window 20 + 8 + 84 = 112.
    const SendCase cases[] = {
        {"push of 10 bytes", [&] { return PDFXStreamPushData(stream_, 100, ten, 20, 10); }, 0,
         {PartText("PUSH", id_), PartText("PDAT", HexBytes(ten, 10)), PartText("POFS", HexU32(20)),
          PartText("LEN ", HexU32(100))},
         76},
        {"push with unknown length", [&] { return PDFXStreamPushData(stream_, -1, ten, 0, 1); }, 0,
         {PartText("PUSH", id_), PartText("PDAT", "00"), PartText("POFS", HexU32(0)),
          PartText("LEN ", "ffffffff")}},
        {"stream error", [&] { return PDFXStreamPushError(stream_, 7, 3, 9); }, 0,
         {PartText("PEST", id_), PartText("PEER", HexU32(3)), PartText("POFS", HexU32(9)),
          PartText("LEN ", HexU32(7))}},
        {"stream error, async", [&] { return PDFXStreamPushErrorAsync(stream_, 0, 1, 0); }, 0,
         {PartText("PEST", id_), PartText("PEER", HexU32(1)), PartText("POFS", HexU32(0)),
          PartText("LEN ", HexU32(0))}},
        {"stream close", [&] { return PDFXStreamClose(stream_, 1); }, 0,
         {PartText("SCLO", id_), PartText("RESN", HexU32(1))}, 44},
        {"file open",
         [&] {
             // The given lengths decide what is sent: 7 takes "/tmp/f" with its 0, while 1 takes
             // "u" without one, so UACT is just 75. The owner goes out twice, as FOPN and as OWNR.
             return PDFXInstanceFileOpen(instance_, "aux", "/tmp/f", 7, "u", 1, "Cstring", "");
         },
         0,
         {PartText("FOPN", HexText("aux")), PartText("OWNR", HexText("aux")),
          PartText("UREQ", HexText("/tmp/f")), PartText("FSYS", "00"),
          PartText("FSTP", HexText("Cstring")), PartText("UACT", "75")}},
        {"file open of a failed fetch",
         [&] { return PDFXInstanceFileOpen(instance_, "aux", "", 1, "u", 1, "Cstring", ""); }, 0,
         {PartText("FOPN", HexText("aux")), PartText("OWNR", HexText("aux")),
          PartText("UREQ", "00"), PartText("FSYS", "00"), PartText("FSTP", HexText("Cstring")),
          PartText("UACT", "75")}},
        {"local file open",
         [&] {
             // Differs from the other file open in its first part, FOpL. The path length 1 leaves
             // out the 0, so UREQ is 70, while the file system name "fs" is sent with its 0.
             return PDFXInstanceFileOpenLocal(instance_, "o", "p", 1, "u", 1, "Cstring", "fs");
         },
         0,
         {PartText("FOpL", HexText("o")), PartText("OWNR", HexText("o")), PartText("UREQ", "70"),
          PartText("FSYS", HexText("fs")), PartText("FSTP", HexText("Cstring")),
          PartText("UACT", "75")}},
        {"open window", [&] { return PDFXInstanceOpenWindow(instance_, 0x1234, "HxExternalView", &rect); },
         0, {windowRecord(0x1234, "HxExternalView", rectHex)}, 112},
        {"open window without rectangle",
         [&] { return PDFXInstanceOpenWindow(instance_, 9, "HxExternalView", nullptr); }, 0,
         {windowRecord(9, "HxExternalView", zeros16)}},
        {"open window, longest view name",
         [&] { return PDFXInstanceOpenWindow(instance_, 9, name63.c_str(), &rect); }, 0,
         {windowRecord(9, name63, rectHex)}},
        {"window size without clip",
         [&] { return PDFXInstanceSetWindowSize(instance_, &rect, nullptr); }, 0,
         {PartText("SWIN", rectHex), PartText("SWCP", zeros16)}},
        {"window size with clip", [&] { return PDFXInstanceSetWindowSize(instance_, nullptr, &clip); },
         0, {PartText("SWIN", zeros16), PartText("SWCP", HexBytes(&clip, sizeof clip))}},
        {"command without data",
         [&] { return PDFXInstanceDoCommand(instance_, "deactivate", nullptr, 0, 0); }, 0,
         {PartText("CMD ", HexText("deactivate")), PartText("CMDL", HexU32(0))}},
        {"command with data",
         [&] { return PDFXInstanceDoCommand(instance_, "ospage", "12", 3, 1); }, 0,
         {PartText("CMD ", HexText("ospage")), PartText("CMDL", HexU32(3)),
          PartText("CMDD", HexText("12"))}},
        {"view definition", [&] { return PDFXInstanceSetDocViewDef(instance_, viewDef, 76); }, 0,
         {PartText("SDVD", HexBytes(viewDef, 76))}},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused call sends no frame to take, so a wrong status ends the test here.
        ASSERT_EQ(c.call(), c.status);
        const Parts parts = TakeFrame(conn_);
        EXPECT_EQ(parts, c.parts);
        // 0 means that the case names no size; the parts alone are compared then.
        if (c.size) {
            EXPECT_EQ(MessageSize(parts), c.size);
        }
    }
    for (const std::string& line : viewer_.LogLines())
        EXPECT_NE(line.rfind("bad ", 0), 0u) << line;
}

TEST_F(PdfxSend, ArgumentChecksRefuseWithThreeAndSendNothing)
{
    // Only 4 bytes lie behind this pointer, so the view definition calls with 75 and 77 must be
    // refused on the length before the data is read.
    const uint8_t data[4] = {};
    // 64 characters and the 0 need 65 bytes, one more than the name field holds.
    const std::string name64(64, 'v');
    _t_PDFXStream* out = nullptr;
    // Copies of the working record with one field cleared, so that field is what the call has to
    // object to. stream_ itself stays intact for the other cases.
    _t_PDFXStream unnumbered = *stream_;
    unnumbered.id = 0;
    _t_PDFXStream orphan = *stream_;
    orphan.instance = nullptr;
    unsigned long result = 0;
    void* block = nullptr;
    unsigned long length = 0;
    const _t_PDFXPostMessageInfo message{0, nullptr};
    // Null data is refused only together with a length: the command of 5 bytes without data fails
    // here, while a null pointer with length 0 is sent in the test above. The url length 0 and the
    // document length 0 are refused as well, but -1 is a valid document length.
    const std::pair<const char*, std::function<int32_t()>> cases[] = {
        {"stream open, url length 0",
         [&] { return PDFXInstanceStreamOpen(instance_, nullptr, "o", "u", 0, 5, PDFXStreamModeFile, &out); }},
        {"stream open, length 0",
         [&] { return PDFXInstanceStreamOpen(instance_, nullptr, "o", "u", 1, 0, PDFXStreamModeFile, &out); }},
        {"stream open, no owner",
         [&] { return PDFXInstanceStreamOpen(instance_, nullptr, nullptr, "u", 1, 5, PDFXStreamModeFile, &out); }},
        {"stream open, no url",
         [&] { return PDFXInstanceStreamOpen(instance_, nullptr, "o", nullptr, 1, 5, PDFXStreamModeFile, &out); }},
        {"stream open, no out pointer",
         [&] { return PDFXInstanceStreamOpen(instance_, nullptr, "o", "u", 1, 5, PDFXStreamModeFile, nullptr); }},
        {"stream open, no instance",
         [&] { return PDFXInstanceStreamOpen(nullptr, nullptr, "o", "u", 1, 5, PDFXStreamModeFile, &out); }},
        {"push of 0 bytes", [&] { return PDFXStreamPushData(stream_, 5, data, 0, 0); }},
        {"push without data", [&] { return PDFXStreamPushData(stream_, 5, nullptr, 0, 4); }},
        {"push on no stream", [&] { return PDFXStreamPushData(nullptr, 5, data, 0, 4); }},
        {"push on a stream without id", [&] { return PDFXStreamPushData(&unnumbered, 5, data, 0, 4); }},
        {"push on a stream without instance", [&] { return PDFXStreamPushData(&orphan, 5, data, 0, 4); }},
        {"error on no stream", [&] { return PDFXStreamPushError(nullptr, 0, 1, 0); }},
        {"async error on a stream without id", [&] { return PDFXStreamPushErrorAsync(&unnumbered, 0, 1, 0); }},
        {"close of no stream", [&] { return PDFXStreamClose(nullptr, 0); }},
        {"file open, no instance",
         [&] { return PDFXInstanceFileOpen(nullptr, "o", "p", 1, "u", 1, "Cstring", ""); }},
        {"file open, no owner",
         [&] { return PDFXInstanceFileOpen(instance_, nullptr, "p", 1, "u", 1, "Cstring", ""); }},
        {"local file open, no path type",
         [&] { return PDFXInstanceFileOpenLocal(instance_, "o", "p", 1, "u", 1, nullptr, ""); }},
        {"open window 0", [&] { return PDFXInstanceOpenWindow(instance_, 0, "HxExternalView", nullptr); }},
        {"open window, no view name", [&] { return PDFXInstanceOpenWindow(instance_, 5, nullptr, nullptr); }},
        {"open window, view name of 64", [&] { return PDFXInstanceOpenWindow(instance_, 5, name64.c_str(), nullptr); }},
        {"window size, no instance", [&] { return PDFXInstanceSetWindowSize(nullptr, nullptr, nullptr); }},
        {"command, no name", [&] { return PDFXInstanceDoCommand(instance_, nullptr, nullptr, 0, 0); }},
        {"command of 5 bytes without data", [&] { return PDFXInstanceDoCommandReturn(instance_, "c", nullptr, 5, 0, &result); }},
        {"view definition of 75", [&] { return PDFXInstanceSetDocViewDef(instance_, data, 75); }},
        {"view definition of 77", [&] { return PDFXInstanceSetDocViewDef(instance_, data, 77); }},
        {"view definition without data", [&] { return PDFXInstanceSetDocViewDef(instance_, nullptr, 76); }},
        {"menu info, no instance", [&] { return PDFXInstanceRequestMenuInfo(nullptr, &block, &length); }},
        {"view definition question, no out pointer", [&] { return PDFXInstanceGetDocViewDef(instance_, nullptr, &length); }},
        {"script message, no instance", [&] { return PDFXInstancePostMessage(nullptr, &message, &result); }},
        {"script message, no message", [&] { return PDFXInstancePostMessage(instance_, nullptr, &result); }},
        {"script error, no result pointer", [&] {
             // The error is complete, with no strings and a matching count of 0, which leaves the
             // null result pointer as the reason for the refusal.
             const _t_PDFXPostErrorInfo error{1, 0, nullptr};
             return PDFXInstancePostError(instance_, &error, nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second(), kPDFXErrMissing);
        // Checked after each case and not once at the end, so a frame that did go out is blamed on
        // the call that sent it.
        ExpectNothingSent(c.first);
    }
}

TEST_F(PdfxSend, StreamOpenSendsItsPartsAndReusesTheRecordOfItsClientData)
{
    _t_PDFXStreamClientData client{9};
    _t_PDFXStream* first = nullptr;
    // The url length 3 leaves out the 0 of "abc", so UREQ and UACT both hold 616263. The owner has
    // no length argument and is sent with its 0.
    ASSERT_EQ(PDFXInstanceStreamOpen(instance_, &client, "owner", "abc", 3, 1234,
                                     PDFXStreamModeFile, &first),
              kPDFXOK);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->id, 0u);
    EXPECT_NE(first->id, stream_->id);
    EXPECT_EQ(first->mode, PDFXStreamModeFile);
    EXPECT_EQ(TakeFrame(conn_),
              (Parts{PartText("SOPN", HexU32(first->id)), PartText("OWNR", HexText("owner")),
                     PartText("UREQ", "616263"), PartText("UACT", "616263"),
                     PartText("LEN ", HexU32(1234)), PartText("MODE", HexU32(3))}));

    _t_PDFXStream* second = nullptr;
    ASSERT_EQ(PDFXInstanceStreamOpen(instance_, &client, "owner", "abc", 3, 1234,
                                     PDFXStreamModeDocument, &second),
              kPDFXOK);
    // The record is found by the address of the client data. Opening again with the same address
    // keeps the record and its number, takes over the new mode and sends another "SOPN".
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->mode, PDFXStreamModeDocument);
    EXPECT_EQ(TakeFrame(conn_)[0], PartText("SOPN", HexU32(first->id)));
}

TEST_F(PdfxSend, StreamIdsAreDistinctAndNonZero)
{
    std::vector<uint32_t> ids{stream_->id};
    // Each stream needs client data at its own address, because a repeated address would give back
    // the same record and so the same number.
    _t_PDFXStreamClientData clients[20];
    for (auto& client : clients) {
        _t_PDFXStream* stream = nullptr;
        ASSERT_EQ(PDFXInstanceStreamOpen(instance_, &client, "o", "u", 1, 1, PDFXStreamModeFile,
                                         &stream),
                  kPDFXOK);
        ids.push_back(stream->id);
    }
    // A record of the viewer's may already hold the number a new record
    // would start from.
    const uint32_t taken = ids.back() + 1;
    ASSERT_NE(NewPDFXStream(instance_, taken, nullptr), nullptr);
    ids.push_back(taken);
    // Compares each pair once. With the fixture's stream, 20 opened here and the one added by
    // number there are 22 ids, or 231 pairs.
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_NE(ids[i], 0u);
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(ids[i], ids[j]);
    }
}

TEST_F(PdfxSend, StreamOpenWithoutMemoryForTheRecordGivesTwo)
{
    _t_PDFXStreamClientData client{9};
    _t_PDFXStream* stream = nullptr;
    GrantAllocations(0);
    EXPECT_EQ(PDFXInstanceStreamOpen(instance_, &client, "o", "u", 1, 1, PDFXStreamModeFile, &stream),
              kPDFXErrNoMemory);
    // The allocator must work again before ExpectNothingSent, whose marker command has to get
    // through.
    GrantAllocations(-1);
    EXPECT_EQ(stream, nullptr);
    // The lookup by client data shows that no half-made record stays behind on the instance.
    EXPECT_EQ(FindPDFXStream(instance_, &client), nullptr);
    ExpectNothingSent("stream open without memory");
}

TEST_F(PdfxSend, FailedStreamOpenSendDestroysTheRecord)
{
    // The link queues what the socket cannot take, so a send fails only on a
    // broken connection. The plug-in side is not pumped: it has not seen the
    // end of the connection yet when it sends.
    ASSERT_EQ(viewer_.Command("close " + std::to_string(conn_)), "ok");
    _t_PDFXStreamClientData client{9};
    _t_PDFXStream* stream = nullptr;
    // EPIPE is the system's error for writing to a connection whose other end is closed; it
    // reaches the caller unchanged and is not turned into a kPDFX status.
    EXPECT_EQ(PDFXInstanceStreamOpen(instance_, &client, "o", "u", 1, 1, PDFXStreamModeFile, &stream),
              EPIPE);
    EXPECT_EQ(stream, nullptr);
    // The record has to exist before the send, since its number is in the message, so a failed
    // send must take it out again. Otherwise a later open with the same client data would find it.
    EXPECT_EQ(FindPDFXStream(instance_, &client), nullptr);
}

TEST_F(PdfxSend, CommandWithResultIsARequest)
{
    unsigned long result = 99;
    // The rule writes the type "CMD " as CMD_, because spaces separate the words of a viewer
    // command.
    ASSERT_EQ(Command("reply CMD_ RNID:u32:7"), "ok");
    EXPECT_EQ(PDFXInstanceDoCommandReturn(instance_, "print", "x", 2, 0, &result), kPDFXOK);
    EXPECT_EQ(result, 7u);
    std::string line;
    EXPECT_EQ(TakeFrame(conn_, "sendrecv", &line),
              (Parts{PartText("CMD ", HexText("print")), PartText("CMDL", HexU32(2)),
                     PartText("CMDD", HexText("x"))}));
    EXPECT_EQ(line.rfind("recv " + std::to_string(conn_) + " sendrecv 76 ", 0), 0u) << line;

    struct Answer {
        const char* reply;
        int32_t status;
        unsigned long result;
    };
    // An RNID part without data counts as an answer of 0. Another type, a value of 8 bytes and a
    // reply without parts are errors, and the result is set to 0 for them too.
    const Answer answers[] = {
        {"RNID:", kPDFXOK, 0},
        {"OTHR:u32:5", kPDFXErrBadArgument, 0},
        {"RNID:0500000000000000", kPDFXErrBadArgument, 0},
        {"", kPDFXErrBadArgument, 0},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.reply);
        ASSERT_EQ(Command(*a.reply ? std::string("reply CMD_ ") + a.reply : "reply CMD_"), "ok");
        // Set again for each answer, so the expected 0 can come only from the call.
        result = 99;
        EXPECT_EQ(PDFXInstanceDoCommandReturn(instance_, "c", nullptr, 0, 0, &result), a.status);
        EXPECT_EQ(result, a.result);
    }
}

TEST_F(PdfxSend, MenuInfoAndViewDefinitionAreCopiedForTheCaller)
{
    struct Question {
        const char* what;
        std::function<int32_t(void**, unsigned long*)> ask;
        const char* name;
        const char* answerType;
        unsigned capacity;
    };
    const Question questions[] = {
        {"menu info", [&](void** d, unsigned long* l) { return PDFXInstanceRequestMenuInfo(instance_, d, l); },
         "RMNU", "MNUR", 324},
        {"view definition", [&](void** d, unsigned long* l) { return PDFXInstanceGetDocViewDef(instance_, d, l); },
         "GDVD", "DVDR", 220},
    };
    for (const Question& q : questions) {
        SCOPED_TRACE(q.what);
        // The whole line is compared, not just its start: the request is one part without data,
        // and the reply capacity differs between the two questions.
        const std::string expectedLine = "recv " + std::to_string(conn_) + " sendrecv " +
                                         std::to_string(q.capacity) + " " + PartText(q.name, "");
        void* block = nullptr;
        unsigned long length = 0;
        // Runs one question with a limited allocator and opens the allocator again before the
        // frame is taken. The frame is taken and checked on failures too, since the request has
        // gone out by then, and a frame left over would be mistaken for that of the next question.
        auto ask = [&](long grants = -1) {
            GrantAllocations(grants);
            const int32_t status = q.ask(&block, &length);
            GrantAllocations(-1);
            std::string line;
            TakeFrame(conn_, "sendrecv", &line);
            EXPECT_EQ(line, expectedLine);
            return status;
        };
        ASSERT_EQ(Command(std::string("reply ") + q.name + " " + q.answerType + ":0102030405"), "ok");
        ASSERT_EQ(ask(), kPDFXOK);
        // Fatal, because the next line reads as many bytes from the block as length says.
        ASSERT_EQ(length, 5u);
        EXPECT_EQ(HexBytes(block, length), "0102030405");
        // The copy comes from the table's allocator and belongs to the caller, so it goes back
        // through the matching release function.
        TestFree(block);

        // An empty answer part is an answer without a block.
        ASSERT_EQ(Command(std::string("reply ") + q.name + " " + q.answerType + ":"), "ok");
        // Any pointer that is not null will do. The null expected below then proves that the call
        // wrote it, just as the 5 left in length must become 0.
        block = &length;
        EXPECT_EQ(ask(), kPDFXOK);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(length, 0u);

        // No answer part.
        ASSERT_EQ(Command(std::string("reply ") + q.name), "ok");
        EXPECT_EQ(ask(), kPDFXErrBadArgument);
        EXPECT_EQ(block, nullptr);

        // No memory for the copy: the request and the reply buffer are granted.
        ASSERT_EQ(Command(std::string("reply ") + q.name + " " + q.answerType + ":01"), "ok");
        // The third allocation is refused, so the reply has already arrived when the copy fails.
        // The caller must still see no block and a length of 0.
        EXPECT_EQ(ask(2), kPDFXErrNoMemory);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(length, 0u);
    }
}

TEST_F(PdfxSend, WillCloseIsARequestWithoutAllowance)
{
    PDFXInstanceWillClose(instance_);
    std::string line;
    EXPECT_EQ(TakeFrame(conn_, "sendrecv", &line), Parts{"WCLS:"});
    // The full line pins the capacity to 68, where the requests with a 4-byte result ask for 76.
    EXPECT_EQ(line, "recv " + std::to_string(conn_) + " sendrecv 68 WCLS:");
    // The call also leaves its mark on the instance itself, not only on the wire.
    EXPECT_EQ(instance_->willClose, 1);
}

// A plain TEST, since the function needs neither an instance nor a viewer. Codes 1 to 3 have names
// of their own; 4 and -1 stand for values outside the range and get the name of code 0.
TEST(PdfxErrorString, NamesTheScriptErrorCodes)
{
    const std::pair<short, const char*> cases[] = {
        {0, "MessageGeneralError"},
        {1, "MessageDocNotDisclosedError"},
        {2, "MessageDocRefusedDisclosureError"},
        {3, "MessageNotAllowedError"},
        {4, "MessageGeneralError"},
        {-1, "MessageGeneralError"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(PDFXErrorStringFromScriptMessageErrorCode(c.first), c.second) << c.first;
}

}  // namespace
}  // namespace pdfxtest
