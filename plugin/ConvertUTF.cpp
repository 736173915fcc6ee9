/*
 * Converts between UTF-8 and UTF-16 one code point at a time. Each converter loops over a reader,
 * which decodes one character and moves the caller's position and byte count forward, and a
 * writer, which encodes it into the room left. All sizes passed between them are in bytes, also
 * for 16-bit units. Readers report bad input as kInvalidUniChar but still consume at least one
 * unit, so the loops end; the converters skip that value. No state is kept between calls.
 */
#include "ConvertUTF.h"

#include <cstdint>

namespace {
// Works on integer addresses, so the end need not be aligned for the start's type. A reversed
// range gives 0 instead of wrapping to a huge size.
unsigned bytesBetween(const void* start, const void* end)
{
    auto s = reinterpret_cast<uintptr_t>(start);
    auto e = reinterpret_cast<uintptr_t>(end);
    return e > s ? static_cast<unsigned>(e - s) : 0;
}
}  // namespace

// Returns 0 both for no input and for a NUL byte, so callers test bytesLeft before each call.
unsigned int ReadUniCharFromUTF8(const unsigned char** position, unsigned* bytesLeft)
{
    if (*bytesLeft == 0)
        return 0;
    const unsigned char* p = *position;
    unsigned char lead = p[0];
    unsigned length;
    unsigned int value;
    // Lowest value that needs this sequence length; used below to reject overlong forms.
    unsigned int smallest;
    if (lead < 0x80) {
        *position += 1;
        *bytesLeft -= 1;
        return lead;  // a NUL byte reads as 0
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        *position += 1;
        *bytesLeft -= 1;
        return kInvalidUniChar;
    }
    for (unsigned i = 1; i < length; ++i) {
        // Covers input cut off at the end as well as a byte that is no continuation. E2 82 41
        // consumes two bytes and fails, then 41 is read as "A".
        if (i >= *bytesLeft || (p[i] & 0xC0) != 0x80) {
            *position += i;  // the offending byte is read again next time
            *bytesLeft -= i;
            return kInvalidUniChar;
        }
        // Each continuation byte adds six bits: E2 82 AC gives 2, 0x82, then 0x20AC.
        value = (value << 6) | (p[i] & 0x3F);
    }
    *position += length;
    *bytesLeft -= length;
    // The sequence is already consumed here, so it is dropped whole: C0 80 decodes to 0, below
    // 0x80, and is refused.
    if (value < smallest || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return kInvalidUniChar;
    return value;
}

unsigned int ReadUniCharFromUTF16(const unsigned short** position, unsigned* bytesLeft)
{
    if (*bytesLeft < 2)
        return 0;
    const unsigned short* p = *position;
    unsigned int unit = p[0];
    *position += 1;
    *bytesLeft -= 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (*bytesLeft >= 2 && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            *position += 1;
            *bytesLeft -= 2;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            return 0x10000 + ((unit - 0xD800) << 10) + (p[1] - 0xDC00u);
        }
        // Only the lone high surrogate is consumed; the unit after it is read on its own next
        // time.
        return kInvalidUniChar;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF)
        return kInvalidUniChar;
    return unit;
}

int WriteUniCharToUTF8(unsigned int c, unsigned char* buffer, unsigned room)
{
    int length;
    if (c < 0x80)
        length = 1;
    else if (c < 0x800)
        length = 2;
    else if (c < 0x10000)
        length = 3;
    else if (c <= 0x10FFFF)
        length = 4;
    else
        return 0;
    if (!buffer)
        return length;
    if (room < static_cast<unsigned>(length))
        return -1;
    switch (length) {
    case 1:
        buffer[0] = static_cast<unsigned char>(c);
        break;
    case 2:
        buffer[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        buffer[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        break;
    case 3:
        buffer[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        buffer[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        buffer[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        break;
    default:
        buffer[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
        buffer[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        buffer[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        buffer[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        break;
    }
    return length;
}

int WriteUniCharToUTF16HostEndian(unsigned int c, unsigned short* buffer, unsigned room)
{
    if (c > 0x10FFFF)
        return 0;
    int length = c < 0x10000 ? 2 : 4;
    if (!buffer)
        return length;
    if (room < static_cast<unsigned>(length))
        return -1;
    if (length == 2) {
        buffer[0] = static_cast<unsigned short>(c);
    } else {
        // The inverse of the reader's pairing: 0x1F600 leaves 0xF600, split into 0x3D and 0x200,
        // hence D83D DE00.
        unsigned int v = c - 0x10000;
        buffer[0] = static_cast<unsigned short>(0xD800 + (v >> 10));
        buffer[1] = static_cast<unsigned short>(0xDC00 + (v & 0x3FF));
    }
    return length;
}

// Counts code points, not UTF-16 units: a character above U+FFFF counts once but needs two units.
// NULs count, invalid sequences don't.
int GetCharCountUTF8(const unsigned char* start, const unsigned char* end, unsigned* count)
{
    unsigned left = bytesBetween(start, end);
    unsigned n = 0;
    while (left > 0) {
        if (ReadUniCharFromUTF8(&start, &left) != kInvalidUniChar)
            ++n;
    }
    *count = n;
    return 1;
}

int ConvertUTF16toUTF8(const unsigned short** sourceStart, const unsigned short* sourceEnd,
                       unsigned char** targetStart, unsigned char* targetEnd, unsigned* length)
{
    const unsigned short* in = *sourceStart;
    unsigned left = bytesBetween(in, sourceEnd);
    unsigned char* out = *targetStart;
    // A single odd byte at the end is ignored.
    while (left >= 2) {
        unsigned int c = ReadUniCharFromUTF16(&in, &left);
        if (c == kInvalidUniChar)
            continue;
        int written = WriteUniCharToUTF8(c, out, bytesBetween(out, targetEnd));
        if (written < 0)
            return 0;
        out += written;
    }
    // The terminator needs its own byte, so text that exactly fills the target fails. On failure
    // *length is left unset, though the target may already hold part of the text.
    if (bytesBetween(out, targetEnd) < 1)
        return 0;
    *out = 0;
    *length = static_cast<unsigned>(out - *targetStart);
    return 1;
}

int ConvertUTF8toUTF16(const unsigned char** sourceStart, const unsigned char* sourceEnd,
                       unsigned short** targetStart, unsigned short* targetEnd, unsigned* length)
{
    const unsigned char* in = *sourceStart;
    unsigned left = bytesBetween(in, sourceEnd);
    unsigned short* out = *targetStart;
    while (left > 0) {
        unsigned int c = ReadUniCharFromUTF8(&in, &left);
        if (c == kInvalidUniChar)
            continue;
        int written = WriteUniCharToUTF16HostEndian(c, out, bytesBetween(out, targetEnd));
        if (written < 0)
            return 0;
        // The writer reports bytes, while out advances in 16-bit units; *length is therefore in
        // units too.
        out += written / 2;
    }
    if (bytesBetween(out, targetEnd) < 2)
        return 0;
    *out = 0;
    *length = static_cast<unsigned>(out - *targetStart);
    return 1;
}
