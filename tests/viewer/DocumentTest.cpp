// Documents from the plug-in's side ("SOPN", "PUSH", "SCLO", "FOPN") and the
// viewer's own stream, range, command and status messages, as sent.
#include "Fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <unistd.h>

namespace {

// Strings in the plug-in's messages end with a zero byte. Pass false for data that goes without
// one, such as command names and control lines.
Bytes Text(const std::string& s, bool nul = true)
{
    Bytes out(s.begin(), s.end());
    if (nul)
        out.push_back(0);
    return out;
}

// The first argument of Message is the number of parts and has to be changed along with them. The
// same URL goes out as requested and as actual address; a length of -1 announces a stream of
// unknown size.
Bytes SopnFrame(uint32_t id, const std::string& owner, const std::string& url, int32_t length, uint32_t mode)
{
    Bytes parts = PartBytes("SOPN", W(id)) + PartBytes("OWNR", Text(owner)) + PartBytes("UREQ", Text(url)) +
                  PartBytes("UACT", Text(url)) + PartBytes("LEN ", W(uint32_t(length))) + PartBytes("MODE", W(mode));
    return FrameBytes(1, 0, Message(6, parts));
}

// The offset is signed but travels as a 32-bit word, so -4 goes out as 0xfffffffc. The refusal
// tests rely on this to send a negative offset.
Bytes PushFrame(uint32_t id, const Bytes& data, int32_t offset, int32_t length)
{
    Bytes parts = PartBytes("PUSH", W(id)) + PartBytes("PDAT", data) + PartBytes("POFS", W(uint32_t(offset))) +
                  PartBytes("LEN ", W(uint32_t(length)));
    return FrameBytes(1, 0, Message(4, parts));
}

Bytes ScloFrame(uint32_t id, uint32_t reason)
{
    return FrameBytes(1, 0, Message(2, PartBytes("SCLO", W(id)) + PartBytes("RESN", W(reason))));
}

// The array reference accepts only a four-letter literal with its terminator, so a tag of another
// length does not compile. The owner is sent twice, once as the value of the kind part and once
// under "OWNR".
Bytes FileFrame(const char (&kind)[5], const std::string& owner, const std::string& path, const std::string& url)
{
    Bytes parts = PartBytes(kind, Text(owner)) + PartBytes("OWNR", Text(owner)) + PartBytes("UREQ", Text(path)) +
                  PartBytes("FSYS", Text("")) + PartBytes("FSTP", Text("Cstring")) + PartBytes("UACT", Text(url));
    return FrameBytes(1, 0, Message(6, parts));
}

// 64-bit FNV-1a, as the viewer reports it.
std::string Fnv(const Bytes& bytes)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    // The byte is mixed in before the multiplication, which is what makes this the 1a variant.
    // With no bytes the loop does not run and the start value itself is the result, as in Fnv({})
    // for a document that has received nothing.
    for (uint8_t b : bytes)
        hash = (hash ^ b) * 0x100000001b3ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)hash);
    return text;
}

// The bytes run 5, 18, 31 and so on, modulo 256. As 13 is odd, the pattern repeats only after 256
// bytes, so slices 1000 bytes apart differ and data put at the wrong place changes the hash.
Bytes Document(size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(i * 13 + 5);
    return out;
}

// There is no bounds check: from + n must not exceed the size of b.
Bytes Slice(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + long(from), b.begin() + long(from + n));
}

class DocumentTest : public ConnectedTest {
protected:
    // Each test of this fixture, and of those derived from it, also ends with a check of the
    // viewer's exit, made once the base has finished its own clean-up. An override has to call
    // this one to keep that check.
    void TearDown() override
    {
        ConnectedTest::TearDown();
        ExpectCleanExit();
    }
    // Sends a frame and waits for the log line it causes.
    void Expect(const Bytes& frame, const std::string& line) { SendAndExpect(fd_, frame, line); }
    // The next frame the viewer sends on the connection.
    Frame Next()
    {
        // gtest's ASSERT macros need a function that returns void, so a missing frame is recorded
        // as a failure here and the test goes on with whatever f holds.
        Frame f;
        EXPECT_TRUE(ReadFrame(fd_, f));
        return f;
    }
};

// The percent sign is itself escaped in log lines and answers, so the "%20" that was sent appears
// as "%2520" and the original text can be told from the viewer's own escaping.
TEST_F(DocumentTest, StreamAnnouncedByThePluginIsLoggedDecoded)
{
    Expect(SopnFrame(7, "docstream", "http://h/a%20b.pdf", 30, 2),
           "sopn 2 7 owner=docstream url=http://h/a%2520b.pdf uact=http://h/a%2520b.pdf length=30 mode=2");
    EXPECT_EQ(control_.Command("doc 2 7"), "ok name=http://h/a%2520b.pdf owner=docstream mode=2 size=30 received=0 "
                                           "stored=0 complete=0 closed=0 reason=0 by=plugin fnv1a64=" +
                                               Fnv({}));
}

