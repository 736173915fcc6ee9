// The UTF-8 and UTF-16 converters against a reference decoder: well-formed
// sequences by the table of RFC 3629, resynchronisation by the count of
// continuation bytes, invalid input dropped. Targets are sized by the input
// and lie in blocks of exactly their size, with a guard pattern behind what
// the conversion may write.
#include "ConvertUTF.h"
#include "FuzzSupport.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Checks the library's UTF-8 and UTF-16 readers, writers and converters against a small reference
// implementation kept in this unit. The reference readers turn input into a code point and a
// consumed count, and the reference encoders turn code points back into bytes or units.
// CheckUtf8Reads and CheckUtf16Reads must run first, because the code points they collect are what
// the two conversion checks build their expected output from. CheckWriters stands apart and takes
// a bare code. The entry point draws the rooms and the text from the input, runs these checks and
// ends with a round trip.
const unsigned kInvalid = 0xFFFFFFFF;

bool Continuation(uint8_t b)
{
    return (b & 0xC0) == 0x80;
}

// Bytes a lead byte announces; 1 for a byte that starts nothing longer.
unsigned Announced(uint8_t lead)
{
    // C0 and C1 announce two bytes although no well-formed sequence starts with them. The pair is
    // then consumed together and refused by WellFormed, so C0 80 is one invalid step of two bytes,
    // not two steps.
    if (lead >= 0xC0 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    // F5 to F7 are counted as four-byte leads for the same reason. F8 to FF match no range and
    // fall through to 1.
    if (lead >= 0xF0 && lead <= 0xF7)
        return 4;
    return 1;
}

// Whether a complete sequence is well formed (Unicode's table of
// well-formed byte sequences, which is RFC 3629's grammar).
bool WellFormed(const uint8_t* s, unsigned n)
{
    // Both bounds are inclusive.
    auto in = [](uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; };
    switch (n) {
    case 1:
        return s[0] < 0x80;
    case 2:
        return in(s[0], 0xC2, 0xDF) && in(s[1], 0x80, 0xBF);
    case 3:
        // After E0 the second byte starts at A0, since E0 9F BF would be an overlong form of
        // U+07FF.
        if (s[0] == 0xE0)
            return in(s[1], 0xA0, 0xBF) && in(s[2], 0x80, 0xBF);
        // After ED the second byte stops at 9F, because ED A0 80 would decode to the surrogate
        // U+D800.
        if (s[0] == 0xED)
            return in(s[1], 0x80, 0x9F) && in(s[2], 0x80, 0xBF);
        return (in(s[0], 0xE1, 0xEC) || in(s[0], 0xEE, 0xEF)) && in(s[1], 0x80, 0xBF) &&
               in(s[2], 0x80, 0xBF);
    case 4:
        // F0 8F BF BF would be an overlong U+FFFF, hence the lower bound 90.
        if (s[0] == 0xF0)
            return in(s[1], 0x90, 0xBF) && in(s[2], 0x80, 0xBF) && in(s[3], 0x80, 0xBF);
        // F4 8F BF BF is U+10FFFF, the last code point, so a second byte of 90 or more is out of
        // range.
        if (s[0] == 0xF4)
            return in(s[1], 0x80, 0x8F) && in(s[2], 0x80, 0xBF) && in(s[3], 0x80, 0xBF);
        // This is also where the leads F5 to F7 are refused.
        return in(s[0], 0xF1, 0xF3) && in(s[1], 0x80, 0xBF) && in(s[2], 0x80, 0xBF) &&
               in(s[3], 0x80, 0xBF);
    }
    return false;
}

// Expects a sequence WellFormed has accepted, since it checks nothing itself. E2 82 AC gives 2,
// then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
unsigned Decode(const uint8_t* s, unsigned n)
{
    // Indexed by sequence length, 1 to 4; the entry for 0 only fills the place.
    static const uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned value = s[0] & kLeadMask[n];
    for (unsigned i = 1; i < n; ++i)
        value = value * 64 + (s[i] - 0x80u);
    return value;
}

// The outcome of one reference read: the code point or kInvalid, and how many bytes or units it
// used up. The count is 0 only when nothing was left, so a loop that follows it makes progress.
struct Step {
    unsigned value;
    unsigned consumed;
};

// Reads one sequence. A sequence that breaks off consumes the lead and the continuation bytes
// found so far, but not the byte that broke it: E2 82 41 gives kInvalid with 2 consumed, and the
// next read starts at 41.
Step ReferenceUtf8(const uint8_t* s, size_t left)
{
    if (left == 0)
        return {0, 0};
    const unsigned n = Announced(s[0]);
    if (n == 1)
        return {s[0] < 0x80 ? s[0] : kInvalid, 1};
    for (unsigned i = 1; i < n; ++i) {
        // The length test must come first, as it keeps s[i] inside the input when the text ends in
        // the middle of a sequence.
        if (i >= left || !Continuation(s[i]))
            return {kInvalid, i};
    }
    return {WellFormed(s, n) ? Decode(s, n) : kInvalid, n};
}

// Reads one code point from units in host order. The pair D83D DE00 gives 0x10000 + 0x3D * 0x400 +
// 0x200 = 0x1F600.
Step ReferenceUtf16(const uint16_t* s, size_t unitsLeft)
{
    if (unitsLeft == 0)
        return {0, 0};
    const unsigned u = s[0];
    if (u >= 0xD800 && u < 0xDC00) {
        if (unitsLeft >= 2 && s[1] >= 0xDC00 && s[1] < 0xE000)
            return {0x10000 + (u - 0xD800) * 0x400 + (s[1] - 0xDC00u), 2};
        // A high surrogate without its partner uses up only itself, so the following unit is read
        // afresh and may start a valid pair.
        return {kInvalid, 1};
    }
    if (u >= 0xDC00 && u < 0xE000)
        return {kInvalid, 1};
    return {u, 1};
}

// Gives an empty string above U+10FFFF, which CheckWriters takes as the sign of an unencodable
// code. Surrogates are not refused here: 0xD800 comes out as ED A0 80, and the writers are held to
// that.
std::string ReferenceEncode8(unsigned c)
{
    std::string out;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 63));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 63));
        out += char(0x80 | (c & 63));
    } else if (c <= 0x10FFFF) {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 63));
        out += char(0x80 | ((c >> 6) & 63));
        out += char(0x80 | (c & 63));
    }
    return out;
}

