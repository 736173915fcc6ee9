// Building and reading TavoComm messages; no peer needed.
#include "TavoComm.h"
#include "TestAlloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace {

// Checks how messages are laid out, grown, read and refused, using a context and a connection that
// exist just as plain structs. The context's allocator is the test one, which can refuse requests
// and lists the blocks still held, so each test has to free what it builds. A message is a 20-byte
// header followed by parts, each with 8 bytes of type and length and data padded to a multiple of
// 4. Most sizes expected below follow from that sum. The last test bypasses the builders and reads
// hand-made words, to show that the readers go by the size word and not by the part count.
class MessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testalloc::Reset();
        ctx_.alloc = testalloc::Alloc;
        ctx_.free = testalloc::Free;
        conn_.ctx = &ctx_;
    }
    void TearDown() override
    {
        testalloc::Reset();
        EXPECT_TRUE(testalloc::Live().empty()) << "blocks left unreleased";
    }

    // Reports a failure without stopping the test and then returns whatever pointer was set. The
    // caller owns the message and has to release it with TCFreeMessage.
    _t_TCMessage* Build(const std::vector<_t_TCPartDesc>& parts)
    {
        _t_TCMessage* msg = nullptr;
        EXPECT_EQ(0, TCNewMultiPartMessage(&msg, &conn_, parts.data(), static_cast<uint32_t>(parts.size())));
        return msg;
    }

    _t_TCContext ctx_{};
    _t_TCConnection conn_{};
};

// The descriptor just points to the data, which must stay valid until the message is built.
_t_TCPartDesc Part(const char* type, const void* data, uint32_t length)
{
    return _t_TCPartDesc{TCFourCC(type), 0, 0, data, length};
}

TEST_F(MessageTest, FourCharacterCodeIsTheBytesInReadingOrder)
{
    uint32_t code = TCFourCC("CLSG");
    // Compares memory, not a number, so the code must have its letters in order as the bytes go
    // over the socket.
    EXPECT_EQ(0, memcmp(&code, "CLSG", 4));
}

TEST_F(MessageTest, EmptyNamePartMakesA28ByteMessage)
{
    _t_TCMessage* msg = nullptr;
    ASSERT_EQ(0, TCNewMessage(&msg, &conn_, TCFourCC("CLSG"), 0, nullptr, 0));
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(28u, msg->size);
    EXPECT_EQ(1u, msg->partCount);
    EXPECT_EQ(0u, msg->capacity);
    EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ctx_)), msg->ctx);
    EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&conn_)), msg->conn);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
    // The part starts right behind the five header words: its type at offset 20 and its length at
    // 24. The length was preset to 99, so the 0 really comes from the message.
    EXPECT_EQ(0, memcmp(bytes + 20, "CLSG", 4));
    uint32_t length = 99;
    memcpy(&length, bytes + 24, 4);
    EXPECT_EQ(0u, length);
    TCFreeMessage(msg);
}

TEST_F(MessageTest, FiveBytePartTakesSixteenBytes)
{
    _t_TCMessage* msg = Build({Part("AAAA", "12345", 5), Part("BBBB", "xyz", 3)});
    ASSERT_NE(nullptr, msg);
    // Five bytes are padded to 8 and three to 4, so the parts take 8 + 8 = 16 and 8 + 4 = 12
    // bytes, 48 with the header.
    EXPECT_EQ(20u + 16u + 12u, msg->size);
    EXPECT_EQ(2u, TCCountMsgParts(msg));
    void* first = nullptr;
    void* second = nullptr;
    uint32_t type = 0, length = 0;
    ASSERT_EQ(1, TCExtractPart(1, msg, &type, &first, &length));
    EXPECT_EQ(TCFourCC("AAAA"), type);
    EXPECT_EQ(5u, length);
    EXPECT_EQ(0, memcmp(first, "12345", 5));
    ASSERT_EQ(1, TCExtractPart(2, msg, &type, &second, &length));
    EXPECT_EQ(TCFourCC("BBBB"), type);
    EXPECT_EQ(3u, length);
    // From one part's data to the next lie 8 padded bytes and the 8-byte header of the second
    // part. The stored length stays 5, without the padding.
    EXPECT_EQ(16, static_cast<uint8_t*>(second) - static_cast<uint8_t*>(first));
    EXPECT_EQ(0, memcmp(second, "xyz", 3));
    TCFreeMessage(msg);
}

