/*
 * Converts message parts to text and back. ParsePartText splits off the type and then reads the
 * data as a string, a word list or plain hex; FormatPart writes hex whatever form the part was
 * given in. ReplyAnswer builds on both halves, reading a buffer through ParseReply and printing
 * its parts.
 */
#include "parttext.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One word of a u32 list: an unsigned number, or a negative decimal taken as
// its two's complement (so "LEN_:u32:-1" writes 0xffffffff).
bool ParseWord(const std::string& text, uint32_t& out)
{
    if (!text.empty() && text[0] == '-') {
        if (text.size() < 2 || text[1] < '0' || text[1] > '9')
            return false;
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(text.c_str(), &end, 10);
        // The lowest value accepted is -2147483648, which becomes 0x80000000. No upper check is
        // needed because the text starts with a minus sign.
        if (errno != 0 || *end != '\0' || v < INT32_MIN)
            return false;
        out = uint32_t(int32_t(v));
        return true;
    }
    return ParseU32(text, out);
}

}  // namespace

bool ParseU32(const std::string& text, uint32_t& out)
{
    // A bare "0x" is too short to count as hex, and then fails the decimal digit check on its 'x'.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    if (*digits == '\0')
        return false;
    // Every character is checked first because strtoull is more lenient: it would take "+5", " 5"
    // or, in base 16, a second "0x" prefix.
    for (const char* p = digits; *p; ++p)
        if (hex ? HexValue(*p) < 0 : (*p < '0' || *p > '9'))
            return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
    // 4294967296 converts without error but exceeds 32 bits; errno catches numbers too large even
    // for 64.
    if (errno != 0 || *end != '\0' || v > UINT32_MAX)
        return false;
    out = uint32_t(v);
    return true;
}

bool ParseHex(const std::string& text, Bytes& out)
{
    // Each byte needs two digits. Empty text is valid and gives no bytes; after a bad digit, `out`
    // holds the bytes decoded before it.
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(uint8_t(hi * 16 + lo));
    }
    return true;
}

std::string FormatHex(const uint8_t* data, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

bool ParseTypeText(const std::string& text, uint32_t& out)
{
    if (text.size() != 4)
        return false;
    char code[4];
    for (int i = 0; i < 4; ++i)
        code[i] = text[i] == '_' ? ' ' : text[i];
    // The characters keep their order in memory, and FormatType copies them out the same way, so
    // the two agree whatever the host's byte order.
    std::memcpy(&out, code, 4);
    return true;
}

std::string FormatType(uint32_t type)
{
    char code[4];
    std::memcpy(code, &type, 4);
    std::string out;
    // Not fully reversible: a space and a real underscore both print as '_', and unprintable bytes
    // all print as '?'.
    for (char c : code) {
        if (c == ' ')
            out += '_';
        else if (c > ' ' && c < 127)
            out += c;
        else
            out += '?';
    }
    return out;
}

bool ParsePartText(const std::string& text, Part& out, std::string& why)
{
    // Set up front to serve every failing return below, so it means nothing when the result is
    // true.
    why = "bad-part " + text;
    size_t colon = text.find(':');
    if (colon == std::string::npos || !ParseTypeText(text.substr(0, colon), out.type))
        return false;
    std::string data = text.substr(colon + 1);
    out.data.clear();
    // Neither 's' nor 'u' is a hex digit, so these prefixes cannot be mistaken for hex data.
    if (data.compare(0, 2, "s:") == 0) {
        out.data.assign(data.begin() + 2, data.end());
        out.data.push_back(0);
        return true;
    }
    if (data.compare(0, 4, "u32:") == 0) {
        std::string list = data.substr(4);
        size_t start = 0;
        while (true) {
            size_t comma = list.find(',', start);
            uint32_t word;
            // For "1,2" the first pass takes "1" and moves start to 2; the second finds no comma,
            // and substr clips the huge count to the end, giving "2". An empty word, as in "1,",
            // is refused.
            if (!ParseWord(list.substr(start, comma - start), word))
                return false;
            PutU32(out.data, word);
            if (comma == std::string::npos)
                return true;
            start = comma + 1;
        }
    }
    return ParseHex(data, out.data);
}

std::string FormatPart(const Part& part)
{
    return FormatType(part.type) + ":" + FormatHex(part.data.data(), part.data.size());
}

std::string FrameKindName(uint32_t kind)
{
    switch (kind) {
    case kFrameData: return "data";
    case kFrameSendRecv: return "sendrecv";
    case kFrameSync: return "sync";
    case kFrameReply: return "reply";
    default: return "other:" + std::to_string(kind);
    }
}

std::string FormatParts(const std::vector<Part>& parts)
{
    std::string out;
    for (const Part& p : parts)
        out += " " + FormatPart(p);
    return out;
}

bool ParseReply(const uint8_t* payload, size_t length, uint32_t& size, Message& m, std::string& why)
{
    size = 0;
    Reader r(payload, length);
    // The size word is at bytes 12 to 15. A shorter payload leaves size at 0, which counts as
    // success without parts, so ReplyAnswer gives "ok 0".
    if (r.Skip(12))
        r.U32(size);
    if (size < kMessageHeaderSize)
        return true;  // no usable reply in the buffer
    return ParseMessage(payload, length, SizeRule::AtMost, m, why);
}

std::string ReplyAnswer(const uint8_t* payload, size_t length)
{
    uint32_t size;
    Message m;
    std::string why;
    if (!ParseReply(payload, length, size, m, why))
        return "err bad " + why;
    return "ok " + std::to_string(size) + FormatParts(m.parts);
}
