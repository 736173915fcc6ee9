// Frames and messages from the plug-in's side: what the log records and how
// requests are answered.
#include "Fixture.h"

namespace {

// Frame kinds are bare numbers in these tests: 1 is logged as data, 2 as sendrecv and 4 as sync,
// while 3 answers a 2 and 5 answers a 4. The 2 after recv, bad and closed in the log lines is the
// connection; in recv lines the frame's extra word follows the kind.
class WireTest : public ConnectedTest {
protected:
    // A one-way CLSG, the simplest well-formed frame.
    static Bytes Clsg() { return FrameBytes(1, 0, Message(1, PartBytes("CLSG", {}))); }
};

struct LogCase {
    const char* name;
    Bytes payload;
    // A pattern, not plain text: a literal question mark has to be escaped, as in the
    // UnprintableTypeBytes case.
    std::string logLine;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// LogCase; without it a case is printed as the raw bytes of the struct.
void PrintTo(const LogCase& c, std::ostream* out) { *out << c.name; }

class RecvLogTest : public WireTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(RecvLogTest, RecordsTheMessageWithItsPartsInHex)
{
    SendAndExpect(fd_, FrameBytes(1, 0, GetParam().payload), GetParam().logLine);
}

const std::string kZeros68(136, '0');

// Parts are padded to a multiple of four, but the log shows the stated length: PDAT has 10 bytes,
// takes 12 in the message and prints 20 digits. Words print in wire order, so 0x00010002 shows as
// 02000100.
INSTANTIATE_TEST_SUITE_P(
    Messages, RecvLogTest,
    ::testing::Values(
        LogCase{"EmptyPart", Message(1, PartBytes("CLSG", {})), "recv 2 data 0 CLSG:"},
        LogCase{"NoParts", Message(0, {}), "recv 2 data 0"},
        LogCase{"SpacesInTypesShowAsUnderscores",
                Message(1, PartBytes("NEW ", W(0x00010002) + Bytes(68, 0))),
                "recv 2 data 0 NEW_:02000100" + kZeros68},
        LogCase{"PaddedPartsKeepTheirLength",
                Message(4, PartBytes("PUSH", W(7)) + PartBytes("PDAT", B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) +
                               PartBytes("POFS", W(0)) + PartBytes("LEN ", W(0xffffffff))),
                "recv 2 data 0 PUSH:07000000 PDAT:0102030405060708090a POFS:00000000 LEN_:ffffffff"},
        LogCase{"UnprintableTypeBytes", Message(1, PartBytes("A\001\377B", B({0}))), "recv 2 data 0 A\\?\\?B:00"}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

TEST_F(WireTest, FrameWrittenByteByByteIsLoggedOnceWhenComplete)
{
    size_t mark = control_.LogCount();
    ASSERT_TRUE(WriteBytes(fd_, Clsg(), true));
    // The empty message acts as a fence. Frames are handled in order, so once its line is there, a
    // second line for the CLSG would be there too and the exact comparison would fail.
    SendAndExpect(fd_, FrameBytes(1, 0, Message(0, {})), "recv 2 data 0");
    std::vector<std::string> lines = control_.LogLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + long(mark), lines.end()),
              (std::vector<std::string>{"recv 2 data 0 CLSG:", "recv 2 data 0"}));
}

TEST_F(WireTest, TwoFramesInOneWriteAreLoggedInOrder)
{
    size_t mark = control_.LogCount();
    Bytes first = FrameBytes(1, 0, Message(1, PartBytes("AAAA", {})));
    Bytes second = FrameBytes(1, 0, Message(1, PartBytes("BBBB", {})));
    ASSERT_TRUE(WriteBytes(fd_, first + second));
    control_.WaitLog("recv 2 data 0 BBBB:", kWaitMs, {}, mark);
    std::vector<std::string> lines = control_.LogLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + long(mark), lines.end()),
              (std::vector<std::string>{"recv 2 data 0 AAAA:", "recv 2 data 0 BBBB:"}));
}

struct BadCase {
    const char* name;
    Bytes payload;
    const char* reason;
};

void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class BadMessageTest : public WireTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadMessageTest, IsLoggedAsBadAndTheConnectionGoesOn)
{
    SendAndExpect(fd_, FrameBytes(1, 0, GetParam().payload), std::string("bad 2 data ") + GetParam().reason);
    // The frame length alone sets where the next frame starts, so a broken message inside it must
    // not put the reader out of step.
    SendAndExpect(fd_, Clsg(), "recv 2 data 0 CLSG:");
}