// Surrogate values come back as a single unit, and codes above U+10FFFF as no units. For 0x1F600,
// v is 0xF600, which splits into 0xD800 + 0x3D and 0xDC00 + 0x200.
std::vector<uint16_t> ReferenceEncode16(unsigned c)
{
    if (c < 0x10000)
        return {static_cast<uint16_t>(c)};
    if (c > 0x10FFFF)
        return {};
    const unsigned v = c - 0x10000;
    return {static_cast<uint16_t>(0xD800 + v / 0x400), static_cast<uint16_t>(0xDC00 + v % 0x400)};
}

// The whole block is filled with this value, not just the tail, so the checks can also see writes
// inside the room but beyond the expected output.
const uint8_t kGuard = 0xA5;

// A target block of `room` bytes with guard bytes behind it.
struct Target {
    explicit Target(size_t room) : room(room), block(new uint8_t[room + 8]) { memset(block.get(), kGuard, room + 8); }
    size_t room;
    std::unique_ptr<uint8_t[]> block;
    void CheckGuard() const
    {
        for (size_t i = room; i < room + 8; ++i)
            FUZZ_CHECK(block[i] == kGuard, "a conversion wrote past the target end, at byte " + std::to_string(i));
    }
};

// The reader steps one by one against the reference.
void CheckUtf8Reads(const std::string& bytes, std::vector<unsigned>* points)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* position = data;
    unsigned left = static_cast<unsigned>(bytes.size());
    while (left > 0) {
        const Step want = ReferenceUtf8(position, left);
        const unsigned char* before = position;
        const unsigned got = ReadUniCharFromUTF8(&position, &left);
        // Values are compared for invalid sequences too; only afterwards are these left out of
        // points.
        FUZZ_CHECK(got == want.value, "UTF-8 read at byte " + std::to_string(before - data) + " gave " +
                                          std::to_string(got) + ", want " + std::to_string(want.value));
        FUZZ_CHECK(unsigned(position - before) == want.consumed, "UTF-8 read consumed the wrong count");
        FUZZ_CHECK(left == bytes.size() - size_t(position - data), "UTF-8 read count out of step");
        if (got != kInvalid)
            points->push_back(got);
    }
    // With nothing left the reader must answer 0 and leave the count at 0. A NUL byte in the text
    // also reads as 0, so only the count tells the two apart.
    unsigned zero = 0;
    const unsigned char* end = data + bytes.size();
    FUZZ_CHECK(ReadUniCharFromUTF8(&end, &zero) == 0 && zero == 0, "UTF-8 read with nothing left");
}

