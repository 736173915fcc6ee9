// Script messages and errors, from the plug-in to the viewer and back.
#include "PdfxFixture.h"
#include "PDFXYShared.h"
#include "TCTUnix.h"

#include <poll.h>

namespace pdfxtest {
namespace {

using Strings = std::vector<Utf16>;
using Parts = std::vector<std::string>;

Strings Many(size_t count)
{
    Strings strings;
    for (size_t i = 0; i < count; ++i)
        strings.push_back(ToUtf16("s" + std::to_string(i)));
    return strings;
}

// Caller-owned strings as the plug-in hands them over.
struct StringArray {
    // The 0 unit goes on before data() is taken, because push_back may move a string's units. The
    // pointers lead into this object's storage, so it must outlive the call they are passed to.
    explicit StringArray(const Strings& strings) : storage(strings)
    {
        for (Utf16& s : storage) {
            s.push_back(0);
            pointers.push_back(s.data());
        }
    }
    // No strings gives a null array, so the count 0 case also checks that the layer does without
    // one.
    unsigned short** get() { return pointers.empty() ? nullptr : pointers.data(); }
    Strings storage;
    std::vector<unsigned short*> pointers;
};

class PdfxScript : public PdfxInstanceTest {
protected:
    void SetUp() override
    {
        PdfxInstanceTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function; without this check
        // the frame would be awaited on a connection that may not exist.
        if (HasFatalFailure())
            return;
        TakeFrame(conn_);  // "NEW "
    }

