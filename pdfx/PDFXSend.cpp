// The plug-in's messages to the viewer: streams, files, windows, commands,
// view definitions and script messages.
#include "PDFXPrivate.h"
#include "PDFXYShared.h"

#include <cstring>

namespace {

// Room for the view name in the "OWIN" record, its closing 0 included, so a name has at most 63
// characters.
constexpr uint32_t kViewNameSize = 64;
// The record is laid out by hand as window id at 0, name at 4 and rectangle at 68. The sender's
// offsets must change with it.
constexpr uint32_t kWindowRecordSize = 4 + kViewNameSize + sizeof(_t_PDFXRect);
constexpr uint32_t kCommandAllowance = 4;
constexpr uint32_t kMenuInfoAllowance = 128;
constexpr uint32_t kDocViewDefAllowance = 76;

// Only the address of the data goes into the descriptor, nothing is copied. Whatever `data` points
// to must stay alive and unchanged until the send has used the part, which is why the senders
// below keep their wire words in named locals.
_t_TCPartDesc Part(const char* type, const void* data, uint32_t length)
{
    _t_TCPartDesc part{};
    part.type = TCFourCC(type);
    part.data = data;
    part.length = length;
    return part;
}

// A string with its NUL.
_t_TCPartDesc Text(const char* type, const char* text)
{
    // "abc" makes a part of 4 bytes and an empty string one of 1 byte. strlen needs a real string,
    // so callers refuse null before they get here.
    return Part(type, text, uint32_t(strlen(text) + 1));
}

// Lengths travel as 32-bit words.
bool Fits32(unsigned long length)
{
    // Where unsigned long has 64 bits, the casts to uint32_t would drop the upper half:
    // 0x100000005 would go out as 5. Callers test this before they build any part.
    return length <= UINT32_MAX;
}

// One-way messages go at once, also from inside a handler of the
// instance's: the link keeps them in order. Requests, which would wait for
// their reply inside the handler, are refused there (kPDFXErrBusy). Nothing
// goes for an instance the plug-in has let go of.

// A stream the senders can use: numbered, of an instance with a connection.
bool UsableStream(const _t_PDFXStream* stream)
{
    // A record that PDFXInstanceStreamOpen has just made has the id 0 and is refused here until it
    // carries a number, since the id is how these messages name their stream.
    return stream && stream->id != 0 && stream->instance && stream->instance->conn &&
           !stream->instance->destroyPending;
}

// Instance checks of most senders: completed and connected.
bool Connected(const _t_PDFXInstance* instance)
{
    // The ctx test keeps out an instance whose "NEW " has not gone out yet, and the conn test one
    // whose connection is closed or lost.
    return instance && instance->ctx && instance->conn && !instance->destroyPending;
}

// Sends a request of one empty part and copies the data of the reply's
// `answer` part into a block from the instance's allocator.
int32_t RequestBlock(_t_PDFXInstance* instance, const char* name, uint32_t allowance,
                     const char* answer, void** outData, unsigned long* outLength)
{
    // The outputs are cleared before the checks, so every failure leaves null and 0 in those the
    // caller supplied.
    if (outData)
        *outData = nullptr;
    if (outLength)
        *outLength = 0;
    if (!Connected(instance) || !outData || !outLength)
        return kPDFXErrMissing;
    // A wait for the reply inside a handler is refused before a message is built, so there is
    // nothing to release on this path.
    if (instance->busy)
        return kPDFXErrBusy;
    // The instance may be gone once the wait returns.
    const PDFXAllocProc alloc = instance->callbacks.alloc;
    _t_TCMessage* msg = nullptr;
    if (TCNewMessage(&msg, instance->conn, TCFourCC(name), 0, nullptr, 0) != kPDFXOK)
        return kPDFXErrBadArgument;
    // On success msg no longer holds the request but the reply, which is this function's to free.
    const int32_t status = TCSendRecv(&msg, allowance);
    // This is the one failure after which the request is still freed here. After the others msg is
    // left alone, and the same rule holds at each send in these files.
    if (status == kPDFXErrUnusable)
        TCFreeMessage(msg);
    // A success without a reply message counts as a failure too, as there is nothing to read the
    // answer from.
    if (status != kPDFXOK || !msg)
        return kPDFXErrBadArgument;

    void* data = nullptr;
    uint32_t length = 0;
    int32_t result = kPDFXErrBadArgument;
    // A reply without the expected part fails. A part that is there but empty succeeds with null
    // and 0, so callers must look at the length and not take null for an error.
    if (TCExtractType(TCFourCC(answer), msg, &data, &length)) {
        result = kPDFXOK;
        if (length) {
            void* block = alloc(length);
            if (block) {
                // The data found lies in the reply, which is freed below, so the caller needs a
                // copy of its own.
                memcpy(block, data, length);
                *outData = block;
                *outLength = length;
            } else {
                result = kPDFXErrNoMemory;
            }
        }
    }
    TCFreeMessage(msg);
    return result;
}

// Both file requests differ only in the type of their first part and in whether the instance must
// be complete. The path and the url may be null when their length is 0; the three strings are
// required, as Text measures them.
int32_t FileOpen(_t_PDFXInstance* instance, const char* name, bool needsContext,
                 const char* owner, const void* path, unsigned long pathLength, const void* url,
                 unsigned long urlLength, const char* pathType, const char* fileSystem)
{
    if (!instance || (needsContext && !instance->ctx) || !instance->conn ||
        instance->destroyPending || !owner || !pathType || !fileSystem || (pathLength && !path) ||
        (urlLength && !url) || !Fits32(pathLength) || !Fits32(urlLength))
        return kPDFXErrMissing;
    // The owner goes out twice, once under the type that tells the messages apart and once as
    // "OWNR". All parts point at the caller's memory, which has to last until the send returns.
    const _t_TCPartDesc parts[] = {
        Text(name, owner),
        Text("OWNR", owner),
        Part("UREQ", path, uint32_t(pathLength)),
        Text("FSYS", fileSystem),
        Text("FSTP", pathType),
        Part("UACT", url, uint32_t(urlLength)),
    };
    return PDFXSendParts(instance->conn, parts, 6);
}

}  // namespace

