// A plug-in for the PDFX layer's tests: a callback table whose entries record
// every call and answer as the test wants, and an allocator that can be told
// to refuse.
#pragma once

#include "PDFX.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The plug-in's records are the test's own.
struct _t_PDFXInstanceClientData {
    int tag;
};
struct _t_PDFXStreamClientData {
    int tag;
};

namespace pdfxtest {

using Bytes = std::vector<uint8_t>;
using Utf16 = std::vector<unsigned short>;  // without the 0 unit

// Allocator of the table: malloc and free, refusing while told to.
void* TestAlloc(unsigned long size);
void TestFree(void* block);
// The next `n` allocations succeed, the ones after fail (-1: all succeed).
void GrantAllocations(long n);
// Blocks handed out and not yet released.
size_t LiveBlocks();

struct RangeCall {
    _t_PDFXStreamClientData* stream;
    std::vector<std::pair<int32_t, uint32_t>> ranges;
};
struct OpenCall {
    _t_PDFXInstanceClientData* instance;
    std::string owner;
    Bytes url;
    long urlLength;
    PDFXStreamMode mode;
};
struct PushCall {
    _t_PDFXStreamClientData* stream;
    Bytes data;
    long offset;
};
struct StreamCloseCall {
    _t_PDFXStreamClientData* stream;
    long reason;
};
struct ProcessCall {
    _t_PDFXInstanceClientData* instance;
    std::string name;
    Bytes data;
    bool hasData;
    bool hasRelated;
    long relatedLength;
};
struct CloseCall {
    _t_PDFXInstanceClientData* instance;
    long reason;
};
struct PostCall {
    _t_PDFXInstanceClientData* instance;
    uint32_t code;  // errors only
    std::vector<Utf16> strings;
};

// What the callbacks saw, and how they answer. One per test.
struct Recorder {
    std::vector<RangeCall> ranges;
    std::vector<_t_PDFXStreamClientData*> clears;
    std::vector<OpenCall> opens;
    std::vector<PushCall> pushes;
    std::vector<StreamCloseCall> streamCloses;
    std::vector<ProcessCall> processes;
    std::vector<CloseCall> closes;
    std::vector<_t_PDFXInstanceClientData*> statusQuestions;
    std::vector<PostCall> messages;
    std::vector<PostCall> errors;

    int32_t rangeResult = 0;
    int32_t clearResult = 0;
    int32_t openResult = 0;
    _t_PDFXStreamClientData* openStream = nullptr;  // handed out by shimOpenStream
    long pushShortBy = 0;                           // bytes not taken by shimStreamPushData
    int32_t streamCloseResult = 0;
    int32_t processResult = 0;
    int32_t statusResult = 0;
    Bytes statusBlock;  // copied into a block of the table's allocator
    int32_t postResult = 0;
    unsigned long postVerdict = 0;

    // Run inside the callbacks, for re-entry tests.
    std::function<void()> onProcess;
    std::function<void(_t_PDFXInstanceClientData*)> onClose;
    std::function<void()> onRange;
    std::function<void()> onStreamClose;
};

// The recorder the callbacks write to; set by the fixture.
Recorder& Rec();
void ResetRecorder();

// A full table of recording entries with the test allocator.
_t_PDFXCallBacks RecordingTable();

Utf16 ToUtf16(const std::string& ascii);

}  // namespace pdfxtest
