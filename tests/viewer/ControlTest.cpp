// The control commands, driven against a viewer that a hand-written
// plug-in side talks to.
#include "Fixture.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A second control client, next to the StandinViewer's own.
class ExtraControl {
public:
    explicit ExtraControl(const std::string& path) : fd_(ConnectTo(path)) {}
    ~ExtraControl()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Returns the answer without its newline. When the connection ends first, whatever had arrived
    // is returned, possibly an empty string. An unsent command gives "(not sent)", which matches
    // no expected answer, so the caller's comparison fails and shows the cause.
    std::string Command(const std::string& line)
    {
        std::string text = line + "\n", answer;
        if (!WriteBytes(fd_, Bytes(text.begin(), text.end())))
            return "(not sent)";
        Bytes byte;
        // Bytes are read singly because nothing is buffered between calls: a larger read could
        // swallow the start of a later answer.
        while (ReadExactly(fd_, 1, byte) && byte[0] != '\n')
            answer += char(byte[0]);
        return answer;
    }

private:
    int fd_;
};

TEST_F(StandinTest, ConnectionsAreNumberedInAcceptOrder)
{
    StartViewer();
    int first = Open(1), second = Open(2), third = Open(3);
    EXPECT_EQ(control_.Command("conns"), "ok 1 2 3");
    close(second);
    // The viewer notices the close in its own time, so the log line must be awaited before "conns"
    // is asked. The next connection then gets 4: the freed number 2 is not handed out again.
    EXPECT_EQ(control_.WaitLog("eof 2"), "eof 2");
    EXPECT_EQ(control_.Command("conns"), "ok 1 3");
    int fourth = Open(4);
    EXPECT_EQ(control_.Command("conns"), "ok 1 3 4");
    for (int fd : {first, third, fourth})
        close(fd);
}

TEST_F(StandinTest, WaitAcceptAnswersOnceEnoughConnectionsCameWhileServingOthers)
{
    StartViewer();
    // Only sent, not awaited, because the answer cannot come before two connections exist. The
    // command's limit of 600000 ms lies far beyond the 120000 ms that ReadAnswer waits, so the
    // command's own time-out cannot be what ends the wait.
    ASSERT_TRUE(control_.SendCommand("wait-accept 2 600000"));
    ExtraControl other(control_.ControlPath());
    EXPECT_EQ(other.Command("ping"), "ok");
    int a = ConnectTo(socketPath_);
    // Shows that the first connection has been accepted and satisfies a wait for 1, while the wait
    // for 2 on the other client is still open.
    EXPECT_EQ(other.Command("wait-accept 1"), "ok");
    int b = ConnectTo(socketPath_);
    EXPECT_EQ(control_.ReadAnswer(), "ok");
    close(a);
    close(b);
}

TEST_F(StandinTest, WaitAcceptTimesOut)
{
    StartViewer();
    EXPECT_EQ(control_.Command("wait-accept 1 1"), "err timeout");
    EXPECT_EQ(control_.Command("ping"), "ok") << "the client's next command runs after the time-out";
}

// The message is the expected frame payload, header words included; the name becomes part of the
// test's name.
struct SendCase {
    const char* name;
    const char* command;
    Bytes message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SendCase. Without it, a parameter would be printed as a dump of its raw bytes.
void PrintTo(const SendCase& c, std::ostream* out) { *out << c.name; }

class SendTest : public ConnectedTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, WritesOneDataFrameWithThatMessage)
{
    ASSERT_EQ(control_.Command(GetParam().command), "ok");
    Frame f;
    ASSERT_TRUE(ReadFrame(fd_, f));
    EXPECT_EQ(f.kind, 1u);
    EXPECT_EQ(f.extra, 0u);
    EXPECT_EQ(Hex(f.payload), Hex(GetParam().message));
}