// Callers pass descriptors and words from their own stack, so nothing may hold on to these
// pointers after the return. The status of the link is handed back unchanged.
int32_t PDFXSendParts(_t_TCConnection* conn, const _t_TCPartDesc* parts, uint32_t count)
{
    // Sent from where the parts lie: a chunk of document data is not copied
    // into a message of its own.
    return TCSendMultiPartMessage(conn, parts, count);
}

// A null instance has nothing waiting and reports 0.
uint32_t PDFXInstancePendingBytes(const _t_PDFXInstance* instance)
{
    return instance ? TCPendingBytes(instance->conn) : 0;
}

// Opens a stream for `clientData` by finding or making its record, sending "SOPN" with the
// record's id, and handing the record out once the send has succeeded. The length may be negative
// but not 0.
int32_t PDFXInstanceStreamOpen(_t_PDFXInstance* instance, _t_PDFXStreamClientData* clientData,
                               const char* owner, const void* url, unsigned long urlLength,
                               long length, PDFXStreamMode mode, _t_PDFXStream** outStream)
{
    // These checks come before *outStream is written, so a refused call leaves the caller's value
    // as it was. Every later failure leaves null there.
    if (!instance || !instance->ctx || instance->destroyPending || !outStream || !owner || !url ||
        urlLength == 0 || length == 0 || !Fits32(urlLength))
        return kPDFXErrMissing;
    *outStream = nullptr;

    // A record with the same clientData is used again, with the id it already has. This is also
    // how a record left behind by a failed message build is picked up by the next call.
    _t_PDFXStream* stream = FindPDFXStream(instance, clientData);
    if (!stream)
        stream = NewPDFXStream(instance, 0, clientData);
    if (!stream)
        return kPDFXErrNoMemory;
    stream->mode = mode;

    // Fixed 32-bit copies, because the parts below are declared as 4 bytes while long may have 8.
    const uint32_t id = stream->id;
    const auto streamLength = static_cast<int32_t>(length);
    const uint32_t wireMode = mode;
    const _t_TCPartDesc parts[] = {
        Part("SOPN", &id, 4),
        Text("OWNR", owner),
        Part("UREQ", url, uint32_t(urlLength)),
        Part("UACT", url, uint32_t(urlLength)),
        Part("LEN ", &streamLength, 4),
        Part("MODE", &wireMode, 4),
    };
    _t_TCMessage* msg = nullptr;
    int32_t status = TCNewMultiPartMessage(&msg, instance->conn, parts, 6);
    if (status != kPDFXOK)
        return status;  // the record stays for a later call
    // From here on a failure also concerns the record, unlike a failed build, which leaves it for
    // another try.
    status = TCSend(msg, 0);
    if (status == kPDFXErrUnusable)
        TCFreeMessage(msg);
    if (status != kPDFXOK) {
        // A handler on the stack may hold the record: it goes with the instance.
        if (!instance->busy)
            DestroyPDFXStream(stream);
        return status;
    }
    *outStream = stream;
    return kPDFXOK;
}

