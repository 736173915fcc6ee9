// Script message marshalling, both directions.
#include "PDFXYShared.h"

#include "NSConvrt.h"

#include <cstring>

namespace {

constexpr uint32_t kAnswerAllowance = 4;

// Sends the leading parts, then one part of `stringType` per string, as a
// request; reads the 4-byte answer of `answerType` from the reply.
int32_t PostStrings(_t_TCConnection* conn, PDFXAllocProc alloc, PDFXFreeProc release,
                    const _t_TCPartDesc* lead, uint32_t leadCount, uint32_t stringType,
                    unsigned short* const* strings, uint32_t count, uint32_t answerType,
                    unsigned long* result)
{
    // A null `strings` is accepted with a count of 0; the message then consists of the leading
    // parts alone.
    if (!alloc || !release || !result || (count && !strings))
        return kPDFXErrBadArgument;
    // All strings are checked before the allocation, so this refusal has nothing to release.
    for (uint32_t i = 0; i < count; ++i) {
        if (!strings[i])
            return kPDFXErrBadArgument;
    }
    // Added as size_t because 32 bits could wrap: 2 leading parts and 4294967295 strings would
    // give 1.
    const size_t partCount = size_t(leadCount) + count;
    if (partCount > UINT32_MAX)
        return kPDFXErrBadArgument;
    auto* parts = static_cast<_t_TCPartDesc*>(alloc(partCount * sizeof(_t_TCPartDesc)));
    if (!parts)
        return kPDFXErrNoMemory;
    // The leading parts must come first: the receiving helpers skip exactly that many before they
    // read strings.
    memcpy(parts, lead, leadCount * sizeof(_t_TCPartDesc));
    for (uint32_t i = 0; i < count; ++i) {
        _t_TCPartDesc& part = parts[leadCount + i];
        // Memory from the allocator has no defined content, so the descriptor is cleared before
        // its fields are set.
        part = _t_TCPartDesc{};
        part.type = stringType;
        part.data = strings[i];
        // Two units of text give 4 + 2 = 6 bytes. The receiver refuses a string that lacks its 0
        // unit.
        part.length = utf16bytelen(strings[i]) + 2;  // with the 0 unit
    }

    _t_TCMessage* msg = nullptr;
    int32_t status = TCNewMultiPartMessage(&msg, conn, parts, uint32_t(partCount));
    if (status != kPDFXOK) {
        release(parts);
        return status;
    }
    // Only the reply and the caller's result are touched after the wait.
    status = TCSendRecv(&msg, kAnswerAllowance);
    // Released before the status is looked at, so each outcome of the wait passes through this one
    // release.
    release(parts);
    if (status == kPDFXErrUnusable)
        TCFreeMessage(msg);
    if (status != kPDFXOK)
        return status;
    if (!msg)
        return kPDFXErrBadArgument;
    uint32_t answer = 0;
    // *result is written only here, so on every failure the caller's value stays as it was.
    if (__TCCopyType(answerType, msg, &answer, sizeof answer)) {
        *result = answer;
        status = kPDFXOK;
    } else {
        status = kPDFXErrBadArgument;
    }
    TCFreeMessage(msg);
    return status;
}

// Points at the caller's word, so `value` has to live until the message is built. The helpers
// below keep theirs in locals that outlast PostStrings.
_t_TCPartDesc Word(const char* type, const uint32_t* value)
{
    _t_TCPartDesc part{};
    part.type = TCFourCC(type);
    part.data = value;
    part.length = sizeof *value;
    return part;
}

// The strings of a received request, released when it goes out of scope.
struct ReceivedStrings {
    // Comes first and has no default, so that `ReceivedStrings received{free}` sets it and leaves
    // both pointers null.
    PDFXFreeProc release;
    unsigned short** strings = nullptr;
    unsigned short* block = nullptr;
    ~ReceivedStrings()
    {
        // The proc comes from the client, so it is not called with null when extraction failed and
        // filled in nothing.
        if (block)
            release(block);
        if (strings)
            release(strings);
    }
};

// Hands `info` to the client and appends the verdict it gives as a one-word
// part of `type`; a failing client's status, with nothing appended.
template <typename Info>
int32_t AnswerFromClient(int32_t (*callback)(const Info*, unsigned long*, void*), const Info& info,
                         void* userData, _t_TCMessage* reply, const char* type)
{
    // Starts at 0, so a client that succeeds without writing a verdict answers 0.
    unsigned long result = 0;
    // The strings in `info` are released when the calling helper returns; a client that wants to
    // keep them must copy them during this call.
    const int32_t status = callback(&info, &result, userData);
    if (status != kPDFXOK)
        return status;
    const auto answer = static_cast<uint32_t>(result);
    return _TCAppendMessage(&reply, TCFourCC(type), 0, &answer, sizeof answer);
}

}  // namespace

