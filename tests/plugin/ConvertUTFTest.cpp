/*
 * Checks the conversions between UTF-8 and UTF-16 and the single-character readers and writers
 * beneath them. Two helpers run whole conversions with room to spare and check the terminator, so
 * the case tables need only list input and expected output. Malformed input is dropped without
 * failing the conversion, while a target that is too small makes it fail. The remaining tests pin
 * down exact room, return codes and how much input a read consumes.
 */
#include "ConvertUTF.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Units = std::vector<unsigned short>;
using Bytes = std::vector<unsigned char>;

// Converts with ample room; fails the test if the conversion fails.
Units toUtf16(const Bytes& in, size_t roomUnits = 64)
{
    // The filler and the impossible length make outputs that were never written stand out. The
    // zero found at out[length] must therefore come from the conversion.
    Units out(roomUnits, 0xAAAA);
    const unsigned char* src = in.data();
    unsigned short* dst = out.data();
    unsigned length = 999;
    EXPECT_EQ(ConvertUTF8toUTF16(&src, in.data() + in.size(), &dst, out.data() + out.size(), &length), 1);
    EXPECT_EQ(src, in.data());  // start pointers are not moved
    EXPECT_EQ(out[length], 0);
    out.resize(length);
    return out;
}

Bytes toUtf8(const Units& in, size_t roomBytes = 64)
{
    Bytes out(roomBytes, 0xAA);
    const unsigned short* src = in.data();
    unsigned char* dst = out.data();
    unsigned length = 999;
    EXPECT_EQ(ConvertUTF16toUTF8(&src, in.data() + in.size(), &dst, out.data() + out.size(), &length), 1);
    EXPECT_EQ(out[length], 0);
    out.resize(length);
    return out;
}

struct Utf8Case {
    const char* name;
    Bytes input;
    Units expected;
};