TEST_F(MessageTest, ExtractPartOutsideTheCountGivesNothing)
{
    _t_TCMessage* msg = Build({Part("NAME", "ab", 2)});
    // Part numbers start at 1. The largest value is included because adding one to it would wrap
    // to 0.
    for (uint32_t index : {0u, 2u, 0xFFFFFFFFu}) {
        uint32_t length = 77;
        void* data = nullptr;
        EXPECT_EQ(0, TCExtractPart(index, msg, nullptr, &data, &length)) << index;
        // The length is cleared on failure, so a caller that looks only at it does not use an old
        // value.
        EXPECT_EQ(0u, length) << index;
    }
    uint32_t type = 0, length = 0;
    EXPECT_EQ(1, TCExtractPart(1, msg, &type, nullptr, &length));
    EXPECT_EQ(TCFourCC("NAME"), type);
    EXPECT_EQ(2u, length);
    TCFreeMessage(msg);
}

TEST_F(MessageTest, ExtractTypeFindsTheFirstOfTwo)
{
    uint32_t one = 1, two = 2;
    _t_TCMessage* msg = Build({Part("NAME", nullptr, 0), Part("VALU", &one, 4), Part("VALU", &two, 4)});
    void* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(1, TCExtractType(TCFourCC("VALU"), msg, &data, &length));
    EXPECT_EQ(4u, length);
    EXPECT_EQ(0, memcmp(data, &one, 4));
    // Preset to a wrong value to show that a type that is not found also clears the length.
    length = 5;
    EXPECT_EQ(0, TCExtractType(TCFourCC("NONE"), msg, &data, &length));
    EXPECT_EQ(0u, length);
    TCFreeMessage(msg);
}

TEST_F(MessageTest, CopyTypeNeedsTheExactSize)
{
    uint16_t shortValue = 0x1234;
    uint32_t word = 0xCAFEF00D;
    _t_TCMessage* msg = Build({Part("SHRT", &shortValue, 2), Part("WORD", &word, 4)});
    struct Case {
        const char* type;
        uint16_t expected;
    } cases[] = {{"SHRT", 0}, {"WORD", 1}, {"NONE", 0}};
    for (const Case& c : cases) {
        // The pattern makes it visible that the buffer is set to zero on failure, both for a
        // missing type and for a part of 2 bytes where 4 are asked for.
        uint32_t buffer = 0xAAAAAAAA;
        EXPECT_EQ(c.expected, __TCCopyType(TCFourCC(c.type), msg, &buffer, 4)) << c.type;
        EXPECT_EQ(c.expected ? word : 0u, buffer) << c.type;
    }
    TCFreeMessage(msg);
}

// No byte of a message is left as the allocator handed it out (the ctx and
// conn words hold pointer bits and are not looked at).
TEST_F(MessageTest, PaddingAndPartsWithoutDataAreZeros)
{
    auto expectWritten = [](const _t_TCMessage* msg) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
        // Depends on the allocator filling new blocks with kFreshByte: a padding byte that nobody
        // wrote would still show that value.
        for (uint32_t i = 8; i < msg->size; ++i)
            ASSERT_NE(testalloc::kFreshByte, bytes[i]) << "byte " << i << " of " << msg->size;
    };
    _t_TCMessage* msg = Build({Part("ODD1", "12345", 5), Part("ODD2", "x", 1), Part("ODD3", "abc", 3)});
    ASSERT_NE(nullptr, msg);
    expectWritten(msg);
    TCFreeMessage(msg);

    // A length without data reserves zeros: 6 is padded to 8, so they lie at offsets 28 to 35 and
    // the message has 36 bytes.
    ASSERT_EQ(0, TCNewMessage(&msg, &conn_, TCFourCC("NODA"), 0, nullptr, 6));
    expectWritten(msg);
    ASSERT_EQ(0, _TCAppendMessage(&msg, TCFourCC("MORE"), 0, "ab", 2));
    ASSERT_EQ(0, _TCAppendMessage(&msg, TCFourCC("NONE"), 0, nullptr, 7));
    expectWritten(msg);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
    // Read after two appends, so the zeros must also have survived the moves to larger blocks.
    EXPECT_EQ(std::vector<uint8_t>(8, 0), std::vector<uint8_t>(bytes + 28, bytes + 36));
    TCFreeMessage(msg);
}