// Here left counts bytes while the reference counts units, hence left / 2. With 5 bytes the loop
// reads from two units and stops with one byte over.
void CheckUtf16Reads(const std::vector<uint16_t>& units, unsigned byteLength, std::vector<unsigned>* points)
{
    const unsigned short* position = units.data();
    unsigned left = byteLength;
    while (left >= 2) {
        const Step want = ReferenceUtf16(position, left / 2);
        const unsigned short* before = position;
        const unsigned got = ReadUniCharFromUTF16(&position, &left);
        FUZZ_CHECK(got == want.value, "UTF-16 read gave " + std::to_string(got) + ", want " + std::to_string(want.value));
        FUZZ_CHECK(unsigned(position - before) == want.consumed, "UTF-16 read consumed the wrong count");
        if (got != kInvalid)
            points->push_back(got);
    }
    // The rest is 0 or 1 byte, and a further read must answer 0 without using it up.
    const unsigned rest = left;
    FUZZ_CHECK(ReadUniCharFromUTF16(&position, &left) == 0 && left == rest, "UTF-16 read of a lone byte");
}

// Works out beforehand what a conversion into room bytes must leave behind, then compares. points
// must be the code points CheckUtf8Reads took from the same bytes.
void CheckUtf8ToUtf16(const std::string& bytes, const std::vector<unsigned>& points, size_t room)
{
    std::vector<uint16_t> want;
    size_t fits = 0;  // units of whole code points that fit the room
    bool overflow = false;
    for (unsigned c : points) {
        const std::vector<uint16_t> units = ReferenceEncode16(c);
        // Once a code point does not fit, overflow stays set, so a shorter one after it is not
        // counted either. With room 5 and the points U+0041, U+1F600, U+0042, fits stays at 1
        // unit: the pair would need 6 bytes in all.
        if (!overflow && (want.size() + units.size()) * 2 <= room)
            fits = want.size() + units.size();
        else
            overflow = true;
        want.insert(want.end(), units.begin(), units.end());
    }
    // Success also needs two bytes for the terminator. Two units in a room of 4 are therefore
    // written in full, yet the result must be 0.
    const bool succeeds = !overflow && want.size() * 2 + 2 <= room;

    Target target(room);
    const auto* source = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* sourceStart = source;
    auto* out = reinterpret_cast<unsigned short*>(target.block.get());
    unsigned short* targetStart = out;
    // room may be odd, which puts the end in the middle of a unit; the odd byte must then keep its
    // guard value.
    auto* targetEnd = reinterpret_cast<unsigned short*>(target.block.get() + room);
    // Starting from a nonzero value shows up a conversion that succeeds on empty text without
    // setting the length.
    unsigned length = 0xDEAD;
    const int result = ConvertUTF8toUTF16(&sourceStart, source + bytes.size(), &targetStart, targetEnd, &length);
    target.CheckGuard();
    FUZZ_CHECK(sourceStart == source && targetStart == out, "the conversion moved its start pointers");
    FUZZ_CHECK(result == (succeeds ? 1 : 0), "UTF-8 to UTF-16 result " + std::to_string(result) + " with room " +
                                                 std::to_string(room) + " for " + std::to_string(want.size()) + " units");
    // On failure the whole code points that fitted must still be in the target.
    const size_t written = succeeds ? want.size() : fits;
    FUZZ_CHECK(written == 0 || memcmp(target.block.get(), want.data(), written * 2) == 0, "UTF-16 output differs from the reference");
    if (succeeds) {
        FUZZ_CHECK(length == want.size(), "UTF-16 length");
        uint16_t terminator;
        memcpy(&terminator, target.block.get() + want.size() * 2, 2);
        FUZZ_CHECK(terminator == 0, "UTF-16 output not terminated");
    }
    // Everything in the room after the output, and after the terminator on success, must be
    // untouched.
    for (size_t i = written * 2 + (succeeds ? 2 : 0); i < room; ++i)
        FUZZ_CHECK(target.block[i] == kGuard, "UTF-16 output wrote more than its units");

    unsigned count = 0xDEAD;
    // The count does not depend on the room, and dropped sequences are not part of it.
    FUZZ_CHECK(GetCharCountUTF8(source, source + bytes.size(), &count) == 1 && count == points.size(),
               "GetCharCountUTF8 counted " + std::to_string(count) + ", want " + std::to_string(points.size()));
}