    // The request the viewer received last, and its reply capacity.
    Parts TakeRequest(std::string* line = nullptr) { return TakeFrame(conn_, "sendrecv", line); }
};

struct StringsCase {
    const char* what;
    Strings strings;
};

// Shared by the sending and receiving tests, so both directions face the same edge cases. The last
// entry has a unit with two non-zero bytes and a surrogate pair, which must pass as plain units.
const StringsCase kStringCases[] = {
    {"no strings", {}},
    {"one string", {ToUtf16("hello")}},
    {"two and one characters", {ToUtf16("ab"), ToUtf16("c")}},
    {"an empty string", {ToUtf16("")}},
    {"empty strings among others", {ToUtf16(""), ToUtf16("x"), ToUtf16("")}},
    {"many strings", Many(40)},
    {"characters beyond ASCII", {Utf16{0x20AC, 0xD83D, 0xDE00}}},
};

TEST_F(PdfxScript, MessagesTravelAsOnePartPerString)
{
    // One rule serves the whole loop: the viewer answers each PSMG request with verdict 3.
    ASSERT_EQ(Command("reply PSMG PMRS:u32:3"), "ok");
    for (const StringsCase& c : kStringCases) {
        SCOPED_TRACE(c.what);
        StringArray array(c.strings);
        const _t_PDFXPostMessageInfo message{uint32_t(c.strings.size()), array.get()};
        // A start value the viewer never sends here, so a result of 3 must come from the reply.
        unsigned long result = 99;
        EXPECT_EQ(PDFXInstancePostMessage(instance_, &message, &result), kPDFXOK);
        EXPECT_EQ(result, 3u);
        // For ab and c this is PSMG with 2, then a PSTR part of 6 bytes and one of 4, each
        // counting its 0 unit.
        Parts expected{PartText("PSMG", HexU32(uint32_t(c.strings.size())))};
        for (const Utf16& s : c.strings)
            expected.push_back(PartText("PSTR", HexUtf16(s)));
        std::string line;
        EXPECT_EQ(TakeRequest(&line), expected);
        EXPECT_EQ(line.rfind("recv " + std::to_string(conn_) + " sendrecv 76 ", 0), 0u) << line;
        EXPECT_EQ(array.storage, StringArray(c.strings).storage) << "the caller's strings stay";
    }
}

TEST_F(PdfxScript, ErrorsTravelWithCodeAndCount)
{
    ASSERT_EQ(Command("reply PSER PERS:u32:4"), "ok");
    for (const StringsCase& c : kStringCases) {
        SCOPED_TRACE(c.what);
        StringArray array(c.strings);
        // Code 7 matches none of the counts in the table, so a mix-up of PSER and PSEC would show.
        const _t_PDFXPostErrorInfo error{7, uint32_t(c.strings.size()), array.get()};
        unsigned long result = 99;
        EXPECT_EQ(PDFXInstancePostError(instance_, &error, &result), kPDFXOK);
        EXPECT_EQ(result, 4u);
        Parts expected{PartText("PSER", HexU32(7)), PartText("PSEC", HexU32(uint32_t(c.strings.size())))};
        for (const Utf16& s : c.strings)
            expected.push_back(PartText("PEST", HexUtf16(s)));
        EXPECT_EQ(TakeRequest(), expected);
    }
}

TEST_F(PdfxScript, RepliesWithoutAUsableVerdictGiveOne)
{
    const _t_PDFXPostMessageInfo message{0, nullptr};
    const _t_PDFXPostErrorInfo error{1, 0, nullptr};
    struct Case {
        const char* rule;
        int32_t status;
    };
    // A usable verdict is a 4-byte part of the expected type. These replies have 8 bytes, 2 bytes,
    // another type, and no part at all; each must give kPDFXErrBadArgument and leave the result
    // alone.
    const Case cases[] = {
        {"PMRS:0300000000000000", kPDFXErrBadArgument},  // 8 bytes
        {"PMRS:0300", kPDFXErrBadArgument},
        {"OTHR:u32:3", kPDFXErrBadArgument},
        {"", kPDFXErrBadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const std::string rule(c.rule);
        ASSERT_EQ(Command(rule.empty() ? "reply PSMG" : "reply PSMG " + rule), "ok");
        // The same unusable reply for the error request: only the verdict's type changes, so
        // PMRS:0300 becomes PERS:0300, while OTHR and the empty rule stay as they are.
        std::string errorRule = rule;
        if (errorRule.rfind("PMRS", 0) == 0)
            errorRule.replace(0, 4, "PERS");
        ASSERT_EQ(Command(errorRule.empty() ? "reply PSER" : "reply PSER " + errorRule), "ok");
        unsigned long result = 99;
        EXPECT_EQ(PDFXInstancePostMessage(instance_, &message, &result), c.status);
        EXPECT_EQ(result, 99u);
        EXPECT_EQ(PDFXInstancePostError(instance_, &error, &result), c.status);
        EXPECT_EQ(result, 99u);
    }
}

TEST_F(PdfxScript, SendingWithoutMemoryGivesTwo)
{
    const _t_PDFXPostMessageInfo message{0, nullptr};
    unsigned long result = 99;
    // Refuses the very first allocation; even a message without strings needs memory to be sent.
    // The limit is lifted straight after the call so that later work, TearDown included, can
    // allocate again.
    GrantAllocations(0);
    EXPECT_EQ(PDFXInstancePostMessage(instance_, &message, &result), kPDFXErrNoMemory);
    GrantAllocations(-1);
    EXPECT_EQ(result, 99u);
}

// From the viewer: the request handlers through the receive callback.

WireMessage MessageOf(const Strings& strings)
{
    // The count here always agrees with the parts; tests of a wrong count build their message by
    // hand.
    WireMessage m;
    m.AddU32("PSMG", uint32_t(strings.size()));
    for (const Utf16& s : strings)
        m.AddUtf16("PSTR", s);
    return m;
}

TEST_F(PdfxScript, ReceivedMessagesReachThePluginAndItsVerdictGoesBack)
{
    Rec().postVerdict = 3;  // the queue is full
    for (const StringsCase& c : kStringCases) {
        SCOPED_TRACE(c.what);
        Rec().messages.clear();
        ReplyBuffer reply(76);
        EXPECT_EQ(IncomingSyncMessage(instance_, MessageOf(c.strings).get(), reply.get()), kPDFXOK);
        ASSERT_EQ(Rec().messages.size(), 1u);
        EXPECT_EQ(Rec().messages[0].instance, &client_);
        EXPECT_EQ(Rec().messages[0].strings, c.strings);
        EXPECT_EQ(reply.Parts(), Parts{PartText("PMRS", HexU32(3))});
    }
}

TEST_F(PdfxScript, ReceivedErrorsReachThePlugin)
{
    Rec().postVerdict = 2;
    for (const StringsCase& c : kStringCases) {
        SCOPED_TRACE(c.what);
        Rec().errors.clear();
        WireMessage m;
        m.AddU32("PSER", 9).AddU32("PSEC", uint32_t(c.strings.size()));
        for (const Utf16& s : c.strings)
            m.AddUtf16("PEST", s);
        ReplyBuffer reply(76);
        EXPECT_EQ(IncomingSyncMessage(instance_, m.get(), reply.get()), kPDFXOK);
        ASSERT_EQ(Rec().errors.size(), 1u);
        EXPECT_EQ(Rec().errors[0].code, 9u);
        EXPECT_EQ(Rec().errors[0].strings, c.strings);
        EXPECT_EQ(reply.Parts(), Parts{PartText("PERS", HexU32(2))});
    }
}

TEST_F(PdfxScript, MalformedReceivedMessagesAreRefusedWithoutACall)
{
    // oddPart is one and a half units; unterminated is two whole units, neither of them 0, so only
    // the missing end can give it away.
    const Bytes oddPart{'a', 0, 0};
    const Bytes unterminated{'a', 0, 'b', 0};
    struct Case {
        const char* what;
        WireMessage message;
    };
    Case cases[] = {
        {"count 3 with two strings", WireMessage().AddU32("PSMG", 3).AddUtf16("PSTR", ToUtf16("a")).AddUtf16("PSTR", ToUtf16("b"))},
        {"a string part of 5 bytes", WireMessage().AddU32("PSMG", 1).Add("PSTR", {'a', 0, 'b', 0, 0})},
        {"a string part of 3 bytes", WireMessage().AddU32("PSMG", 1).Add("PSTR", oddPart)},
        {"an empty string part", WireMessage().AddU32("PSMG", 1).Add("PSTR", {})},
        {"a string without its 0 unit", WireMessage().AddU32("PSMG", 1).Add("PSTR", unterminated)},
        {"a part of another type", WireMessage().AddU32("PSMG", 2).AddUtf16("PSTR", ToUtf16("a")).AddUtf16("PEST", ToUtf16("b"))},
        {"a count of 2 bytes", WireMessage().Add("PSMG", {0, 0})},
        {"a count no message can hold", WireMessage().AddU32("PSMG", 0xFFFFFFFF).AddUtf16("PSTR", ToUtf16("a"))},
        {"an error without PSEC", WireMessage().AddU32("PSER", 1).AddUtf16("PEST", ToUtf16("a"))},
        {"an error whose count is short", WireMessage().AddU32("PSER", 1).AddU32("PSEC", 2).AddUtf16("PEST", ToUtf16("a"))},
        {"an error with an odd string", WireMessage().AddU32("PSER", 1).AddU32("PSEC", 1).Add("PEST", oddPart)},
        {"an error code of 8 bytes", WireMessage().Add("PSER", Bytes(8, 0)).AddU32("PSEC", 0)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyBuffer reply(76);
        EXPECT_EQ(IncomingSyncMessage(instance_, c.message.get(), reply.get()), kPDFXErrBadArgument);
        EXPECT_TRUE(reply.Parts().empty());
    }
    // Checked once after the loop: a call made for any of the cases would still be in the records.
    EXPECT_TRUE(Rec().messages.empty());
    EXPECT_TRUE(Rec().errors.empty());
}

TEST_F(PdfxScript, FailedCallbackOrFullReplySendsNoVerdict)
{
    // The plug-in's own failure status comes back unchanged, and the verdict it stored is not
    // sent.
    Rec().postResult = 1;
    ReplyBuffer reply(76);
    EXPECT_EQ(IncomingSyncMessage(instance_, MessageOf({ToUtf16("a")}).get(), reply.get()), 1);
    EXPECT_TRUE(reply.Parts().empty());

    Rec().postResult = 0;
    // 24 bytes have no room for the verdict part. That shows only after the plug-in was called, so
    // this message is recorded all the same.
    ReplyBuffer full(24);
    EXPECT_EQ(IncomingSyncMessage(instance_, MessageOf({ToUtf16("a")}).get(), full.get()),
              kPDFXErrNoMemory);
    EXPECT_TRUE(full.Parts().empty());

    // Without a usable entry nothing is called.
    instance_->callbacks.shimPostMessage = nullptr;
    ReplyBuffer none(76);
    EXPECT_EQ(IncomingSyncMessage(instance_, MessageOf({}).get(), none.get()), kPDFXErrBadArgument);
    // Two calls: the one that failed and the one whose reply was full. The request without an
    // entry adds none.
    EXPECT_EQ(Rec().messages.size(), 2u);
}

TEST_F(PdfxScript, ReceivingWithoutMemoryGivesTwo)
{
    // The pointer array, then the block: a message of no strings asks for
    // two empty blocks.
    for (long grants : {0L, 1L}) {
        SCOPED_TRACE(grants);
        ReplyBuffer reply(76);
        // With 0 the pointer array is refused; with 1 it is granted and the block is refused.
        // Either way the plug-in must not be called.
        GrantAllocations(grants);
        EXPECT_EQ(IncomingSyncMessage(instance_, MessageOf({}).get(), reply.get()), kPDFXErrNoMemory);
        GrantAllocations(-1);
        EXPECT_TRUE(reply.Parts().empty());
    }
    EXPECT_TRUE(Rec().messages.empty());
}

TEST_F(PdfxScript, StringsAreCopiedIntoOneBlockInOrder)
{
    WireMessage m = MessageOf({ToUtf16("ab"), ToUtf16("c"), ToUtf16("")});
    unsigned short** strings = nullptr;
    unsigned short* block = nullptr;
    ASSERT_EQ(extractStringsHelper(TestAlloc, TestFree, m.get(), 3, TCFourCC("PSTR"), 2, &strings, &block),
              kPDFXOK);
    // The strings lie end to end with their 0 units: ab takes units 0 to 2, c takes 3 and 4, and
    // the empty string is the lone 0 at 5.
    EXPECT_EQ(strings[0], block);
    EXPECT_EQ(strings[1], block + 3);
    EXPECT_EQ(strings[2], block + 5);
    EXPECT_EQ(Utf16(strings[1], strings[1] + 2), (Utf16{'c', 0}));
    // Two allocations come back, the pointer array and the block, and the caller releases both;
    // the strings are not released one by one.
    TestFree(strings);
    TestFree(block);
}

// Both ways through the stand-in viewer.

TEST_F(PdfxScript, ViewerMessageEndToEnd)
{
    Rec().postVerdict = 1;
    ASSERT_TRUE(viewer_.SendCommand("request " + std::to_string(conn_) + " 76 PSMG:u32:2 PSTR:" +
                                    HexUtf16(ToUtf16("a")) + " PSTR:" + HexUtf16(ToUtf16("bc"))));
    // The viewer can answer only after the plug-in side has served the request, so the pump runs
    // it during the wait.
    EXPECT_EQ(viewer_.ReadAnswer(StandinViewer::kTimeoutMs, pump_), "ok 32 " + PartText("PMRS", HexU32(1)));
    ASSERT_EQ(Rec().messages.size(), 1u);
    EXPECT_EQ(Rec().messages[0].strings, (Strings{ToUtf16("a"), ToUtf16("bc")}));
}

TEST_F(PdfxScript, ViewerErrorEndToEnd)
{
    ASSERT_TRUE(viewer_.SendCommand("request " + std::to_string(conn_) + " 76 PSER:u32:3 PSEC:u32:1 PEST:" +
                                    HexUtf16(ToUtf16("oops"))));
    EXPECT_EQ(viewer_.ReadAnswer(StandinViewer::kTimeoutMs, pump_), "ok 32 " + PartText("PERS", HexU32(0)));
    ASSERT_EQ(Rec().errors.size(), 1u);
    EXPECT_EQ(Rec().errors[0].code, 3u);
    EXPECT_EQ(Rec().errors[0].strings, Strings{ToUtf16("oops")});
}

// However many strings a request of the viewer carries, each of its parts is
// read once on the way to the plug-in: the work grows with the strings.
TEST_F(PdfxScript, ViewerStringsAreReadInOnePass)
{
    // Large enough to tell the two apart: one pass reads about 4000 parts, whereas starting from
    // the first part for each string would take about 8 million.
    const size_t kStrings = 4000;
    std::string texts;
    Strings expected;
    for (size_t i = 0; i < kStrings; ++i) {
        // Strings 0, 3, 6 and so on are empty, spelled !empty in the command, so the pass also
        // crosses parts with nothing but a 0 unit.
        texts += i % 3 ? " a" : " !empty";
        expected.push_back(ToUtf16(i % 3 ? "a" : ""));
    }
    const std::string conn = std::to_string(conn_);
    struct Case {
        const char* what;
        std::string command;
        std::string answer;
    };
    const Case cases[] = {
        {"a message", "psmg " + conn + texts, PartText("PMRS", HexU32(0))},
        {"an error", "pser " + conn + " 2" + texts, PartText("PERS", HexU32(0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rec().messages.clear();
        Rec().errors.clear();
        // TCPartsRead is a running count, so only the difference belongs to this request.
        const uint64_t before = TCPartsRead();
        ASSERT_TRUE(viewer_.SendCommand(c.command));
        EXPECT_EQ(viewer_.ReadAnswer(StandinViewer::kTimeoutMs, pump_), "ok 32 " + c.answer);
        const uint64_t read = TCPartsRead() - before;
        // Both lists were cleared, so the one that is not empty belongs to this case; if neither
        // was filled, the size check fails.
        const auto& received = Rec().messages.empty() ? Rec().errors : Rec().messages;
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].strings, expected);
        // One read of each string part, and a few of the parts before them.
        EXPECT_LE(read, kStrings + 16);
    }
}

TEST_F(PdfxScript, ViewerMessageDuringThePluginsOwnMessage)
{
    // The viewer's message is on the socket before the plug-in sends its own:
    // it is served inside the plug-in's wait for the verdict.
    ASSERT_EQ(Command("reply PSMG PMRS:u32:0"), "ok");
    // Differs from the 0 the viewer answers, so verdicts delivered to the wrong side would show.
    Rec().postVerdict = 5;
    ASSERT_TRUE(viewer_.SendCommand("request " + std::to_string(conn_) + " 76 PSMG:u32:1 PSTR:" +
                                    HexUtf16(ToUtf16("theirs"))));
    pollfd socket{instance_->conn->tctConn->fdIn, POLLIN, 0};
    // Waits until the request can be read but leaves it unread; otherwise the plug-in's own
    // message might go first.
    ASSERT_EQ(poll(&socket, 1, StandinViewer::kTimeoutMs), 1);

    StringArray array({ToUtf16("mine")});
    const _t_PDFXPostMessageInfo message{1, array.get()};
    unsigned long result = 99;
    EXPECT_EQ(PDFXInstancePostMessage(instance_, &message, &result), kPDFXOK);
    // The viewer's 0 from the reply rule, not the 5 given to its request.
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(Rec().messages.size(), 1u);
    EXPECT_EQ(Rec().messages[0].strings, Strings{ToUtf16("theirs")});
    EXPECT_EQ(viewer_.ReadAnswer(StandinViewer::kTimeoutMs, pump_), "ok 32 " + PartText("PMRS", HexU32(5)));
}

}  // namespace
}  // namespace pdfxtest
