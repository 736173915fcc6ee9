// TavoComm messages: the part lookups and the part reader over received
// bytes against a straightforward reference walker, and the appends to a fixed-capacity
// reply and to growing messages, read back part by part. Every message lies
// in a block of exactly its size.
#include "FuzzSupport.h"
#include "TavoComm.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

namespace {

// The first input byte picks one of three checks. CheckWalker treats the rest as a received
// message and holds lookup by index, the reader and lookup by type against the one list of RefPart
// that Walk makes. CheckFixedReply and CheckGrowing build messages instead, note each accepted
// part as an Appended, and call CheckParts after every append, so that a failure shows at the
// append that caused it. CheckGrowing also expects the counted blocks to be down to none at its
// end.
struct RefPart {
    uint32_t type;
    size_t offset;  // of the data
    uint32_t length;
};

// The parts that lie wholly within the size, up to the part count.
std::vector<RefPart> Walk(const uint8_t* bytes, uint32_t size)
{
    std::vector<RefPart> parts;
    uint32_t count;
    memcpy(&count, bytes + 8, 4);
    // Parts start after the 20-byte header. The offset has 64 bits so that a length near
    // 0xFFFFFFFF cannot wrap and pass the size test.
    uint64_t at = 20;
    for (uint64_t i = 0; i < count; ++i) {
        if (at + 8 > size)
            break;
        uint32_t type, length;
        memcpy(&type, bytes + at, 4);
        memcpy(&length, bytes + at + 4, 4);
        if (at + 8 + length > size)
            break;
        parts.push_back({type, size_t(at + 8), length});
        // The next header lies on a multiple of 4: a 5-byte part at 20 moves the offset to 36. The
        // test above uses the unpadded length, so with a size of 33 that part still counts
        // although its padding is absent.
        at += 8 + ((uint64_t(length) + 3) & ~uint64_t(3));
    }
    return parts;
}

void CheckWalker(const std::string& bytesIn, bool exactSize)
{
    std::string bytes = bytesIn;
    if (bytes.size() < 20)
        bytes.resize(20, '\0');
    // The receiver's checks: the size word equals the frame (one-way) or
    // lies within it (request).
    uint32_t size = ReadWordAt(bytes, 12);
    // In a 60-byte input a size word of 40 is kept and the last 20 bytes are dropped; a word of
    // 100 becomes 60, and one of 5 is raised to 20 below.
    if (exactSize || size > bytes.size())
        size = uint32_t(bytes.size());
    if (size < 20)
        size = 20;
    memcpy(&bytes[12], &size, 4);
    std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
    memcpy(block.get(), bytes.data(), size);
    auto* msg = reinterpret_cast<_t_TCMessage*>(block.get());

    const std::vector<RefPart> parts = Walk(block.get(), size);
    // The library is to report the header's count as it stands, even when fewer parts fit in the
    // size.
    FUZZ_CHECK(TCCountMsgParts(msg) == ReadWordAt(bytes, 8), "TCCountMsgParts");
    // Indexes start at 1. The list holds 0, one past the last part, the largest word and the
    // claimed count, which may exceed the parts really present.
    std::vector<uint32_t> indexes = {0, uint32_t(parts.size() + 1), 0xFFFFFFFF, ReadWordAt(bytes, 8)};
    for (uint32_t i = 1; i <= parts.size() && i < 64; ++i)
        indexes.push_back(i);
    for (uint32_t index : indexes) {
        // The fill values show an output the call failed to write.
        uint32_t type = 0xAAAAAAAA, length = 0xAAAAAAAA;
        void* data = nullptr;
        const uint16_t found = TCExtractPart(index, msg, &type, &data, &length);
        if (index >= 1 && index <= parts.size()) {
            const RefPart& p = parts[index - 1];
            FUZZ_CHECK(found == 1 && type == p.type && length == p.length && data == block.get() + p.offset,
                       "TCExtractPart(" + std::to_string(index) + ")");
        } else {
            FUZZ_CHECK(found == 0 && length == 0, "TCExtractPart(" + std::to_string(index) + ") found a part");
        }
    }
    // The reader hands out the same parts in one pass, then nothing more.
    _t_TCPartReader reader;
    TCBeginParts(&reader, msg);
    const uint64_t readBefore = TCPartsRead();
    for (const RefPart& p : parts) {
        uint32_t type = 0xAAAAAAAA, length = 0xAAAAAAAA;
        void* data = nullptr;
        FUZZ_CHECK(TCNextPart(&reader, &type, &data, &length) == 1 && type == p.type && length == p.length &&
                       data == block.get() + p.offset,
                   "TCNextPart");
    }
    // Asked twice, to show that the reader stays at its end; null is passed for the type and data
    // that are not wanted.
    for (int again = 0; again < 2; ++again) {
        uint32_t length = 0xAAAAAAAA;
        FUZZ_CHECK(TCNextPart(&reader, nullptr, nullptr, &length) == 0 && length == 0, "TCNextPart past the end");
    }
    // The counter runs on over calls, so the difference is taken. One read above the number of
    // parts is allowed, for the attempt that finds the end: 3 parts permit 4.
    FUZZ_CHECK(TCPartsRead() - readBefore <= parts.size() + 1, "the reader read a part header twice");
    // The two fixed types are looked up even when no part has them, which covers the not-found
    // results. The set drops repeats.
    std::set<uint32_t> types = {0, 0x20202020};
    for (const RefPart& p : parts)
        types.insert(p.type);
    for (uint32_t type : types) {
        // When several parts share a type, the lookup must give the first.
        const RefPart* first = nullptr;
        for (const RefPart& p : parts) {
            if (p.type == type) {
                first = &p;
                break;
            }
        }
        // Starts out non-null so that a miss has to clear it.
        void* data = reinterpret_cast<void*>(1);
        uint32_t length = 0xAAAAAAAA;
        const uint16_t found = TCExtractType(type, msg, &data, &length);
        if (first)
            FUZZ_CHECK(found == 1 && data == block.get() + first->offset && length == first->length, "TCExtractType");
        else
            FUZZ_CHECK(found == 0 && data == nullptr && length == 0, "TCExtractType found a part");
        for (uint32_t want : {first ? first->length : 4u, 4u, 0u}) {
            if (want > 4096)
                continue;
            std::unique_ptr<uint8_t[]> copy(new uint8_t[want ? want : 1]);
            memset(copy.get(), 0x5A, want ? want : 1);
            const uint16_t copied = __TCCopyType(type, msg, copy.get(), want);
            // The copy needs the exact length. For a 6-byte part and a want of 4 the result is 0,
            // and the four bytes of 0x5A must have become zero.
            const bool match = first && first->length == want;
            FUZZ_CHECK(copied == (match ? 1 : 0), "__TCCopyType result");
            for (uint32_t i = 0; i < want; ++i)
                FUZZ_CHECK(copy[i] == (match ? block[first->offset + i] : 0), "__TCCopyType bytes");
        }
    }
}

// ---- building ----

struct Appended {
    uint32_t type;
    std::string data;
};

// The message's parts read back are the ones appended, in order, and the
// size counts them with their padding.
void CheckParts(_t_TCMessage* msg, const std::vector<Appended>& want, const std::string& what)
{
    // Parts of 5 and 0 bytes give 20 + (8 + 8) + 8 = 44.
    uint64_t size = 20;
    for (const Appended& a : want)
        size += 8 + ((a.data.size() + 3) & ~size_t(3));
    FUZZ_CHECK(msg->size == size && msg->partCount == want.size(), what + ": size or part count");
    for (size_t i = 0; i < want.size(); ++i) {
        uint32_t type = 0, length = 0;
        void* data = nullptr;
        FUZZ_CHECK(TCExtractPart(uint32_t(i + 1), msg, &type, &data, &length) == 1 && type == want[i].type &&
                       length == want[i].data.size() &&
                       (length == 0 || memcmp(data, want[i].data.data(), length) == 0),
                   what + ": part " + std::to_string(i + 1));
    }
}

void CheckFixedReply(FuzzInput& in)
{
    const uint32_t capacity = 20 + in.Choose(400);
    std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
    // The fill lets the loop after each append see any write beyond the reply's current size.
    memset(block.get(), 0xEE, capacity);
    // As the link hands an empty reply to a request handler.
    auto* reply = reinterpret_cast<_t_TCMessage*>(block.get());
    reply->ctx = reply->conn = 0;
    reply->partCount = 0;
    reply->size = 20;
    reply->capacity = capacity;
    std::vector<Appended> parts;
    for (int i = 0; i < 12 && !in.empty(); ++i) {
        const uint32_t type = in.U32();
        const std::string data = in.Sized(96);
        // Worked out before the append changes the size. With a capacity of 50, a first 5-byte
        // part needs 36 and fits; a second needs 52 and must give 2. It is then not listed, so
        // CheckParts proves that the refused append changed nothing.
        const uint64_t needed = reply->size + 8 + ((data.size() + 3) & ~size_t(3));
        _t_TCMessage* msg = reply;
        const int32_t result = _TCAppendMessage(&msg, type, 0, data.empty() ? nullptr : data.data(), uint32_t(data.size()));
        FUZZ_CHECK(msg == reply, "an append moved a fixed-capacity reply");
        FUZZ_CHECK(result == (needed <= capacity ? 0 : 2), "append result " + std::to_string(result));
        if (result == 0)
            parts.push_back({type, data});
        CheckParts(reply, parts, "reply");
        for (uint32_t at = reply->size; at < capacity; ++at)
            FUZZ_CHECK(block[at] == 0xEE, "an append wrote past the reply's size");
    }
    FUZZ_CHECK(_TCAppendMessage(nullptr, 0, 0, nullptr, 0) == 3, "append to no message");
}

void CheckGrowing(FuzzInput& in)
{
    _t_TCContext ctx{};
    ctx.alloc = CountedAlloc;
    ctx.free = CountedFree;
    _t_TCConnection conn{};
    conn.ctx = &ctx;

    std::vector<Appended> parts;
    _t_TCMessage* msg = nullptr;
    if (in.Flag()) {
        const uint32_t type = in.U32();
        const std::string data = in.Sized(64);
        FUZZ_CHECK(TCNewMessage(&msg, &conn, type, 0, data.data(), uint32_t(data.size())) == 0 && msg, "TCNewMessage");
        parts.push_back({type, data});
    } else {
        const unsigned count = 1 + in.Choose(5);
        std::vector<Appended> descs;
        std::vector<_t_TCPartDesc> table;
        for (unsigned i = 0; i < count; ++i)
            descs.push_back({in.U32(), in.Sized(40)});
        // The descriptors point into the strings of descs, so descs must be complete first:
        // growing the vector moves its strings, and the bytes of short ones with them.
        for (const Appended& d : descs) {
            _t_TCPartDesc desc{};
            desc.type = d.type;
            desc.data = d.data.data();
            desc.length = uint32_t(d.data.size());
            table.push_back(desc);
        }
        FUZZ_CHECK(TCNewMultiPartMessage(&msg, &conn, table.data(), count) == 0 && msg, "TCNewMultiPartMessage");
        parts = descs;
    }
    // Capacity 0 marks a message that may grow, unlike the reply in CheckFixedReply.
    FUZZ_CHECK(msg->capacity == 0, "a built message has a fixed capacity");
    CheckParts(msg, parts, "built message");
    for (int i = 0; i < 8 && !in.empty(); ++i) {
        const uint32_t type = in.U32();
        const std::string data = in.Sized(200);
        // The address of msg is passed because growing may put the message in another block.
        FUZZ_CHECK(_TCAppendMessage(&msg, type, 0, data.data(), uint32_t(data.size())) == 0, "append to a built message");
        parts.push_back({type, data});
        CheckParts(msg, parts, "grown message");
    }
    TCFreeMessage(msg);
    FUZZ_CHECK(CountedBlocks().empty(), "message blocks left unreleased");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.U8();
    switch (mode % 3) {
    case 0:
        // Bit 2 asks for the one-way rule: mode 6 forces the size word to the full length, while
        // mode 3 lets a smaller word stand.
        CheckWalker(in.Rest(), (mode & 4) != 0);
        break;
    case 1:
        CheckFixedReply(in);
        break;
    default:
        CheckGrowing(in);
        break;
    }
    return 0;
}