// The mirror of CheckUtf8ToUtf16, with fits counted in bytes and a terminator of one byte. A code
// point of several bytes is written whole or not at all.
void CheckUtf16ToUtf8(const std::vector<uint16_t>& units, unsigned byteLength,
                      const std::vector<unsigned>& points, size_t room)
{
    std::string want;
    size_t fits = 0;
    bool overflow = false;
    for (unsigned c : points) {
        const std::string bytes = ReferenceEncode8(c);
        if (!overflow && want.size() + bytes.size() <= room)
            fits = want.size() + bytes.size();
        else
            overflow = true;
        want += bytes;
    }
    const bool succeeds = !overflow && want.size() + 1 <= room;

    Target target(room);
    const unsigned short* sourceStart = units.data();
    // The end is computed in bytes because byteLength may be odd, in which case it lies inside the
    // last unit.
    const auto* sourceEnd =
        reinterpret_cast<const unsigned short*>(reinterpret_cast<const uint8_t*>(units.data()) + byteLength);
    unsigned char* targetStart = target.block.get();
    unsigned length = 0xDEAD;
    const int result = ConvertUTF16toUTF8(&sourceStart, sourceEnd, &targetStart, target.block.get() + room, &length);
    target.CheckGuard();
    FUZZ_CHECK(result == (succeeds ? 1 : 0), "UTF-16 to UTF-8 result " + std::to_string(result));
    const size_t written = succeeds ? want.size() : fits;
    FUZZ_CHECK(written == 0 || memcmp(target.block.get(), want.data(), written) == 0, "UTF-8 output differs from the reference");
    if (succeeds) {
        FUZZ_CHECK(length == want.size(), "UTF-8 length");
        FUZZ_CHECK(target.block[want.size()] == 0, "UTF-8 output not terminated");
    }
    for (size_t i = written + (succeeds ? 1 : 0); i < room; ++i)
        FUZZ_CHECK(target.block[i] == kGuard, "UTF-8 output wrote more than its bytes");
}