TEST_F(MessageTest, AppendingToABuiltMessageMovesIt)
{
    _t_TCMessage* msg = nullptr;
    ASSERT_EQ(0, TCNewMessage(&msg, &conn_, TCFourCC("NAME"), 0, "n", 1));
    _t_TCMessage* before = msg;
    std::set<void*> liveBefore = testalloc::Live();
    ASSERT_EQ(0, _TCAppendMessage(&msg, TCFourCC("DATA"), 0, "hello", 5));
    // A message with capacity 0 grows by moving to a new block, so pointers into the old one,
    // including extracted data, are no longer valid after an append.
    EXPECT_NE(before, msg);
    EXPECT_EQ(liveBefore.size(), testalloc::Live().size());  // one block for another
    EXPECT_EQ(2u, msg->partCount);
    EXPECT_EQ(20u + 12u + 16u, msg->size);
    void* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(1, TCExtractType(TCFourCC("DATA"), msg, &data, &length));
    EXPECT_EQ(0, memcmp(data, "hello", 5));
    ASSERT_EQ(1, TCExtractType(TCFourCC("NAME"), msg, &data, &length));
    EXPECT_EQ(0, memcmp(data, "n", 1));
    TCFreeMessage(msg);
}

TEST_F(MessageTest, AppendingToAFixedCapacityFillsInPlaceThenRefuses)
{
    // A fixed buffer of 40 bytes, as a reply handed to a request handler.
    alignas(4) uint8_t buffer[40];
    // A capacity other than 0 marks a fixed buffer. It starts as a bare header of 20 bytes, which
    // leaves 20 of the 40 for parts.
    _t_TCMessage* reply = reinterpret_cast<_t_TCMessage*>(buffer);
    *reply = _t_TCMessage{0, 0, 0, 20, sizeof buffer};
    _t_TCMessage* same = reply;
    uint32_t word = 7;
    ASSERT_EQ(0, _TCAppendMessage(&reply, TCFourCC("WORD"), 0, &word, 4));
    EXPECT_EQ(same, reply);
    EXPECT_EQ(32u, reply->size);
    uint8_t snapshot[40];
    memcpy(snapshot, buffer, sizeof buffer);
    EXPECT_EQ(2, _TCAppendMessage(&reply, TCFourCC("MORE"), 0, &word, 4));  // 32 + 12 > 40
    // A refused append must not touch anything, not even the unused bytes behind the message.
    EXPECT_EQ(0, memcmp(snapshot, buffer, sizeof buffer));
    EXPECT_EQ(0, _TCAppendMessage(&reply, TCFourCC("NONE"), 0, nullptr, 0));  // exactly 40
    EXPECT_EQ(40u, reply->size);
    EXPECT_EQ(2u, reply->partCount);
}

TEST_F(MessageTest, OutOfMemoryLeavesNothingBehind)
{
    // An invalid pointer as the start value shows that the function itself sets the result to null
    // when it fails.
    _t_TCMessage* msg = reinterpret_cast<_t_TCMessage*>(1);
    testalloc::gGrantsLeft = 0;
    EXPECT_EQ(2, TCNewMessage(&msg, &conn_, TCFourCC("NAME"), 0, nullptr, 0));
    EXPECT_EQ(nullptr, msg);
    _t_TCPartDesc part = Part("NAME", nullptr, 0);
    msg = reinterpret_cast<_t_TCMessage*>(1);
    EXPECT_EQ(2, TCNewMultiPartMessage(&msg, &conn_, &part, 1));
    EXPECT_EQ(nullptr, msg);

    // One grant is enough to build the message, and the append then fails for want of a second
    // block. The caller keeps the old message unchanged: one part, 20 + 8 + 4 = 32 bytes.
    testalloc::gGrantsLeft = 1;
    ASSERT_EQ(0, TCNewMessage(&msg, &conn_, TCFourCC("NAME"), 0, "abc", 3));
    _t_TCMessage* before = msg;
    EXPECT_EQ(2, _TCAppendMessage(&msg, TCFourCC("DATA"), 0, "x", 1));
    EXPECT_EQ(before, msg);
    EXPECT_EQ(1u, msg->partCount);
    EXPECT_EQ(32u, msg->size);
    TCFreeMessage(msg);
}