// dataLength measures the chunk itself, while `length` travels as a separate word and is not
// compared with it. A chunk of 4096 bytes at offset 8192 goes out as 4096 bytes of "PDAT" with
// 8192 in "POFS".
int32_t PDFXStreamPushData(_t_PDFXStream* stream, long length, const void* data, long offset,
                           unsigned long dataLength)
{
    if (!UsableStream(stream) || !data || dataLength == 0 || !Fits32(dataLength))
        return kPDFXErrMissing;
    const uint32_t id = stream->id;
    const auto wireOffset = static_cast<int32_t>(offset);
    const auto wireLength = static_cast<int32_t>(length);
    const _t_TCPartDesc parts[] = {
        Part("PUSH", &id, 4),
        Part("PDAT", data, uint32_t(dataLength)),
        Part("POFS", &wireOffset, 4),
        Part("LEN ", &wireLength, 4),
    };
    return PDFXSendParts(stream->instance->conn, parts, 4);
}

// Carries an error code where PDFXStreamPushData carries bytes. The leading "PEST" holds the
// stream id here; in the script error messages of PDFXYShared.cpp the same type marks a string.
int32_t PDFXStreamPushError(_t_PDFXStream* stream, long length, unsigned long error, long offset)
{
    if (!UsableStream(stream))
        return kPDFXErrMissing;
    const uint32_t id = stream->id;
    const auto wireError = static_cast<uint32_t>(error);
    const auto wireOffset = static_cast<int32_t>(offset);
    const auto wireLength = static_cast<int32_t>(length);
    const _t_TCPartDesc parts[] = {
        Part("PEST", &id, 4),
        Part("PEER", &wireError, 4),
        Part("POFS", &wireOffset, 4),
        Part("LEN ", &wireLength, 4),
    };
    return PDFXSendParts(stream->instance->conn, parts, 4);
}

// The same as PDFXStreamPushError: no one-way message waits for an idle instance.
int32_t PDFXStreamPushErrorAsync(_t_PDFXStream* stream, long length, unsigned long error,
                                 long offset)
{
    return PDFXStreamPushError(stream, length, error, offset);
}

// Only tells the viewer. The record is neither unlinked nor freed here, so the pointer stays valid
// after the call.
int32_t PDFXStreamClose(_t_PDFXStream* stream, long reason)
{
    if (!UsableStream(stream))
        return kPDFXErrMissing;
    const uint32_t id = stream->id;
    const auto wireReason = static_cast<uint32_t>(reason);
    const _t_TCPartDesc parts[] = {
        Part("SCLO", &id, 4),
        Part("RESN", &wireReason, 4),
    };
    return PDFXSendParts(stream->instance->conn, parts, 2);
}