// Tries one code on both writers, first with a null target to ask for the length, then with a
// block of room bytes. Too little room must give -1 and leave the first byte alone; a code above
// U+10FFFF gives 0 whatever the room.
void CheckWriters(unsigned c, unsigned room)
{
    const std::string want8 = ReferenceEncode8(c);
    const int need8 = WriteUniCharToUTF8(c, nullptr, 0);
    FUZZ_CHECK(need8 == int(want8.size()), "WriteUniCharToUTF8 length of " + std::to_string(c));
    Target t8(room);
    const int got8 = WriteUniCharToUTF8(c, t8.block.get(), room);
    t8.CheckGuard();
    if (want8.empty())
        FUZZ_CHECK(got8 == 0, "WriteUniCharToUTF8 above U+10FFFF");
    else if (room < want8.size())
        FUZZ_CHECK(got8 == -1 && t8.block[0] == kGuard, "WriteUniCharToUTF8 without room");
    else
        FUZZ_CHECK(got8 == int(want8.size()) && memcmp(t8.block.get(), want8.data(), want8.size()) == 0,
                   "WriteUniCharToUTF8 bytes");

    const std::vector<uint16_t> want16 = ReferenceEncode16(c);
    const int need16 = WriteUniCharToUTF16HostEndian(c, nullptr, 0);
    // This writer counts bytes, not units, so the answer is 2 or 4.
    FUZZ_CHECK(need16 == int(want16.size() * 2), "WriteUniCharToUTF16HostEndian length");
    Target t16(room);
    const int got16 = WriteUniCharToUTF16HostEndian(c, reinterpret_cast<unsigned short*>(t16.block.get()), room);
    t16.CheckGuard();
    if (want16.empty())
        FUZZ_CHECK(got16 == 0, "WriteUniCharToUTF16HostEndian above U+10FFFF");
    else if (room < want16.size() * 2)
        FUZZ_CHECK(got16 == -1 && t16.block[0] == kGuard, "WriteUniCharToUTF16HostEndian without room");
    else
        FUZZ_CHECK(got16 == need16 && memcmp(t16.block.get(), want16.data(), want16.size() * 2) == 0,
                   "WriteUniCharToUTF16HostEndian units");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    // The order of these draws is the layout of the input: changing it gives saved inputs another
    // meaning. The text comes last because it takes what remains.
    const unsigned room8to16 = in.Choose(600);
    const unsigned room16to8 = in.Choose(600);
    const unsigned writerCode = in.U32();
    const unsigned writerRoom = in.Choose(6);
    const std::string text = in.Rest();

    // Masked to 21 bits, just over half of the codes lie within U+10FFFF. The unmasked call below
    // covers the large values.
    CheckWriters(writerCode & 0x1FFFFF, writerRoom);
    CheckWriters(writerCode, writerRoom);

    std::vector<unsigned> points;
    CheckUtf8Reads(text, &points);
    CheckUtf8ToUtf16(text, points, room8to16);

    // The same bytes as UTF-16 units, an odd last byte included.
    std::vector<uint16_t> units((text.size() + 1) / 2 + 1, 0);
    // Units take the host's byte order. An odd last byte lands in a unit whose other byte stays 0,
    // and the spare unit keeps the vector from being empty.
    memcpy(units.data(), text.data(), text.size());
    std::vector<unsigned> points16;
    CheckUtf16Reads(units, static_cast<unsigned>(text.size()), &points16);
    CheckUtf16ToUtf8(units, static_cast<unsigned>(text.size()), points16, room16to8);

    // Round trip of what was valid: UTF-8 -> UTF-16 -> UTF-8 gives the
    // reference encoding of the code points read.
    std::vector<uint16_t> wide(points.size() * 2 + 1);
    const unsigned char* source = reinterpret_cast<const unsigned char*>(text.data());
    unsigned short* wideStart = wide.data();
    unsigned wideLength = 0;
    // Two units for each code point and one for the terminator are enough for any text, so failure
    // here is an error.
    FUZZ_CHECK(ConvertUTF8toUTF16(&source, source + text.size(), &wideStart, wide.data() + wide.size(), &wideLength) == 1,
               "UTF-8 to UTF-16 with ample room");
    std::string back(points.size() * 4 + 1, '\0');
    const unsigned short* wideSource = wide.data();
    unsigned char* backStart = reinterpret_cast<unsigned char*>(&back[0]);
    unsigned backLength = 0;
    // The source ends at wideLength, which leaves the terminator out of the conversion back.
    FUZZ_CHECK(ConvertUTF16toUTF8(&wideSource, wide.data() + wideLength, &backStart, backStart + back.size(), &backLength) == 1,
               "UTF-16 to UTF-8 with ample room");
    std::string want;
    for (unsigned c : points)
        want += ReferenceEncode8(c);
    FUZZ_CHECK(back.substr(0, backLength) == want, "round trip changed the text");
    return 0;
}