TEST_F(MessageTest, MissingArguments)
{
    _t_TCMessage* msg = nullptr;
    _t_TCPartDesc part = Part("NAME", nullptr, 0);
    EXPECT_EQ(1, TCNewMessage(&msg, nullptr, TCFourCC("NAME"), 0, nullptr, 0));
    EXPECT_EQ(1, TCNewMultiPartMessage(&msg, nullptr, &part, 1));
    EXPECT_EQ(1, TCNewMultiPartMessage(&msg, &conn_, nullptr, 1));
    EXPECT_EQ(1, TCNewMultiPartMessage(&msg, &conn_, &part, 0));
    EXPECT_EQ(3, _TCAppendMessage(nullptr, TCFourCC("NAME"), 0, nullptr, 0));
    // Here the pointer to the message is given but the message itself is null, which counts as a
    // missing argument as well.
    EXPECT_EQ(3, _TCAppendMessage(&msg, TCFourCC("NAME"), 0, nullptr, 0));
    EXPECT_EQ(0u, TCCountMsgParts(nullptr));
    uint32_t length = 3;
    EXPECT_EQ(0, TCExtractPart(1, nullptr, nullptr, nullptr, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(-1, TCSend(nullptr, 0));
    EXPECT_EQ(-1, TCSendRecv(nullptr, 4));
    EXPECT_EQ(-1, TCSendRecv(&msg, 4));
    TCFreeMessage(nullptr);
}

TEST_F(MessageTest, SendWithoutATransportKeepsTheMessage)
{
    // The connection has no transport connection: nothing can be sent.
    for (bool request : {false, true}) {
        _t_TCMessage* msg = nullptr;
        ASSERT_EQ(0, TCNewMessage(&msg, &conn_, TCFourCC("NAME"), 0, nullptr, 0));
        _t_TCMessage* kept = msg;
        // A failed send does not consume the message: the pointer stays the same, the block stays
        // allocated, and the caller still has to free it.
        EXPECT_EQ(-1, request ? TCSendRecv(&msg, 4) : TCSend(msg, 0));
        EXPECT_EQ(kept, msg);
        EXPECT_EQ(1u, testalloc::Live().size());
        TCFreeMessage(msg);
    }
}

// A received message: exactly `size` bytes, no bookkeeping in front.
struct RawMessage {
    std::vector<uint32_t> words;
    std::unique_ptr<uint8_t[]> bytes;
    _t_TCMessage* Make()
    {
        // The array owns the bytes, so the returned message lives only as long as this object and
        // must not go to TCFreeMessage, which expects a block from the context's allocator.
        bytes.reset(new uint8_t[words.size() * 4]);
        memcpy(bytes.get(), words.data(), words.size() * 4);
        return reinterpret_cast<_t_TCMessage*>(bytes.get());
    }
};

TEST_F(MessageTest, ReadsStopAtTheMessageSize)
{
    const uint32_t name = TCFourCC("NAME");
    // In the huge-length case 0xFFFFFFF8 + 8 wraps to 0 in 32 bits, so a reader adding them would
    // believe that the part fits. In the last case 20 + 8 + 1 = 29 is accepted although padding
    // would end at 32: data has to fit, padding need not.
    struct Case {
        const char* what;
        std::vector<uint32_t> words;  // whole message, its size word matches
        uint32_t lastFound;           // highest part number that is found
    } cases[] = {
        {"count beyond the bytes", {0, 0, 3, 28, 0, name, 0}, 1},
        {"data beyond the size", {0, 0, 2, 36, 0, name, 0, name, 9, 0}, 1},
        {"header cut by the size", {0, 0, 2, 32, 0, name, 0, name}, 1},
        {"size below the header", {0, 0, 1, 12, 0}, 0},
        {"huge length wraps no offset", {0, 0, 2, 36, 0, name, 0xFFFFFFF8u, name, 0}, 0},
        {"last part without padding", {0, 0, 1, 29, 0, name, 1, 0x41}, 1},
    };
    for (Case& c : cases) {
        RawMessage raw{c.words, nullptr};
        uint32_t declared = raw.words[3];
        // Makes the buffer cover the declared size, rounded up to whole words: 29 bytes need (29 +
        // 3) / 4 = 8 words. Extra words in a case are kept.
        raw.words.resize((declared + 3) / 4 > raw.words.size() ? (declared + 3) / 4 : raw.words.size());
        _t_TCMessage* msg = raw.Make();
        for (uint32_t index = 1; index <= 3; ++index) {
            uint32_t length = 1234;
            void* data = nullptr;
            uint16_t found = TCExtractPart(index, msg, nullptr, &data, &length);
            // Parts are found by walking from the first, so a part that does not fit also hides
            // those behind it; with the huge length in part 1 nothing is found.
            EXPECT_EQ(index <= c.lastFound ? 1 : 0, found) << c.what << " part " << index;
            if (found) {
                // Data that is handed out must end within the declared size, even where the buffer
                // goes on for a few bytes.
                EXPECT_LE(static_cast<uint8_t*>(data) + length, raw.bytes.get() + declared) << c.what;
            }
        }
    }
}

}  // namespace
