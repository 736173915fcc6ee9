/*
 * Turns byte buffers into messages and frame headers, and builds the same layouts from parts and
 * payloads. ParseMessage walks its input with a Reader, which refuses to pass the end;
 * BuildMessage writes what it expects: five header words, then each part as type, length and data
 * padded to four bytes. Words are copied in the host's byte order, so both ends of the socket must
 * share it.
 */
#include "wire.h"

#include <cstring>

bool Reader::U32(uint32_t& out)
{
    if (Remaining() < 4)
        return false;
    std::memcpy(&out, data_ + pos_, 4);
    pos_ += 4;
    return true;
}

bool Reader::Take(size_t n, const uint8_t*& out)
{
    // Comparing with the rest, instead of adding n to pos_, can't wrap around for a huge n. The
    // pointer handed out leads into the caller's buffer and is valid as long as that is.
    if (Remaining() < n)
        return false;
    out = data_ + pos_;
    pos_ += n;
    return true;
}

bool Reader::Skip(size_t n)
{
    if (Remaining() < n)
        return false;
    pos_ += n;
    return true;
}

void PutU32(Bytes& out, uint32_t value)
{
    uint8_t word[4];
    std::memcpy(word, &value, 4);
    out.insert(out.end(), word, word + 4);
}

uint32_t FourCC(const char (&text)[5])
{
    uint32_t code;
    std::memcpy(&code, text, 4);
    return code;
}

// On failure `out` may hold header words and the parts read so far, so use it only after true.
bool ParseMessage(const uint8_t* data, size_t length, SizeRule rule, Message& out, std::string& why)
{
    Reader header(data, length);
    uint32_t ctx, conn;
    if (!header.U32(ctx) || !header.U32(conn) || !header.U32(out.partCount) || !header.U32(out.size) ||
        !header.U32(out.capacity)) {
        why = "short-message " + std::to_string(length);
        return false;
    }
    // With size 28 in 32 bytes, Exact fails and AtMost passes. The lower bound keeps the
    // subtraction for `body` from going below zero.
    bool sizeOk = rule == SizeRule::Exact ? out.size == length
                                          : out.size >= kMessageHeaderSize && out.size <= length;
    if (!sizeOk) {
        why = "size-mismatch " + std::to_string(out.size) + " " + std::to_string(length);
        return false;
    }
    Reader body(data + kMessageHeaderSize, out.size - kMessageHeaderSize);
    out.parts.clear();
    for (uint32_t i = 1; i <= out.partCount; ++i) {
        Part part;
        uint32_t partLength;
        const uint8_t* bytes;
        // A part of 5 bytes takes 8 + 5 + 3 = 16; the last part needs its padding too.
        if (!body.U32(part.type) || !body.U32(partLength) || !body.Take(partLength, bytes) ||
            !body.Skip(Pad4(partLength) - partLength)) {
            why = "part-overflow " + std::to_string(i);
            return false;
        }
        part.data.assign(bytes, bytes + partLength);
        out.parts.push_back(std::move(part));
    }
    if (body.Remaining() != 0) {
        why = "trailing-bytes " + std::to_string(body.Remaining());
        return false;
    }
    return true;
}

FrameHeader ParseFrameHeader(const uint8_t* data)
{
    FrameHeader h;
    std::memcpy(&h.kind, data, 4);
    std::memcpy(&h.length, data + 4, 4);
    std::memcpy(&h.extra, data + 8, 4);
    return h;
}

Bytes BuildMessage(const std::vector<Part>& parts, uint32_t capacity)
{
    size_t size = kMessageHeaderSize;
    // The total is needed first because its word precedes the parts: one part of 5 bytes gives 20
    // + 8 + 8 = 36.
    for (const Part& p : parts)
        size += 8 + Pad4(p.data.size());
    Bytes out;
    out.reserve(size);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, uint32_t(parts.size()));
    PutU32(out, uint32_t(size));
    PutU32(out, capacity);
    for (const Part& p : parts) {
        PutU32(out, p.type);
        PutU32(out, uint32_t(p.data.size()));
        out.insert(out.end(), p.data.begin(), p.data.end());
        out.resize(out.size() + Pad4(p.data.size()) - p.data.size(), 0);
    }
    return out;
}

Bytes BuildFrame(uint32_t kind, uint32_t extra, const Bytes& payload)
{
    Bytes out;
    out.reserve(kFrameHeaderSize + payload.size());
    PutU32(out, kind);
    // Counts the payload without the header, so a 36-byte message makes a 48-byte frame.
    PutU32(out, uint32_t(payload.size()));
    PutU32(out, extra);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