TEST(ConvertUTF8toUTF16, ValidAndInvalidInput)
{
    // For the pair, U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give 0xD83D and its
    // lower ten 0x200 give 0xDE00. In the truncated case only 0xE2 is lost: the byte that breaks a
    // sequence is read again as the start of the next character.
    const Utf8Case cases[] = {
        {"ascii and two-byte", {'A', 0xC3, 0xA9}, {0x0041, 0x00E9}},
        {"three-byte", {0xE2, 0x82, 0xAC}, {0x20AC}},
        {"four-byte to surrogate pair", {0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}},
        {"overlong dropped", {'a', 0xC0, 0x80, 'b'}, {'a', 'b'}},
        {"encoded surrogate dropped", {0xED, 0xA0, 0x80}, {}},
        {"above U+10FFFF dropped", {0xF4, 0x90, 0x80, 0x80}, {}},
        {"truncated lead resynchronises", {0xE2, 0x41}, {'A'}},
        {"lone continuation dropped", {'x', 0x80, 'y'}, {'x', 'y'}},
        {"invalid lead bytes", {0xF8, 0xFF, 'z'}, {'z'}},
        {"sequence cut at end", {'q', 0xF0, 0x9F}, {'q'}},
        {"embedded NUL kept", {'a', 0x00, 'b'}, {'a', 0, 'b'}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toUtf16(c.input), c.expected) << c.name;
}

struct Utf16Case {
    const char* name;
    Units input;
    Bytes expected;
};

TEST(ConvertUTF16toUTF8, ValidAndInvalidInput)
{
    // A surrogate without its partner is dropped alone, so the letter after 0xD800 is kept. Zero
    // units are ordinary data, since the end pointer and not a NUL ends the input.
    const Utf16Case cases[] = {
        {"ascii and latin", {0x41, 0xE9}, {'A', 0xC3, 0xA9}},
        {"surrogate pair to four bytes", {0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}},
        {"high surrogate then letter", {0xD800, 0x0041}, {'A'}},
        {"lone low surrogate", {0xDC00}, {}},
        {"high surrogate at end", {'a', 0xDBFF}, {'a'}},
        {"embedded zero unit kept", {'a', 0, 'b'}, {'a', 0, 'b'}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toUtf8(c.input), c.expected) << c.name;
}

TEST(ConvertUTF, RoundTripOutsideBasicPlane)
{
    // Here 0x10348 less 0x10000 is 0x348, so the upper ten bits are zero and the high surrogate is
    // the lowest there is, 0xD800.
    Bytes four = {0xF0, 0x90, 0x8D, 0x88};  // U+10348
    Units pair = toUtf16(four);
    ASSERT_EQ(pair, (Units{0xD800, 0xDF48}));
    EXPECT_EQ(toUtf8(pair), four);
}

TEST(ConvertUTF, TargetWithoutRoomForTerminatorFails)
{
    Bytes in = {'a', 'b'};
    // Two letters need three units with the terminator. Room for the text alone is a failure, not
    // an unterminated result.
    Units out(2);
    const unsigned char* src = in.data();
    unsigned short* dst = out.data();
    unsigned length = 0;
    EXPECT_EQ(ConvertUTF8toUTF16(&src, in.data() + 2, &dst, out.data() + 2, &length), 0);
    Units out1(1);
    dst = out1.data();
    EXPECT_EQ(ConvertUTF8toUTF16(&src, in.data() + 2, &dst, out1.data() + 1, &length), 0);

    Units wide = {'a', 'b'};
    Bytes narrow(2);
    const unsigned short* wsrc = wide.data();
    unsigned char* ndst = narrow.data();
    EXPECT_EQ(ConvertUTF16toUTF8(&wsrc, wide.data() + 2, &ndst, narrow.data() + 2, &length), 0);
    // Exactly enough: two bytes and the terminator, which the reported length leaves out.
    Bytes exact(3);
    ndst = exact.data();
    EXPECT_EQ(ConvertUTF16toUTF8(&wsrc, wide.data() + 2, &ndst, exact.data() + 3, &length), 1);
    EXPECT_EQ(length, 2u);
}

TEST(ConvertUTF, PairDoesNotFitInOneUnitOfRoom)
{
    Bytes in = {0xF0, 0x9F, 0x98, 0x80};
    Units out(2);  // room for one unit and terminator only
    const unsigned char* src = in.data();
    unsigned short* dst = out.data();
    unsigned length = 0;
    EXPECT_EQ(ConvertUTF8toUTF16(&src, in.data() + in.size(), &dst, out.data() + 1, &length), 0);
}

TEST(WriteUniChar, LengthsRoomAndLimits)
{
    unsigned char b[4] = {9, 9, 9, 9};
    // With a null target nothing is written and the length needed is returned. Otherwise 0 means a
    // value beyond U+10FFFF and -1 means too little room.
    EXPECT_EQ(WriteUniCharToUTF8(0x10FFFF, nullptr, 0), 4);
    EXPECT_EQ(WriteUniCharToUTF8(0x110000, b, 4), 0);
    EXPECT_EQ(WriteUniCharToUTF8(0x20AC, b, 2), -1);
    EXPECT_EQ(b[0], 9);  // nothing written
    // 0x7F, 0x7FF and 0xFFFF are the largest values that fit in one, two and three bytes.
    EXPECT_EQ(WriteUniCharToUTF8(0x7F, b, 1), 1);
    EXPECT_EQ(WriteUniCharToUTF8(0x7FF, b, 2), 2);
    EXPECT_EQ(WriteUniCharToUTF8(0xFFFF, b, 3), 3);

    unsigned short u[2] = {9, 9};
    // Room and result are counted in bytes here too, so a surrogate pair is 4 and room for 3 is
    // refused.
    EXPECT_EQ(WriteUniCharToUTF16HostEndian(0x10000, nullptr, 0), 4);
    EXPECT_EQ(WriteUniCharToUTF16HostEndian(0x110000, u, 4), 0);
    EXPECT_EQ(WriteUniCharToUTF16HostEndian(0x10000, u, 3), -1);
    EXPECT_EQ(u[0], 9);
    EXPECT_EQ(WriteUniCharToUTF16HostEndian(0x10FFFF, u, 4), 4);
    // 0x10FFFF less 0x10000 is 0xFFFFF, so both halves are 0x3FF, the top of each surrogate range.
    EXPECT_EQ(u[0], 0xDBFF);
    EXPECT_EQ(u[1], 0xDFFF);
}

TEST(ReadUniChar, ConsumptionRules)
{
    Bytes cut = {0xE2, 0x41};
    const unsigned char* p = cut.data();
    unsigned left = 2;
    EXPECT_EQ(ReadUniCharFromUTF8(&p, &left), kInvalidUniChar);
    EXPECT_EQ(left, 1u);  // the 'A' is read again
    EXPECT_EQ(ReadUniCharFromUTF8(&p, &left), 0x41u);
    EXPECT_EQ(ReadUniCharFromUTF8(&p, &left), 0u);  // nothing left, nothing consumed
    EXPECT_EQ(left, 0u);

    Units one = {0x41};
    const unsigned short* q = one.data();
    // The count is in bytes, not units, so 1 is half a unit. Nothing is read and the pointer stays
    // where it was.
    left = 1;  // fewer than 2 bytes
    EXPECT_EQ(ReadUniCharFromUTF16(&q, &left), 0u);
    EXPECT_EQ(q, one.data());
}

TEST(GetCharCountUTF8, CountsValidCodePointsAndNuls)
{
    // Counted are 'a', U+00E9, the NUL and U+1F600. The lone 0x80 is skipped, which leaves 4.
    Bytes in = {'a', 0xC3, 0xA9, 0x80, 0x00, 0xF0, 0x9F, 0x98, 0x80};
    unsigned count = 99;
    EXPECT_EQ(GetCharCountUTF8(in.data(), in.data() + in.size(), &count), 1);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(GetCharCountUTF8(in.data(), in.data(), &count), 1);
    EXPECT_EQ(count, 0u);
}

}  // namespace
