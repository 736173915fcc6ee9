// Frames and messages on the viewer socket, read and written by the stand-in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Frame kinds.
enum FrameKind : uint32_t {
    kFrameData = 1,
    kFrameSendRecv = 2,
    kFrameReply = 3,
    kFrameSync = 4,
    kFrameSyncReply = 5,
};

constexpr size_t kFrameHeaderSize = 12;
constexpr size_t kMessageHeaderSize = 20;
// Largest payload the stand-in takes or offers; a longer frame cannot be real.
constexpr uint32_t kMaxPayload = 16u << 20;

struct FrameHeader {
    uint32_t kind;
    uint32_t length;
    uint32_t extra;
};

// One typed part. `type` holds the four code bytes in reading order.
struct Part {
    uint32_t type;
    Bytes data;
};

struct Message {
    uint32_t partCount = 0;
    uint32_t size = 0;
    uint32_t capacity = 0;
    std::vector<Part> parts;
};

// Reads words and byte runs from one buffer; every read fails, without
// moving, when it would go past the end.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool U32(uint32_t& out);
    bool Take(size_t n, const uint8_t*& out);
    bool Skip(size_t n);
    size_t Remaining() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

inline size_t Pad4(size_t n) { return (n + 3) & ~size_t(3); }

void PutU32(Bytes& out, uint32_t value);
uint32_t FourCC(const char (&text)[5]);

// How a message's `size` word must relate to the bytes that carry it.
enum class SizeRule {
    Exact,   // one-way messages and requests: size equals the payload length
    AtMost,  // replies: the message sits at the front of a larger buffer
};

// Parses a message; on failure `why` holds the reason as words
// ("short-message 12", "size-mismatch 28 32", "part-overflow 2", "trailing-bytes 4").
bool ParseMessage(const uint8_t* data, size_t length, SizeRule rule, Message& out, std::string& why);

// Parses a frame header from at least kFrameHeaderSize bytes.
FrameHeader ParseFrameHeader(const uint8_t* data);

// The bytes of a message with these parts; the ctx and conn words are 0.
Bytes BuildMessage(const std::vector<Part>& parts, uint32_t capacity);
// A 12-byte header followed by the payload.
Bytes BuildFrame(uint32_t kind, uint32_t extra, const Bytes& payload);
