// Helpers the plug-in's stream files share among themselves.
#pragma once

#include "NS_PDFX.h"

#include <cstdint>

// Result of shimOpenStream when the notify record of a fetch cannot be made.
enum : int32_t { kNotifyRecordFailed = 2 };

// A copy of `length` bytes with a NUL after them (NPN_MemAlloc); null when
// memory runs out.
char* CopyStreamBytes(const void* bytes, uint32_t length);

// The owner's heldStreams list: records that no other list or stream leads
// to and that the viewer may still name; released with the instance.
void HoldStream(_t_PDFXStreamClientData* stream);
// Takes the record off heldStreams (when there) and releases it.
void ReleaseHeldStream(_t_PDFXStreamClientData* stream);

// Number of ranges in a list, without the 16-bit limit of GetNumRanges.
uint32_t CountRangeList(const _t_PDFXRange* list);

// Whether the stream's download has ended, or has passed every byte of the
// list: no data it brings will fall into the list's ranges.
bool DownloadPassed(const _t_PDFXStreamClientData* stream, const _t_PDFXRange* list);

// A lone range of a stream longer than 2 bytes is asked for as two ranges;
// false (halves untouched) for a list of several ranges or a short stream.
bool SplitLoneRange(const _t_PDFXRange& range, uint32_t streamEnd, _t_PDFXRange (&halves)[2]);

// A chunk at stream offset 0 that may begin with "Content-Range: bytes"
// header text. The text ends with the run of blanks, '-', '/' and digits
// after those words; the 4 bytes after the run (the line ends) are
// overwritten with NUL bytes in the chunk, and the data follows them.
enum class ContentRangeKind {
    NotHeader,   // ordinary data
    HeaderOnly,  // the run reaches the end of the chunk
    Unparsed,    // the numbers are not "FIRST-LAST/TOTAL"
    Parsed,
};
struct ContentRangeHeader {
    ContentRangeKind kind = ContentRangeKind::NotHeader;
    uint32_t dataStart = 0;  // Unparsed and Parsed: where the data begins
    long first = 0;          // Parsed: first and last byte (inclusive), total length
    long last = 0;
    long total = 0;
};
ContentRangeHeader ReadContentRangeHeader(char* chunk, uint32_t length);