// The expected bytes show the part notation: "_" in a type stands for a space (PRC_ is sent as
// "PRC "), "s:" adds a final NUL, hex digits may be of either case, and u32 takes decimal, 0x and
// negative values, so -1 goes out as 0xffffffff. GoogleTest requires the generated names to be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Parts, SendTest,
    ::testing::Values(
        SendCase{"EmptyPart", "send 2 CCLS:", Message(1, PartBytes("CCLS", {}))},
        SendCase{"NoParts", "send 2", Message(0, {})},
        SendCase{"TextWithItsNul", "send 2 PRC_:s:status", Message(1, PartBytes("PRC ", B({'s', 't', 'a', 't', 'u', 's', 0})))},
        SendCase{"HexBytes", "send 2 RLTD:0102fF", Message(1, PartBytes("RLTD", B({1, 2, 0xff})))},
        SendCase{"Words", "send 2 READ:u32:7 RANG:u32:0,0x10,-1",
                 Message(2, PartBytes("READ", W(7)) + PartBytes("RANG", W(0) + W(16) + W(0xffffffff)))}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

struct ErrorCase {
    const char* command;
    const char* answer;
};

// The numeric cases sit just outside the accepted range: 4294967296 is one more than 32 bits hold,
// and -2147483649 is one below the smallest signed 32-bit value. "abc" and "0" fail as hex because
// an odd digit count leaves half a byte.
TEST_F(ConnectedTest, MalformedCommandsAreRefusedWithAReason)
{
    const ErrorCase cases[] = {
        {"", "err empty-command"},
        {"bogus 1", "err unknown-command bogus"},
        {"send", "err usage send <conn> <part>..."},
        {"send 9 CLSG:", "err no-conn 9"},
        {"send x CLSG:", "err no-conn x"},
        {"send 2 CLS:", "err bad-part CLS:"},
        {"send 2 CLSG", "err bad-part CLSG"},
        {"send 2 CLSG:abc", "err bad-part CLSG:abc"},
        {"send 2 CLSG:zz", "err bad-part CLSG:zz"},
        {"send 2 LEN_:u32:4294967296", "err bad-part LEN_:u32:4294967296"},
        {"send 2 LEN_:u32:1,", "err bad-part LEN_:u32:1,"},
        {"send 2 LEN_:u32:-2147483649", "err bad-part LEN_:u32:-2147483649"},
        {"request 2 x CLSG:", "err usage request <conn> <capacity> <part>..."},
        {"request 9 76 CLSG:", "err no-conn 9"},
        {"reply TOOLONG", "err usage reply <name> [<part>... | !none | !close]"},
        {"raw 2 0", "err bad-hex 0"},
        {"raw 2", "err usage raw <conn> <hex>"},
        {"pause 7", "err no-conn 7"},
        {"shut-read 7", "err no-conn 7"},
        {"close", "err usage close <conn>"},
        {"wait-accept x", "err usage wait-accept <n> [<timeout_ms>]"},
        {"ping now", "err usage ping"},
    };
    // The command is added to the message because some cases share an answer, such as "err no-conn
    // 7" for both pause and shut-read.
    for (const ErrorCase& c : cases)
        EXPECT_EQ(control_.Command(c.command), c.answer) << "command '" << c.command << "'";
    EXPECT_EQ(control_.Command("conns"), "ok 2") << "nothing was sent or closed";
}

TEST_F(ConnectedTest, RequestAnswersWithTheReplyWhileServingOtherTraffic)
{
    ASSERT_TRUE(control_.SendCommand("request 2 76 PSMG:u32:1 PSTR:6869"));
    Frame f;
    ASSERT_TRUE(ReadFrame(fd_, f));
    EXPECT_EQ(f.kind, 2u);
    EXPECT_EQ(f.extra, 76u);
    EXPECT_EQ(Hex(f.payload), Hex(Message(2, PartBytes("PSMG", W(1)) + PartBytes("PSTR", B({'h', 'i'})))));

    // A data frame arriving between request and reply must be logged as usual and not be taken for
    // the answer.
    SendAndExpect(fd_, FrameBytes(1, 0, Message(1, PartBytes("CNSR", {}))), "recv 2 data 0 CNSR:");
    ExtraControl other(control_.ControlPath());
    EXPECT_EQ(other.Command("ping"), "ok");
    // The first request is still unanswered, so a second one is refused instead of queued.
    EXPECT_EQ(other.Command("request 2 76 PSMG:u32:1"), "err busy");

    ASSERT_TRUE(WriteBytes(fd_, ReplyFrame(Message(1, PartBytes("PMRS", W(3)), 76), 76)));
    // The 32 counts the message, not the 76-byte buffer: 20 bytes for five header words, then 12
    // for the part's type, length and one data word.
    EXPECT_EQ(control_.ReadAnswer(), "ok 32 PMRS:03000000");
    EXPECT_EQ(control_.WaitLog("recv 2 reply .*"), "recv 2 reply 0 PMRS:03000000");
}

// Unlike SendCase, this holds a whole frame, so that a case can carry a malformed reply.
struct ReplyCase {
    const char* name;
    Bytes frame;
    const char* answer;
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class RequestReplyTest : public ConnectedTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RequestReplyTest, AnswerReportsTheReplyBuffer)
{
    ASSERT_TRUE(control_.SendCommand("request 2 76 GDVD:"));
    Frame f;
    ASSERT_TRUE(ReadFrame(fd_, f));
    ASSERT_TRUE(WriteBytes(fd_, GetParam().frame));
    EXPECT_EQ(control_.ReadAnswer(), GetParam().answer);
}

// SizeBeyondThePayload claims 200 bytes in a payload of 76 (five words and 56 zeros).
// PartBeyondTheSize claims 28 bytes, the 20-byte header plus the part's type and length, which
// leaves no room for the 40 data bytes it announces; parts are counted from 1 in that error.
INSTANTIATE_TEST_SUITE_P(
    Replies, RequestReplyTest,
    ::testing::Values(
        ReplyCase{"EmptyMessage", ReplyFrame(Message(0, {}, 76), 76), "ok 20"},
        ReplyCase{"EmptyFrame", FrameBytes(3, 0, {}), "ok 0"},
        ReplyCase{"SizeWordZero", FrameBytes(3, 0, Bytes(76, 0)), "ok 0"},
        ReplyCase{"ShorterThanTheBufferOffered", FrameBytes(3, 0, Message(1, PartBytes("DVDR", W(5)))),
                  "ok 32 DVDR:05000000"},
        ReplyCase{"SizeBeyondThePayload", FrameBytes(3, 0, W(0) + W(0) + W(0) + W(200) + W(76) + Bytes(56, 0)),
                  "err bad size-mismatch 200 76"},
        ReplyCase{"PartBeyondTheSize", ReplyFrame(W(0) + W(0) + W(1) + W(28) + W(76) + C("DVDR") + W(40), 76),
                  "err bad part-overflow 1"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(ConnectedTest, RequestEndsWithClosedWhenThePeerCloses)
{
    ASSERT_TRUE(control_.SendCommand("request 2 68 WCLS:"));
    Frame f;
    ASSERT_TRUE(ReadFrame(fd_, f));
    close(fd_);
    // The system may give the closed number to another descriptor, so fd_ must not keep it.
    fd_ = -1;
    EXPECT_EQ(control_.ReadAnswer(), "err closed");
}

TEST_F(ConnectedTest, RawWritesTheBytesAsGiven)
{
    ASSERT_EQ(control_.Command("raw 2 0102ff"), "ok");
    Bytes got;
    ASSERT_TRUE(ReadExactly(fd_, 3, got));
    EXPECT_EQ(Hex(got), "0102ff");
}

TEST_F(ConnectedTest, PausedConnectionIsNotReadUntilResumed)
{
    int third = Open(3);
    ASSERT_EQ(control_.Command("pause 2"), "ok");
    // Taken before the frame is written, so that the lines from this index on show everything
    // logged during the pause.
    size_t mark = control_.LogCount();
    ASSERT_TRUE(WriteBytes(fd_, FrameBytes(1, 0, Message(1, PartBytes("AAAA", {})))));
    // Written after the frame on 2: an unpaused viewer would log 2's frame first.
    SendAndExpect(third, FrameBytes(1, 0, Message(1, PartBytes("BBBB", {}))), "recv 3 data 0 BBBB:");
    std::vector<std::string> lines = control_.LogLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + long(mark), lines.end()),
              std::vector<std::string>{"recv 3 data 0 BBBB:"});
    ASSERT_EQ(control_.Command("resume 2"), "ok");
    EXPECT_EQ(control_.WaitLog("recv 2 .*", kWaitMs, {}, mark), "recv 2 data 0 AAAA:");
    close(third);
}

TEST_F(ConnectedTest, ShutReadDropsWhatWaitsAndKeepsWriting)
{
    // Pausing first keeps the frame unread in the socket. Otherwise the viewer could read it
    // before shut-read, and the dropped count would not equal the full frame size.
    ASSERT_EQ(control_.Command("pause 2"), "ok");
    const Bytes frame = FrameBytes(1, 0, Message(1, PartBytes("AAAA", Bytes(100, 'a'))));
    ASSERT_TRUE(WriteBytes(fd_, frame));
    ASSERT_EQ(control_.Command("shut-read 2"), "ok");
    EXPECT_EQ(control_.WaitLog("shut-read 2 .*"), "shut-read 2 dropped=" + std::to_string(frame.size()));
    // The plug-in's side can no longer write; the viewer's side still can.
    const uint8_t byte = 0;
    // Without MSG_NOSIGNAL the failed write would raise SIGPIPE, which by default ends the test
    // process, instead of returning EPIPE.
    EXPECT_EQ(send(fd_, &byte, 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    ASSERT_EQ(control_.Command("send 2 CLSG:"), "ok");
    Frame f;
    ASSERT_TRUE(ReadFrame(fd_, f));
    EXPECT_EQ(Hex(f.payload), Hex(Message(1, PartBytes("CLSG", {}))));
    EXPECT_EQ(control_.Command("conns"), "ok 2");
    // The plug-in's close is still seen.
    close(fd_);
    fd_ = -1;
    EXPECT_EQ(control_.WaitLog("eof 2"), "eof 2");
    EXPECT_EQ(control_.Command("conns"), "ok");
}

TEST_F(ConnectedTest, CloseCommandClosesTheConnection)
{
    EXPECT_EQ(control_.Command("close 2"), "ok");
    EXPECT_EQ(control_.WaitLog("closed 2"), "closed 2");
    EXPECT_TRUE(SeesEof(fd_));
    EXPECT_EQ(control_.Command("conns"), "ok");
    // The number stops being valid once the viewer closes its end, even though the test still
    // holds fd_.
    EXPECT_EQ(control_.Command("send 2 CLSG:"), "err no-conn 2");
}

}  // namespace