// Passes false for needsContext, so this request may go out on an instance that has a connection
// but no ctx yet.
int32_t PDFXInstanceFileOpen(_t_PDFXInstance* instance, const char* owner, const void* path,
                             unsigned long pathLength, const void* url, unsigned long urlLength,
                             const char* pathType, const char* fileSystem)
{
    return FileOpen(instance, "FOPN", false, owner, path, pathLength, url, urlLength, pathType,
                    fileSystem);
}

// Takes the same arguments as PDFXInstanceFileOpen but requires a completed instance.
int32_t PDFXInstanceFileOpenLocal(_t_PDFXInstance* instance, const char* owner, const void* path,
                                  unsigned long pathLength, const void* url,
                                  unsigned long urlLength, const char* pathType,
                                  const char* fileSystem)
{
    return FileOpen(instance, "FOpL", true, owner, path, pathLength, url, urlLength, pathType,
                    fileSystem);
}

// Packs id, name and rectangle into one fixed-size part. A name of 64 characters or more is
// refused, not cut.
int32_t PDFXInstanceOpenWindow(_t_PDFXInstance* instance, uint32_t window, const char* viewName,
                               const _t_PDFXRect* rect)
{
    if (!Connected(instance) || window == 0 || !viewName ||
        strlen(viewName) >= kViewNameSize)
        return kPDFXErrMissing;
    // The zero fill supplies the name's closing 0, which the copy below leaves out, and stands for
    // the rectangle when none is given.
    unsigned char record[kWindowRecordSize] = {};
    memcpy(record, &window, 4);
    memcpy(record + 4, viewName, strlen(viewName));
    if (rect)
        memcpy(record + 4 + kViewNameSize, rect, sizeof *rect);
    const _t_TCPartDesc parts[] = {Part("OWIN", record, sizeof record)};
    return PDFXSendParts(instance->conn, parts, 1);
}

// Both parts go out in every message; a null rectangle is sent as all zeros, so the viewer cannot
// tell it from an empty one.
int32_t PDFXInstanceSetWindowSize(_t_PDFXInstance* instance, const _t_PDFXRect* rect,
                                  const _t_PDFXRect* clip)
{
    if (!Connected(instance))
        return kPDFXErrMissing;
    const _t_PDFXRect none{};
    const _t_TCPartDesc parts[] = {
        Part("SWIN", rect ? rect : &none, sizeof(_t_PDFXRect)),
        Part("SWCP", clip ? clip : &none, sizeof(_t_PDFXRect)),
    };
    return PDFXSendParts(instance->conn, parts, 2);
}

// With a null `result` the command is one-way and may be sent from a handler. With a `result` it
// is a request that waits for "RNID". The unnamed flag is not used.
int32_t PDFXInstanceDoCommandReturn(_t_PDFXInstance* instance, const char* name,
                                    const void* data, unsigned long length, uint16_t,
                                    unsigned long* result)
{
    if (!Connected(instance) || !name || (length && !data) || !Fits32(length))
        return kPDFXErrMissing;
    if (result && instance->busy)
        return kPDFXErrBusy;
    if (!data)
        length = 0;
    const auto wireLength = static_cast<uint32_t>(length);
    const _t_TCPartDesc parts[] = {
        Text("CMD ", name),
        Part("CMDL", &wireLength, 4),
        Part("CMDD", data, wireLength),
    };
    // The "CMDD" part is last in the array so that a command without data can drop it by passing a
    // count of 2.
    _t_TCMessage* msg = nullptr;
    if (TCNewMultiPartMessage(&msg, instance->conn, parts, wireLength ? 3 : 2) != kPDFXOK)
        return kPDFXErrBadArgument;

    // The one-way path returns the link's own status, while the request path below turns each send
    // failure into kPDFXErrBadArgument.
    if (!result) {
        const int32_t status = TCSend(msg, 0);
        if (status == kPDFXErrUnusable)
            TCFreeMessage(msg);
        return status;
    }
    // The instance may be gone once the wait returns: only the reply is touched.
    const int32_t status = TCSendRecv(&msg, kCommandAllowance);
    if (status == kPDFXErrUnusable)
        TCFreeMessage(msg);
    if (status != kPDFXOK || !msg)
        return kPDFXErrBadArgument;
    void* answer = nullptr;
    uint32_t answerLength = 0;
    int32_t outcome = kPDFXErrBadArgument;
    *result = 0;
    // Four bytes are the answer and an empty part is a success with the result 0. Any other size,
    // or no such part, is a failure that also leaves 0.
    if (TCExtractType(TCFourCC("RNID"), msg, &answer, &answerLength)) {
        if (answerLength == 4) {
            uint32_t value;
            // Copied bytewise because the part's data need not be aligned for a 32-bit read.
            memcpy(&value, answer, 4);
            *result = value;
            outcome = kPDFXOK;
        } else if (answerLength == 0) {
            outcome = kPDFXOK;
        }
    }
    TCFreeMessage(msg);
    return outcome;
}