// The numbers follow from a 20-byte header and 8 bytes before each part's data. One empty CLSG
// makes 28 bytes, so a stated 32 is a mismatch. The wrapping case has length 0xfffffffc: plus 8 it
// is 4 in 32-bit arithmetic, which would seem to fit. PaddingCutOff has its 3 data bytes but lacks
// the fourth that rounds them up.
INSTANTIATE_TEST_SUITE_P(
    Malformed, BadMessageTest,
    ::testing::Values(
        BadCase{"ShorterThanItsHeader", W(0) + W(0) + W(0), "short-message 12"},
        BadCase{"SizeBeyondThePayload", W(0) + W(0) + W(1) + W(32) + W(0) + PartBytes("CLSG", {}),
                "size-mismatch 32 28"},
        BadCase{"SizeShortOfThePayload", W(0) + W(0) + W(0) + W(20) + W(0) + W(0), "size-mismatch 20 24"},
        BadCase{"MorePartsThanBytes", Message(2, PartBytes("CLSG", {})), "part-overflow 2"},
        BadCase{"PartLongerThanTheMessage", Message(1, C("PDAT") + W(100) + W(0)), "part-overflow 1"},
        BadCase{"PartLengthThatWouldWrap", Message(1, C("PDAT") + W(0xfffffffc) + W(0)), "part-overflow 1"},
        BadCase{"PaddingCutOff", Message(1, C("PDAT") + W(3) + B({1, 2, 3})), "part-overflow 1"},
        BadCase{"BytesAfterTheLastPart", Message(0, W(0) + W(0)), "trailing-bytes 8"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST_F(WireTest, FrameLongerThanAnyRealOneClosesTheConnection)
{
    // Only the 12-byte header is sent. The length has to be refused from the header, since a
    // reader that waited for 4294967295 bytes of payload would not get to report it.
    ASSERT_TRUE(WriteBytes(fd_, W(1) + W(0xffffffff) + W(0)));
    EXPECT_EQ(control_.WaitLog("bad 2 .*"), "bad 2 frame-too-large 4294967295");
    EXPECT_EQ(control_.WaitLog("closed 2"), "closed 2");
    EXPECT_TRUE(SeesEof(fd_));
    // A bare ok lists no ids: the viewer has dropped the connection, not just shut its socket.
    EXPECT_EQ(control_.Command("conns"), "ok");
}

TEST_F(WireTest, UnknownKindIsLoggedAndSkipped)
{
    SendAndExpect(fd_, FrameBytes(9, 7, W(0x12345678)), "recv 2 other:9 7");
    SendAndExpect(fd_, Clsg(), "recv 2 data 0 CLSG:");
}

TEST_F(WireTest, SyncGetsASyncReply)
{
    SendAndExpect(fd_, FrameBytes(4, 0, {}), "recv 2 sync 0");
    Frame f;
    ASSERT_TRUE(ReadFrame(fd_, f));
    EXPECT_EQ(f.kind, 5u);
    EXPECT_EQ(f.length, 0u);
    EXPECT_EQ(f.extra, 0u);
}

// The empty answer: header {0, 0, partCount 0, size 20, capacity}, zero-padded.
Bytes EmptyReply(uint32_t capacity)
{
    // The capacity must be at least 20, because the subtraction is unsigned and would wrap below
    // that. For 76 it gives 20 header bytes and 56 zeros.
    return W(0) + W(0) + W(0) + W(20) + W(capacity) + Bytes(capacity - 20, 0);
}

TEST_F(WireTest, RequestGetsTheEmptyMessagePaddedToTheCapacity)
{
    Bytes cmd = Message(2, PartBytes("CMD ", B({'x', 0})) + PartBytes("CMDL", W(0)));
    SendAndExpect(fd_, FrameBytes(2, 76, cmd), "recv 2 sendrecv 76 CMD_:7800 CMDL:00000000");
    Frame f;
    ASSERT_TRUE(ReadFrame(fd_, f));
    EXPECT_EQ(f.kind, 3u);
    EXPECT_EQ(f.extra, 0u);
    EXPECT_EQ(Hex(f.payload), Hex(EmptyReply(76)));
}

struct CapacityCase {
    const char* name;
    uint32_t capacity;
    uint32_t replyLength;  // 0: an empty Reply
    const char* badLine;   // nullptr: none
};

void PrintTo(const CapacityCase& c, std::ostream* out) { *out << c.name; }

class CapacityTest : public WireTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(CapacityTest, ReplyFillsTheOfferedCapacityOrIsEmpty)
{
    const CapacityCase& c = GetParam();
    size_t mark = control_.LogCount();
    ASSERT_TRUE(WriteBytes(fd_, FrameBytes(2, c.capacity, Message(1, PartBytes("WCLS", {})))));
    Frame f;
    // A reply frame comes back even when the capacity is refused; the refusal shows as length 0,
    // not as silence.
    ASSERT_TRUE(ReadFrame(fd_, f));
    EXPECT_EQ(f.kind, 3u);
    ASSERT_EQ(f.length, c.replyLength);
    if (c.replyLength) {
        EXPECT_EQ(Hex(f.payload), Hex(EmptyReply(c.capacity)));
    }
    if (c.badLine) {
        EXPECT_EQ(control_.WaitLog("bad 2 .*", kWaitMs, {}, mark), c.badLine);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, CapacityTest,
    ::testing::Values(CapacityCase{"AllowanceZero", 68, 68, nullptr},
                      CapacityCase{"ExactlyTheHeader", 20, 20, nullptr},
                      CapacityCase{"BelowTheHeader", 19, 0, "bad 2 sendrecv capacity-too-small 19"},
                      CapacityCase{"Zero", 0, 0, "bad 2 sendrecv capacity-too-small 0"},
                      CapacityCase{"Huge", 0x80000000u, 0, "bad 2 sendrecv capacity-too-large 2147483648"}),
    [](const ::testing::TestParamInfo<CapacityCase>& info) { return std::string(info.param.name); });

TEST_F(WireTest, MalformedRequestStillGetsTheEmptyAnswer)
{
    // Eight bytes are too few for a message header, but the capacity of 76 travels in the frame
    // header, so the answer can still be sized.
    SendAndExpect(fd_, FrameBytes(2, 76, W(1) + W(2)), "bad 2 sendrecv short-message 8");
    Frame f;
    ASSERT_TRUE(ReadFrame(fd_, f));
    EXPECT_EQ(Hex(f.payload), Hex(EmptyReply(76)));
}

TEST_F(WireTest, ScriptedReplyAnswersRequestsOfThatNameOnly)
{
    ASSERT_EQ(control_.Command("reply PSMG PMRS:u32:0"), "ok");
    Frame f;
    ASSERT_TRUE(WriteBytes(fd_, FrameBytes(2, 76, Message(1, PartBytes("PSMG", W(0))))));
    ASSERT_TRUE(ReadFrame(fd_, f));
    // One part: 20 header bytes, 8 for type and length and 4 of data give the size 32; 44 zeros
    // then fill the payload up to 76.
    Bytes answer = W(0) + W(0) + W(1) + W(32) + W(76) + C("PMRS") + W(4) + W(0);
    EXPECT_EQ(Hex(f.payload), Hex(answer + Bytes(76 - answer.size(), 0)));

    ASSERT_TRUE(WriteBytes(fd_, FrameBytes(2, 76, Message(1, PartBytes("PSER", W(0))))));
    ASSERT_TRUE(ReadFrame(fd_, f));
    EXPECT_EQ(Hex(f.payload), Hex(EmptyReply(76)));

    // A name with no parts removes the rule, so PSMG falls back to the empty answer.
    ASSERT_EQ(control_.Command("reply PSMG"), "ok");
    ASSERT_TRUE(WriteBytes(fd_, FrameBytes(2, 76, Message(1, PartBytes("PSMG", W(0))))));
    ASSERT_TRUE(ReadFrame(fd_, f));
    EXPECT_EQ(Hex(f.payload), Hex(EmptyReply(76)));
}

TEST_F(WireTest, ScriptedReplyTooLargeForTheCapacityGivesAnEmptyReply)
{
    // 152 hex digits are 76 bytes of data; with 8 for the part and 20 for the header the message
    // needs 104, more than the 68 offered.
    ASSERT_EQ(control_.Command("reply GDVD DVDR:" + std::string(152, '1')), "ok");
    ASSERT_TRUE(WriteBytes(fd_, FrameBytes(2, 68, Message(1, PartBytes("GDVD", {})))));
    Frame f;
    ASSERT_TRUE(ReadFrame(fd_, f));
    EXPECT_EQ(f.kind, 3u);
    EXPECT_EQ(f.length, 0u);
    EXPECT_EQ(control_.WaitLog("bad 2 .*"), "bad 2 sendrecv reply-too-large 104 68");
}

TEST_F(WireTest, ReplyNoneSendsNothing)
{
    ASSERT_EQ(control_.Command("reply WCLS !none"), "ok");
    // Silence can't be read from a socket without waiting for a timeout, so a Sync goes out behind
    // the request to bring something back.
    ASSERT_TRUE(WriteBytes(fd_, FrameBytes(2, 68, Message(1, PartBytes("WCLS", {}))) + FrameBytes(4, 0, {})));
    Frame f;
    ASSERT_TRUE(ReadFrame(fd_, f));
    EXPECT_EQ(f.kind, 5u) << "the first frame back answers the Sync, not the request";
}

TEST_F(WireTest, ReplyCloseClosesTheConnectionInstead)
{
    ASSERT_EQ(control_.Command("reply WCLS !close"), "ok");
    ASSERT_TRUE(WriteBytes(fd_, FrameBytes(2, 68, Message(1, PartBytes("WCLS", {})))));
    EXPECT_TRUE(SeesEof(fd_));
    EXPECT_EQ(control_.WaitLog("closed 2"), "closed 2");
}

}  // namespace