// With two strings the message is "PSMG" holding 2, then two "PSTR" parts, so the strings begin at
// part 2.
int32_t PostMessageHelper(_t_TCConnection* conn, PDFXAllocProc alloc, PDFXFreeProc free,
                          const _t_PDFXPostMessageInfo* message, unsigned long* result)
{
    if (!message)
        return kPDFXErrBadArgument;
    const uint32_t count = message->count;
    const _t_TCPartDesc lead[] = {Word("PSMG", &count)};
    return PostStrings(conn, alloc, free, lead, 1, TCFourCC("PSTR"), message->strings, count,
                       TCFourCC("PMRS"), result);
}

// Two words lead here, the code and then the count, so the strings begin at part 3.
int32_t PostErrorHelper(_t_TCConnection* conn, PDFXAllocProc alloc, PDFXFreeProc free,
                        const _t_PDFXPostErrorInfo* error, unsigned long* result)
{
    if (!error)
        return kPDFXErrBadArgument;
    const uint32_t code = error->code;
    const uint32_t count = error->count;
    const _t_TCPartDesc lead[] = {Word("PSER", &code), Word("PSEC", &count)};
    return PostStrings(conn, alloc, free, lead, 2, TCFourCC("PEST"), error->strings, count,
                       TCFourCC("PERS"), result);
}