// "received" is the unbroken run from offset 0, while "stored" counts the bytes held anywhere. The
// last third alone gives 0 and 1000, the first third then gives 1000 and 2000, and the middle one
// joins them to 3000 and 3000.
TEST_F(DocumentTest, PushesOutOfOrderAssembleTheDocument)
{
    Bytes doc = Document(3000);
    Expect(SopnFrame(7, "docstream", "http://h/d.pdf", 3000, 2), "sopn 2 7 .*");
    Expect(PushFrame(7, Slice(doc, 2000, 1000), 2000, 3000),
           "push 2 7 offset=2000 length=1000 total=3000 received=0 stored=1000 complete=0");
    Expect(PushFrame(7, Slice(doc, 0, 1000), 0, 3000),
           "push 2 7 offset=0 length=1000 total=3000 received=1000 stored=2000 complete=0");
    // The hash covers only the unbroken run, here the first 1000 bytes, although 2000 are stored.
    // The stream can be named by its owner instead of its number.
    EXPECT_EQ(control_.Command("doc 2 owner:docstream"),
              "ok name=http://h/d.pdf owner=docstream mode=2 size=3000 received=1000 stored=2000 complete=0 closed=0 "
              "reason=0 by=plugin fnv1a64=" + Fnv(Slice(doc, 0, 1000)));
    Expect(PushFrame(7, Slice(doc, 1000, 1000), 1000, 3000),
           "push 2 7 offset=1000 length=1000 total=3000 received=3000 stored=3000 complete=1");
    // Having all the bytes does not close a stream; "closed" changes only with this message.
    Expect(ScloFrame(7, 0), "sclo 2 7 reason=0 received=3000 stored=3000 complete=1");
    EXPECT_EQ(control_.Command("doc 2 7"), "ok name=http://h/d.pdf owner=docstream mode=2 size=3000 received=3000 "
                                           "stored=3000 complete=1 closed=1 reason=0 by=plugin fnv1a64=" + Fnv(doc));
}

// Bytes 300 to 399 are never pushed, so the dump stops at 300 and leaves out the stored piece at
// 400.
TEST_F(DocumentTest, DumpWritesTheContiguousBytesToANewFile)
{
    Bytes doc = Document(500);
    Expect(SopnFrame(3, "docstream", "u", -1, 2), "sopn 2 3 .*");
    Expect(PushFrame(3, Slice(doc, 0, 300), 0, -1), "push 2 3 .*");
    Expect(PushFrame(3, Slice(doc, 400, 100), 400, -1), "push 2 3 .*");
    std::string path = control_.Dir() + "/dump";
    EXPECT_EQ(control_.Command("dump 2 3 " + path), "ok 300");
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, Slice(doc, 0, 300));
    EXPECT_EQ(control_.Command("dump 2 3 " + path), "err cannot-write File exists") << "never over a file";
}

// The end of the connection does not count as closing the stream: with no "SCLO" sent, the answer
// still says closed=0, and the number of the ended connection still finds the document.
TEST_F(DocumentTest, DocumentOutlivesItsConnection)
{
    Expect(SopnFrame(4, "docstream", "u", 2, 3), "sopn 2 4 .*");
    Expect(PushFrame(4, B({1, 2}), 0, 2), "push 2 4 .*");
    close(fd_);
    fd_ = -1;
    // Until this line is logged the viewer may not have seen the close, and the query would then
    // only test a document on a live connection.
    control_.WaitLog("eof 2");
    EXPECT_EQ(control_.Command("doc 2 4"), "ok name=u owner=docstream mode=3 size=2 received=2 stored=2 complete=1 "
                                           "closed=0 reason=0 by=plugin fnv1a64=" + Fnv(B({1, 2})));
}

// A later push may replace bytes that the hash already covers. First the same bytes come again,
// which changes neither counts nor hash; then different bytes overwrite 1500 to 1999 and extend
// the document to its end, so a hash merely continued from byte 2000 would be wrong.
TEST_F(DocumentTest, RewrittenBytesCountInTheHashAsTheyAreNow)
{
    Bytes doc = Document(3000), other = Document(3000);
    for (uint8_t& b : other)
        b = uint8_t(b ^ 0x5a);
    Expect(SopnFrame(7, "docstream", "u", 3000, 2), "sopn 2 7 .*");
    Expect(PushFrame(7, Slice(doc, 0, 2000), 0, 3000), "push 2 7 .* received=2000 .*");
    Expect(PushFrame(7, Slice(doc, 500, 500), 500, 3000), "push 2 7 .* received=2000 .*");  // the same again
    EXPECT_EQ(control_.Command("doc 2 7"), "ok name=u owner=docstream mode=2 size=3000 received=2000 stored=2000 "
                                           "complete=0 closed=0 reason=0 by=plugin fnv1a64=" + Fnv(Slice(doc, 0, 2000)));
    Expect(PushFrame(7, Slice(other, 1500, 1500), 1500, 3000), "push 2 7 .* received=3000 .*");
    Bytes now = Slice(doc, 0, 1500) + Slice(other, 1500, 1500);
    EXPECT_EQ(control_.Command("doc 2 7"), "ok name=u owner=docstream mode=2 size=3000 received=3000 stored=3000 "
                                           "complete=1 closed=0 reason=0 by=plugin fnv1a64=" + Fnv(now));
}

