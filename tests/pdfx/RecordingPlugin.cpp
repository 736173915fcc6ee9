/*
 * Records what the PDFX layer asks of a plug-in and answers as the test has set. The callback
 * entries note their arguments in the one Recorder behind Rec(), with bytes and strings copied so
 * that they outlive the caller's buffers, then run a hook where there is one; Close apart, they
 * answer from the Recorder's result fields. The allocator keeps the set of blocks it handed out,
 * and the status block comes from it too. ResetRecorder drops the records and lifts the allocation
 * limit, but leaves blocks still out in the set.
 */
#include "RecordingPlugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace pdfxtest {

namespace {

// Counts down to 0 and stays there, so refusal lasts until it is set again; a negative value is
// never counted down.
long gGrants = -1;
std::set<void*>& Live()
{
    static std::set<void*> live;
    return live;
}
Recorder* gRecorder = nullptr;

// Needs a 0 unit at the end, since no length comes with the string; the 0 is left out so that
// records compare equal to ToUtf16 texts.
Utf16 CopyString(const unsigned short* s)
{
    Utf16 out;
    for (; *s; ++s)
        out.push_back(*s);
    return out;
}

int32_t ReqRange(_t_PDFXStreamClientData* stream, _t_PDFXRange* ranges)
{
    RangeCall call{stream, {}};
    for (_t_PDFXRange* r = ranges; r; r = r->next)
        call.ranges.emplace_back(r->offset, r->length);
    // Recorded before the hook runs, so a re-entrant call is recorded after this one; the result
    // is read last, so the hook may still change it.
    Rec().ranges.push_back(call);
    if (Rec().onRange)
        Rec().onRange();
    return Rec().rangeResult;
}

int32_t ClearRanges(_t_PDFXStreamClientData* stream)
{
    Rec().clears.push_back(stream);
    return Rec().clearResult;
}

int32_t OpenStream(_t_PDFXInstanceClientData* instance, char* owner, void* url, long urlLength,
                   PDFXStreamMode mode, _t_PDFXStreamClientData** outStream)
{
    const auto* bytes = static_cast<const uint8_t*>(url);
    Rec().opens.push_back(
        {instance, owner, Bytes(bytes, bytes + urlLength), urlLength, mode});
    // A failed open leaves the caller's stream variable as it was.
    if (Rec().openResult == 0)
        *outStream = Rec().openStream;
    return Rec().openResult;
}

long PushData(_t_PDFXStreamClientData* stream, void* data, long offset, unsigned long length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    Rec().pushes.push_back({stream, bytes ? Bytes(bytes, bytes + length) : Bytes(), offset});
    // With pushShortBy 30, a push of 100 bytes answers 70, though the record holds all 100.
    return long(length) - Rec().pushShortBy;
}

int32_t StreamClose(_t_PDFXStreamClientData* stream, long reason)
{
    Rec().streamCloses.push_back({stream, reason});
    if (Rec().onStreamClose)
        Rec().onStreamClose();
    return Rec().streamCloseResult;
}

int32_t Process(_t_PDFXInstanceClientData* instance, char* name, void* data, long length,
                void* related, long* relatedLength)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // hasData tells a null pointer from an empty block, both of which give empty Bytes;
    // *relatedLength is read even when related is null.
    Rec().processes.push_back({instance, name, bytes ? Bytes(bytes, bytes + length) : Bytes(),
                               data != nullptr, related != nullptr, *relatedLength});
    if (Rec().onProcess)
        Rec().onProcess();
    return Rec().processResult;
}

int32_t Close(_t_PDFXInstanceClientData* instance, long reason)
{
    Rec().closes.push_back({instance, reason});
    if (Rec().onClose)
        Rec().onClose(instance);
    return 0;
}

int32_t StatusInfo(_t_PDFXInstanceClientData* instance, void** data, unsigned long* length)
{
    Rec().statusQuestions.push_back(instance);
    if (Rec().statusResult != 0 || Rec().statusBlock.empty())
        return Rec().statusResult;
    // The caller takes over this block and must release it with the table's free, or it goes on
    // counting in LiveBlocks.
    void* block = TestAlloc(Rec().statusBlock.size());
    if (!block)
        return 1;
    memcpy(block, Rec().statusBlock.data(), Rec().statusBlock.size());
    *data = block;
    *length = Rec().statusBlock.size();
    return 0;
}

int32_t PostMessage(_t_PDFXInstanceClientData* instance, const _t_PDFXPostMessageInfo* message,
                    unsigned long* result)
{
    PostCall call{instance, 0, {}};
    for (uint32_t i = 0; i < message->count; ++i)
        call.strings.push_back(CopyString(message->strings[i]));
    Rec().messages.push_back(call);
    *result = Rec().postVerdict;
    // The verdict is stored even when postResult is a failure.
    return Rec().postResult;
}

int32_t PostError(_t_PDFXInstanceClientData* instance, const _t_PDFXPostErrorInfo* error,
                  unsigned long* result)
{
    PostCall call{instance, error->code, {}};
    for (uint32_t i = 0; i < error->count; ++i)
        call.strings.push_back(CopyString(error->strings[i]));
    Rec().errors.push_back(call);
    *result = Rec().postVerdict;
    return Rec().postResult;
}

}  // namespace

void* TestAlloc(unsigned long size)
{
    if (gGrants == 0)
        return nullptr;
    if (gGrants > 0)
        --gGrants;
    // malloc(0) may give null, which would look like a refusal.
    void* block = malloc(size ? size : 1);
    if (block)
        Live().insert(block);
    return block;
}

void TestFree(void* block)
{
    if (block && Live().erase(block) == 0)
        ADD_FAILURE() << "released a block that was not handed out: " << block;
    free(block);
}

size_t LiveBlocks()
{
    return Live().size();
}

void GrantAllocations(long n)
{
    gGrants = n;
}

Recorder& Rec()
{
    if (!gRecorder)
        gRecorder = new Recorder;
    return *gRecorder;
}

void ResetRecorder()
{
    delete gRecorder;
    gRecorder = nullptr;
    gGrants = -1;
}

_t_PDFXCallBacks RecordingTable()
{
    _t_PDFXCallBacks table{};
    table.size = sizeof table;
    table.shimReqRange = ReqRange;
    table.shimClearOutstandingReadRanges = ClearRanges;
    table.shimOpenStream = OpenStream;
    table.shimStreamPushData = PushData;
    table.shimStreamClose = StreamClose;
    table.shimProcess = Process;
    table.shimClose = Close;
    table.alloc = TestAlloc;
    table.free = TestFree;
    table.shimRequestStatusInfo = StatusInfo;
    table.shimPostMessage = PostMessage;
    table.shimPostError = PostError;
    return table;
}

Utf16 ToUtf16(const std::string& ascii)
{
    // One unit per character, without decoding; right for ASCII only.
    return Utf16(ascii.begin(), ascii.end());
}

}  // namespace pdfxtest