// Copies `count` consecutive parts of one type, counted from 1 at `firstPart`, into one block with
// an array of pointers into it. On success the caller owns both and frees both; on failure the
// outputs are not touched.
int32_t extractStringsHelper(PDFXAllocProc alloc, PDFXFreeProc free, _t_TCMessage* message,
                             long count, unsigned long type, unsigned long firstPart,
                             unsigned short*** outStrings, unsigned short** outBlock)
{
    if (!alloc || !free || !message || !outStrings || !outBlock || count < 0 || firstPart == 0)
        return kPDFXErrBadArgument;
    // Every part takes at least a part header, so a count that the message
    // cannot hold fails before anything is allocated for it.
    const uint32_t body = message->size > kTCMessageHeaderSize
                              ? message->size - kTCMessageHeaderSize
                              : 0;
    // The second test keeps firstPart + count within 32 bits, and together they make the casts
    // below lossless.
    if (uint64_t(count) > body / kTCPartHeaderSize || firstPart > UINT32_MAX - uint64_t(count))
        return kPDFXErrBadArgument;
    const auto n = static_cast<uint32_t>(count);
    const auto first = static_cast<uint32_t>(firstPart);

    // The pointer array, and behind it the strings' lengths while the parts
    // are read: the parts are walked once, and copied once there is a block.
    auto* strings =
        static_cast<unsigned short**>(alloc(n * (sizeof(unsigned short*) + sizeof(uint32_t))));
    if (!strings)
        return kPDFXErrNoMemory;
    // The lengths sit behind the pointers and not before them, which keeps both aligned. With
    // 8-byte pointers and n = 3 they start at byte 24.
    auto* lengths = reinterpret_cast<uint32_t*>(strings + n);
    _t_TCPartReader parts;
    TCBeginParts(&parts, message);
    bool present = true;
    // Runs firstPart - 1 times, once for firstPart 2, and stops early if the message ends.
    for (uint32_t number = 1; number < first && present; ++number)
        present = TCNextPart(&parts, nullptr, nullptr, nullptr) != 0;
    size_t total = 0;
    bool whole = true;  // every string is whole units ending in its 0 unit
    for (uint32_t i = 0; i < n && present; ++i) {
        uint32_t partType = 0, length = 0;
        void* data = nullptr;
        // The strings must follow each other directly; a part of another type among them fails the
        // whole message.
        present = TCNextPart(&parts, &partType, &data, &length) && partType == type;
        if (!present)
            break;
        const auto* bytes = static_cast<const unsigned char*>(data);
        // The length test has to come first, as it guards the two reads from the end of the part.
        // A bad string is only noted here and reported after the walk.
        whole = whole && length >= 2 && length % 2 == 0 && bytes[length - 2] == 0 &&
                bytes[length - 1] == 0;
        // For now this points into the message; the copy loop below replaces it.
        strings[i] = static_cast<unsigned short*>(data);
        lengths[i] = length;
        total += length;
    }
    if (!present) {
        free(strings);
        return kPDFXErrBadArgument;
    }
    auto* block = static_cast<unsigned short*>(alloc(total));
    if (!block) {
        free(strings);
        return kPDFXErrNoMemory;
    }
    if (!whole) {
        free(block);
        free(strings);
        return kPDFXErrBadArgument;
    }
    // Stepped in bytes. Lengths of 6 and 4 put the strings at offsets 0 and 6 of a 10-byte block,
    // and since every length is even each string stays aligned for its 16-bit units.
    auto* next = reinterpret_cast<unsigned char*>(block);
    for (uint32_t i = 0; i < n; ++i) {
        memcpy(next, strings[i], lengths[i]);
        strings[i] = reinterpret_cast<unsigned short*>(next);
        next += lengths[i];
    }
    *outStrings = strings;
    *outBlock = block;
    return kPDFXOK;
}

// Reads what PostMessageHelper sends on the other side and puts the client's verdict into `reply`
// as "PMRS". Without a callback the message is refused unread.
int32_t ReceivedPostMessageHelper(PDFXAllocProc alloc, PDFXFreeProc free, _t_TCMessage* message,
                                  _t_TCMessage* reply, PDFXReceivedMessageProc callback,
                                  void* userData)
{
    uint32_t count = 0;
    if (!callback || !__TCCopyType(TCFourCC("PSMG"), message, &count, sizeof count))
        return kPDFXErrBadArgument;
    ReceivedStrings received{free};
    // Where long has 32 bits, a count above 2147483647 arrives negative and is refused there.
    int32_t status = extractStringsHelper(alloc, free, message, count, TCFourCC("PSTR"), 2,
                                          &received.strings, &received.block);
    if (status != kPDFXOK)
        return status;
    const _t_PDFXPostMessageInfo info{count, received.strings};
    return AnswerFromClient(callback, info, userData, reply, "PMRS");
}

// The counterpart of PostErrorHelper. Both leading words must be present before any string is
// read, and the 3 below skips exactly those two parts.
int32_t ReceivedPostErrorHelper(PDFXAllocProc alloc, PDFXFreeProc free, _t_TCMessage* message,
                                _t_TCMessage* reply, PDFXReceivedErrorProc callback,
                                void* userData)
{
    uint32_t code = 0, count = 0;
    if (!callback || !__TCCopyType(TCFourCC("PSER"), message, &code, sizeof code) ||
        !__TCCopyType(TCFourCC("PSEC"), message, &count, sizeof count))
        return kPDFXErrBadArgument;
    ReceivedStrings received{free};
    int32_t status = extractStringsHelper(alloc, free, message, count, TCFourCC("PEST"), 3,
                                          &received.strings, &received.block);
    if (status != kPDFXOK)
        return status;
    const _t_PDFXPostErrorInfo info{code, count, received.strings};
    return AnswerFromClient(callback, info, userData, reply, "PERS");
}