// The null result selects the one-way path, so kPDFXErrBusy cannot come from the busy check.
int32_t PDFXInstanceDoCommand(_t_PDFXInstance* instance, const char* name, const void* data,
                              unsigned long length, uint16_t flag)
{
    return PDFXInstanceDoCommandReturn(instance, name, data, length, flag, nullptr);
}

int32_t PDFXInstanceRequestMenuInfo(_t_PDFXInstance* instance, void** outData,
                                    unsigned long* outLength)
{
    return RequestBlock(instance, "RMNU", kMenuInfoAllowance, "MNUR", outData, outLength);
}

int32_t PDFXInstanceGetDocViewDef(_t_PDFXInstance* instance, void** outData,
                                  unsigned long* outLength)
{
    return RequestBlock(instance, "GDVD", kDocViewDefAllowance, "DVDR", outData, outLength);
}

// The length must match exactly; shorter or longer definitions are refused, not padded or cut.
int32_t PDFXInstanceSetDocViewDef(_t_PDFXInstance* instance, const void* data,
                                  unsigned long length)
{
    if (!Connected(instance) || length != kPDFXDocViewDefSize || !data)
        return kPDFXErrMissing;
    const _t_TCPartDesc parts[] = {Part("SDVD", data, kPDFXDocViewDefSize)};
    return PDFXSendParts(instance->conn, parts, 1);
}

// The connection and both allocator procs are read before the call and passed by value, so the
// helper never needs the instance, which may be gone when the wait ends.
int32_t PDFXInstancePostMessage(_t_PDFXInstance* instance, const _t_PDFXPostMessageInfo* message,
                                unsigned long* result)
{
    if (!Connected(instance) || !message || !result)
        return kPDFXErrMissing;
    if (instance->busy)
        return kPDFXErrBusy;
    return PostMessageHelper(instance->conn, instance->callbacks.alloc, instance->callbacks.free,
                             message, result);
}

// Follows the same rules as PDFXInstancePostMessage: refused while a handler runs, and `result` is
// written only when an answer arrives.
int32_t PDFXInstancePostError(_t_PDFXInstance* instance, const _t_PDFXPostErrorInfo* error,
                              unsigned long* result)
{
    if (!Connected(instance) || !error || !result)
        return kPDFXErrMissing;
    if (instance->busy)
        return kPDFXErrBusy;
    return PostErrorHelper(instance->conn, instance->callbacks.alloc, instance->callbacks.free,
                           error, result);
}

// Codes without a case, 0 and negative ones included, get the general name, so the result is never
// null. The strings are literals and must not be freed.
const char* PDFXErrorStringFromScriptMessageErrorCode(short code)
{
    switch (code) {
    case 1:
        return "MessageDocNotDisclosedError";
    case 2:
        return "MessageDocRefusedDisclosureError";
    case 3:
        return "MessageNotAllowedError";
    default:
        return "MessageGeneralError";
    }
}