struct RefusalCase {
    const char* name;
    Bytes frame;
    const char* line;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public DocumentTest, public ::testing::WithParamInterface<RefusalCase> {};

// Stream 7 stays open and empty as the target and stream 8 is closed beforehand. The query at the
// end shows that the refused message left stream 7 as it was.
TEST_P(RefusalTest, StreamMessageIsRefusedWithAReason)
{
    Expect(SopnFrame(7, "docstream", "u", 10, 2), "sopn 2 7 .*");
    Expect(SopnFrame(8, "other", "v", 10, 2), "sopn 2 8 .*");  // a closed stream for the after-close case
    Expect(ScloFrame(8, 0), "sclo 2 8 reason=0 .*");
    Expect(GetParam().frame, GetParam().line);
    EXPECT_EQ(control_.Command("doc 2 7"), "ok name=u owner=docstream mode=2 size=10 received=0 stored=0 complete=0 "
                                           "closed=0 reason=0 by=plugin fnv1a64=" + Fnv({}));
}

// Each frame has one thing wrong with it. "ShortId" carries one byte of a four-byte id, so its
// line can name no stream. "OpenWithoutMode" reuses id 7 with owner x and length 1; were it taken,
// the query after it would no longer show docstream and size 10.
INSTANTIATE_TEST_SUITE_P(
    Pushes, RefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownStream", PushFrame(9, B({1}), 0, 10), "push 2 9 refused unknown-stream"},
        RefusalCase{"NegativeOffset", PushFrame(7, B({1}), -4, 10), "push 2 7 refused negative-offset"},
        RefusalCase{"AfterClose", PushFrame(8, B({1}), 0, 10), "push 2 8 refused closed-stream"},
        RefusalCase{"NoOffset", FrameBytes(1, 0, Message(2, PartBytes("PUSH", W(7)) + PartBytes("PDAT", B({1})))),
                    "push 2 7 refused no-POFS"},
        RefusalCase{"ShortId", FrameBytes(1, 0, Message(1, PartBytes("PUSH", B({7})))), "push 2 bad id"},
        RefusalCase{"CloseOfUnknownStream", ScloFrame(9, 0), "sclo 2 9 refused unknown-stream"},
        RefusalCase{"CloseWithoutReason", FrameBytes(1, 0, Message(1, PartBytes("SCLO", W(7)))),
                    "sclo 2 7 bad no-RESN"},
        RefusalCase{"OpenWithoutMode",
                    FrameBytes(1, 0, Message(5, PartBytes("SOPN", W(7)) + PartBytes("OWNR", Text("x")) +
                                                    PartBytes("UREQ", Text("u")) + PartBytes("UACT", Text("u")) +
                                                    PartBytes("LEN ", W(1)))),
                    "sopn 2 bad no-MODE"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The viewer reads the file when the message arrives and keeps the facts, so size and hash can
// still be asked for after the file is deleted.
TEST_F(DocumentTest, NamedFileIsReadWhenItArrives)
{
    std::string path = control_.Dir() + "/cached.pdf";
    Bytes content = Document(777);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the viewer is told of it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), long(content.size()));
    std::string facts = "kind=FOpL owner=docstream path=" + path +
                        " fsys= fstp=Cstring url=http://h/x.pdf size=777 fnv1a64=" + Fnv(content);
    Expect(FileFrame("FOpL", "docstream", path, "http://h/x.pdf"), "file 2 1 " + facts);
    unlink(path.c_str());
    EXPECT_EQ(control_.Command("file 2 1"), "ok " + facts) << "the facts of when it was named";
}

// With no path there is nothing to read, shown as size -1 and "-" for the hash. The notice still
// takes a number of its own, so file 1 exists and file 2 does not.
TEST_F(DocumentTest, FileOpenWithAnEmptyPathIsAFailureNotice)
{
    Expect(FileFrame("FOPN", "fetch1", "", "http://h/y"),
           "file 2 1 kind=FOPN owner=fetch1 path= fsys= fstp=Cstring url=http://h/y size=-1 fnv1a64=-");
    EXPECT_EQ(control_.Command("file 2 2"), "err no-file 2 2");
}

// ControlTest.cpp has a type of the same name; the unnamed namespaces keep the two apart if both
// files are linked into one program.
struct SendCase {
    const char* name;
    const char* command;
    Bytes message;
};

void PrintTo(const SendCase& c, std::ostream* out) { *out << c.name; }

// The name must differ from SendTest in ControlTest.cpp, since gtest wants all tests of one suite
// name in a program to use the same fixture class.
class ViewerSendTest : public DocumentTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(ViewerSendTest, CommandSendsThisMessage)
{
    // The id is chosen so that its two spellings differ: commands below say 4660 or 0x1234 for the
    // same stream. It also gives "owner:docstream" something to find.
    Expect(SopnFrame(0x1234, "docstream", "u", 10, 2), "sopn 2 4660 .*");
    ASSERT_EQ(control_.Command(GetParam().command), "ok");
    Frame f = Next();
    EXPECT_EQ(f.kind, 1u);
    EXPECT_EQ(Hex(f.payload), Hex(GetParam().message));
}

// One record of a "RANG" part, three words long. A negative offset counts from the end of the
// document and is sent in two's complement, so -1 becomes 0xffffffff.
Bytes Range(int32_t offset, uint32_t length, uint32_t link = 0)
{
    return W(uint32_t(offset)) + W(length) + W(link);
}

// A read is closed by an all-zero record unless "!noend" is given, and a plain stream number is
// sent even if no such stream is open, as with 77. Percent escapes are decoded first, so "%3F"
// leaves as a question mark. For "prc", data that is left out still gives empty "PRCD" and "RLTD"
// parts, while "!none" drops the part altogether; "t:" sends the text bare and "s:" adds the zero
// byte.
INSTANTIATE_TEST_SUITE_P(
    Messages, ViewerSendTest,
    ::testing::Values(
        SendCase{"ReadRanges", "read 2 4660 0:100 4096:200",
                 Message(2, PartBytes("READ", W(0x1234)) +
                                PartBytes("RANG", Range(0, 100) + Range(4096, 200) + Range(0, 0)))},
        SendCase{"ReadByOwnerWithLinkAndNegativeOffset", "read 2 owner:docstream -1:5:0xdeadbeef",
                 Message(2, PartBytes("READ", W(0x1234)) + PartBytes("RANG", Range(-1, 5, 0xdeadbeef) + Range(0, 0)))},
        SendCase{"ReadWithoutEnd", "read 2 4660 10:1 !noend",
                 Message(2, PartBytes("READ", W(0x1234)) + PartBytes("RANG", Range(10, 1)))},
        SendCase{"ReadOfNothing", "read 2 77", Message(2, PartBytes("READ", W(77)) + PartBytes("RANG", Range(0, 0)))},
        SendCase{"ClearRanges", "crng 2 0x1234", Message(1, PartBytes("CRNG", W(0x1234)))},
        SendCase{"OpenPost", "sopn 2 9 post form1 http://h/post%3Fa=1",
                 Message(4, PartBytes("SOPN", W(9)) + PartBytes("OWNR", Text("form1")) +
                                PartBytes("UREQ", Text("http://h/post?a=1")) + PartBytes("MODE", W(1)))},
        SendCase{"OpenFetchByNumber", "sopn 2 10 3 aux http://h/aux",
                 Message(4, PartBytes("SOPN", W(10)) + PartBytes("OWNR", Text("aux")) +
                                PartBytes("UREQ", Text("http://h/aux")) + PartBytes("MODE", W(3)))},
        SendCase{"PushText", "push 2 4660 5 t:a%20b",
                 Message(3, PartBytes("PUSH", W(0x1234)) + PartBytes("PDAT", Text("a b", false)) +
                                PartBytes("POFS", W(5)))},
        SendCase{"PushHex", "push 2 4660 0 00ff", Message(3, PartBytes("PUSH", W(0x1234)) + PartBytes("PDAT", B({0, 255})) +
                                                              PartBytes("POFS", W(0)))},
        SendCase{"CloseNormally", "sclo 2 4660", Message(2, PartBytes("SCLO", W(0x1234)) + PartBytes("RESN", W(0)))},
        SendCase{"CloseWithReason", "sclo 2 4660 2", Message(2, PartBytes("SCLO", W(0x1234)) + PartBytes("RESN", W(2)))},
        SendCase{"CommandWithText", "prc 2 status t:Loading%20page",
                 Message(3, PartBytes("PRC ", Text("status", false)) + PartBytes("PRCD", Text("Loading page", false)) +
                                PartBytes("RLTD", {}))},
        SendCase{"CommandWithNulText", "prc 2 setfocus s:focusin",
                 Message(3, PartBytes("PRC ", Text("setfocus", false)) + PartBytes("PRCD", Text("focusin")) +
                                PartBytes("RLTD", {}))},
        SendCase{"CommandWithoutData", "prc 2 docready",
                 Message(3, PartBytes("PRC ", Text("docready", false)) + PartBytes("PRCD", {}) + PartBytes("RLTD", {}))},
        SendCase{"CommandWithoutParts", "prc 2 cacheflush !none !none",
                 Message(1, PartBytes("PRC ", Text("cacheflush", false)))},
        SendCase{"CommandWithRelatedOnly", "prc 2 x !none 0102",
                 Message(2, PartBytes("PRC ", Text("x", false)) + PartBytes("RLTD", B({1, 2})))}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

// A command on a control connection of its own, for an answer that comes later.
class Waiter {
public:
    // Only sends the command. The answer is left unread, so the test can go on feeding the viewer
    // that the command waits for.
    Waiter(const StandinViewer& control, const std::string& command) : fd_(ConnectTo(control.ControlPath()))
    {
        EXPECT_GE(fd_, 0);
        EXPECT_TRUE(WriteBytes(fd_, Text(command + "\n", false)));
    }
    ~Waiter() { close(fd_); }
    // Whether an answer has come by the time the viewer, having gone round
    // its loop, answers `control`.
    bool Answered(StandinViewer& control) const
    {
        EXPECT_EQ(control.Command("ping"), "ok");
        pollfd p{fd_, POLLIN, 0};
        // A timeout of zero only looks and does not block. A hang-up counts as well as data, so a
        // viewer that dropped the connection also reads as answered.
        return poll(&p, 1, 0) > 0;
    }
    // Blocks until the newline has come and returns the line without it. If the connection ends
    // first, the partial text is returned, which then fails the caller's comparison.
    std::string Answer() const
    {
        std::string line;
        Bytes byte;
        while (line.empty() || line.back() != '\n') {
            if (!ReadExactly(fd_, 1, byte))
                return line;
            line += char(byte[0]);
        }
        return line.substr(0, line.size() - 1);
    }

private:
    int fd_;
};

// With "!wait" each range must be covered by pushes that come after the read. Bytes 100 to 149 are
// already there from the first push and still have to come again; -10:10 means 2990 to 2999 of the
// 3000, which the wider push at 2980 covers.
TEST_F(DocumentTest, ReadThatWaitsAnswersWhenTheBytesHaveCome)
{
    Bytes doc = Document(3000);
    Expect(SopnFrame(7, "docstream", "u", 3000, 2), "sopn 2 7 .*");
    Expect(PushFrame(7, Slice(doc, 0, 200), 0, 3000), "push 2 7 .*");  // before the read: not counted
    Waiter read(control_, "read 2 7 100:50 -10:10 !wait");
    // Seeing the read on the wire proves that the viewer has taken the command. Without this step
    // the next push could overtake it and not be counted, as the two travel on different sockets.
    Frame f = Next();
    EXPECT_EQ(Hex(f.payload), Hex(Message(2, PartBytes("READ", W(7)) +
                                                 PartBytes("RANG", Range(100, 50) + Range(-10, 10) + Range(0, 0)))));
    Expect(PushFrame(7, Slice(doc, 100, 50), 100, 3000), "push 2 7 .*");
    EXPECT_FALSE(read.Answered(control_)) << "the range at the end has not come";
    Expect(PushFrame(7, Slice(doc, 2980, 20), 2980, 3000), "push 2 7 .*");
    EXPECT_EQ(read.Answer(), "ok");
    // A read that waits needs a stream to watch, so an unknown number is refused here, though a
    // plain read would send it.
    EXPECT_EQ(control_.Command("read 2 9 0:1 !wait"), "err no-stream 9");
}

// The end arriving is not enough: after bytes 100 to 299 the document still lacks its start, and
// the answer comes only with the push of 0 to 99. Asked again, when the document is complete, the
// command answers without needing another push.
TEST_F(DocumentTest, WaitCompleteAnswersWhenTheLastByteHasCome)
{
    Bytes doc = Document(300);
    Expect(SopnFrame(7, "docstream", "u", 300, 2), "sopn 2 7 .*");
    Waiter complete(control_, "wait-complete 2 7 " + std::to_string(kHangMs));
    Expect(PushFrame(7, Slice(doc, 100, 200), 100, 300), "push 2 7 .*");
    EXPECT_FALSE(complete.Answered(control_)) << "the start is missing";
    Expect(PushFrame(7, Slice(doc, 0, 100), 0, 300), "push 2 7 .* complete=1");
    EXPECT_EQ(complete.Answer(), "ok");
    EXPECT_EQ(control_.Command("wait-complete 2 7"), "ok");
    EXPECT_EQ(control_.Command("wait-complete 2 9"), "err no-stream 2 9");
}

// The plug-in answers the viewer's request with a "SOPN" of its own under the same number, 40. The
// document then takes its length from that message but still counts as opened by the viewer.
TEST_F(DocumentTest, ViewerFetchIsServedUnderItsOwnId)
{
    ASSERT_EQ(control_.Command("sopn 2 40 document aux http://h/aux.pdf"), "ok");
    // Takes the viewer's "SOPN" off the connection, so the stream is known to be requested before
    // the plug-in's side announces it.
    Next();
    Expect(SopnFrame(40, "aux", "http://h/aux.pdf", 4, 2), "sopn 2 40 .*");
    Expect(PushFrame(40, B({9, 8, 7, 6}), 0, 4), "push 2 40 .*");
    EXPECT_EQ(control_.Command("doc 2 40"), "ok name=http://h/aux.pdf owner=aux mode=2 size=4 received=4 stored=4 "
                                            "complete=1 closed=0 reason=0 by=viewer fnv1a64=" + Fnv(B({9, 8, 7, 6})));
}

// Stream 1 is never opened, yet "read 2 1 5" fails on its range, since a number is accepted unseen
// while an owner has to be found. 2147483648 is one more than a signed 32-bit offset holds, and
// "%ff" decodes to a byte that is not valid UTF-8, so it cannot become a UTF-16 string.
TEST_F(DocumentTest, BadCommandArgumentsAreRefused)
{
    const std::pair<const char*, const char*> cases[] = {
        {"read 2 x 0:1", "err no-stream x"},
        {"read 2 owner:none 0:1", "err no-stream owner:none"},
        {"read 2 1 5", "err bad-range 5"},
        {"read 2 1 0:x", "err bad-range 0:x"},
        {"read 9 1 0:1", "err no-conn 9"},
        {"sopn 2 1 sideways o u", "err usage sopn <conn> <stream> <none|post|document|file|n> <owner> <url>"},
        {"sopn 2 1 post o bad%zz", "err usage sopn <conn> <stream> <none|post|document|file|n> <owner> <url>"},
        {"push 2 1 0 xyz", "err usage push <conn> <stream> <offset> <data>"},
        {"push 2 1 2147483648 00", "err usage push <conn> <stream> <offset> <data>"},
        {"prc 2", "err usage prc <conn> <name> [<data>|!none [<related>|!none]]"},
        {"psmg 2 %ff", "err bad-string %ff"},
        {"doc 2 99", "err no-stream 2 99"},
        {"file 2 0", "err no-file 2 0"},
        {"print-bytes -1", "err usage print-bytes <n>"},
    };
    for (const auto& [command, answer] : cases)
        EXPECT_EQ(control_.Command(command), answer) << command;
}

// A Reply frame for the request: the message padded to the capacity it offered.
Bytes ReplyTo(const Frame& request, const Bytes& message)
{
    return ReplyFrame(message, request.extra);
}

struct StatusCase {
    const char* name;
    Bytes reply;
    const char* answer;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class StatusTest : public DocumentTest, public ::testing::WithParamInterface<StatusCase> {};

// Without an argument the command offers 76 bytes for the reply; the request itself is a lone
// "GSTI" part with no data.
TEST_P(StatusTest, GstiAnswersTheDecodedStatusRecord)
{
    ASSERT_TRUE(control_.SendCommand("gsti 2"));
    Frame request = Next();
    EXPECT_EQ(request.kind, 2u);
    EXPECT_EQ(request.extra, 76u);
    EXPECT_EQ(Hex(request.payload), Hex(Message(1, PartBytes("GSTI", {}))));
    ASSERT_TRUE(WriteBytes(fd_, ReplyTo(request, GetParam().reply)));
    EXPECT_EQ(control_.ReadAnswer(), GetParam().answer);
}

// The record is four words: size, streaming, version, complete. The two flags use only the low
// half of their word and the high half is reported as padding, so 0x00020001 reads as streaming=1
// with pad 2, and 0x00030000 as complete=0 with pad 3. A reply without the record is no error and
// answers with the message size, 20 for a bare header or 0 for nothing; a record cut to one word
// is an error.
INSTANTIATE_TEST_SUITE_P(
    Replies, StatusTest,
    ::testing::Values(
        StatusCase{"Streaming", Message(1, PartBytes("STIR", W(16) + W(1) + W(0x10005) + W(0)), 76),
                   "ok size=16 streaming=1 version=0x00010005 complete=0 pad=0,0"},
        StatusCase{"Complete", Message(1, PartBytes("STIR", W(16) + W(0) + W(0x10005) + W(1)), 76),
                   "ok size=16 streaming=0 version=0x00010005 complete=1 pad=0,0"},
        StatusCase{"PaddingShows", Message(1, PartBytes("STIR", W(16) + W(0x00020001) + W(0x10005) + W(0x00030000)), 76),
                   "ok size=16 streaming=1 version=0x00010005 complete=0 pad=2,3"},
        StatusCase{"NoRecord", Message(0, {}, 76), "ok no-status 20"},
        StatusCase{"EmptyReply", Bytes(), "ok no-status 0"},
        StatusCase{"ShortRecord", Message(1, PartBytes("STIR", W(16)), 76), "err bad-status length 4"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// The number given becomes the capacity in the request frame, replacing the usual 76.
TEST_F(DocumentTest, GstiCapacityCanBeChosen)
{
    ASSERT_TRUE(control_.SendCommand("gsti 2 44"));
    Frame request = Next();
    EXPECT_EQ(request.extra, 44u);
    ASSERT_TRUE(WriteBytes(fd_, ReplyTo(request, {})));
    EXPECT_EQ(control_.ReadAnswer(), "ok no-status 0");
}

// UTF-16 units in host order with the terminating 0 unit.
Bytes U16(std::initializer_list<uint16_t> units)
{
    Bytes out;
    for (uint16_t u : units) {
        uint8_t b[2];
        std::memcpy(b, &u, 2);
        out.insert(out.end(), b, b + 2);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// "PSMG" carries the number of strings, 3, and each follows in a "PSTR" part, which makes 4 parts.
// The escapes are UTF-8: C3 A9 is U+00E9, one unit, and F0 9F 98 80 is U+1F600, which needs the
// surrogate pair D83D DE00.
TEST_F(DocumentTest, PsmgSendsUtf16StringsAndAnswersTheReply)
{
    ASSERT_TRUE(control_.SendCommand("psmg 2 hi %C3%A9%F0%9F%98%80 !empty"));
    Frame request = Next();
    EXPECT_EQ(request.kind, 2u);
    EXPECT_EQ(request.extra, 76u);
    EXPECT_EQ(Hex(request.payload),
              Hex(Message(4, PartBytes("PSMG", W(3)) + PartBytes("PSTR", U16({'h', 'i'})) +
                                 PartBytes("PSTR", U16({0xE9, 0xD83D, 0xDE00})) + PartBytes("PSTR", U16({})))));
    ASSERT_TRUE(WriteBytes(fd_, ReplyTo(request, Message(1, PartBytes("PMRS", W(3)), 76))));
    EXPECT_EQ(control_.ReadAnswer(), "ok 32 PMRS:03000000");
}

// The code and the number of strings go in separate parts here, unlike in "PSMG". A code of -1 is
// sent as 0xffffffff.
TEST_F(DocumentTest, PserSendsCodeCountAndStrings)
{
    ASSERT_TRUE(control_.SendCommand("pser 2 -1 oops"));
    Frame request = Next();
    EXPECT_EQ(Hex(request.payload), Hex(Message(3, PartBytes("PSER", W(0xffffffff)) + PartBytes("PSEC", W(1)) +
                                                       PartBytes("PEST", U16({'o', 'o', 'p', 's'})))));
    ASSERT_TRUE(WriteBytes(fd_, ReplyTo(request, Message(1, PartBytes("PERS", W(0)), 76))));
    EXPECT_EQ(control_.ReadAnswer(), "ok 32 PERS:00000000");
}

}  // namespace

namespace {

// A viewer told to read documents by pages asks for a seekable document as
// soon as it is announced, 16 pages to a "READ".
class PagedReadTest : public DocumentTest {
protected:
    void SetUp() override
    {
        // Has to be set before the base SetUp starts the viewer, which takes its environment at
        // that moment.
        setenv("TAVOSTANDIN_READ_PAGES", "1000", 1);
        DocumentTest::SetUp();
    }
    void TearDown() override
    {
        DocumentTest::TearDown();
        // The variable belongs to the test process and would otherwise carry over to viewers
        // started by later tests.
        unsetenv("TAVOSTANDIN_READ_PAGES");
    }
};

// Builds the message as the viewer sends it: each range with a link of 0, then the all-zero record
// that ends the list.
Bytes ReadMessage(uint32_t stream, const std::vector<std::pair<uint32_t, uint32_t>>& ranges)
{
    Bytes records;
    for (const auto& r : ranges)
        records = records + W(r.first) + W(r.second) + W(0);
    records = records + W(0) + W(0) + W(0);
    return Message(2, PartBytes("READ", W(stream)) + PartBytes("RANG", records));
}

// 17500 bytes in pages of 1000 make 18 ranges. The first message holds 16 of them, up to byte
// 15999; the second has the page at 16000 and the last 500 bytes at 17000. Both arrive although
// nothing has been pushed in between.
TEST_F(PagedReadTest, SeekableDocumentIsAskedForPageByPage)
{
    Expect(SopnFrame(7, "docstream", "http://h/big.pdf", 17500, 2), "sopn 2 7 .*");
    std::vector<std::pair<uint32_t, uint32_t>> first, second;
    for (uint32_t i = 0; i < 16; ++i)
        first.push_back({i * 1000, 1000});
    second = {{16000, 1000}, {17000, 500}};
    // The two initialisers run from left to right, so a is the earlier frame.
    Frame a = Next(), b = Next();
    EXPECT_EQ(a.payload, ReadMessage(7, first));
    EXPECT_EQ(b.payload, ReadMessage(7, second));
}

// Neither a stream of mode 3 nor one without a known length is asked for by pages. Both log lines
// are awaited first, so the 300 ms begin after the viewer has handled the announcements.
TEST_F(PagedReadTest, FileAndUnsizedStreamsAreNotRead)
{
    Expect(SopnFrame(8, "docstream", "http://h/f.pdf", 5000, 3), "sopn 2 8 .*");
    Expect(SopnFrame(9, "docstream", "http://h/u.pdf", -1, 2), "sopn 2 9 .*");
    Frame f;
    EXPECT_FALSE(ReadFrame(fd_, f, 300));
}

}  // namespace

namespace {

// A viewer started with TAVOSTANDIN_MAX_BYTES keeps no more than that.
class BoundTest : public DocumentTest {
protected:
    void SetUp() override
    {
        // As with the page size, this must come before the viewer starts, and it is removed again
        // in TearDown for the sake of later tests.
        setenv("TAVOSTANDIN_MAX_BYTES", "1000", 1);
        DocumentTest::SetUp();
    }
    void TearDown() override
    {
        DocumentTest::TearDown();
        unsetenv("TAVOSTANDIN_MAX_BYTES");
    }
};

// Announcing 2000 bytes is allowed; the bound applies to what is stored. After 600 bytes another
// 600 would make 1200, so that push is refused as a whole. The 400 that follow reach exactly 1000,
// which is still accepted.
TEST_F(BoundTest, PushesPastTheBoundAskedForAreRefused)
{
    Bytes doc = Document(2000);
    Expect(SopnFrame(7, "docstream", "u", 2000, 2), "sopn 2 7 .*");
    Expect(PushFrame(7, Slice(doc, 0, 600), 0, 2000), "push 2 7 offset=0 length=600 .*");
    Expect(PushFrame(7, Slice(doc, 600, 600), 600, 2000), "push 2 7 refused memory-limit");
    Expect(PushFrame(7, Slice(doc, 600, 400), 600, 2000), "push 2 7 offset=600 length=400 .* stored=1000 .*");
}

// A negative value is rejected like any text that is not a number, and the line names both the
// variable and the value.
TEST_F(StandinTest, BoundThatIsNotANumberStopsTheStart)
{
    EXPECT_EQ(FailedStartLine("TAVOSTANDIN_MAX_BYTES", "-5"),
              "500 tavoshow cannot start: TAVOSTANDIN_MAX_BYTES -5 is not a number");
}

// As the plug-in runs it, without a log: a document larger than 64 MiB
// arrives whole, and the figures of "doc" follow every byte.
TEST_F(StandinTest, DocumentAbove64MiBArrivesWhole)
{
    // With no log there are no lines to wait for, so this test keeps step by other means:
    // "wait-accept" for the connection and a sync frame for the pushes. "doc" goes over the
    // control socket and could otherwise be answered before the last push was handled.
    unsetenv("TAVOSTANDIN_LOG");
    ASSERT_NO_FATAL_FAILURE(StartViewer());
    int fd = ConnectTo(socketPath_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(control_.Command("wait-accept 1 " + std::to_string(kHangMs)), "ok");
    // 67121209 bytes in all, which still fits the signed 32-bit length and offsets. The extra
    // 12345 make the 65th and last piece a short one.
    const size_t size = (64u << 20) + 12345, piece = 1u << 20;
    Bytes doc = Document(size);
    ASSERT_TRUE(WriteBytes(fd, SopnFrame(7, "docstream", "u", int32_t(size), 2)));
    for (size_t at = 0; at < size; at += piece) {
        size_t n = std::min(piece, size - at);
        ASSERT_TRUE(WriteBytes(fd, PushFrame(7, Slice(doc, at, n), int32_t(at), int32_t(size))));
    }
    // Frames are handled in order: once the sync is answered, every push was.
    ASSERT_TRUE(WriteBytes(fd, FrameBytes(4, 0, {})));
    Frame reply;
    ASSERT_TRUE(ReadFrame(fd, reply));
    EXPECT_EQ(reply.kind, 5u);
    // The connection is number 1 here, not 2 as in the tests built on ConnectedTest, because this
    // test makes its only one itself.
    EXPECT_EQ(control_.Command("doc 1 7"), "ok name=u owner=docstream mode=2 size=" + std::to_string(size) +
                                               " received=" + std::to_string(size) + " stored=" +
                                               std::to_string(size) + " complete=1 closed=0 reason=0 by=plugin "
                                               "fnv1a64=" + Fnv(doc));
    close(fd);
    // Called by hand, as StandinTest lacks the TearDown with which DocumentTest makes this check.
    ExpectCleanExit();
}

}  // namespace
